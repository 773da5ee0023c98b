// The named object "ZKHY_UpdateUI": other programs (the PIN window after a verification)
// ask the application to rebuild its device text. The one request, [setIndexDeviceInfo],
// is carried to the main thread and answered with an empty array once it has run there;
// it waits while the main thread shows an alert or waits for a PIN worker. Any other
// request is closed unanswered.
#pragma once

#include <functional>
#include <memory>

class UpdateUIService {
 public:
  // fn runs on the main thread for every request.
  explicit UpdateUIService(std::function<void()> fn);
  // Stops serving; a request on its way is dropped.
  ~UpdateUIService();
  UpdateUIService(const UpdateUIService&) = delete;
  UpdateUIService& operator=(const UpdateUIService&) = delete;

  // False when the name could not be registered (the application runs on without it).
  bool registered() const { return registered_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool registered_ = false;
};
