// One exchange through client library, daemon and software key, against bare Unix-socket
// round trips between two processes; a device command with its session refresh.
// Run beside a running zk-keysim and ZKQXBankDaemon (scripts/bench starts them).
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "peer_clock.h"
#include "tk_device.h"
#include "tk_keys.h"

namespace {

void* open_key(benchmark::State& state) {
  // The service may still be opening the key it was started with.
  long h = -1;
  for (int i = 0; i < 100 && (h == -1 || h == 0); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  }
  if (h == -1 || h == 0) {
    state.SkipWithError("no key behind the device service");
    return nullptr;
  }
  return reinterpret_cast<void*>(h);
}

// With the CPU time and the sleeps of each process per exchange: this client (driver and
// client library), the device service and the software key.
void BM_Exchange_Random16(benchmark::State& state) {
  void* h = open_key(state);
  if (!h) return;
  unsigned char out[16];
  zkbench::PeerClock peers;
  auto start = peers.sample();
  long before = zkbench::exchanges_now();
  for (auto _ : state) {
    if (TKDR_RANDOM_GEN(h, 16, out) != 0x9000) {
      state.SkipWithError("TKDR_RANDOM_GEN failed");
      break;
    }
  }
  zkbench::report_exchanges(state, before);
  zkbench::report_use(state, peers, start);
}
BENCHMARK(BM_Exchange_Random16)->UseRealTime();

void BM_DevInfo(benchmark::State& state) {
  void* h = open_key(state);
  if (!h) return;
  TK_DEV_INFO info;
  long before = zkbench::exchanges_now();
  for (auto _ : state) {
    if (TKDR_GET_DEV_INFO(h, &info) != 0x9000) {
      state.SkipWithError("TKDR_GET_DEV_INFO failed");
      break;
    }
  }
  zkbench::report_exchanges(state, before);
}
BENCHMARK(BM_DevInfo)->UseRealTime();

// Sizes of the four messages of one exchange: the frame to the daemon and on to the key
// (one 512-byte block and its request envelope), then the receive request and the
// 512-byte answer coming back the same way.
struct Trip {
  std::size_t out, back;
};
constexpr Trip kTrips[4] = {{560, 16}, {536, 8}, {48, 560}, {24, 536}};

bool full_io(int fd, void* buf, std::size_t n, bool write) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = write ? ::write(fd, p, n) : ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Another process answers each message with the reply size of its trip.
void BM_BareRoundTrips4(benchmark::State& state) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    ::close(sv[0]);
    std::vector<char> buf(1024, 0x5A);
    for (;;) {
      for (const Trip& t : kTrips) {
        if (!full_io(sv[1], buf.data(), t.out, false) || !full_io(sv[1], buf.data(), t.back, true))
          _exit(0);
      }
    }
  }
  ::close(sv[1]);
  std::vector<char> buf(1024, 0x3C);
  for (auto _ : state) {
    for (const Trip& t : kTrips) {
      if (!full_io(sv[0], buf.data(), t.out, true) || !full_io(sv[0], buf.data(), t.back, false)) {
        state.SkipWithError("echo process failed");
        break;
      }
    }
  }
  ::close(sv[0]);
  int st = 0;
  waitpid(child, &st, 0);
  state.counters["exchanges"] = 0;
}
BENCHMARK(BM_BareRoundTrips4)->UseRealTime();

// A listener in a fresh directory (the service's name) and a kept connection between two
// processes (the key's), with the processes forked on them stopped at the end.
struct TripSockets {
  char dir[32] = "/tmp/zk-bench-sock-XXXXXX";
  sockaddr_un addr{};
  int lfd = -1;
  int sv[2] = {-1, -1};
  std::vector<pid_t> children;

  bool open() {
    if (!mkdtemp(dir)) return false;
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/s", dir);
    lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    return lfd >= 0 && bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           listen(lfd, 16) == 0 && socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0;
  }
  // A connection of its own, as the client library makes for every call; -1 on failure.
  int connect_one() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    return fd;
  }
  ~TripSockets() {
    for (int fd : {sv[0], sv[1], lfd})
      if (fd >= 0) ::close(fd);
    for (pid_t p : children) {
      kill(p, SIGTERM);
      int st = 0;
      waitpid(p, &st, 0);
    }
    if (addr.sun_path[0] != '\0') unlink(addr.sun_path);
    rmdir(dir);
  }
};

// One call of the client as the client library makes it: a connection of its own.
bool trip_connected(const TripSockets& s, const Trip& t, std::vector<char>& buf) {
  int fd = s.connect_one();
  bool ok =
      fd >= 0 && full_io(fd, buf.data(), t.out, true) && full_io(fd, buf.data(), t.back, false);
  if (fd >= 0) ::close(fd);
  return ok;
}

// The same four trips, the two to the service each over a connection of its own, as the
// client library looks the service up afresh for every call.
void BM_BareRoundTrips4_TwoConnects(benchmark::State& state) {
  TripSockets s;
  if (!s.open()) return state.SkipWithError("socket set-up failed");
  pid_t child = fork();
  if (child == 0) {
    std::vector<char> buf(1024, 0x5A);
    for (int i = 0;; i = (i + 1) % 4) {
      const Trip& t = kTrips[i];
      int fd = s.sv[1];
      if (i % 2 == 0 && (fd = accept(s.lfd, nullptr, nullptr)) < 0) _exit(0);
      bool ok = full_io(fd, buf.data(), t.out, false) && full_io(fd, buf.data(), t.back, true);
      if (i % 2 == 0) ::close(fd);
      if (!ok) _exit(0);
    }
  }
  s.children.push_back(child);
  std::vector<char> buf(1024, 0x3C);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; ok && i < 4; ++i) {
      const Trip& t = kTrips[i];
      ok = i % 2 == 0 ? trip_connected(s, t, buf)
                      : full_io(s.sv[0], buf.data(), t.out, true) &&
                            full_io(s.sv[0], buf.data(), t.back, false);
    }
    if (!ok) {
      state.SkipWithError("echo process failed");
      break;
    }
  }
  state.counters["exchanges"] = 0;
}
BENCHMARK(BM_BareRoundTrips4_TwoConnects)->UseRealTime();

// The same four trips as the exchange makes them: the two to the service each over a
// connection of its own, and the service passing each message on to a third process over a
// connection it keeps and waiting for its answer before it replies, as the device service
// does with the key. What the topology costs before anything of ours.
void BM_BareRelay_TwoConnects(benchmark::State& state) {
  TripSockets s;
  if (!s.open()) return state.SkipWithError("socket set-up failed");
  pid_t key = fork();
  if (key == 0) {
    std::vector<char> buf(1024, 0x5A);
    for (int i = 1;; i = (i + 2) % 4) {
      if (!full_io(s.sv[1], buf.data(), kTrips[i].out, false) ||
          !full_io(s.sv[1], buf.data(), kTrips[i].back, true))
        _exit(0);
    }
  }
  s.children.push_back(key);
  pid_t relay = fork();
  if (relay == 0) {
    std::vector<char> buf(1024, 0x5A);
    for (int i = 0;; i = (i + 2) % 4) {
      const Trip &in = kTrips[i], &on = kTrips[i + 1];
      int fd = accept(s.lfd, nullptr, nullptr);
      if (fd < 0) _exit(0);
      bool ok =
          full_io(fd, buf.data(), in.out, false) && full_io(s.sv[0], buf.data(), on.out, true) &&
          full_io(s.sv[0], buf.data(), on.back, false) && full_io(fd, buf.data(), in.back, true);
      ::close(fd);
      if (!ok) _exit(0);
    }
  }
  s.children.insert(s.children.begin(), relay);
  std::vector<char> buf(1024, 0x3C);
  for (auto _ : state) {
    if (!trip_connected(s, kTrips[0], buf) || !trip_connected(s, kTrips[2], buf)) {
      state.SkipWithError("relay process failed");
      break;
    }
  }
  state.counters["exchanges"] = 0;
}
BENCHMARK(BM_BareRelay_TwoConnects)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
