// PROVISIONAL stand-in until the dialog bundle's ConfirmTip lands.
#include "confirm_tip_run.h"

#include <QWidget>

class ConfirmTip : public QWidget {};

ConfirmTipRun::ConfirmTipRun() : tip_(std::make_unique<ConfirmTip>()) {
  tip_->setWindowTitle(QStringLiteral("确认键提示"));
  tip_->show();
}
ConfirmTipRun::~ConfirmTipRun() = default;
void ConfirmTipRun::close() {
  tip_->close();
}
