// The wire between the device registry and an attached key. Each key is one process
// that serves two owner-only sockets in <runtime dir>/keys:
//   NAME.sock  the device: identification, exclusive access and SCSI commands;
//   NAME.ctl   the key's own buttons and its volume: identification, press, eject.
// Messages are framed MessagePack arrays (wire.h):
//   ["identify"]                 -> [0, vendor, product, revision, has_mmc, instance]
//   ["obtain"]                   -> [status]  0, 0xE00002C5 (held by another
//                                   connection) or 0xE00002D5 (volume mounted)
//   ["release"]                  -> [0]
//   ["exec", cdb, dir, data, wanted]
//                                -> [status, task_status, sense, realized, data]
//   ["press", ok]                -> [status]  (control socket)
//   ["eject"]                    -> [0]       (control socket)
// Exclusive access belongs to one device connection and ends with it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "io_return.h"
#include "wire.h"

namespace zk::platform {

struct KeyIdentity {
  std::string vendor = "KEYSIM";
  std::string product;
  std::string revision = "1.00";
  bool has_mmc = true;  // an MMC node under the device's driver node
  // Drawn afresh at every attach: tells a key from one attached later under its name.
  std::uint64_t instance = 0;
};

enum class DataDirection : int { kNone = 0, kToDevice = 1, kFromDevice = 2 };

inline constexpr std::uint8_t kTaskGood = 0x00;
inline constexpr std::uint8_t kTaskCheckCondition = 0x02;

struct ScsiOutcome {
  IOReturn status = kIOReturnSuccess;  // I/O error of the command itself
  std::uint8_t task_status = kTaskGood;
  std::vector<std::uint8_t> sense;
  std::vector<std::uint8_t> data_in;  // at most the wanted length
  std::uint64_t realized = 0;
};

// What a key does with the commands it receives; called from connection threads.
class KeyDevice {
 public:
  virtual ~KeyDevice() = default;
  virtual ScsiOutcome execute(const std::array<std::uint8_t, 16>& cdb, DataDirection dir,
                              const std::vector<std::uint8_t>& data_out, std::size_t wanted) = 0;
  // A button press through the control socket; false when the key takes none.
  virtual bool press(bool /*ok*/) { return false; }
};

// Serves one key under <dir>/NAME.sock and NAME.ctl until detached.
class KeyEndpoint {
 public:
  KeyEndpoint(KeyIdentity identity, KeyDevice& device, bool volume_mounted = false);
  ~KeyEndpoint();
  KeyEndpoint(const KeyEndpoint&) = delete;
  KeyEndpoint& operator=(const KeyEndpoint&) = delete;

  // Attaches in dir (normally runtime_subdir("keys")); false on failure.
  bool attach(const std::string& dir, const std::string& name);
  // Removes both sockets, ends every connection and waits for their threads.
  void detach();
  const std::string& device_path() const { return device_path_; }
  bool volume_mounted() const { return volume_mounted_; }

 private:
  struct Conn;
  void accept_loop(int listen_fd, bool control);
  void serve(std::shared_ptr<Conn> conn);

  KeyIdentity identity_;
  KeyDevice& device_;
  std::atomic<bool> volume_mounted_;
  std::string device_path_, control_path_;
  int device_fd_ = -1, control_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread device_thread_, control_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Conn>> conns_;
  const Conn* exclusive_ = nullptr;
};

// Client side: one connection to a key's device or control socket. Calls block up to
// their deadline; after a failure the connection is broken for good.
class KeyConnection {
 public:
  static std::unique_ptr<KeyConnection> connect(const std::string& path);
  // With a bound on the wait for a listener too busy to accept.
  static std::unique_ptr<KeyConnection> connect(const std::string& path,
                                                std::chrono::milliseconds wait);
  ~KeyConnection();

  // Identification; false when the key does not answer it in time.
  bool identify(KeyIdentity& out);
  bool identify(KeyIdentity& out, unsigned timeout_ms);
  // The same in two steps, so that several keys can be asked at once under one deadline.
  bool ask_identity(wire::Clock::time_point deadline);
  bool read_identity(KeyIdentity& out, wire::Clock::time_point deadline);
  IOReturn obtain_exclusive();
  IOReturn release_exclusive();
  IOReturn execute(const std::array<std::uint8_t, 16>& cdb, DataDirection dir,
                   const std::uint8_t* out, std::size_t out_len, std::size_t wanted,
                   unsigned timeout_ms, ScsiOutcome& outcome);
  IOReturn press(bool ok);
  IOReturn eject();
  bool broken() const { return fd_ < 0; }
  // Broken, or the key has hung up on it (its program ended).
  bool hung_up() const;

 private:
  explicit KeyConnection(int fd) : fd_(fd) {}
  // One request and its reply. Replies still owed to calls that timed out come first
  // and are dropped, so a late answer is never taken for a later call's.
  std::optional<msgpack::object_handle> call(const msgpack::sbuffer& req, unsigned timeout_ms,
                                             bool* timed_out = nullptr);
  bool send(const msgpack::sbuffer& req, wire::Clock::time_point deadline);
  std::optional<msgpack::object_handle> reply(wire::Clock::time_point deadline,
                                              bool* timed_out = nullptr);
  IOReturn simple(const char* method, unsigned timeout_ms);
  void breakoff();
  int fd_;
  wire::MessageReader reader_;
  unsigned late_ = 0;  // replies owed to calls that timed out
};

}  // namespace zk::platform
