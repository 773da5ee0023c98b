// Test transport straight to an in-process software key.
#include "inproc.h"

#include <cstring>
#include <deque>
#include <mutex>

#include "ZkTransServiceCom.h"

namespace zk::inproc {
namespace {

// The mutex guards every field. A non-zero fail_send or fail_receive is the status for one coming
// call, which then sets it back to zero.
struct State {
  std::mutex mutex;
  keysim::Key* key = nullptr;
  std::vector<std::uint8_t> answer;
  std::deque<std::vector<std::uint8_t>> raw;
  int fail_send = 0;
  int fail_receive = 0;
  Record record;
};

State& state() {
  static State s;
  return s;
}

// A recognisable, never-null handle.
char g_handle_tag;

}  // namespace

// The key is not owned and must outlive its use here; null detaches it. Clearing the answer keeps
// a reply of the previous key from being read as one of the new key.
void attach(keysim::Key* key) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().key = key;
  state().answer.clear();
}

void* handle() {
  return &g_handle_tag;
}

// The reference outlives any lock, so read it only while no other thread sends or receives;
// sent_count() takes the lock and can be polled meanwhile.
Record& record() {
  return state().record;
}

std::size_t sent_count() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().record.sent_lengths.size();
}

// The attached key stays attached.
void reset() {
  std::lock_guard<std::mutex> g(state().mutex);
  State& s = state();
  s.record = Record{};
  s.raw.clear();
  s.answer.clear();
  s.fail_send = s.fail_receive = 0;
}

// Answers are used in order, one per send, and the key does not see those frames.
void queue_raw_answer(std::vector<std::uint8_t> answer) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().raw.push_back(std::move(answer));
}

void fail_next_send(int status) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().fail_send = status;
}

void fail_next_receive(int status) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().fail_receive = status;
}

}  // namespace zk::inproc

using zk::inproc::state;

int SCSI_Enum_Num(int* count, unsigned long*) {
  std::lock_guard<std::mutex> g(state().mutex);
  if (count) *count = state().key ? 1 : 0;
  return 0;
}

// Without a key this still returns 0, with a null handle: callers must check the handle.
int SCSI_Open(int, void** handle) {
  std::lock_guard<std::mutex> g(state().mutex);
  if (handle) *handle = state().key ? zk::inproc::handle() : nullptr;
  return 0;
}

int SCSI_Close(void*) {
  return 0;
}

int SCSI_Send(void*, const void* data, unsigned long len) {
  keysim::Key* key = nullptr;
  std::vector<std::uint8_t> frame(static_cast<const std::uint8_t*>(data),
                                  static_cast<const std::uint8_t*>(data) + len);
  {
    std::lock_guard<std::mutex> g(state().mutex);
    auto& s = state();
    // Recorded before any outcome is chosen, so failed sends count too.
    s.record.sent_lengths.push_back(len);
    s.record.sent.push_back(frame);
    // An injected failure goes first and leaves the queued answers and the last answer as they
    // were.
    if (s.fail_send) {
      int st = s.fail_send;
      s.fail_send = 0;
      return st;
    }
    if (!s.raw.empty()) {
      s.answer = std::move(s.raw.front());
      s.raw.pop_front();
      return 0;
    }
    if (!s.key) return 6;
    key = s.key;
  }
  // The key runs outside the transport's lock, so that its delays do not block others.
  std::vector<std::uint8_t> answer = key->process(frame.data(), frame.size());
  std::lock_guard<std::mutex> g(state().mutex);
  state().answer = std::move(answer);
  return 0;
}

int SCSI_Recieve(void*, void* data, unsigned long* len) {
  std::lock_guard<std::mutex> g(state().mutex);
  auto& s = state();
  if (!len) return 7;
  s.record.wanted.push_back(*len);
  if (s.fail_receive) {
    int st = s.fail_receive;
    s.fail_receive = 0;
    return st;
  }
  if (!data) return 7;
  // A short answer is padded, and *len stays as asked: 16 bytes read with *len 512 give 496 zeros
  // after them. The answer is kept, so a second receive delivers it again.
  std::memset(data, 0, *len);
  // An empty answer has no bytes, and maybe no buffer: nothing to copy.
  std::size_t n = std::min<std::size_t>(*len, s.answer.size());
  if (n > 0) std::memcpy(data, s.answer.data(), n);
  return 0;
}
