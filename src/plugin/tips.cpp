#include "tips.h"

#ifdef ZK_PLUGIN_HAVE_DIALOGS
#include "gui_stuff.h"

void PluginPopConfirmTip() {
  PopConfirmTip();
}
void PluginCloseConfirmTip() {
  CloseConfirmTip();
}
void PluginPopChgPwdTip() {
  PopChgPwdTip();
}
#else
// Built without the dialog bundle: no tips are shown.
void PluginPopConfirmTip() {}
void PluginCloseConfirmTip() {}
void PluginPopChgPwdTip() {}
#endif
