// The PIN change's worker, tip and wait, with a fake key.
#include "pin_change.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Atomic because the worker and the test's threads use them at the same time.
std::atomic<int> g_pops, g_closes, g_opens, g_key_closes;
std::atomic<long> g_answer;
std::atomic<bool> g_release;
std::atomic<bool> g_tip_up_during_edit;
std::atomic<pthread_t> g_worker;
// Plain strings suffice: the worker writes them before it sets done under the request's lock, and
// the test reads them after the wait on that lock has ended.
std::string g_old, g_new;

void pop() {
  ++g_pops;
}
void close_tip() {
  ++g_closes;
}
// The worker turns this number into the handle pointer that edit checks.
long open_key(int, long, int) {
  ++g_opens;
  return 0x1234;
}
long edit(void* h, int index, const char* pin, const char* new_pin) {
  g_worker = pthread_self();
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(index, 0);
  g_old = pin;
  g_new = new_pin;
  // The key waits for its OK key: the caller shows the tip meanwhile.
  while (!g_release) std::this_thread::sleep_for(1ms);
  // One more pop than closes means the tip is on show at this moment.
  g_tip_up_during_edit = g_pops - g_closes == 1;
  return g_answer;
}
long close_key(void*) {
  ++g_key_closes;
  return 1;
}
// Stands in for a failed thread start; any nonzero value counts as failure.
int no_thread(void* (*)(void*), void*) {
  return 11;
}

class PinChange : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pops = g_closes = g_opens = g_key_closes = 0;
    g_release = true;
    g_answer = 0x9000;
    // Starting from the defaults keeps the real detached thread; only the tips and the driver
    // calls are replaced.
    ops_ = DefaultPinChangeOps();
    ops_.pop_tip = pop;
    ops_.close_tip = close_tip;
    ops_.open = open_key;
    ops_.edit = edit;
    ops_.close = close_key;
  }
  PinChangeOps ops_;
};

// Only 0x9000 gives 1; other status words and negative answers all give 0.
TEST_F(PinChange, ResultFollowsTheKeysAnswer) {
  const struct {
    long answer;
    int result;
  } cases[] = {{0x9000, 1}, {0x6AD0, 0}, {0x6AD8, 0}, {0x6AB2, 0}, {-1, 0}, {-2, 0}};
  for (const auto& c : cases) {
    // Resets the counters for each case, so the counts of 1 below belong to a single call.
    SetUp();
    g_answer = c.answer;
    EXPECT_EQ(ChangePasswdWith(ops_, "12345678", "87654321"), c.result) << c.answer;
    EXPECT_EQ(g_old, "12345678");
    EXPECT_EQ(g_new, "87654321");
    // Each call shows and closes its own tip and closes its own key handle.
    EXPECT_EQ(g_pops, 1);
    EXPECT_EQ(g_closes, 1);
    EXPECT_EQ(g_opens, 1);
    EXPECT_EQ(g_key_closes, 1);
  }
}

TEST_F(PinChange, TipStaysUpWhileTheKeyWaits) {
  // Holds the worker inside edit until the releaser has seen the tip. If the caller waited before
  // showing the tip, neither side could go on and the test would hang.
  g_release = false;
  std::thread releaser([] {
    while (g_pops == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    g_release = true;
  });
  EXPECT_EQ(ChangePasswdWith(ops_, "12345678", "87654321"), 1);
  releaser.join();
  EXPECT_TRUE(g_tip_up_during_edit);
  EXPECT_EQ(g_closes, 1);
}

// With no worker nobody would ever set done, so the call must return before its wait. The key is
// not opened either, as that is the worker's job.
TEST_F(PinChange, NoWorkerNoTipNoWait) {
  ops_.start_thread = no_thread;
  EXPECT_EQ(ChangePasswdWith(ops_, "12345678", "87654321"), 0);
  EXPECT_EQ(g_pops, 0);
  EXPECT_EQ(g_closes, 0);
  EXPECT_EQ(g_opens, 0);
}

int g_signals = 0;
void on_signal(int) {
  ++g_signals;
}

TEST_F(PinChange, LeavesTheHostsSignalsAlone) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_action {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_action), 0);
  sigset_t mine, before, after;
  sigemptyset(&mine);
  sigaddset(&mine, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &mine, &before);
  // Reads the mask again, now with SIGUSR2 blocked, and overwrites the one saved above. This is
  // the state the call must restore after it has blocked everything to start the worker.
  pthread_sigmask(SIG_BLOCK, nullptr, &before);

  // A signal sent to the process during the call reaches the host's handler, not the worker.
  g_release = false;
  std::thread sender([] {
    while (g_pops == 0) std::this_thread::sleep_for(1ms);
    ::kill(::getpid(), SIGUSR1);
    // Gives the signal time to arrive while the worker is still held in edit.
    std::this_thread::sleep_for(20ms);
    g_release = true;
  });
  EXPECT_EQ(ChangePasswdWith(ops_, "12345678", "87654321"), 1);
  sender.join();
  EXPECT_EQ(g_signals, 1);

  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Every signal is compared, so both a block left behind and a lost SIGUSR2 block would show.
  for (int s = 1; s < NSIG; ++s) EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << s;
  struct sigaction now {};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(now.sa_handler, on_signal);
  // Puts the handler and the mask back for tests that run later in this process.
  sigaction(SIGUSR1, &old_action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &mine, nullptr);
}

}  // namespace
