// The confirm-on-key tip for the time of one PIN change: a new ConfirmTip controller,
// its window shown in front; closed with close(), the controller ends with the object.
#pragma once

#include <memory>

class ConfirmTip;

class ConfirmTipRun {
 public:
  ConfirmTipRun();
  ~ConfirmTipRun();
  ConfirmTipRun(const ConfirmTipRun&) = delete;
  ConfirmTipRun& operator=(const ConfirmTipRun&) = delete;
  void close();

 private:
  std::unique_ptr<ConfirmTip> tip_;
};
