// The PIN change windows: the change-PIN window, the replacement window of the default
// user PIN and the tip that opens it. The PIN windows check what was typed, close
// themselves and hand the change to UKOperation, whose outcome comes back as
// notifications.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <memory>

#include "app_window_controller.h"
#include "notification_center.h"

// What the two PIN windows share; oldPWD is null in the replacement window.
class PinWindow : public AppWindowController {
  Q_OBJECT

 public:
  QPointer<QLineEdit> oldPWD;
  QPointer<QLineEdit> inputNewPWD;
  QPointer<QLineEdit> inputNewPWD2;
  QPointer<QLabel> warningLabel;

  // Empties every PIN field.
  void clearInputCache();
  // Shows the changes left as the key counts them now.
  void setLeftTimes();
  void pwdLengthError(const QString& field);

 public slots:
  void uppwdFailedNotice();
  void uppwdSuccessNotice();
  void confirmChangePWDAction();
  void cancelChangeAction();
  void controlTextDidChange();

 protected:
  using Notice = void (NotificationCenter::*)();
  // The window's own parts.
  virtual Notice failedNotice() const = 0;
  virtual Notice successNotice() const = 0;
  // Alert of a new PIN equal to the default user PIN.
  virtual void defaultPinAlert() = 0;
  // Hands the checked PINs to the key.
  virtual void startChange(const QString& oldPin, const QString& newPin) = 0;

  // Builds the window from its layout and takes its fields, line and buttons.
  template <class Layout>
  void adoptLayout(Layout& ui, QWidget* window);
  void windowDidLoad() override;

 private:
  void connectControls(QWidget* confirm, QWidget* cancel);
  void clearNewFields();
};

class UpdateUKPWDwindow : public PinWindow {
  Q_OBJECT

 protected:
  void loadWindow(QWidget* window) override;
  Notice failedNotice() const override { return &NotificationCenter::kUserKeyPwdUpNoticeFailed; }
  Notice successNotice() const override { return &NotificationCenter::kUserKeyPwdUpNoticeSuccess; }
  void defaultPinAlert() override;
  void startChange(const QString& oldPin, const QString& newPin) override;
};

class UpdateDefaultPWD : public PinWindow {
  Q_OBJECT

 protected:
  void loadWindow(QWidget* window) override;
  Notice failedNotice() const override {
    return &NotificationCenter::kUserKeyInitPwdUpNoticeFailed;
  }
  Notice successNotice() const override {
    return &NotificationCenter::kUserKeyInitPwdUpNoticeSuccess;
  }
  void defaultPinAlert() override;
  void startChange(const QString& oldPin, const QString& newPin) override;
};

class InitPwdTip : public AppWindowController {
  Q_OBJECT

 public:
  // The replacement window it opened last.
  std::unique_ptr<UpdateDefaultPWD> upukinitWC;
  QPointer<QLabel> warningLabel;
  QPointer<QWidget> InitPwdTipView;

 public slots:
  void confirmChangePWDAction();
  void cancelChangeAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

// Opens a new PIN window as its owners do: made, emptied, told the changes left, shown.
template <class W>
W* OpenPinWindow(std::unique_ptr<W>& slot) {
  W* w = ReplaceController(slot, std::make_unique<W>());
  w->clearInputCache();
  w->uppwdFailedNotice();
  w->showWindow();
  return w;
}
