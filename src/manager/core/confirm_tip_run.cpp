#include "confirm_tip_run.h"

#include "tips.h"
#include "uk_operation.h"

ConfirmTipRun::ConfirmTipRun() : tip_(new ConfirmTip) {
  tip_->showWindow();
  PutWindowFront(tip_->window());
}

ConfirmTipRun::~ConfirmTipRun() {
  close();
}

void ConfirmTipRun::close() {
  // Closing the window also ends the controller.
  if (tip_) tip_->close();
}
