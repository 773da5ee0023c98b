// Signing confirmation window: shows the text of what is being signed while the key
// waits for its OK button. Closing it ends its modal run with code 0.
#pragma once

#include <QString>
#include <memory>

#include "window_controller.h"

class QPlainTextEdit;
namespace Ui {
class SignWindowController;
}

class SignWindowController : public WindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE SignWindowController();
  ~SignWindowController() override;

  // Keeps the UTF-8 text and shows the window with it.
  Q_INVOKABLE bool initWithDevType(int type, const char* confirmInfo);
  Q_INVOKABLE void setupStyle(int) {}
  QPlainTextEdit* testinfo() const { return testinfo_; }

 protected:
  void setupLayout(QWidget* window) override;
  void windowDidLoad() override;
  void windowWillClose() override;

 private:
  std::unique_ptr<Ui::SignWindowController> ui_;
  QPlainTextEdit* testinfo_ = nullptr;
  QString mInfo;
};

// The signing window of the key models with their own (types 1 and 2); it shares the
// standard window's layout.
class SignModalWindowController : public SignWindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE SignModalWindowController();
};
