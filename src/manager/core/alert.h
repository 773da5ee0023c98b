// Modal alerts of the application: the application's name as title, a message in bold,
// an informative text (both plain text) and the one button "确定", run to their end
// before the caller goes on. Work handed over to the main thread
// waits while an alert is up (main_thread.h).
#pragma once

#include <QString>
#include <functional>

class QMessageBox;

// The application's name: the title of its main window and of its alerts.
QString ApplicationName();

class Alert {
 public:
  // Main thread only.
  static void run(const QString& message, const QString& informative);

  // Tests: while set, every alert is handed to answerer once its modal run has begun;
  // the answerer ends it (clickOk). Empty: alerts wait for the user.
  static void setAnswerer(std::function<void(QMessageBox&)> answerer);
  // Presses the alert's one button.
  static void clickOk(QMessageBox& box);
};
