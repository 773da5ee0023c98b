/*
 * Builds a controller's window on first use and keeps it after closing, so a later show finds the
 * same widgets. A list of live controllers, maintained by the constructor and destructor, lets one
 * call close the visible windows. A retired controller outlives the slot that held it and deletes
 * itself once its window is hidden, which the event filter installed at load time notices.
 */
#include "app_window_controller.h"

#include <QEvent>
#include <QPointer>
#include <algorithm>
#include <vector>

#include "notification_center.h"

namespace {
// Every controller alive, main thread only.
std::vector<AppWindowController*> controllers;
}  // namespace

AppWindowController::AppWindowController() {
  controllers.push_back(this);
}

AppWindowController::~AppWindowController() {
  controllers.erase(std::remove(controllers.begin(), controllers.end(), this), controllers.end());
}

void AppWindowController::performCloseAll() {
  // A close may end a controller (retired ones go when hidden): a copy, each one checked.
  std::vector<QPointer<AppWindowController>> all(controllers.begin(), controllers.end());
  for (const QPointer<AppWindowController>& c : all)
    if (c && c->window_ && c->window_->isVisible()) c->performClose();
}

QWidget* AppWindowController::window() {
  if (!window_) {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window);
    loadWindow(window_.get());
    window_->installEventFilter(this);
    // window_ is already set here, so windowDidLoad may call window() without loading a second
    // time.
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
  // Without a visible window no Hide event will follow, so deletion is scheduled here; otherwise
  // eventFilter does it.
  if (!window_ || !window_->isVisible()) deleteLater();
}

bool AppWindowController::eventFilter(QObject* watched, QEvent* event) {
  if (retired_ && watched == window_.get() && event->type() == QEvent::Hide) deleteLater();
  return QObject::eventFilter(watched, event);
}
