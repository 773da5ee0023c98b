#include "confirm_tip_run.h"

#include <QWidget>

#include "main_thread.h"
#include "tips.h"

ConfirmTipRun::ConfirmTipRun() : tip_(new ConfirmTip) {
  // Painting the tip runs the event loop for a moment: what arrives for the main thread
  // meanwhile (a key's removal, an update request) waits for the end of the operation,
  // and no other window takes input.
  HoldHandOvers hold;
  tip_->window()->setWindowModality(Qt::ApplicationModal);
  tip_->putWindowFront();
}

ConfirmTipRun::~ConfirmTipRun() {
  close();
}

void ConfirmTipRun::close() {
  // Closing the window also ends the controller.
  if (tip_) tip_->close();
}
