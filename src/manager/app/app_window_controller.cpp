/*
 * Builds a controller's window on first request, shows and closes it, and lets a replaced
 * controller delete itself once its window is hidden.
 */
#include "app_window_controller.h"

#include <QEvent>

#include "notification_center.h"

AppWindowController::AppWindowController() = default;
AppWindowController::~AppWindowController() = default;

QWidget* AppWindowController::window() {
  if (!window_) {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    loadWindow(window_.get());
    window_->installEventFilter(this);
    // window_ is already set here, so an override may call window() without building a second one.
    windowDidLoad();
  }
  return window_.get();
}

void AppWindowController::showWindow() {
  QWidget* w = window();
  w->show();
  w->raise();
  w->activateWindow();
}

void AppWindowController::performClose() {
  if (window_) window_->close();
}

void AppWindowController::retire() {
  retired_ = true;
  QObject::disconnect(NotificationCenter::defaultCenter(), nullptr, this, nullptr);
  // A window still on screen postpones the deletion to its Hide event in eventFilter.
  if (!window_ || !window_->isVisible()) deleteLater();
}

bool AppWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (retired_ && watched == window_.get() && event->type() == QEvent::Hide) deleteLater();
  return QObject::eventFilter(watched, event);
}
