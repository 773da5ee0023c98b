/*
 * Builds a controller's window on first use and runs it modally in a local event loop. The close
 * button, Escape and close() all end in closeEvent, which tells the controller only while the
 * window is visible. The subclass's windowWillClose runs then and can end the loop through
 * stopModal. The first paint after each show also registers the exit handler again.
 */
#include "window_controller.h"

#include <QCloseEvent>
#include <QKeyEvent>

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
    // The base class paints first: exit handlers run in reverse order, so ours must be registered
    // after whatever that paint set up.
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
    // Set before windowDidLoad, which may call window() itself and would otherwise build another
    // one.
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
}

void WindowController::putWindowFront() {
  QWidget* w = window();
  if (QWidget* parent = w->parentWidget()) parent->window()->raise();
  w->show();
  w->raise();
  w->activateWindow();
}

qint64 WindowController::runModal() {
  QWidget* w = window();
  if (w->windowModality() != Qt::ApplicationModal) {
    // Modality takes effect when the window is shown.
    const bool visible = w->isVisible();
    // hide() sends no close event, so windowWillClose does not run here.
    if (visible) w->hide();
    w->setWindowModality(Qt::ApplicationModal);
    if (visible) w->show();
  }
  QEventLoop loop;
  loop_ = &loop;
  // Deleting the controller during the run ends the loop from its destructor; loop_ must then not
  // be written.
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
  // Deferred, because the closeEvent of the very window that the destructor deletes is still
  // running.
  if (deleteWhenClosed_) deleteLater();
}
