// The device registry and SCSI tasks of the attached keys.
//
// A registry of entries with properties and children. Every socket NAME.sock in the
// keys directory is one key: its entry carries the identification the key reports
// ("Vendor Identification", "Product Identification", "Product Revision Level"), its
// first child is the driver node and that node's first child the MMC node, on which
// the plug-in interface for SCSI tasks is created. Entries are matched on properties;
// first-match and terminate notifications arrive on the caller's io_context, fed by
// inotify on the keys directory.
//
// Objects are numbers (0: none) with reference counts: each object handed out (by an
// iterator or as a child) carries one reference that the caller releases. Interfaces
// are objects with an explicit release; the exclusive access of a task device belongs
// to its connection with the key and ends with it.
//
// One registry is meant for one thread (the caller's run loop); its own state is
// locked all the same.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "io_return.h"
#include "key_port.h"

namespace zk::platform {

using io_object_t = std::uint32_t;
using io_iterator_t = io_object_t;

inline constexpr char kIOServicePlane[] = "IOService";
inline constexpr char kVendorIdentificationKey[] = "Vendor Identification";
inline constexpr char kProductIdentificationKey[] = "Product Identification";
inline constexpr char kProductRevisionLevelKey[] = "Product Revision Level";
inline constexpr char kIOFirstMatchNotification[] = "IOServiceFirstMatch";
inline constexpr char kIOTerminatedNotification[] = "IOServiceTerminate";

// Matches entries whose properties equal every pair here ("IOPropertyMatch").
struct MatchingDictionary {
  std::map<std::string, std::string> property_match;
};

struct SGEntry {
  void* address = nullptr;
  std::uint32_t length = 0;
};

struct SenseData {
  std::array<std::uint8_t, 18> bytes{};
};

class Registry;
struct KeyLink;

class ScsiTask {
 public:
  IOReturn set_command_descriptor_block(const std::uint8_t* cdb, std::size_t size);
  // One entry; transfer_count bytes move in direction.
  IOReturn set_scatter_gather_entries(const SGEntry* entries, std::uint32_t count,
                                      std::uint64_t transfer_count, DataDirection direction);
  IOReturn set_timeout_duration(std::uint32_t ms);
  // Runs the command and waits for it; realized is the number of bytes moved.
  IOReturn execute_task_sync(SenseData* sense, std::uint8_t* task_status, std::uint64_t* realized);
  void release();

 private:
  friend class TaskDeviceInterface;
  explicit ScsiTask(std::shared_ptr<KeyLink> link) : link_(std::move(link)) {}
  std::shared_ptr<KeyLink> link_;
  std::array<std::uint8_t, 16> cdb_{};
  SGEntry entry_{};
  bool has_entry_ = false;
  std::uint64_t transfer_count_ = 0;
  DataDirection direction_ = DataDirection::kNone;
  std::uint32_t timeout_ms_ = 0;
};

class TaskDeviceInterface {
 public:
  IOReturn obtain_exclusive_access();
  IOReturn release_exclusive_access();
  // A task; null unless exclusive access is held.
  ScsiTask* create_scsi_task();
  void release();

 private:
  friend class MmcInterface;
  explicit TaskDeviceInterface(std::shared_ptr<KeyLink> link) : link_(std::move(link)) {}
  std::shared_ptr<KeyLink> link_;
};

class MmcInterface {
 public:
  // Null when the key is gone.
  TaskDeviceInterface* get_scsi_task_device_interface();
  void release();

 private:
  friend class PlugInInterface;
  explicit MmcInterface(std::shared_ptr<KeyLink> link) : link_(std::move(link)) {}
  std::shared_ptr<KeyLink> link_;
};

class PlugInInterface {
 public:
  IOReturn query_mmc_interface(MmcInterface** out);
  static void destroy(PlugInInterface* p);

 private:
  friend class Registry;
  explicit PlugInInterface(std::shared_ptr<KeyLink> link) : link_(std::move(link)) {}
  ~PlugInInterface() = default;
  std::shared_ptr<KeyLink> link_;
};

using ServiceMatchingCallback = void (*)(void* refcon, io_iterator_t iterator);

class Registry {
 public:
  explicit Registry(std::string keys_dir);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry over <runtime dir>/keys.
  static Registry& shared();
  const std::string& keys_dir() const { return keys_dir_; }

  // Brings the entries up to date with the keys directory first.
  IOReturn get_matching_services(const MatchingDictionary& matching, io_iterator_t* iterator);
  // The next object with one reference for the caller, or 0 at the end.
  io_object_t iterator_next(io_iterator_t iterator);
  IOReturn object_release(io_object_t object);
  IOReturn get_child_entry(io_object_t entry, const char* plane, io_object_t* child);
  std::optional<std::string> property(io_object_t entry, const std::string& key);
  // The plug-in interface of an MMC node: a connection to its key.
  IOReturn create_plugin_interface(io_object_t service, PlugInInterface** out);

  // Re-reads the keys directory; returns true when entries came or went.
  bool rescan();
  // References held by callers, over all objects.
  std::size_t outstanding_references() const;

 private:
  friend class NotificationPort;
  struct Object;
  struct Notification;
  io_object_t new_object(Object o);
  void retain(io_object_t id);
  void drop(io_object_t id);
  void terminate(io_object_t nub);
  bool matches(const Object& o, const MatchingDictionary& m) const;
  void queue_notifications(io_object_t nub, bool arrived);
  bool rescan_locked();

  std::string keys_dir_;
  mutable std::recursive_mutex mutex_;
  std::map<io_object_t, Object> objects_;
  std::map<std::string, io_object_t> keys_;  // socket file -> its entry
  // The connections opened to each socket file, as long as someone holds them.
  std::map<std::string, std::vector<std::weak_ptr<KeyLink>>> links_;
  bool linked(const std::string& socket);
  // Sockets that accepted but gave no identification, by file and its change stamp:
  // not probed again until the file changes.
  std::map<std::string, std::pair<ino_t, std::int64_t>> not_keys_;
  std::vector<std::shared_ptr<Notification>> notifications_;
  io_object_t next_id_ = 0x1001;
};

// Notifications of a registry delivered on an io_context.
class NotificationPort {
 public:
  NotificationPort(Registry& registry, boost::asio::io_context& io);
  ~NotificationPort();
  NotificationPort(const NotificationPort&) = delete;
  NotificationPort& operator=(const NotificationPort&) = delete;

  // type: kIOFirstMatchNotification or kIOTerminatedNotification. The iterator holds
  // the entries matching now (first match) or nothing (terminate); the callback comes
  // once new entries are queued after the caller has walked it to its end.
  IOReturn add_matching_notification(const char* type, const MatchingDictionary& matching,
                                     ServiceMatchingCallback callback, void* refcon,
                                     io_iterator_t* notification);

 private:
  void watch();
  Registry& registry_;
  boost::asio::io_context& io_;
  struct Watch;
  std::unique_ptr<Watch> watch_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::vector<std::shared_ptr<Registry::Notification>> mine_;
};

}  // namespace zk::platform
