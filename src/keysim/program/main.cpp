// zk-keysim: the software key as a program.
//
//   zk-keysim --name NAME [--pin PIN] [--confirm ok|cancel|timeout|manual]
//             [--confirm-delay-ms N] [--state FILE] [--provision demo] [--volume-mounted]
//             [--confirm-digests]
//             [--fault KIND[=VALUE]]... [--fault-ins 0xHH]
//   zk-keysim press ok|cancel --name NAME
//
// An option's value may also follow it after "=" (--confirm=manual).
// The --fault options, for tests, arm one set of faults at start: they spoil the key's
// next answer (of the command 0xHH alone with --fault-ins), then the key answers
// soundly again.
// The key attaches as <runtime dir>/keys/NAME.sock (with its buttons and volume on
// NAME.ctl), prints "attached <socket path>" once it can be found, serves the vendor
// commands 0xFF 0x01 (a request frame, data out) and 0xFF 0x02 (its answer, data in,
// zero-filled to the length asked for; each read starts again at the answer's first
// byte) until SIGTERM or SIGINT, then detaches and exits 0. What the key displays and
// waits for goes to standard error.
#include <openssl/crypto.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "key.h"
#include "key_port.h"
#include "provision.h"
#include "runtime_dir.h"
#include "state_file.h"

namespace {

namespace plat = zk::platform;

constexpr char kProduct[] = "ZKM350 QXBK 0706";

int usage() {
  std::fprintf(stderr,
               "usage: zk-keysim --name NAME [--pin PIN] [--confirm ok|cancel|timeout|manual]\n"
               "                 [--confirm-delay-ms N] [--state FILE] [--provision demo]\n"
               "                 [--volume-mounted] [--fault KIND[=VALUE]]... [--fault-ins 0xHH]\n"
               "                 [--confirm-digests]\n"
               "       zk-keysim press ok|cancel --name NAME\n"
               "fault KIND: mark-echo, replay-random, session-block, replay-session-block,\n"
               "            length=N, long-payload, flip-mac, missing-tag, bad-padding,\n"
               "            status=0xHHHH, delay-ms=N\n");
  return 2;
}

int bad_fault(const char* what, const char* text) {
  std::fprintf(stderr, "zk-keysim: bad %s \"%s\"\n", what, text);
  return usage();
}

bool valid_name(const std::string& n) {
  if (n.empty() || n.size() > 64 || n[0] == '.') return false;
  for (char c : n)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
      return false;
  return true;
}

bool valid_pin(const std::string& p) {
  if (p.size() < 6 || p.size() > 16) return false;
  for (char c : p)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<int> parse_int(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v < 0 || v > 600000) return std::nullopt;
  return static_cast<int>(v);
}

// A hexadecimal number up to max, "0x" optional.
std::optional<unsigned> parse_hex(const char* s, unsigned max) {
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  if (*s == '\0') return std::nullopt;
  unsigned long v = 0;
  for (; *s != '\0'; ++s) {
    if (!std::isxdigit(static_cast<unsigned char>(*s))) return std::nullopt;
    v = v * 16 +
        static_cast<unsigned long>(std::isdigit(static_cast<unsigned char>(*s))
                                       ? *s - '0'
                                       : std::tolower(static_cast<unsigned char>(*s)) - 'a' + 10);
    if (v > max) return std::nullopt;
  }
  return static_cast<unsigned>(v);
}

// One "--fault KIND[=VALUE]" added to f; false on an unknown kind or a bad value.
bool add_fault(const std::string& spec, keysim::Faults& f) {
  std::string kind = spec;
  std::optional<std::string> value;
  if (auto eq = spec.find('='); eq != std::string::npos) {
    kind = spec.substr(0, eq);
    value = spec.substr(eq + 1);
  }
  const std::pair<const char*, bool keysim::Faults::*> flags[] = {
      {"mark-echo", &keysim::Faults::bad_mark_echo},
      {"replay-random", &keysim::Faults::replay_random},
      {"session-block", &keysim::Faults::bad_session_block},
      {"replay-session-block", &keysim::Faults::replay_session_block},
      {"long-payload", &keysim::Faults::long_payload},
      {"flip-mac", &keysim::Faults::flip_mac},
      {"missing-tag", &keysim::Faults::missing_tag},
      {"bad-padding", &keysim::Faults::bad_padding},
  };
  for (const auto& [name, member] : flags) {
    if (kind != name) continue;
    if (value) return false;
    f.*member = true;
    return true;
  }
  if (!value) return false;
  if (kind == "length") {
    // The L field has two bytes.
    auto n = parse_int(value->c_str());
    if (!n || *n > 0xFFFF) return false;
    f.length = static_cast<unsigned>(*n);
    return true;
  }
  if (kind == "status") {
    auto sw = parse_hex(value->c_str(), 0xFFFF);
    if (!sw) return false;
    f.status_word = static_cast<std::uint16_t>(*sw);
    return true;
  }
  if (kind == "delay-ms") {
    auto n = parse_int(value->c_str());
    if (!n || *n == 0) return false;
    f.delay_ms = *n;
    return true;
  }
  return false;
}

// The key behind the device socket: one answer buffer, rewritten by every frame.
class SimDevice : public plat::KeyDevice {
 public:
  SimDevice(keysim::Key& key, std::string state_path)
      : key_(key), state_path_(std::move(state_path)) {
    if (!state_path_.empty()) saved_ = key_.save_state();
  }
  ~SimDevice() override {
    OPENSSL_cleanse(answer_.data(), answer_.size());
    OPENSSL_cleanse(saved_.data(), saved_.size());
  }

  plat::ScsiOutcome execute(const std::array<std::uint8_t, 16>& cdb, plat::DataDirection dir,
                            const std::vector<std::uint8_t>& out, std::size_t wanted) override {
    plat::ScsiOutcome o;
    bool vendor = cdb[0] == 0xFF &&
                  std::all_of(cdb.begin() + 2, cdb.end(), [](std::uint8_t b) { return b == 0; });
    if (vendor && cdb[1] == 0x01 && dir == plat::DataDirection::kToDevice) {
      std::vector<std::uint8_t> answer = key_.process(out.data(), out.size());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        OPENSSL_cleanse(answer_.data(), answer_.size());
        answer_ = std::move(answer);
      }
      save_if_changed();
      o.realized = out.size();
      return o;
    }
    if (vendor && cdb[1] == 0x02 && dir == plat::DataDirection::kFromDevice) {
      std::lock_guard<std::mutex> lock(mutex_);
      o.data_in.assign(wanted, 0);
      std::size_t n = std::min(wanted, answer_.size());
      if (n > 0) std::memcpy(o.data_in.data(), answer_.data(), n);
      o.realized = wanted;
      return o;
    }
    // Anything else: check condition, illegal request, invalid command operation code.
    o.task_status = plat::kTaskCheckCondition;
    o.sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
    return o;
  }

  bool press(bool ok) override {
    if (key_.config().confirm != keysim::Confirm::kManual) return false;
    return key_.press(ok);
  }

  void save_if_changed() {
    if (state_path_.empty()) return;
    std::lock_guard<std::mutex> lock(save_mutex_);
    std::vector<std::uint8_t> image = key_.save_state();
    if (image != saved_) {
      if (!keysim::write_state_file(state_path_, image))
        key_.log("cannot write the state file " + state_path_);
      OPENSSL_cleanse(saved_.data(), saved_.size());
      saved_ = std::move(image);
    } else {
      OPENSSL_cleanse(image.data(), image.size());
    }
  }

 private:
  keysim::Key& key_;
  std::string state_path_;
  std::mutex mutex_;
  std::vector<std::uint8_t> answer_;
  std::mutex save_mutex_;
  std::vector<std::uint8_t> saved_;
};

int press(int argc, char** argv) {
  // zk-keysim press ok|cancel --name NAME
  if (argc != 5 || std::strcmp(argv[3], "--name") != 0) return usage();
  bool ok = std::strcmp(argv[2], "ok") == 0;
  if (!ok && std::strcmp(argv[2], "cancel") != 0) return usage();
  std::string name = argv[4];
  if (!valid_name(name)) return usage();
  std::string dir = plat::runtime_subdir("keys");
  auto conn = dir.empty() ? nullptr : plat::KeyConnection::connect(dir + "/" + name + ".ctl");
  if (!conn) {
    std::fprintf(stderr, "zk-keysim: no key %s attached\n", name.c_str());
    return 1;
  }
  if (conn->press(ok) != plat::kIOReturnSuccess) {
    std::fprintf(stderr,
                 "zk-keysim: key %s takes no press (not in manual mode, or not waiting for "
                 "its button)\n",
                 name.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "press") == 0) return press(argc, argv);

  std::string name, state_path, pin;
  bool provision = false, mounted = false, confirm_digests = false;
  keysim::KeyConfig config;
  keysim::Faults faults;
  for (int i = 1; i < argc; ++i) {
    // "--option value" or "--option=value"; the value is not copied.
    std::string a = argv[i];
    const char* inline_value = nullptr;
    if (const char* eq = std::strchr(argv[i], '='); eq != nullptr && a.rfind("--", 0) == 0) {
      OPENSSL_cleanse(a.data(), a.size());
      a.assign(argv[i], static_cast<std::size_t>(eq - argv[i]));
      inline_value = eq + 1;
    }
    auto value = [&]() -> const char* {
      if (inline_value != nullptr) return inline_value;
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    if (a == "--name") {
      const char* v = value();
      if (!v) return usage();
      name = v;
    } else if (a == "--pin") {
      const char* v = value();
      if (!v || !valid_pin(v)) return usage();
      pin = v;
    } else if (a == "--confirm") {
      const char* v = value();
      if (!v) return usage();
      std::string c = v;
      if (c == "ok")
        config.confirm = keysim::Confirm::kOk;
      else if (c == "cancel")
        config.confirm = keysim::Confirm::kCancel;
      else if (c == "timeout")
        config.confirm = keysim::Confirm::kTimeout;
      else if (c == "manual")
        config.confirm = keysim::Confirm::kManual;
      else
        return usage();
    } else if (a == "--confirm-delay-ms") {
      const char* v = value();
      auto n = v ? parse_int(v) : std::nullopt;
      if (!n) return usage();
      config.confirm_delay_ms = *n;
    } else if (a == "--state") {
      const char* v = value();
      if (!v || !*v) return usage();
      state_path = v;
    } else if (a == "--provision") {
      const char* v = value();
      if (!v || std::strcmp(v, "demo") != 0) return usage();
      provision = true;
    } else if (a == "--volume-mounted" && inline_value == nullptr) {
      mounted = true;
    } else if (a == "--confirm-digests" && inline_value == nullptr) {
      confirm_digests = true;
    } else if (a == "--fault") {
      const char* v = value();
      if (!v) return usage();
      if (!add_fault(v, faults)) return bad_fault("fault", v);
    } else if (a == "--fault-ins") {
      const char* v = value();
      if (!v) return usage();
      auto ins = parse_hex(v, 0xFF);
      if (!ins) return bad_fault("fault instruction", v);
      faults.only_ins = static_cast<std::uint8_t>(*ins);
    } else {
      return usage();
    }
  }
  if (!valid_name(name)) return usage();
  if (faults.only_ins && !faults.armed()) {
    std::fprintf(stderr, "zk-keysim: --fault-ins without a --fault\n");
    return usage();
  }
  config.log = [name](const std::string& line) {
    std::fprintf(stderr, "zk-keysim[%s]: %s\n", name.c_str(), line.c_str());
  };

  // The signals are taken by the main thread alone, below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  keysim::Key key(config);
  bool loaded = false;
  if (!state_path.empty()) {
    std::string err;
    auto image = keysim::read_state_file(state_path, err);
    if (!err.empty()) {
      std::fprintf(stderr, "zk-keysim: cannot read %s: %s\n", state_path.c_str(), err.c_str());
      return 1;
    }
    if (image) {
      bool ok = key.load_state(*image);
      OPENSSL_cleanse(image->data(), image->size());
      if (!ok) {
        std::fprintf(stderr, "zk-keysim: %s is not a key state file\n", state_path.c_str());
        return 1;
      }
      loaded = true;
    }
  }
  // A key of its own PIN; formatting still brings back the default one.
  if (!pin.empty() && !loaded) key.dev.set_initial_pin(pin);
  OPENSSL_cleanse(pin.data(), pin.size());
  if (provision && !loaded && !keysim::provision_demo(key)) {
    std::fprintf(stderr, "zk-keysim: cannot provision the demo key\n");
    return 1;
  }

  key.set_faults(faults);
  // Every digest answers flag byte 0: the next signature waits for the OK button.
  if (confirm_digests) key.pairs.set_confirm_hashes(keysim::kAllHashes);

  SimDevice device(key, state_path);
  if (!state_path.empty() && !loaded) keysim::write_state_file(state_path, key.save_state());
  plat::KeyEndpoint endpoint({"KEYSIM", kProduct, "1.00", true}, device, mounted);
  std::string dir = plat::runtime_subdir("keys");
  if (dir.empty() || !endpoint.attach(dir, name)) {
    std::fprintf(stderr, "zk-keysim: cannot attach as %s/%s.sock\n", dir.c_str(), name.c_str());
    return 1;
  }
  std::printf("attached %s\n", endpoint.device_path().c_str());
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  endpoint.detach();
  device.save_if_changed();
  return 0;
}
