// The confirm-on-key tip for the time of one PIN change: a new ConfirmTip controller,
// its window shown in front and painted on the display before the constructor returns,
// the application's other shown windows painted there too, so that all are on screen
// while the main thread then waits for the key; closed with close() or at the latest
// with the object. The controller ends with its window.
#pragma once

#include <QPointer>

class ConfirmTip;

class ConfirmTipRun {
 public:
  ConfirmTipRun();
  ~ConfirmTipRun();
  ConfirmTipRun(const ConfirmTipRun&) = delete;
  ConfirmTipRun& operator=(const ConfirmTipRun&) = delete;
  void close();

 private:
  QPointer<ConfirmTip> tip_;
};
