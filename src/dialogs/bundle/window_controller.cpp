#include "window_controller.h"

#include <xcb/xcb.h>

#include <QBackingStore>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QThread>
#include <QWindow>
#include <chrono>
#include <cstdlib>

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
    if (modalWhenShown_) w->setWindowModality(Qt::ApplicationModal);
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

namespace {

xcb_connection_t* x_connection() {
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->connection() : nullptr;
}

// The X server shows the window (it is mapped, by a window manager too). Asked on Qt's
// connection without reading its events, within a bound.
void wait_viewable(QWidget* w) {
  xcb_connection_t* c = x_connection();
  if (!c) return;
  const auto window = static_cast<xcb_window_t>(w->winId());
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < end) {
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    const bool gone = !a;
    std::free(a);
    if (viewable || gone) return;
    QThread::msleep(5);
  }
}

// What was drawn leaves the connection's buffer and has been taken by the X server (a
// round trip). Qt's own sync would run the event loop.
void flush_to_server() {
  if (xcb_connection_t* c = x_connection())
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace

void PaintOnDisplay(QWidget* w) {
  if (!w || !w->isWindow() || !w->isVisible() || !w->windowHandle()) return;
  QWindow* handle = w->windowHandle();
  if (handle->isExposed()) {
    // What is pending is painted, then all of the backing store goes out: Qt's own flush
    // leaves out the opaque children it did not paint again, also where another window
    // has just uncovered them.
    w->repaint();
    if (QBackingStore* store = w->backingStore())
      store->flush(QRect(QPoint(0, 0), w->size()), handle);
  } else if (x_connection()) {
    // Qt learns of the exposure only from its event loop, and running that loop here
    // would run the host's own events too. So the window is painted straight into its
    // backing store once the X server shows it; Qt paints it again on the exposure.
    // (Elsewhere nothing is drawn before Qt has seen the window exposed.)
    wait_viewable(w);
    QBackingStore* store = w->backingStore();
    if (!store) return;
    const QRect all(QPoint(0, 0), w->size());
    if (store->size() != w->size()) store->resize(w->size());
    store->beginPaint(all);
    {
      QPainter painter(store->paintDevice());
      w->render(&painter, QPoint(), QRegion(all),
                QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    store->endPaint();
    store->flush(all, handle);
  }
  flush_to_server();
}

void WindowController::paintNow() {
  PaintOnDisplay(window_);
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
