// share_host: several programs on one key at once through a PKCS#11 module, for the sharing
// benchmark and tests. Each signer is a process of its own that loads the module, logs
// in and signs back to back for the given time; a lister lists the slots at an interval;
// idle connections can be held open on the device service meanwhile.
//   share_host MODULE PIN SIGNERS SECONDS [--mech rsa|sha1] [--lister MS] [--idle N]
//            [--out DIR] [--started FILE]
// --mech:   CKM_RSA_PKCS over a SHA-1 DigestInfo (default) or CKM_SHA1_RSA_PKCS over the
//           message (the key digests it, and may ask for its button).
// --idle:   N connections to the service that send nothing or half a request, opened
//           again when the service closes them.
// --out:    writes message and the first signature of signer i as DIR/share.msg and
//           DIR/share.i.sig, for openssl.
// --started: made once every program has logged in and the signing has begun.
// Prints one JSON object: per signer its signatures, failures (in all and after the first
// second), signatures that differ from its first, and its longest call; the calls'
// p50, p99 and longest, signatures per second; the lister's scans, failures and longest.
#include <dlfcn.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char kMessage[] = "share_host: 收款人 张三 100.00";
const unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

struct Options {
  std::string module, pin, out, started;
  int signers = 1;
  double seconds = 5;
  bool sha1 = false;
  int lister_ms = -1;
  int idle = 0;
};

// What one program reports back through its pipe.
struct Report {
  std::uint32_t calls = 0, failed = 0, failed_late = 0, differ = 0, empty = 0;
  std::uint32_t first_error = 0;  // the first failure's return value
};

bool write_all(int fd, const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, std::size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

struct Module {
  CK_FUNCTION_LIST* fl = nullptr;
  CK_SLOT_ID slot = 0;

  bool load(const std::string& path) {
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(lib, "C_GetFunctionList"));
    if (!get || get(&fl) != CKR_OK || fl->C_Initialize(nullptr) != CKR_OK) return false;
    // The service may still be opening the key.
    for (int i = 0; i < 200; ++i) {
      CK_ULONG n = 1;
      if (fl->C_GetSlotList(CK_TRUE, &slot, &n) == CKR_OK && n > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

// Waits for the start: the parent closes the go pipe.
void wait_go(int go) {
  char c;
  while (::read(go, &c, 1) > 0) {
  }
}

void send_latencies(int out, const Report& r, const std::vector<std::uint32_t>& us) {
  std::uint32_t n = static_cast<std::uint32_t>(us.size());
  if (!write_all(out, &r, sizeof r) || !write_all(out, &n, sizeof n) ||
      !write_all(out, us.data(), n * sizeof(std::uint32_t)))
    ::_exit(3);
}

[[noreturn]] void signer(const Options& o, int index, int ready, int go, int out) {
  Module m;
  CK_SESSION_HANDLE s = 0;
  if (!m.load(o.module) || m.fl->C_OpenSession(m.slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                               nullptr, &s) != CKR_OK)
    ::_exit(2);
  std::string pin = o.pin;
  if (m.fl->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) != CKR_OK)
    ::_exit(2);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
  CK_OBJECT_HANDLE key = 0;
  CK_ULONG found = 0;
  if (m.fl->C_FindObjectsInit(s, tmpl, 2) != CKR_OK ||
      m.fl->C_FindObjects(s, &key, 1, &found) != CKR_OK || found == 0)
    ::_exit(2);
  m.fl->C_FindObjectsFinal(s);

  std::vector<unsigned char> input;
  CK_MECHANISM mech{o.sha1 ? CKM_SHA1_RSA_PKCS : CKM_RSA_PKCS, nullptr, 0};
  const auto* msg = reinterpret_cast<const unsigned char*>(kMessage);
  if (o.sha1) {
    input.assign(msg, msg + std::strlen(kMessage));
  } else {
    input.assign(kSha1Prefix, kSha1Prefix + sizeof kSha1Prefix);
    input.resize(sizeof kSha1Prefix + SHA_DIGEST_LENGTH);
    SHA1(msg, std::strlen(kMessage), input.data() + sizeof kSha1Prefix);
  }
  if (::write(ready, "r", 1) != 1) ::_exit(2);
  wait_go(go);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(o.seconds);
  Report r;
  std::vector<std::uint32_t> us;
  std::vector<unsigned char> first, sig(512);
  while (Clock::now() < end) {
    CK_ULONG len = sig.size();
    const auto t0 = Clock::now();
    CK_RV rv = m.fl->C_SignInit(s, &mech, key);
    if (rv == CKR_OK) rv = m.fl->C_Sign(s, input.data(), input.size(), sig.data(), &len);
    const auto t1 = Clock::now();
    ++r.calls;
    us.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    if (rv != CKR_OK) {
      if (r.failed++ == 0) r.first_error = static_cast<std::uint32_t>(rv);
      if (t0 - start > std::chrono::seconds(1)) ++r.failed_late;
      continue;
    }
    if (first.empty()) {
      first.assign(sig.begin(), sig.begin() + static_cast<long>(len));
      if (!o.out.empty()) {
        std::string p = o.out + "/share." + std::to_string(index) + ".sig";
        if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
          std::fwrite(first.data(), 1, first.size(), f);
          std::fclose(f);
        }
      }
    } else if (len != first.size() || !std::equal(first.begin(), first.end(), sig.begin())) {
      ++r.differ;
    }
  }
  send_latencies(out, r, us);
  m.fl->C_Finalize(nullptr);
  ::_exit(0);
}

[[noreturn]] void lister(const Options& o, int ready, int go, int out) {
  Module m;
  if (!m.load(o.module)) ::_exit(2);
  if (::write(ready, "r", 1) != 1) ::_exit(2);
  wait_go(go);
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  Report r;
  std::vector<std::uint32_t> us;
  while (Clock::now() < end) {
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    const auto t0 = Clock::now();
    CK_RV rv = m.fl->C_GetSlotList(CK_TRUE, slots, &n);
    const auto t1 = Clock::now();
    ++r.calls;
    if (rv != CKR_OK && r.failed++ == 0) r.first_error = static_cast<std::uint32_t>(rv);
    if (rv == CKR_OK && n == 0) ++r.empty;
    us.push_back(static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
    std::this_thread::sleep_for(std::chrono::milliseconds(o.lister_ms));
  }
  send_latencies(out, r, us);
  ::_exit(0);
}

// One connection to the service that sends nothing (even n) or half a request.
int idle_connection(const std::string& path, int n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A header announcing 16 bytes, then 8 of them.
  const char half[] = {0, 0, 0, 16, '\x91', '\xad', 'S', 'C', 'S', 'I', '_', 'E'};
  if (n % 2 == 1 && ::send(fd, half, sizeof half, MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds the idle connections until the end, opening again those the service closed.
void hold_idle(const Options& o) {
  const char* dir = std::getenv("ZK_RUNTIME_DIR");
  const std::string path = std::string(dir ? dir : "") + "/ipc/ZKHY_QXBK_ZkTrans";
  std::vector<pollfd> fds;
  for (int i = 0; i < o.idle; ++i) fds.push_back({idle_connection(path, i), POLLIN, 0});
  const auto end = Clock::now() + std::chrono::duration<double>(o.seconds);
  while (Clock::now() < end) {
    ::poll(fds.data(), fds.size(), 20);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
      if (fds[i].fd >= 0) ::close(fds[i].fd);
      fds[i].fd = idle_connection(path, static_cast<int>(i));
      fds[i].revents = 0;
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
}

double percentile(std::vector<std::uint32_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)] / 1000.0;
}

int usage() {
  std::fprintf(stderr,
               "usage: share_host MODULE PIN SIGNERS SECONDS [--mech rsa|sha1] [--lister MS]\n"
               "                  [--idle N] [--out DIR] [--started FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return usage();
  Options o;
  o.module = argv[1];
  o.pin = argv[2];
  o.signers = std::atoi(argv[3]);
  o.seconds = std::atof(argv[4]);
  for (int i = 5; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--mech" && (v == "rsa" || v == "sha1"))
      o.sha1 = v == "sha1";
    else if (a == "--lister")
      o.lister_ms = std::atoi(v.c_str());
    else if (a == "--idle")
      o.idle = std::atoi(v.c_str());
    else if (a == "--out")
      o.out = v;
    else if (a == "--started")
      o.started = v;
    else
      return usage();
  }
  if (argc % 2 == 0 || o.signers < 0 || o.seconds <= 0) return usage();
  ::signal(SIGPIPE, SIG_IGN);

  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
  const int programs = o.signers + (o.lister_ms >= 0 ? 1 : 0);
  std::vector<pid_t> pids;
  std::vector<int> outs;
  for (int i = 0; i < programs; ++i) {
    int out[2];
    if (::pipe(out) != 0) return 1;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      ::close(out[0]);
      if (i < o.signers) signer(o, i, ready[1], go[0], out[1]);
      lister(o, ready[1], go[0], out[1]);
    }
    ::close(out[1]);
    pids.push_back(pid);
    outs.push_back(out[0]);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int i = 0; i < programs; ++i) {
    char c;
    if (::read(ready[0], &c, 1) != 1) {
      std::fprintf(stderr, "share_host: a program did not get ready\n");
      for (pid_t p : pids) ::kill(p, SIGKILL);
      return 1;
    }
  }
  std::thread idle;
  if (o.idle > 0) idle = std::thread([&o] { hold_idle(o); });
  ::close(go[1]);
  if (!o.started.empty())
    if (std::FILE* f = std::fopen(o.started.c_str(), "w")) std::fclose(f);

  std::vector<Report> reports(programs);
  std::vector<std::vector<std::uint32_t>> lat(programs);
  bool ok = true;
  for (int i = 0; i < programs; ++i) {
    std::uint32_t n = 0;
    if (!read_all(outs[i], &reports[i], sizeof(Report)) || !read_all(outs[i], &n, sizeof n)) {
      ok = false;
      continue;
    }
    lat[i].resize(n);
    if (!read_all(outs[i], lat[i].data(), n * sizeof(std::uint32_t))) ok = false;
  }
  for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  if (idle.joinable()) idle.join();
  if (!ok) {
    std::fprintf(stderr, "share_host: a program ended without its report\n");
    return 1;
  }

  if (!o.out.empty()) {
    std::string p = o.out + "/share.msg";
    if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
      std::fwrite(kMessage, 1, std::strlen(kMessage), f);
      std::fclose(f);
    }
  }
  std::vector<std::uint32_t> all;
  std::uint64_t total = 0;
  std::printf("{\"signers\": [");
  for (int i = 0; i < o.signers; ++i) {
    const Report& r = reports[i];
    all.insert(all.end(), lat[i].begin(), lat[i].end());
    total += r.calls - r.failed;
    std::printf(
        "%s{\"signatures\": %u, \"failed\": %u, \"failed_after_1s\": %u, \"differ\": %u, "
        "\"first_error\": %u, \"max_ms\": %.1f}",
        i ? ", " : "", r.calls - r.failed, r.failed, r.failed_late, r.differ, r.first_error,
        percentile(lat[i], 1.0));
  }
  std::printf("], \"per_second\": %.1f, \"p50_ms\": %.2f, \"p99_ms\": %.2f, \"max_ms\": %.1f",
              static_cast<double>(total) / o.seconds, percentile(all, 0.5), percentile(all, 0.99),
              percentile(all, 1.0));
  if (o.lister_ms >= 0) {
    const Report& r = reports[o.signers];
    const auto& l = lat[o.signers];
    std::printf(
        ", \"lister\": {\"scans\": %u, \"failed\": %u, \"empty\": %u, \"p50_ms\": %.2f, "
        "\"max_ms\": %.1f}",
        r.calls, r.failed, r.empty, percentile(l, 0.5), percentile(l, 1.0));
  }
  std::printf("}\n");
  return 0;
}
