// The rename, formatting, certificate and system information windows opened from the
// main window's buttons.
#pragma once

#include <QFont>
#include <QLineEdit>
#include <QPointer>
#include <QTextEdit>
#include <memory>

#include "app_window_controller.h"

class UpdateUKNameWindow : public AppWindowController {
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

class InitUKeyNextWindow : public AppWindowController {
  Q_OBJECT

 public slots:
  // Formats the key (UKOperation shows the outcome), then closes.
  void confirmAction();
  void cancelAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

class InitUKeyWindow : public AppWindowController {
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

class CheckCerWindow : public AppWindowController {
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

class CheckSysteminfoWindow : public AppWindowController {
  Q_OBJECT

 public:
  QPointer<QTextEdit> deviceInfo;

 public slots:
  void clickConfirmAction();

 protected:
  void loadWindow(QWidget* window) override;
  void windowDidLoad() override;
};

// The desktop's standard font, the one of the rows and buttons: the texts and the table
// header are set in it.
QFont StandardFont();
// The read-only text of the information windows, in the standard font.
void ShowReadOnlyText(QTextEdit* view, const QString& text);
