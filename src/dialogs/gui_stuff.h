// Dialog entry functions: the PIN entry window, the formatting tip, the signing
// confirmation window, the confirm-on-key tip and the PIN-change tip.
//
// One source unit (gui_stuff.cpp) compiled into every deliverable that shows these
// windows; each copy keeps its own records of the windows it opened. The windows
// themselves live in the bundle ZK_QXBKGuiShare, loaded from its fixed install path.
// The functions carry window work over to the thread that runs the windows (the host's
// QApplication thread, or a GUI thread of the bundle's own when the host has none) and
// never abort the host: without a display a Pop behaves as if its window could not be
// created.
//
// C++ linkage: the names carry their parameter types. The bundle exports them (it
// defines ZK_GUI_STUFF_EXPORT); in other deliverables they keep the visibility of the
// deliverable's own code.
#pragma once

#ifdef ZK_GUI_STUFF_EXPORT
#define ZK_GUI_EXPORT __attribute__((visibility("default")))
#else
#define ZK_GUI_EXPORT
#endif

// Runs a new PIN entry window for the key modally. 0x9000 when the key accepted the PIN,
// 0x6AD0 after Cancel, 0 when closed before any verification, otherwise the status of
// the last verification.
ZK_GUI_EXPORT long PopPinDlg(void* devHandle, unsigned long userType);
// The PIN typed at the last OK press in the latest PIN window, or NULL. Lent until the
// next PopPinDlg of the same copy; the caller copies it and never frees it.
ZK_GUI_EXPORT char* GetInputPin();

ZK_GUI_EXPORT void PopFormatTip();
ZK_GUI_EXPORT void CloseFormatTip();

// Runs a new signing confirmation window showing confirmInfo (UTF-8) until its
// CloseSignTip or the customer closes it. A CloseSignTip belongs to the oldest PopSignTip
// that has begun and has no close yet, also when its window is not up yet; when none has
// begun, it belongs to a PopSignTip that begins within a second (that window ends as soon
// as it is up), or to none. A stray close never ends a later window: a window that took
// such a close takes its own next close too, if it comes before the next PopSignTip.
ZK_GUI_EXPORT long PopSignTip(unsigned int type, char* confirmInfo);
ZK_GUI_EXPORT void CloseSignTip();

ZK_GUI_EXPORT void PopConfirmTip();
ZK_GUI_EXPORT void CloseConfirmTip();
ZK_GUI_EXPORT void PopChgPwdTip();
