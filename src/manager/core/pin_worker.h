// The PIN worker: one detached thread per PIN change, because the key answers only once
// the customer has pressed its OK key. The worker stores its result, sets the job's done
// flag and then sends SIGUSR1 to g_mainPid. SIGUSR1 is blocked in every thread of the
// program (BlockCompletionSignal as the first step of main), so it only ever stays
// pending until the waiting main thread takes it with sigwait; the wait goes on until
// the done flag is set, so a stray SIGUSR1 does not end it early.
//
// The job is shared by the waiting side and the worker and lives until both are done
// with it; its PINs are wiped as soon as the key has answered.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <memory>

extern pid_t g_mainPid;

// Blocks SIGUSR1 in the calling thread; every thread it starts later inherits the mask.
// The first step of main, before QApplication makes its own threads.
void BlockCompletionSignal();

struct PinJob {
  static constexpr int kPinBuf = 64;
  PinJob(const char* oldPin, const char* newPin);
  ~PinJob();
  PinJob(const PinJob&) = delete;
  PinJob& operator=(const PinJob&) = delete;
  void wipe();

  char oldPin[kPinBuf] = {};
  char newPin[kPinBuf] = {};
  std::atomic<int> result{0};  // 1 when the key answered the change with 0x9000
  std::atomic<bool> done{false};
};

// Records g_mainPid and starts the worker, which changes the PIN of the device that
// UKOperation holds when it runs. False when no thread could be started (nothing runs).
bool StartPinWorker(const std::shared_ptr<PinJob>& job);
// Takes SIGUSR1 until the job is done.
void WaitPinWorker(const PinJob& job);

// How the worker thread is started (pthread_create); tests put a failing one here.
using PinThreadStart = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
extern PinThreadStart pinThreadStart;
