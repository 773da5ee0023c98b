// The tips: confirm-on-key, PIN change and formatting. What they say stands in their
// layouts; the confirm-on-key and PIN-change tips get their title from code.
#pragma once

#include <memory>

#include "window_controller.h"

class QLabel;
namespace Ui {
class ConfirmTip;
class ChgPwdTip;
class ZKFormatWindowController;
}  // namespace Ui

class ConfirmTip : public WindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE ConfirmTip();
  ~ConfirmTip() override;
  QLabel* warningLabel() const { return warningLabel_; }

 protected:
  void setupLayout(QWidget* window) override;
  void windowDidLoad() override;

 private:
  std::unique_ptr<Ui::ConfirmTip> ui_;
  QLabel* warningLabel_ = nullptr;
};

class ChgPwdTip : public WindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE ChgPwdTip();
  ~ChgPwdTip() override;
  QLabel* warningLabel() const { return warningLabel_; }

 public slots:
  void OnBtnOK();

 protected:
  void setupLayout(QWidget* window) override;
  void windowDidLoad() override;

 private:
  std::unique_ptr<Ui::ChgPwdTip> ui_;
  QLabel* warningLabel_ = nullptr;
};

// Kept for the life of the process: closed and shown again.
class ZKFormatWindowController : public WindowController {
  Q_OBJECT
 public:
  Q_INVOKABLE ZKFormatWindowController();
  ~ZKFormatWindowController() override;

 protected:
  void setupLayout(QWidget* window) override;

 private:
  std::unique_ptr<Ui::ZKFormatWindowController> ui_;
};
