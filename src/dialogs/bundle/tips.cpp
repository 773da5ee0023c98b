#include "tips.h"

#include <QPushButton>

#include "ui_ChgPwdTip.h"
#include "ui_ConfirmTip.h"
#include "ui_ZKFormatWindowController.h"

namespace {
const char* const kTipTitle = "确认键提示";
}

ConfirmTip::ConfirmTip() {
  setDeleteWhenClosed(true);
  setPaintWhenShown(true);
}
ConfirmTip::~ConfirmTip() = default;

void ConfirmTip::setupLayout(QWidget* window) {
  ui_ = std::make_unique<Ui::ConfirmTip>();
  ui_->setupUi(window);
  warningLabel_ = ui_->warningLabel;
}

void ConfirmTip::windowDidLoad() {
  window()->setWindowTitle(QString::fromUtf8(kTipTitle));
}

ChgPwdTip::ChgPwdTip() {
  setDeleteWhenClosed(true);
  setPaintWhenShown(true);
}
ChgPwdTip::~ChgPwdTip() = default;

void ChgPwdTip::setupLayout(QWidget* window) {
  ui_ = std::make_unique<Ui::ChgPwdTip>();
  ui_->setupUi(window);
  warningLabel_ = ui_->warningLabel;
  connect(ui_->btnOK, &QPushButton::clicked, this, &ChgPwdTip::OnBtnOK);
}

void ChgPwdTip::windowDidLoad() {
  window()->setWindowTitle(QString::fromUtf8(kTipTitle));
}

void ChgPwdTip::OnBtnOK() {
  // Deletion is deferred to the event loop, so this object outlives its own slot.
  close();
}

ZKFormatWindowController::ZKFormatWindowController() {
  setPaintWhenShown(true);
}
ZKFormatWindowController::~ZKFormatWindowController() = default;

void ZKFormatWindowController::setupLayout(QWidget* window) {
  ui_ = std::make_unique<Ui::ZKFormatWindowController>();
  ui_->setupUi(window);
}
