// The rename, formatting, certificate and system information windows opened from the
// main window's buttons.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QTextEdit>
#include <memory>

#include "window_controller.h"

class UpdateUKNameWindow : public WindowController {
  Q_OBJECT

 public:
  QPointer<QLineEdit> InputName;

 public slots:
  void confirmChangeNameAction();
  void cancelAction();
  void controlTextDidChange();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

class InitUKeyNextWindow : public WindowController {
  Q_OBJECT

 public slots:
  // Formats the key (UKOperation shows the outcome), then closes.
  void confirmAction();
  void cancelAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

class InitUKeyWindow : public WindowController {
  Q_OBJECT

 public:
  InitUKeyWindow();
  const std::unique_ptr<InitUKeyNextWindow> nextWC;

 public slots:
  void confirmToNext();
  void cancelInitAction();

 protected:
  void loadWindow(QWidget* window) override;
};

class CheckCerWindow : public WindowController {
  Q_OBJECT

 public:
  QPointer<QTextEdit> checkCerTextView;
  void showCerInfoInTextView(const QString& text);

 public slots:
  void comfirmAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

class CheckSysteminfoWindow : public WindowController {
  Q_OBJECT

 public:
  QPointer<QTextEdit> deviceInfo;

 public slots:
  void clickConfirmAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

// The read-only text of the information windows, in the system font of 13 points.
void ShowReadOnlyText(QTextEdit* view, const QString& text);
