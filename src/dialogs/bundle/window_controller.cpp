#include "window_controller.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QThread>
#include <QWindow>
#include <chrono>

#include "gui_thread.h"

// The top-level widget of a controller: tells its controller of every close.
class ControllerWindow : public QWidget {
 public:
  explicit ControllerWindow(WindowController* controller) : controller_(controller) {
    setAttribute(Qt::WA_DeleteOnClose, false);
  }

 protected:
  void closeEvent(QCloseEvent* event) override {
    // A second close of a closed window has no effect.
    if (isVisible() && controller_) controller_->windowClosing();
    event->accept();
  }
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    paintedSinceShow_ = false;
  }
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::UpdateRequest && !paintedSinceShow_) {
      paintedSinceShow_ = true;
      zk::gui::exit_handler_again();
    }
    return handled;
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
      close();
      return;
    }
    QWidget::keyPressEvent(event);
  }

 private:
  QPointer<WindowController> controller_;
  bool paintedSinceShow_ = true;
};

WindowController::~WindowController() {
  if (loop_) loop_->exit(0);
  delete window_.data();
}

bool WindowController::init() {
  showWindow();
  return window_ != nullptr;
}

QWidget* WindowController::window() {
  if (!window_) {
    auto* w = new ControllerWindow(this);
    setupLayout(w);
    w->setWindowFlag(Qt::Window, true);
    // Which controller runs the window (two classes may share a layout).
    w->setProperty("controllerClass", QString::fromLatin1(metaObject()->className()));
    window_ = w;
    windowDidLoad();
  }
  return window_;
}

void WindowController::showWindow() {
  QWidget* w = window();
  w->show();
  w->raise();
  w->activateWindow();
  if (paintWhenShown_) paintNow();
}

void WindowController::putWindowFront() {
  QWidget* w = window();
  if (QWidget* parent = w->parentWidget()) parent->window()->raise();
  w->show();
  w->raise();
  w->activateWindow();
  if (paintWhenShown_) paintNow();
}

void WindowController::paintNow() {
  QPointer<QWidget> w = window_;
  if (!w || !w->isVisible()) return;
  // What is painted before the display server has mapped the window is lost: wait for its
  // exposure, within a bound for a server that never exposes it. Neither user input nor
  // the host's timers run meanwhile.
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(2);
  QPointer<QWindow> handle = w->windowHandle();
  while (handle && !handle->isExposed() && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::X11ExcludeTimers);
    if (handle && !handle->isExposed()) QThread::msleep(5);
  }
  if (!w || !w->isVisible()) return;
  w->repaint();
  // Out of the connection's buffer and taken by the server.
  QGuiApplication::sync();
}

qint64 WindowController::runModal() {
  QWidget* w = window();
  if (w->windowModality() != Qt::ApplicationModal) {
    // Modality takes effect when the window is shown.
    const bool visible = w->isVisible();
    if (visible) w->hide();
    w->setWindowModality(Qt::ApplicationModal);
    if (visible) w->show();
  }
  QEventLoop loop;
  loop_ = &loop;
  QPointer<WindowController> self(this);
  const int code = loop.exec(QEventLoop::DialogExec);
  if (self) loop_ = nullptr;
  return code;
}

void WindowController::stopModal(qint64 code) {
  if (loop_) loop_->exit(static_cast<int>(code));
}

void WindowController::close() {
  if (window_) window_->close();
}

void WindowController::windowClosing() {
  windowWillClose();
  if (deleteWhenClosed_) deleteLater();
}
