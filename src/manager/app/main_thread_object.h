// A named object of the application whose one request, [method], runs fn on the main
// thread and is answered with an empty array once it has run there; it waits while the
// main thread shows an alert or waits for a PIN worker. Any other request is closed
// unanswered. "ZKHY_UpdateUI" (other programs ask for the device text to be rebuilt) and
// the session's application (a later launch hands over to it) are such objects.
#pragma once

#include <functional>
#include <memory>
#include <string>

class MainThreadObject {
 public:
  // Registers name; fn runs on the main thread for every request.
  MainThreadObject(const std::string& name, const std::string& method, std::function<void()> fn);
  // Stops serving; a request on its way is dropped.
  ~MainThreadObject();
  MainThreadObject(const MainThreadObject&) = delete;
  MainThreadObject& operator=(const MainThreadObject&) = delete;

  // False when the name could not be registered (someone else serves it).
  bool registered() const { return registered_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool registered_ = false;
};
