// PIN change with confirmation on the key: the driver call runs on a worker thread while
// the calling thread shows the confirm-on-key tip and waits for the worker's report.
#pragma once

#include <stdint.h>

// What a PIN change uses; tests put their own in.
struct PinChangeOps {
  void (*pop_tip)();
  void (*close_tip)();
  long (*open)(int index, long reserved, int authenticate);
  long (*edit)(void* handle, int pin_index, const char* pin, const char* new_pin);
  long (*close)(void* handle);
  // Starts routine(arg) on a detached thread; 0 on success.
  int (*start_thread)(void* (*routine)(void*), void* arg);
};

// The driver, the plug-in's tips and a detached POSIX thread.
const PinChangeOps& DefaultPinChangeOps();

// 1 when the key answered the PIN change with 0x9000, else 0. Blocks until the worker is
// done; 0 without tip or wait when the worker cannot be started.
int ChangePasswd(const char* oldPin, const char* newPin);
int ChangePasswdWith(const PinChangeOps& ops, const char* oldPin, const char* newPin);

// Entry of the worker thread; arg is the call's request record.
void* PosixThreadMainRoutine(void* arg);
