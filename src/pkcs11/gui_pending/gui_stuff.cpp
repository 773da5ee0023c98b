// No window can be created: the PIN window ends before any verification.
#include "gui_stuff.h"

long PopPinDlg(void*, unsigned long) {
  return 0;
}
char* GetInputPin() {
  return nullptr;
}
void PopFormatTip() {}
void CloseFormatTip() {}
long PopSignTip(unsigned int, char*) {
  return 0;
}
void CloseSignTip() {}
void PopConfirmTip() {}
void CloseConfirmTip() {}
void PopChgPwdTip() {}
