// A second deliverable with its own copy of the entry functions, for the copies test.
#include "gui_stuff.h"

#define COPY_API extern "C" __attribute__((visibility("default")))

COPY_API long copy2_PopPinDlg(void* h, unsigned long t) {
  return PopPinDlg(h, t);
}
COPY_API char* copy2_GetInputPin() {
  return GetInputPin();
}
COPY_API void copy2_PopConfirmTip() {
  PopConfirmTip();
}
COPY_API void copy2_CloseConfirmTip() {
  CloseConfirmTip();
}
