#include "pin_change.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "QXBankDriver.h"
#include "tips.h"

namespace {

constexpr long kOk = 0x9000;

// One call's request, owned by the caller and lent to its worker.
struct PinRequest {
  const char* oldPin;
  const char* newPin;
  int32_t result = 0;
  bool done = false;
  std::mutex lock;
  std::condition_variable condition;
  const PinChangeOps* ops;
};

// The worker takes none of the process's signals: they stay with the host's threads.
int start_detached(void* (*routine)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  const int r = pthread_create(&thread, &attr, routine, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return r;
}

const PinChangeOps kDefaultOps = {PluginPopConfirmTip, PluginCloseConfirmTip, TKDR_DEV_OPEN_BY_ID,
                                  TKDR_USER_PIN_EDIT,  TKDR_DEV_CLOSE,        start_detached};

}  // namespace

const PinChangeOps& DefaultPinChangeOps() {
  return kDefaultOps;
}

void* PosixThreadMainRoutine(void* arg) {
  auto* req = static_cast<PinRequest*>(arg);
  const PinChangeOps& ops = *req->ops;
  void* h = reinterpret_cast<void*>(ops.open(0, 1, 1));
  const bool accepted = ops.edit(h, 0, req->oldPin, req->newPin) == kOk;
  ops.close(h);
  // The last use of the record: under its lock, so the caller cannot leave its wait (and
  // end the record) before the lock is released.
  std::lock_guard<std::mutex> guard(req->lock);
  if (accepted) req->result = 1;
  req->done = true;
  req->condition.notify_one();
  return nullptr;
}

int ChangePasswdWith(const PinChangeOps& ops, const char* oldPin, const char* newPin) {
  PinRequest req;
  req.oldPin = oldPin;
  req.newPin = newPin;
  req.ops = &ops;
  if (ops.start_thread(PosixThreadMainRoutine, &req) != 0) return 0;
  ops.pop_tip();
  int32_t result;
  {
    std::unique_lock<std::mutex> guard(req.lock);
    req.condition.wait(guard, [&] { return req.done; });
    result = req.result;
  }
  ops.close_tip();
  return result;
}

int ChangePasswd(const char* oldPin, const char* newPin) {
  return ChangePasswdWith(DefaultPinChangeOps(), oldPin, newPin);
}
