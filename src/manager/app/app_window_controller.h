// Base of the application's window controllers. The window is built from the Qt Designer
// file that bears the controller's class name the first time it is needed; until then
// the outlets are null and calls that use them find no controls.
#pragma once

#include <QObject>
#include <QWidget>
#include <memory>

class AppWindowController : public QObject {
  Q_OBJECT

 public:
  AppWindowController();
  ~AppWindowController() override;

  // The window, loaded on first use (then windowDidLoad runs).
  QWidget* window();
  bool isWindowLoaded() const { return window_ != nullptr; }
  // Shows the window in front.
  void showWindow();
  // As the window's close button does; the window is hidden and kept.
  void performClose();
  // performClose of every controller's window that is shown.
  static void performCloseAll();

  // The controller is being replaced by a new one: it stops observing notifications and
  // ends once its window is no longer shown.
  void retire();

 protected:
  // Builds the window and connects the outlets and actions.
  virtual void loadWindow(QWidget* window) = 0;
  virtual void windowDidLoad() {}
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::unique_ptr<QWidget> window_;
  bool retired_ = false;
};

// Replaces the controller held in slot by next; the previous one is retired, not closed.
template <class T>
T* ReplaceController(std::unique_ptr<T>& slot, std::unique_ptr<T> next) {
  if (slot) slot.release()->retire();
  slot = std::move(next);
  return slot.get();
}
