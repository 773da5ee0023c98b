/*
 * Runs a PIN change on a detached thread while the caller sleeps in sigwait. The PinJob carries
 * the PINs in and the result out, and its done flag, not the signal, decides when the wait ends.
 */
#include "pin_worker.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "QXBankDriver.h"
#include "uk_operation.h"

pid_t g_mainPid = 0;
PinThreadStart pinThreadStart = pthread_create;

namespace {

sigset_t completionSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  return set;
}

void copyPin(char (&to)[PinJob::kPinBuf], const char* from) {
  if (from == nullptr) return;
  // Longer than any PIN the key takes: cut, the key refuses it anyway.
  std::size_t n = strnlen(from, PinJob::kPinBuf - 1);
  // Copies at most 63 bytes into the zeroed buffer, so the text stays terminated.
  std::memcpy(to, from, n);
}

void* workerMain(void* arg) {
  auto* held = static_cast<std::shared_ptr<PinJob>*>(arg);
  // The worker takes its own reference, so the job outlives a caller that lets go early.
  std::shared_ptr<PinJob> job = std::move(*held);
  delete held;
  long r = TKDR_USER_PIN_EDIT(UKOperation::ukDevice, 0, job->oldPin, job->newPin);
  job->wipe();
  job->result.store(r == TK_OK ? 1 : 0);
  // Set before the signal: a waiter woken earlier would see false and sleep again with no further
  // signal coming. Release also makes the result visible to the acquiring load.
  job->done.store(true, std::memory_order_release);
  ::kill(g_mainPid, SIGUSR1);
  return nullptr;
}

}  // namespace

void BlockCompletionSignal() {
  sigset_t set = completionSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PinJob::PinJob(const char* oldPinText, const char* newPinText) {
  copyPin(oldPin, oldPinText);
  copyPin(newPin, newPinText);
}

PinJob::~PinJob() {
  wipe();
}

void PinJob::wipe() {
  OPENSSL_cleanse(oldPin, sizeof oldPin);
  OPENSSL_cleanse(newPin, sizeof newPin);
}

bool StartPinWorker(const std::shared_ptr<PinJob>& job) {
  g_mainPid = ::getpid();
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<PinJob>(job);
  pthread_t thread;
  int r = pinThreadStart(&thread, &attr, workerMain, arg);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    // workerMain never ran, so its argument is still owned here.
    delete arg;
    return false;
  }
  return true;
}

void WaitPinWorker(const PinJob& job) {
  sigset_t set = completionSet();
  while (!job.done.load(std::memory_order_acquire)) {
    int sig = 0;
    sigwait(&set, &sig);
  }
}
