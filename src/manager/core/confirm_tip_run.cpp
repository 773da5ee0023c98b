#include "confirm_tip_run.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include "main_thread.h"
#include "tips.h"

namespace {

// The application's other windows as they are now, on the display: the main window also
// where the PIN window has just closed over it. Only windows the display shows.
void paintOtherWindows(const QWidget* tip) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w == tip || !w->isVisible() || !w->windowHandle() || !w->windowHandle()->isExposed())
      continue;
    PaintOnDisplay(w);
  }
}

}  // namespace

ConfirmTipRun::ConfirmTipRun() : tip_(new ConfirmTip) {
  // The windows are painted without running the event loop: a key's removal, an update
  // request or a click that arrives meanwhile waits for the end of the operation, as no
  // driver call may run beside the worker's. Held and modal all the same, should showing
  // a window run the loop.
  HoldHandOvers hold;
  tip_->window()->setWindowModality(Qt::ApplicationModal);
  tip_->putWindowFront();
  paintOtherWindows(tip_->window());
}

ConfirmTipRun::~ConfirmTipRun() {
  close();
}

void ConfirmTipRun::close() {
  // Closing the window also ends the controller.
  if (tip_) tip_->close();
}
