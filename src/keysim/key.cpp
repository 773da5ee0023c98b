// Frame reception, dispatch and answer building of the software key.
#include "key.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <random>
#include <thread>

#include "channel.h"
#include "key_profile.h"
#include "status.h"

namespace keysim {
namespace {

constexpr std::size_t kMaxPayload = 5005;  // L at most 5120

// Commands that must arrive MAC-protected (CLA 0x84).
bool mac_protected(std::uint8_t ins) {
  switch (ins) {
    case 0x54:
    case 0x04:
    case 0x05:  // PIN
    case 0x6C:
    case 0x0F:  // certificates
    case 0x66:  // digest stage
    case 0x0C:
    case 0x70:
    case 0x62:
    case 0x71:  // key pairs
    case 0x2A:
    case 0x76:
    case 0x6D:
    case 0x2B:
    case 0x78:
    case 0x77:  // export, import
    case 0x15:
    case 0x16:
    case 0x74:
    case 0x75:  // key operations
    case 0x64:
    case 0x2D:
    case 0x2C:
    case 0x65:
    case 0x13:
    case 0x14:  // secret keys
      return true;
    default:
      return false;
  }
}

// P1 as each command takes it: the sub-function of the device authentications and of
// the certificate transfers (0 one-shot, 1 part), 0 for every other command.
bool p1_ok(std::uint8_t ins, std::uint8_t p1) {
  switch (ins) {
    case 0x21:
      return p1 == 0x13;
    case 0x22:
      return p1 == 0x12;
    case 0x0E:
    case 0x6C:
      return p1 <= 1;
    default:
      return p1 == 0;
  }
}

// True when the frame's masked CLA and mark are those of a frame built under rdm.
bool header_fits(const std::uint8_t* frame, const std::uint8_t* rdm, std::uint8_t cla) {
  zk::profile::HeaderMasks m = zk::profile::header_masks(rdm);
  return (frame[0] ^ m.cla) == cla && (frame[1] ^ m.mark) == zk::profile::frame_mark(rdm);
}

// The session a refresh was built under, among those the key accepts one under (newest
// first): the first whose masks give the refresh's CLA and mark and a right P1, else the
// first whose masks give its CLA and mark (its P1 is then refused); nothing when none
// does. A refresh built under an older session also fits a newer one's CLA and mark by
// chance, and the driver repeats a refused refresh unchanged, so that older session is
// preferred once its P1 decodes right.
const Session* refresh_session(const std::uint8_t* frame,
                               std::initializer_list<const Session*> known) {
  const Session* fits = nullptr;
  for (const Session* s : known) {
    const std::uint8_t* rdm = s->rdm.data();
    if (!header_fits(frame, rdm, 0x00)) continue;
    if (p1_ok(0x11, static_cast<std::uint8_t>(frame[3] ^ zk::profile::header_masks(rdm).p1)))
      return s;
    if (!fits) fits = s;
  }
  return fits;
}

void fresh_bytes(std::uint8_t* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // Without a working CSPRNG the key cannot answer safely; fall back to the
    // operating system's generator through std::random_device.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(rd());
  }
}

// Random segments, each with its last byte set so that it folds to its check value.
void fold_session_block(std::array<std::uint8_t, 96>& block) {
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint8_t* seg = block.data() + 32 * i;
    seg[31] = 0;
    // Position 31 is odd, so it enters the fold by XOR.
    seg[31] = zk::profile::fold_segment(seg) ^ zk::profile::fold_check(i);
  }
}

// The random request: INS 0x11 with the number of bytes wanted. The same command,
// asking for 16 bytes, is the driver's session refresh; its answer becomes current.
void cmd_random(Key&, const Request& rq, Reply& r) {
  if (rq.n != 1 || rq.data[0] == 0) {
    r.sw = sw::kWrongLength;
    return;
  }
  r.payload.resize(rq.data[0]);
  fresh_bytes(r.payload.data(), r.payload.size());
  r.promote = true;
}

}  // namespace

bool Faults::armed() const {
  return bad_mark_echo || replay_random || bad_session_block || replay_session_block ||
         length.has_value() || long_payload || flip_mac || missing_tag || bad_padding ||
         status_word.has_value() || delay_ms > 0;
}

void register_core(Dispatch& d) {
  d.handler[0x11] = cmd_random;
}

Key::Key(KeyConfig config) : config_(std::move(config)) {
  register_core(dispatch_);
  register_device(dispatch_);
  register_keys(dispatch_);
  register_ops(dispatch_);
}

void Key::set_faults(const Faults& f) {
  std::lock_guard<std::mutex> g(mutex_);
  faults_ = f;
}

void Key::log(const std::string& line) const {
  if (config_.log) config_.log(line);
}

bool Key::press(bool ok) {
  {
    std::lock_guard<std::mutex> g(button_mutex_);
    // A press while the key waits for none is not kept for a later wait.
    if (!waiting_ || pressed_) return false;
    pressed_ = ok;
  }
  button_cv_.notify_all();
  return true;
}

std::uint16_t button_status(Button b) {
  switch (b) {
    case Button::kOk:
      return sw::kOk;
    case Button::kCancel:
      return sw::kCancelled;
    case Button::kTimeout:
      break;
  }
  return sw::kTimedOut;
}

Button Key::wait_button(const std::string& prompt) {
  if (config_.confirm == Confirm::kManual) {
    // Waiting from before the prompt is shown: a press that answers it is kept.
    std::lock_guard<std::mutex> g(button_mutex_);
    pressed_.reset();
    waiting_ = true;
  }
  log("wait for button: " + prompt);
  auto delay = std::chrono::milliseconds(config_.confirm_delay_ms);
  switch (config_.confirm) {
    case Confirm::kOk:
      std::this_thread::sleep_for(delay);
      log("button: ok");
      return Button::kOk;
    case Confirm::kCancel:
      std::this_thread::sleep_for(delay);
      log("button: cancel");
      return Button::kCancel;
    case Confirm::kTimeout:
      std::this_thread::sleep_for(
          std::min(delay, std::chrono::milliseconds(config_.confirm_timeout_ms)));
      log("button: timed out");
      return Button::kTimeout;
    case Confirm::kManual:
      break;
  }
  std::unique_lock<std::mutex> lk(button_mutex_);
  bool got = button_cv_.wait_for(lk, std::chrono::milliseconds(config_.confirm_timeout_ms),
                                 [this] { return pressed_.has_value(); });
  waiting_ = false;
  if (!got) {
    log("button: timed out");
    return Button::kTimeout;
  }
  bool ok = *pressed_;
  pressed_.reset();
  log(ok ? "button: ok" : "button: cancel");
  return ok ? Button::kOk : Button::kCancel;
}

bool Key::fault_applies(std::uint8_t ins) const {
  return faults_.armed() && (!faults_.only_ins || *faults_.only_ins == ins);
}

std::vector<std::uint8_t> Key::seal_answer(const std::vector<std::uint8_t>& data) {
  bool on = fault_applies(current_ins_);
  return chan::seal_answer(session_, data, on && faults_.missing_tag, on && faults_.bad_padding);
}

std::vector<std::uint8_t> Key::process(const std::uint8_t* frame, std::size_t len) {
  std::lock_guard<std::mutex> g(mutex_);
  return decode_and_run(frame, len);
}

std::vector<std::uint8_t> Key::decode_and_run(const std::uint8_t* frame, std::size_t len) {
  Reply r;
  if (!frame || len < 6) {
    parts_ins_ = 0;
    r.sw = sw::kWrongLength;
    return answer(r, 0, 0);
  }
  const std::uint8_t ins = frame[2];
  current_ins_ = ins;
  // Parts continue a transfer only right after the answer that asked for them.
  parts_follow_ = parts_ins_ == ins;
  parts_ins_ = 0;
  const bool mac = mac_protected(ins);
  const std::uint8_t want_cla = mac ? 0x84 : 0x00;
  // Every frame is masked under the current session, except that a refresh (the random
  // request) may also come from a driver that has not taken the key's later random
  // answers, under the session it last used, or from a driver just loaded, under the
  // zero session; under those its header is checked as any other (see refresh_session).
  // A refresh that fits no session the key knows comes from a driver whose session the
  // key never saw (one that spoke to the key before it was attached again, or stopped a
  // transfer in parts) and is taken as it is.
  const Session* under = &session_;
  bool foreign = false;
  if (ins == 0x11) {
    static const Session kZero{};
    under = refresh_session(frame, {&session_, &proved_, &kZero});
    if (!under) {
      under = &session_;
      foreign = true;
    }
  }
  const std::uint8_t* rdm = under->rdm.data();
  zk::profile::HeaderMasks m = zk::profile::header_masks(rdm);
  const std::uint8_t cla = frame[0] ^ m.cla;
  const std::uint8_t mark = frame[1] ^ m.mark;
  const std::uint8_t p1 = frame[3] ^ m.p1;
  const std::uint8_t echo = zk::profile::mark_echo(mark, rdm);
  const std::size_t field = (std::size_t{frame[4]} << 8) | frame[5];

  if (6 + field > len) {
    r.sw = sw::kWrongLength;
  } else if (!foreign && mark != zk::profile::frame_mark(rdm)) {
    r.sw = sw::kMacWrong;
  } else if (!foreign && cla != want_cla) {
    r.sw = sw::kBadCla;
  } else if (mac && field < 4) {
    r.sw = sw::kWrongLength;
  } else {
    Request rq;
    rq.cla = cla;
    rq.mark = mark;
    rq.ins = ins;
    rq.p1 = p1;
    rq.data = frame + 6;
    rq.n = mac ? field - 4 : field;
    bool mac_ok = true;
    if (mac) {
      std::vector<std::uint8_t> covered(frame, frame + 6 + rq.n);
      covered[0] = cla;
      covered[1] = mark;
      covered[3] = p1;
      std::array<std::uint8_t, 4> expect = chan::mac(session_, covered.data(), covered.size());
      mac_ok = CRYPTO_memcmp(expect.data(), frame + 6 + rq.n, 4) == 0;
      chan::wipe(covered.data(), covered.size());
    }
    Handler h = dispatch_.handler[ins];
    const bool p1_right = foreign || p1_ok(ins, p1);
    if (mac_ok && p1_right) proved_ = *under;
    if (!mac_ok) {
      r.sw = sw::kMacWrong;
    } else if (!h) {
      r.sw = sw::kBadIns;
    } else if (!p1_right) {
      r.sw = sw::kBadP1;
      // A refresh from a session the key never saw can fit one it knows but for its P1,
      // by chance; its driver sends the same frame again, so the key moves on.
      r.promote = ins == 0x11;
    } else {
      try {
        h(*this, rq, r);
      } catch (const std::exception&) {
        r = Reply{};
        r.sw = sw::kInternal;
      }
    }
  }
  if (r.payload.size() > kMaxPayload) {
    r.payload.clear();
    r.sw = sw::kNoSpace;
  }
  return answer(r, echo, ins);
}

std::vector<std::uint8_t> Key::answer(const Reply& reply, std::uint8_t echo, std::uint8_t ins) {
  Faults f;
  if (fault_applies(ins)) {
    f = faults_;
    faults_ = Faults{};
  }
  if (f.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f.delay_ms));

  std::vector<std::uint8_t> payload = reply.payload;
  std::uint16_t status = reply.sw;
  if (f.long_payload) payload.push_back(0x5A);
  if (f.flip_mac && !payload.empty()) payload.back() ^= 0x01;
  if (f.status_word) status = *f.status_word;
  if (f.bad_mark_echo) echo ^= 0x01;

  // The trailer's random and its session block come from one draw.
  std::array<std::uint8_t, 16 + 96> drawn{};
  std::array<std::uint8_t, 16> fresh{};
  do {
    fresh_bytes(drawn.data(), drawn.size());
    std::copy_n(drawn.begin(), fresh.size(), fresh.begin());
  } while (fresh == session_.rdm);
  if (f.replay_random) fresh = session_.rdm;

  std::array<std::uint8_t, 96> block{};
  std::copy_n(drawn.begin() + 16, block.size(), block.begin());
  fold_session_block(block);
  if (f.bad_session_block) block[5] ^= 0x01;
  if (f.replay_session_block) block = last_block_;

  const std::size_t real_l = payload.size() + 115;
  const std::size_t l = f.length ? *f.length : real_l;
  std::vector<std::uint8_t> out(std::max(real_l, l) + 2, 0);
  out[0] = static_cast<std::uint8_t>(l >> 8);
  out[1] = static_cast<std::uint8_t>(l);
  std::copy(payload.begin(), payload.end(), out.begin() + 2);
  std::size_t t = 2 + payload.size();
  out[t] = echo;
  std::copy(fresh.begin(), fresh.end(), out.begin() + static_cast<long>(t + 1));
  std::copy(block.begin(), block.end(), out.begin() + static_cast<long>(t + 17));
  out[t + 113] = static_cast<std::uint8_t>(status >> 8);
  out[t + 114] = static_cast<std::uint8_t>(status);

  // A handler that asks for parts (certificates), and a refresh refused for its P1,
  // promote with their own status word too.
  const bool promote = (reply.promote || ins == 0x11) &&
                       (status == sw::kOk || (reply.promote && status == reply.sw)) &&
                       !f.replay_random && !f.bad_session_block && !f.replay_session_block &&
                       !f.length && !f.long_payload;
  if (promote) {
    session_.rdm = fresh;
    zk::profile::derive_session_code(block.data(), session_.code.data());
    // The driver takes a certificate part's session without a refresh.
    if (ins != 0x11) proved_ = session_;
  }
  parts_ins_ = promote && ins != 0x11 ? ins : 0;
  last_block_ = block;
  chan::wipe(payload.data(), payload.size());
  return out;
}

std::vector<std::uint8_t> Key::save_state() const {
  Writer w;
  const char magic[] = "ZKKS1";
  w.bytes(reinterpret_cast<const std::uint8_t*>(magic), 5);
  dev.save(w);
  pairs.save(w);
  sym.save(w);
  return std::move(w.out());
}

bool Key::load_state(const std::vector<std::uint8_t>& image) {
  Reader r(image.data(), image.size());
  std::vector<std::uint8_t> magic;
  if (!r.bytes(magic, 16) || magic != std::vector<std::uint8_t>{'Z', 'K', 'K', 'S', '1'})
    return false;
  DeviceState d;
  KeyPairState p;
  SymState s;
  if (!d.load(r) || !p.load(r) || !s.load(r) || !r.ok() || !r.at_end()) return false;
  dev = std::move(d);
  pairs = std::move(p);
  sym = std::move(s);
  return true;
}

}  // namespace keysim
