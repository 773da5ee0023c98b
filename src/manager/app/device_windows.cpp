/*
 * Fills the rename, format, certificate and system information windows and wires their buttons.
 * Each loadWindow sets up a temporary Ui object whose widgets belong to the window, and keeps
 * pointers only to the controls used later. The slots read those controls, pass the work on the
 * key to UKOperation and close through performClose, which hides the window for reuse.
 */
#include "device_windows.h"

#include <QApplication>
#include <QPushButton>

#include "alert.h"
#include "input_rules.h"
#include "ui_CheckCerWindow.h"
#include "ui_CheckSysteminfoWindow.h"
#include "ui_InitUKeyNextWindow.h"
#include "ui_InitUKeyWindow.h"
#include "ui_UpdateUKNameWindow.h"
#include "uk_operation.h"

QFont StandardFont() {
  return QApplication::font();
}

void ShowReadOnlyText(QTextEdit* view, const QString& text) {
  if (view == nullptr) return;
  view->setFont(StandardFont());
  view->setReadOnly(true);
  view->setPlainText(text);
}

// ---- rename ----

void UpdateUKNameWindow::loadWindow(QWidget* window) {
  Ui::UpdateUKNameWindow ui;
  ui.setupUi(window);
  InputName = ui.InputName;
  connect(ui.InputName, &QLineEdit::textEdited, this, &UpdateUKNameWindow::controlTextDidChange);
  connect(ui.confirmButton, &QPushButton::clicked, this,
          &UpdateUKNameWindow::confirmChangeNameAction);
  connect(ui.cancelButton, &QPushButton::clicked, this, &UpdateUKNameWindow::cancelAction);
}

void UpdateUKNameWindow::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("修改USBKey名称"));
}

void UpdateUKNameWindow::controlTextDidChange() {
  auto* field = qobject_cast<QLineEdit*>(sender());
  // sender() names the edited field only while a signal is being handled; a plain call finds none
  // and changes nothing.
  if (field == nullptr) return;
  const QString cut = CutKeyName(field->text());
  // Setting the text moves the cursor to the end, so it is written only when the cut changed
  // something. setText does not emit textEdited, so this slot is not entered again.
  if (cut != field->text()) field->setText(cut);
}

void UpdateUKNameWindow::confirmChangeNameAction() {
  if (!InputName) return;
  const QString name = InputName->text();
  // Counts UTF-16 units: 20 letters pass and 21 are refused. A Chinese character counts once here;
  // its double weight is applied by CutKeyName during typing.
  if (name.size() > 20) {
    Alert::run(QStringLiteral("输入错误"),
               QStringLiteral("(UKey名称最大为20个字符或数字(10个汉字))"));
  } else if (name.isEmpty()) {
    Alert::run(QStringLiteral("输入错误"), QStringLiteral("请输入UKey的新名称"));
  } else if (UKOperation::update_UK_Name(name)) {
    // The name as the key keeps it: its field holds the first 20 bytes.
    Alert::run(QStringLiteral("修改成功"),
               QStringLiteral("UKey名称修改成功，%1").arg(UKOperation::nameAsStored(name)));
    // Only success closes the window; after the other outcomes the typed name stays for another
    // try.
    performClose();
  } else {
    Alert::run(QStringLiteral("修改失败"), QStringLiteral("UKey名称修改失败，请重新尝试"));
  }
}

void UpdateUKNameWindow::cancelAction() {
  performClose();
}

// ---- formatting ----

InitUKeyWindow::InitUKeyWindow() : nextWC(std::make_unique<InitUKeyNextWindow>()) {}

void InitUKeyWindow::loadWindow(QWidget* window) {
  Ui::InitUKeyWindow ui;
  ui.setupUi(window);
  connect(ui.nextButton, &QPushButton::clicked, this, &InitUKeyWindow::confirmToNext);
  connect(ui.cancelButton, &QPushButton::clicked, this, &InitUKeyWindow::cancelInitAction);
}

void InitUKeyWindow::confirmToNext() {
  // The next controller exists from construction, but its widgets are built at the first
  // showWindow; later passes show the same window again.
  nextWC->showWindow();
  performClose();
}

void InitUKeyWindow::cancelInitAction() {
  performClose();
}

void InitUKeyNextWindow::loadWindow(QWidget* window) {
  Ui::InitUKeyNextWindow ui;
  ui.setupUi(window);
  connect(ui.confirmButton, &QPushButton::clicked, this, &InitUKeyNextWindow::confirmAction);
  connect(ui.cancelButton, &QPushButton::clicked, this, &InitUKeyNextWindow::cancelAction);
}

void InitUKeyNextWindow::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("初始化设备信息"));
}

void InitUKeyNextWindow::confirmAction() {
  UKOperation::format_UK_Device();
  // The window closes whatever the outcome of the formatting, which is not looked at here.
  performClose();
}

void InitUKeyNextWindow::cancelAction() {
  performClose();
}

// ---- certificate and system information ----

void CheckCerWindow::loadWindow(QWidget* window) {
  Ui::CheckCerWindow ui;
  ui.setupUi(window);
  checkCerTextView = ui.checkCerTextView;
  connect(ui.confirmButton, &QPushButton::clicked, this, &CheckCerWindow::comfirmAction);
}

void CheckCerWindow::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("查看证书"));
}

// The view is null until window() has loaded it, and a text given before then is dropped, so load
// the window first.
void CheckCerWindow::showCerInfoInTextView(const QString& text) {
  ShowReadOnlyText(checkCerTextView, text);
}

void CheckCerWindow::comfirmAction() {
  performClose();
}

void CheckSysteminfoWindow::loadWindow(QWidget* window) {
  Ui::CheckSysteminfoWindow ui;
  ui.setupUi(window);
  deviceInfo = ui.deviceInfo;
  connect(ui.confirmButton, &QPushButton::clicked, this,
          &CheckSysteminfoWindow::clickConfirmAction);
}

void CheckSysteminfoWindow::windowDidLoad() {
  window()->setWindowTitle(QStringLiteral("设备基本信息"));
  // Read once, when the window loads: showing the same controller again keeps this text, and fresh
  // information needs a new controller.
  ShowReadOnlyText(deviceInfo, UKOperation::check_System_Info());
}

void CheckSysteminfoWindow::clickConfirmAction() {
  performClose();
}
