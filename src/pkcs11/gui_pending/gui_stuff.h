// Dialog entry functions as the module calls them. Stand-in until the dialog unit is
// built: no window can be created.
#pragma once

long PopPinDlg(void* devHandle, unsigned long userType);
char* GetInputPin();
void PopFormatTip();
void CloseFormatTip();
long PopSignTip(unsigned int type, char* confirmInfo);
void CloseSignTip();
void PopConfirmTip();
void CloseConfirmTip();
void PopChgPwdTip();
