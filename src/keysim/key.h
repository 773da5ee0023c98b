// The software key: takes one request frame, returns one answer frame, and keeps the
// key's state (PIN, containers, key pairs, certificates, secret keys, storage area,
// device information, display text). It checks every frame as a strict key would and
// answers bad input with its own status words.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state_device.h"
#include "state_keys.h"
#include "state_ops.h"

namespace keysim {

// What the OK button does when the key waits for it.
enum class Confirm { kOk, kCancel, kTimeout, kManual };
enum class Button { kOk, kCancel, kTimeout };

// Status word of a button outcome: 0x9000, 0x6AD0 cancelled, 0x6AD8 timed out.
std::uint16_t button_status(Button b);

struct KeyConfig {
  std::string default_pin = ZK_DEFAULT_USER_PIN;
  Confirm confirm = Confirm::kOk;
  int confirm_delay_ms = 0;
  // How long the key waits for its button before it answers "timed out"; below the
  // transport's 10-second limit.
  int confirm_timeout_ms = 8000;
  // Largest certificate moved in one transfer; longer ones go in parts.
  std::size_t cert_threshold = 900;
  // The key's log: what it displays and what it waits for. Null: no log.
  std::function<void(const std::string&)> log;
};

// Faults on request, for tests. Each one applies to the next answer (of the INS in
// only_ins when set) and is then cleared.
struct Faults {
  std::optional<std::uint8_t> only_ins;
  bool bad_mark_echo = false;
  bool replay_random = false;         // fresh random := current session random
  bool bad_session_block = false;     // a segment that does not fold to its check value
  bool replay_session_block = false;  // the session block of the previous answer again
  std::optional<unsigned> length;     // L field forced to this value
  bool long_payload = false;          // one payload byte more than the command answers
  bool flip_mac = false;              // last payload byte flipped (the answer MAC)
  bool missing_tag = false;           // encrypted answers without "DAT"
  bool bad_padding = false;           // encrypted answers with a bad padding byte
  std::optional<std::uint16_t> status_word;
  int delay_ms = 0;
  bool armed() const;
};

// A decoded request: header unmasked, MAC checked.
struct Request {
  std::uint8_t cla = 0, mark = 0, ins = 0, p1 = 0;
  const std::uint8_t* data = nullptr;  // n bytes, MAC excluded
  std::size_t n = 0;
};

struct Reply {
  std::uint16_t sw = 0x9000;
  std::vector<std::uint8_t> payload;
  // Make the fresh random and session code of this answer current (refresh, cert parts).
  bool promote = false;
};

// The key's view of the channel: current session random and code.
struct Session {
  std::array<std::uint8_t, 16> rdm{};
  std::array<std::uint8_t, 32> code{};
};

class Key;
using Handler = void (*)(Key&, const Request&, Reply&);

struct Dispatch {
  std::array<Handler, 256> handler{};
};

// Each command family registers its handlers.
void register_core(Dispatch& d);
void register_device(Dispatch& d);
void register_keys(Dispatch& d);
void register_ops(Dispatch& d);

class Key {
 public:
  explicit Key(KeyConfig config = {});

  // One request frame (trailing zero padding allowed) to one answer frame.
  std::vector<std::uint8_t> process(const std::uint8_t* frame, std::size_t len);

  // Arms faults for the coming answers.
  void set_faults(const Faults& f);
  // Presses the button of a key in manual mode (also from another thread). Taken only
  // while the key waits for its button (true); a press at any other time is dropped.
  bool press(bool ok);
  // Waits for the OK button as the configuration says; logs the prompt.
  Button wait_button(const std::string& prompt);
  void log(const std::string& line) const;
  // Encrypted answer data of the current request ("DAT", padding, data key, MAC),
  // with the tag and padding faults applied when armed.
  std::vector<std::uint8_t> seal_answer(const std::vector<std::uint8_t>& data);

  const KeyConfig& config() const { return config_; }
  KeyConfig& config() { return config_; }
  const Session& session() const { return session_; }
  // True when the current request is a command whose previous answer asked for another
  // part (a transfer in parts goes on only with nothing in between).
  bool parts_follow() const { return parts_follow_; }

  // Key state per family; handlers work on these.
  DeviceState dev;
  KeyPairState pairs;
  SymState sym;

  // Serialised state of every family (for a state file) and back; false on a bad image.
  std::vector<std::uint8_t> save_state() const;
  bool load_state(const std::vector<std::uint8_t>& image);

 private:
  std::vector<std::uint8_t> answer(const Reply& r, std::uint8_t echo, std::uint8_t ins);
  std::vector<std::uint8_t> decode_and_run(const std::uint8_t* frame, std::size_t len);
  bool fault_applies(std::uint8_t ins) const;

  KeyConfig config_;
  Dispatch dispatch_;
  Session session_;
  Session proved_;              // the session the driver last built an accepted frame under
  std::uint8_t parts_ins_ = 0;  // INS whose next part the last answer asked for
  bool parts_follow_ = false;   // this request comes right after such an answer
  std::array<std::uint8_t, 96> last_block_{};
  Faults faults_;
  std::uint8_t current_ins_ = 0;
  std::mutex mutex_;  // one request at a time
  std::mutex button_mutex_;
  std::condition_variable button_cv_;
  std::optional<bool> pressed_;
  bool waiting_ = false;
};

}  // namespace keysim
