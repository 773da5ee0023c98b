// One key management application per user session. The first launch registers the
// named object "QXBank_key" (an owner-only socket in the runtime directory, as every
// named object of the system); a later launch finds it there, asks it to reopen (the
// first application runs its reopen steps on its main thread) and ends. A name left
// behind by an application that died is taken over.
#pragma once

#include <functional>
#include <memory>

class MainThreadObject;

class SessionInstance {
 public:
  // Claims the session for this process; reopen runs on the main thread at every later
  // launch.
  explicit SessionInstance(std::function<void()> reopen);
  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // The session's application has taken this launch over: this process ends.
  bool handedOver() const { return handedOver_; }

 private:
  std::unique_ptr<MainThreadObject> object_;
  bool handedOver_ = false;
};
