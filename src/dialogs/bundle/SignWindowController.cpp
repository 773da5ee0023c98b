/*
 * Keeps the confirmation text in mInfo until the window loads, then hands it to the text field.
 */
#include "SignWindowController.h"

#include <QPlainTextEdit>

#include "ui_SignWindowController.h"

SignWindowController::SignWindowController() {
  setModalWhenShown(true);
}
SignWindowController::~SignWindowController() = default;

// The type is ignored, and a null confirmInfo gives an empty text.
bool SignWindowController::initWithDevType(int, const char* confirmInfo) {
  // Invalid UTF-8 sequences show as replacement characters.
  mInfo = QString::fromUtf8(confirmInfo ? confirmInfo : "");
  // mInfo has to be filled before this, because windowDidLoad takes the text from it.
  showWindow();
  return isWindowLoaded();
}

void SignWindowController::setupLayout(QWidget* window) {
  ui_ = std::make_unique<Ui::SignWindowController>();
  ui_->setupUi(window);
  testinfo_ = ui_->testinfo;
}

void SignWindowController::windowDidLoad() {
  // Items of the text are separated by CR LF.
  QString text = mInfo;
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  testinfo_->setPlainText(text);
  testinfo_->setVisible(true);
  mInfo.clear();
}

void SignWindowController::windowWillClose() {
  stopModal(0);
}

SignModalWindowController::SignModalWindowController() = default;
