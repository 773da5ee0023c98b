// The plug-in's tips: the confirm-on-key tip during a PIN change and the PIN-change tip,
// from its own copy of the dialog entry functions.
#pragma once

void PluginPopConfirmTip();
void PluginCloseConfirmTip();
void PluginPopChgPwdTip();
