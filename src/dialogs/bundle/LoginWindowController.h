// PIN entry window: verifies the typed PIN on the key. With one or two tries left the key
// waits for its OK button, so the verification runs on a worker thread while the window
// stays usable; the worker's completion comes back as a queued call bound to its job.
#pragma once

#include <QPointer>
#include <cstdint>
#include <memory>

#include "window_controller.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace Ui {
class LoginWindowController;
}

// Exported for the key management application's refresh and the worker's completion.
#define ZK_BUNDLE_EXPORT __attribute__((visibility("default")))
// Asks the key management application, when it runs, to refresh its device display.
ZK_BUNDLE_EXPORT void SentUpdateInfo();
// Process id recorded when a worker verification starts.
extern ZK_BUNDLE_EXPORT int g_mainPid;

struct PinJob;

class LoginWindowController : public WindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE LoginWindowController();
  ~LoginWindowController() override;

  bool init() override;  // loads nothing yet: the window is set up after SetDevHandle
  Q_INVOKABLE void SetDevHandle(void* handle, uint userType);
  Q_INVOKABLE qint64 devVerifyRetValue() const { return devVerifyRetValue_; }
  Q_INVOKABLE char* pcPin() { return pcPin_; }
  // Wipes the PIN lent by GetInputPin (the controller is being replaced).
  Q_INVOKABLE void wipePin();

  QLineEdit* passwdText() const { return passwdText_; }
  QLabel* wrongPinTip() const { return wrongPinTip_; }
  QPushButton* btnOk() const { return btnOk_; }

 public slots:
  void onBtnOk();
  void onBtnCancel();
  void ShowErrMsg(qint64 status);

 protected:
  void setupLayout(QWidget* window) override;
  void windowDidLoad() override;
  void windowWillClose() override;

 private:
  void showTip(const QString& text);
  void verifyDirectly(const char* pin);
  void onVerifyFinish(const std::shared_ptr<PinJob>& job);
  friend void finishPinJob(const std::shared_ptr<PinJob>& job);

  std::unique_ptr<Ui::LoginWindowController> ui_;
  void* devHandle_ = nullptr;
  std::uint8_t userType_ = 0;
  qint64 devVerifyRetValue_ = 0;
  char caPin_[100] = {};
  char* pcPin_ = nullptr;
  QLineEdit* passwdText_ = nullptr;
  QLabel* wrongPinTip_ = nullptr;
  QPushButton* btnOk_ = nullptr;
  bool closed_ = false;
  std::shared_ptr<PinJob> job_;  // the worker verification under way, if any
};
