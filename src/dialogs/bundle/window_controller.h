// Window controller base: a controller object that loads its window from the Designer
// layout of its class, sets it up once (windowDidLoad), hears of every way the window
// closes (windowWillClose: close button, Escape, programmatic close) and runs it modally
// in a loop that only this controller ends.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QWidget>

// Paints a shown top-level window now and hands it to the display without running the
// event loop, so that it is on screen also when its thread blocks next.
void PaintOnDisplay(QWidget* window);

class WindowController : public QObject {
  Q_OBJECT
 public:
  ~WindowController() override;

  // Initialises with the layout of the class and shows the window; false when it cannot.
  Q_INVOKABLE virtual bool init();
  // The window, loaded and set up on the first call.
  Q_INVOKABLE QWidget* window();
  Q_INVOKABLE QObject* windowObject() { return window(); }
  // Loads the window if needed, shows it, raises it and makes it the active window.
  Q_INVOKABLE void showWindow();
  // Shows the window in front: over its parent first, then regardless of which
  // application is active.
  Q_INVOKABLE void putWindowFront();
  // Runs the window modally until stopModal; the code given to stopModal.
  Q_INVOKABLE qint64 runModal();
  // Ends this controller's own modal run, if one is running.
  Q_INVOKABLE void stopModal(qint64 code);
  // Closes the window as its close button does.
  Q_INVOKABLE void close();
  // Paints the window now and hands it to the display, so that it is on screen also when
  // the thread that runs it blocks next (a host waiting for the key).
  Q_INVOKABLE void paintNow();

  bool isWindowLoaded() const { return window_ != nullptr; }

 protected:
  WindowController() = default;
  // Builds the layout into the fresh window widget.
  virtual void setupLayout(QWidget* window) = 0;
  virtual void windowDidLoad() {}
  virtual void windowWillClose() {}
  // A tip that goes away with its window.
  void setDeleteWhenClosed(bool on) { deleteWhenClosed_ = on; }
  // A window without a modal run, whose caller goes on (and may block) once it is shown:
  // painted before showing it returns.
  void setPaintWhenShown(bool on) { paintWhenShown_ = on; }
  // A window that is always run modally: modal from its first show, so that its run does
  // not hide and show it again (a window manager can lose a window withdrawn and mapped
  // again at once, which then never appears).
  void setModalWhenShown(bool on) { modalWhenShown_ = on; }

 private:
  friend class ControllerWindow;
  void windowClosing();

  QPointer<QWidget> window_;
  QEventLoop* loop_ = nullptr;
  bool deleteWhenClosed_ = false;
  bool paintWhenShown_ = false;
  bool modalWhenShown_ = false;
};
