/*
 * Checks the PINs typed into the two change windows and hands an accepted pair to UKOperation.
 * Both windows share one check in PinWindow and differ through virtual hooks: their notifications,
 * the default PIN alert and the call that starts the change. An accepted entry empties and closes
 * the window before the change starts; the outcome returns through NotificationCenter. The tip
 * window only leads to the replacement window.
 */
#include "pin_windows.h"

#include <openssl/crypto.h>

#include <QPushButton>

#include "alert.h"
#include "input_rules.h"
#include "ui_InitPwdTip.h"
#include "ui_UpdateDefaultPWD.h"
#include "ui_UpdateUKPWDwindow.h"
#include "uk_operation.h"

namespace {

const QString kDefaultUserPin = QStringLiteral(ZK_DEFAULT_USER_PIN);

void wipe(QString& s) {
  // OPENSSL_cleanse is not optimized away as a plain fill before clear() could be. The length is
  // in bytes, two per unit, so 6 characters wipe 12. data() detaches a shared string first, which
  // leaves kDefaultUserPin intact when oldPin was copied from it.
  if (!s.isEmpty()) OPENSSL_cleanse(s.data(), static_cast<size_t>(s.size()) * sizeof(QChar));
  s.clear();
}

bool lengthOk(const QString& s) {
  return s.size() >= 6 && s.size() <= kMaxPinLength;
}

}  // namespace

void PinWindow::clearInputCache() {
  for (QLineEdit* f : {oldPWD.data(), inputNewPWD.data(), inputNewPWD2.data()})
    if (f != nullptr) f->clear();
}

void PinWindow::setLeftTimes() {
  // Before the window is loaded there is no label, so the key is not asked for its count either.
  if (!warningLabel) return;
  warningLabel->setText(
      QStringLiteral("剩余修改次数：%1").arg(UKOperation::get_left_up_pwd_times()));
  warningLabel->setVisible(true);
}

void PinWindow::pwdLengthError(const QString& field) {
  Alert::run(QStringLiteral("密码输入错误"),
             QStringLiteral("密码长度为6-16位，请输入%1").arg(field));
}

void PinWindow::uppwdFailedNotice() {
  setLeftTimes();
}

void PinWindow::uppwdSuccessNotice() {
  if (warningLabel) warningLabel->setVisible(false);
  Alert::run(QStringLiteral("密码修改提示"),
             QStringLiteral("密码修改成功，请妥善保管好你的新密码！"));
  performClose();
}

void PinWindow::clearNewFields() {
  inputNewPWD->clear();
  inputNewPWD2->clear();
}

void PinWindow::confirmChangePWDAction() {
  if (!inputNewPWD || !inputNewPWD2) return;
  // A null oldPWD marks the replacement window, where the default user PIN stands in for the old
  // one and its length is not checked.
  QString oldPin = oldPWD ? oldPWD->text() : kDefaultUserPin;
  QString newPin = inputNewPWD->text();
  const QString confirm = inputNewPWD2->text();
  bool passed = false;
  // The first failed check raises the only alert. A bad old PIN clears just its own field; each
  // later failure clears both new fields, since neither entry can be relied on.
  if (oldPWD && !lengthOk(oldPin)) {
    pwdLengthError(QStringLiteral(" 原密码"));
    oldPWD->clear();
  } else if (!lengthOk(newPin)) {
    pwdLengthError(QStringLiteral(" 新密码"));
    clearNewFields();
  } else if (!lengthOk(confirm)) {
    pwdLengthError(QStringLiteral(" 确认新密码"));
    clearNewFields();
  } else if (newPin != confirm) {
    Alert::run(QStringLiteral("密码输入错误"), QStringLiteral("两次输入的新密码不一致，请确认"));
    clearNewFields();
  } else if (oldPWD && newPin == oldPin) {
    Alert::run(QStringLiteral("新密码和原密码一致！"), QStringLiteral("请重新输入密码"));
    clearNewFields();
  } else if (newPin == kDefaultUserPin) {
    // Also covers the replacement window, which skips the comparison above because its old PIN is
    // the default one.
    defaultPinAlert();
    clearNewFields();
  } else {
    passed = true;
  }
  if (passed) {
    clearInputCache();
    performClose();
    // Must come before the wipes below, because startChange receives references to these same
    // strings.
    startChange(oldPin, newPin);
  }
  wipe(oldPin);
  wipe(newPin);
}

void PinWindow::cancelChangeAction() {
  performClose();
}

void PinWindow::controlTextDidChange() {
  auto* field = qobject_cast<QLineEdit*>(sender());
  // Fields that do not mask their input are left alone, as is a direct call, where sender() is
  // null.
  if (field == nullptr || field->echoMode() != QLineEdit::Password) return;
  const QString cut = CutPinText(field->text());
  if (cut != field->text()) field->setText(cut);
}

void PinWindow::connectControls(QWidget* confirm, QWidget* cancel) {
  for (QLineEdit* f : {oldPWD.data(), inputNewPWD.data(), inputNewPWD2.data()})
    if (f != nullptr) connect(f, &QLineEdit::textEdited, this, &PinWindow::controlTextDidChange);
  connect(static_cast<QPushButton*>(confirm), &QPushButton::clicked, this,
          &PinWindow::confirmChangePWDAction);
  connect(static_cast<QPushButton*>(cancel), &QPushButton::clicked, this,
          &PinWindow::cancelChangeAction);
}

template <class Layout>
void PinWindow::adoptLayout(Layout& ui, QWidget* window) {
  ui.setupUi(window);
  // A layout without an oldPWD field leaves the outlet null, and the other methods take that as
  // the replacement window. The test compiles for both layouts because ui has a template type.
  if constexpr (requires { ui.oldPWD; }) oldPWD = ui.oldPWD;
  inputNewPWD = ui.inputNewPWD;
  inputNewPWD2 = ui.inputNewPWD2;
  warningLabel = ui.warningLabel;
  connectControls(ui.confirmButton, ui.cancelButton);
}

void PinWindow::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("修改USBKey口令"));
  auto* center = NotificationCenter::defaultCenter();
  // Connected only once the window is loaded, so earlier outcomes do not reach this controller;
  // retire() cuts both connections.
  connect(center, failedNotice(), this, &PinWindow::uppwdFailedNotice);
  connect(center, successNotice(), this, &PinWindow::uppwdSuccessNotice);
  // The remaining count appears on loading only when it is 5 or lower; with 6 left the label keeps
  // its layout state until a change fails.
  if (UKOperation::get_left_up_pwd_times() <= 5) setLeftTimes();
}

void UpdateUKPWDwindow::loadWindow(QWidget* window) {
  Ui::UpdateUKPWDwindow ui;
  adoptLayout(ui, window);
}

void UpdateUKPWDwindow::defaultPinAlert() {
  Alert::run(QStringLiteral("提示信息"),
             QStringLiteral("新USBKey口令不能与初始USBKey口令相同，请重新输入!"));
}

void UpdateUKPWDwindow::startChange(const QString& oldPin, const QString& newPin) {
  UKOperation::update_UK_Password(oldPin, newPin);
}

void UpdateDefaultPWD::loadWindow(QWidget* window) {
  Ui::UpdateDefaultPWD ui;
  adoptLayout(ui, window);
}

void UpdateDefaultPWD::defaultPinAlert() {
  Alert::run(QStringLiteral("新密码和原密码一致！"), QStringLiteral("请重新输入密码"));
}

void UpdateDefaultPWD::startChange(const QString&, const QString& newPin) {
  UKOperation::update_UK_Init_Password(newPin);
}

void InitPwdTip::loadWindow(QWidget* window) {
  Ui::InitPwdTip ui;
  ui.setupUi(window);
  warningLabel = ui.warningLabel;
  InitPwdTipView = ui.InitPwdTipView;
  connect(ui.confirmButton, &QPushButton::clicked, this, &InitPwdTip::confirmChangePWDAction);
  connect(ui.cancelButton, &QPushButton::clicked, this, &InitPwdTip::cancelChangeAction);
}

void InitPwdTip::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("修改USBKey口令"));
}

void InitPwdTip::confirmChangePWDAction() {
  // Each confirmation makes a new replacement window; an earlier one is retired and stays until it
  // is hidden.
  OpenPinWindow(upukinitWC);
  performClose();
}

void InitPwdTip::cancelChangeAction() {
  performClose();
}
