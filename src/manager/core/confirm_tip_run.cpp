// Until the dialog bundle's ConfirmTip controller can be linked here: a plain window
// with the tip's title.
#include "confirm_tip_run.h"

#include <QWidget>

#include "uk_operation.h"

class ConfirmTip : public QWidget {};

ConfirmTipRun::ConfirmTipRun() : tip_(std::make_unique<ConfirmTip>()) {
  tip_->setWindowTitle(QStringLiteral("确认键提示"));
  PutWindowFront(tip_.get());
}

ConfirmTipRun::~ConfirmTipRun() = default;

void ConfirmTipRun::close() {
  tip_->close();
}
