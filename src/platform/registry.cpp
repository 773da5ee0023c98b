#include "registry.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "runtime_dir.h"

namespace zk::platform {

namespace asio = boost::asio;

// The connection behind a plug-in interface and everything obtained from it.
struct KeyLink {
  // The interfaces and tasks hold this link through shared pointers, so the connection lasts until
  // the last of them is released, in whatever order that happens.
  std::unique_ptr<KeyConnection> conn;
  // Kept per connection, not per task device: two task devices from the same MMC interface see the
  // same state.
  bool exclusive = false;
};

enum class Kind { kNub, kDriver, kMmc, kIterator };

// An object stays in the map while it has references or is attached. An entry whose key has left
// thus remains readable until its last holder lets go.
struct Registry::Object {
  Kind kind = Kind::kNub;
  std::size_t refs = 0;   // the callers'
  bool attached = false;  // held by the registry itself
  std::map<std::string, std::string> props;
  io_object_t child = 0;
  io_object_t nub = 0;  // the key's entry, for its driver and MMC nodes
  std::string socket;
  // Inode, change time and instance together tell a key from a later one whose socket has the same
  // name.
  ino_t ino = 0;
  std::int64_t changed = 0;       // the socket file's change time (ns) when it was attached
  std::uint64_t instance = 0;     // of the key behind the socket
  std::deque<io_object_t> items;  // iterator
  std::weak_ptr<Notification> notification;
};

struct Registry::Notification {
  bool first_match = true;
  MatchingDictionary matching;
  io_iterator_t iterator = 0;
  // False at the start: iterator_next sets it on reaching the end, so a caller that never walks
  // its iterator to the end gets no callback.
  bool armed = false;
  std::function<void(io_iterator_t)> deliver;
};

// ---- tasks and interfaces ----

IOReturn ScsiTask::set_command_descriptor_block(const std::uint8_t* cdb, std::size_t size) {
  // Accepts 1 to 16 bytes. The whole block is cleared before the copy, so a 6-byte command set
  // after a 12-byte one keeps no bytes of the longer one.
  if (cdb == nullptr || size == 0 || size > cdb_.size()) return kIOReturnBadArgument;
  cdb_.fill(0);
  std::memcpy(cdb_.data(), cdb, size);
  return kIOReturnSuccess;
}

IOReturn ScsiTask::set_scatter_gather_entries(const SGEntry* entries, std::uint32_t count,
                                              std::uint64_t transfer_count,
                                              DataDirection direction) {
  // A count of zero is valid and clears the entry, which suits a command without data.
  if (count > 1 || (count == 1 && entries == nullptr)) return kIOReturnBadArgument;
  has_entry_ = count == 1;
  entry_ = has_entry_ ? entries[0] : SGEntry{};
  transfer_count_ = transfer_count;
  direction_ = direction;
  return kIOReturnSuccess;
}

IOReturn ScsiTask::set_timeout_duration(std::uint32_t ms) {
  timeout_ms_ = ms;
  return kIOReturnSuccess;
}

IOReturn ScsiTask::execute_task_sync(SenseData* sense, std::uint8_t* task_status,
                                     std::uint64_t* realized) {
  // Zeroed before any check, so each early return reports no bytes moved. Sense and task status
  // are left untouched on those returns.
  if (realized != nullptr) *realized = 0;
  std::uint64_t n = transfer_count_;
  if (direction_ != DataDirection::kNone) {
    if (!has_entry_ || (entry_.address == nullptr && entry_.length > 0))
      return kIOReturnBadArgument;
    // The buffer length caps the transfer: a count of 2048 with an entry of 512 bytes asks the key
    // for 512.
    if (n > entry_.length) n = entry_.length;
  } else {
    n = 0;
  }
  if (!link_->conn || link_->conn->broken()) return kIOReturnNotAttached;
  const auto* out = static_cast<const std::uint8_t*>(entry_.address);
  bool to_device = direction_ == DataDirection::kToDevice;
  ScsiOutcome outcome;
  IOReturn r =
      link_->conn->execute(cdb_, direction_, to_device ? out : nullptr, to_device ? n : 0,
                           to_device ? 0 : n, timeout_ms_ == 0 ? 60000 : timeout_ms_, outcome);
  if (r != kIOReturnSuccess) return r;
  if (direction_ == DataDirection::kFromDevice && !outcome.data_in.empty())
    std::memcpy(entry_.address, outcome.data_in.data(), outcome.data_in.size());
  if (sense != nullptr) {
    sense->bytes.fill(0);
    if (!outcome.sense.empty())
      std::memcpy(sense->bytes.data(), outcome.sense.data(),
                  std::min(outcome.sense.size(), sense->bytes.size()));
  }
  if (task_status != nullptr) *task_status = outcome.task_status;
  if (realized != nullptr) *realized = outcome.realized > n ? n : outcome.realized;
  return kIOReturnSuccess;
}

void ScsiTask::release() {
  delete this;
}

IOReturn TaskDeviceInterface::obtain_exclusive_access() {
  if (!link_->conn) return kIOReturnNotAttached;
  IOReturn r = link_->conn->obtain_exclusive();
  if (r == kIOReturnSuccess) link_->exclusive = true;
  return r;
}

IOReturn TaskDeviceInterface::release_exclusive_access() {
  if (!link_->exclusive) return kIOReturnNotOpen;
  // Cleared before the key is asked, so no new task can be created even if the key's own release
  // fails.
  link_->exclusive = false;
  return link_->conn ? link_->conn->release_exclusive() : kIOReturnNotAttached;
}

ScsiTask* TaskDeviceInterface::create_scsi_task() {
  // The flag is set only after the key has granted access, so obtain_exclusive_access must have
  // succeeded first.
  if (!link_->exclusive) return nullptr;
  return new ScsiTask(link_);
}

void TaskDeviceInterface::release() {
  delete this;
}

TaskDeviceInterface* MmcInterface::get_scsi_task_device_interface() {
  if (!link_->conn || link_->conn->broken()) return nullptr;
  return new TaskDeviceInterface(link_);
}

void MmcInterface::release() {
  delete this;
}

IOReturn PlugInInterface::query_mmc_interface(MmcInterface** out) {
  if (out == nullptr) return kIOReturnBadArgument;
  *out = new MmcInterface(link_);
  return kIOReturnSuccess;
}

void PlugInInterface::destroy(PlugInInterface* p) {
  delete p;
}

// ---- registry ----

Registry::Registry(std::string keys_dir) : keys_dir_(std::move(keys_dir)) {}

Registry::~Registry() = default;

Registry& Registry::shared() {
  // Built on the first call; C++ makes other threads calling at that moment wait until it is
  // complete.
  static Registry registry(runtime_subdir("keys"));
  return registry;
}

io_object_t Registry::new_object(Object o) {
  // Numbers count up and are not handed back on erase, so, until the counter wraps, a stale number
  // finds nothing rather than a different entry.
  io_object_t id = next_id_++;
  objects_.emplace(id, std::move(o));
  return id;
}

void Registry::retain(io_object_t id) {
  auto it = objects_.find(id);
  if (it != objects_.end()) ++it->second.refs;
}

void Registry::drop(io_object_t id) {
  auto it = objects_.find(id);
  if (it == objects_.end()) return;
  if (it->second.refs > 0) --it->second.refs;
  if (it->second.refs > 0 || it->second.attached) return;
  // The items are moved out because erasing the object would destroy them. Each unread item holds
  // a reference, which is given back here, so an iterator may be released half read.
  std::deque<io_object_t> items = std::move(it->second.items);
  objects_.erase(it);
  for (io_object_t i : items) drop(i);
}

bool Registry::matches(const Object& o, const MatchingDictionary& m) const {
  if (o.kind == Kind::kIterator || !o.attached) return false;
  // Every pair must be present and equal. An empty dictionary therefore matches any attached
  // entry.
  for (const auto& [k, v] : m.property_match) {
    auto it = o.props.find(k);
    if (it == o.props.end() || it->second != v) return false;
  }
  return true;
}

void Registry::queue_notifications(io_object_t nub, bool arrived) {
  auto it = objects_.find(nub);
  if (it == objects_.end()) return;
  for (auto& n : notifications_) {
    if (n->first_match != arrived) continue;
    // A leaving entry is no longer attached; match on what it was.
    Object probe = it->second;
    probe.attached = true;
    if (!matches(probe, n->matching)) continue;
    auto iter = objects_.find(n->iterator);
    if (iter == objects_.end()) continue;
    // The queued item owns this reference; iterator_next later hands it to the caller, or drop
    // gives it back with the iterator.
    retain(nub);
    iter->second.items.push_back(nub);
    if (n->armed) {
      // One callback per walk: if three keys arrive before the caller has drained the iterator, it
      // is called once and finds three items.
      n->armed = false;
      if (n->deliver) n->deliver(n->iterator);
    }
  }
}

void Registry::terminate(io_object_t nub) {
  auto it = objects_.find(nub);
  if (it == objects_.end()) return;
  // Must come before the erasing below: terminate iterators take their references here, and these
  // keep the entry and its properties alive for the callback's reader.
  queue_notifications(nub, false);
  // The chain from key to driver to MMC node is collected first, since erasing an entry would lose
  // its link to the child.
  std::vector<io_object_t> family{nub};
  for (io_object_t c = it->second.child; c != 0;) {
    family.push_back(c);
    auto ci = objects_.find(c);
    c = ci == objects_.end() ? 0 : ci->second.child;
  }
  for (io_object_t id : family) {
    auto oi = objects_.find(id);
    if (oi == objects_.end()) continue;
    oi->second.attached = false;
    if (oi->second.refs == 0) objects_.erase(oi);
  }
}

bool Registry::linked(const std::string& socket) {
  auto it = links_.find(socket);
  if (it == links_.end()) return false;
  auto& links = it->second;
  links.erase(std::remove_if(links.begin(), links.end(), [](const auto& w) { return w.expired(); }),
              links.end());
  bool up = std::any_of(links.begin(), links.end(), [](const auto& w) {
    auto link = w.lock();
    return link && link->conn && !link->conn->hung_up();
  });
  if (links.empty()) links_.erase(it);
  return up;
}

bool Registry::rescan() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return rescan_locked();
}

namespace {

// Probes of the keys directory run on the service thread: bounded waits, so that a socket
// whose listener is stopped or too busy holds the thread only briefly.
constexpr std::chrono::milliseconds kProbeConnectWait{250};
// Limits each identify call on a known key, and sets the one deadline shared by all new sockets.
constexpr unsigned kProbeIdentifyMs = 1000;

struct Found {
  ino_t ino = 0;
  std::int64_t changed = 0;
};

}  // namespace

bool Registry::rescan_locked() {
  std::map<std::string, Found> found;
  if (DIR* d = keys_dir_.empty() ? nullptr : ::opendir(keys_dir_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".sock") != 0) continue;
      std::string path = keys_dir_ + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        found[path] = {st.st_ino,
                       std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
    }
    ::closedir(d);
  }
  bool changed = false;
  for (auto it = keys_.begin(); it != keys_.end();) {
    auto f = found.find(it->first);
    auto o = objects_.find(it->second);
    bool gone = f == found.end() || o == objects_.end() || o->second.ino != f->second.ino;
    if (!gone) {
      // A key that ended without detaching leaves its socket behind, unanswered; one
      // attached since under the same name may have been given the old inode, but not
      // the old change time: only then is the key asked who it is. A connection of ours
      // that the key has not hung up on shows it alive without a probe.
      if (f->second.changed == o->second.changed && linked(it->first)) {
        gone = false;
      } else if (auto conn = KeyConnection::connect(it->first, kProbeConnectWait)) {
        KeyIdentity now;
        gone = f->second.changed != o->second.changed && conn->identify(now, kProbeIdentifyMs) &&
               now.instance != o->second.instance;
      } else {
        gone = errno == ECONNREFUSED;
      }
    }
    if (gone) {
      terminate(it->second);
      it = keys_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (auto n = not_keys_.begin(); n != not_keys_.end();) {
    auto f = found.find(n->first);
    bool same = f != found.end() && n->second == std::make_pair(f->second.ino, f->second.changed);
    n = same ? std::next(n) : not_keys_.erase(n);
  }
  // New sockets are all asked at once, so that the scan waits one probe time at most.
  std::vector<std::pair<std::string, std::unique_ptr<KeyConnection>>> asked;
  const auto deadline = wire::Clock::now() + std::chrono::milliseconds(kProbeIdentifyMs);
  for (const auto& [path, stamp] : found) {
    if (keys_.count(path) != 0 || not_keys_.count(path) != 0) continue;
    auto conn = KeyConnection::connect(path, kProbeConnectWait);
    if (!conn) continue;  // not listening (yet), or too busy to accept: next time
    if (conn->ask_identity(deadline)) asked.emplace_back(path, std::move(conn));
  }
  for (auto& [path, conn] : asked) {
    const Found& stamp = found[path];
    KeyIdentity id;
    if (!conn->read_identity(id, deadline)) {
      not_keys_[path] = {stamp.ino, stamp.changed};
      continue;
    }
    Object nub;
    nub.kind = Kind::kNub;
    nub.attached = true;
    nub.ino = stamp.ino;
    nub.changed = stamp.changed;
    nub.instance = id.instance;
    nub.socket = path;
    nub.props = {{kVendorIdentificationKey, id.vendor},
                 {kProductIdentificationKey, id.product},
                 {kProductRevisionLevelKey, id.revision}};
    io_object_t nub_id = new_object(nub);
    Object driver;
    driver.kind = Kind::kDriver;
    driver.attached = true;
    driver.nub = nub_id;
    io_object_t driver_id = new_object(driver);
    objects_[nub_id].child = driver_id;
    if (id.has_mmc) {
      Object mmc;
      mmc.kind = Kind::kMmc;
      mmc.attached = true;
      mmc.nub = nub_id;
      mmc.socket = path;
      objects_[driver_id].child = new_object(mmc);
    }
    keys_[path] = nub_id;
    queue_notifications(nub_id, true);
    changed = true;
  }
  return changed;
}

IOReturn Registry::get_matching_services(const MatchingDictionary& matching,
                                         io_iterator_t* iterator) {
  if (iterator == nullptr) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  rescan_locked();
  Object it;
  it.kind = Kind::kIterator;
  // This is the caller's reference, given back through object_release. The list is a snapshot:
  // keys arriving later are not added.
  it.refs = 1;
  for (const auto& [path, nub] : keys_) {
    auto o = objects_.find(nub);
    if (o != objects_.end() && matches(o->second, matching)) {
      retain(nub);
      it.items.push_back(nub);
    }
  }
  *iterator = new_object(std::move(it));
  return kIOReturnSuccess;
}

io_object_t Registry::iterator_next(io_iterator_t iterator) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = objects_.find(iterator);
  if (it == objects_.end() || it->second.kind != Kind::kIterator) return 0;
  if (it->second.items.empty()) {
    // Reaching the end is what arms the next callback. For a plain iterator the weak pointer is
    // empty and nothing happens.
    if (auto n = it->second.notification.lock()) n->armed = true;
    return 0;
  }
  io_object_t id = it->second.items.front();
  it->second.items.pop_front();
  return id;  // the iterator's reference passes to the caller
}

IOReturn Registry::object_release(io_object_t object) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = objects_.find(object);
  // An attached entry may have no callers' references; refusing here keeps a surplus release from
  // being reported as a success.
  if (it == objects_.end() || it->second.refs == 0) return kIOReturnBadArgument;
  drop(object);
  return kIOReturnSuccess;
}

IOReturn Registry::get_child_entry(io_object_t entry, const char* plane, io_object_t* child) {
  if (child == nullptr || plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0)
    return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = objects_.find(entry);
  if (it == objects_.end() || it->second.kind == Kind::kIterator) return kIOReturnBadArgument;
  io_object_t c = it->second.child;
  auto ci = objects_.find(c);
  if (c == 0 || ci == objects_.end() || !ci->second.attached) {
    *child = 0;
    return kIOReturnNoDevice;
  }
  retain(c);
  *child = c;
  return kIOReturnSuccess;
}

std::optional<std::string> Registry::property(io_object_t entry, const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = objects_.find(entry);
  if (it == objects_.end()) return std::nullopt;
  auto p = it->second.props.find(key);
  if (p == it->second.props.end()) return std::nullopt;
  return p->second;
}

IOReturn Registry::create_plugin_interface(io_object_t service, PlugInInterface** out) {
  if (out == nullptr) return kIOReturnBadArgument;
  *out = nullptr;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = objects_.find(service);
    if (it == objects_.end() || it->second.kind == Kind::kIterator) return kIOReturnBadArgument;
    if (it->second.kind != Kind::kMmc) return kIOReturnUnsupported;
    if (!it->second.attached) return kIOReturnNoDevice;
    path = it->second.socket;
  }
  auto link = std::make_shared<KeyLink>();
  link->conn = KeyConnection::connect(path);
  if (!link->conn) return kIOReturnNoDevice;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    links_[path].push_back(link);
  }
  *out = new PlugInInterface(std::move(link));
  return kIOReturnSuccess;
}

std::size_t Registry::outstanding_references() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::size_t n = 0;
  // References held by unread iterator items are counted too, not just numbers already handed out.
  for (const auto& [id, o] : objects_) n += o.refs;
  return n;
}

// ---- notifications ----

struct NotificationPort::Watch {
  explicit Watch(asio::io_context& io) : fd(io) {}
  asio::posix::stream_descriptor fd;
  std::array<char, 4096> buf{};
};

NotificationPort::NotificationPort(Registry& registry, asio::io_context& io)
    : registry_(registry), io_(io), alive_(std::make_shared<std::atomic<bool>>(true)) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Without a watch the port still works, but its notifications are queued only when some other
  // call rescans the registry.
  if (fd < 0) return;
  if (registry_.keys_dir().empty() ||
      ::inotify_add_watch(fd, registry_.keys_dir().c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB) < 0) {
    ::close(fd);
    return;
  }
  watch_ = std::make_unique<Watch>(io_);
  // From here the descriptor owns fd and closes it; the failure path above has to close it by
  // hand.
  watch_->fd.assign(fd);
  watch();
}

NotificationPort::~NotificationPort() {
  *alive_ = false;
  if (watch_) {
    boost::system::error_code ignored;
    // Closing cancels the pending read. Its handler may still run after this object is gone, which
    // is why it holds its own share of alive_ and tests that first.
    watch_->fd.close(ignored);
  }
  std::lock_guard<std::recursive_mutex> lock(registry_.mutex_);
  for (auto& n : mine_) {
    auto& all = registry_.notifications_;
    all.erase(std::remove(all.begin(), all.end(), n), all.end());
    auto it = registry_.objects_.find(n->iterator);
    if (it != registry_.objects_.end()) {
      it->second.attached = false;
      // Balances the decrement in drop. With attached cleared, drop then erases the iterator and
      // releases its queued entries.
      ++it->second.refs;
      registry_.drop(n->iterator);
    }
  }
}

void NotificationPort::watch() {
  watch_->fd.async_read_some(
      asio::buffer(watch_->buf),
      [this, alive = alive_](const boost::system::error_code& ec, std::size_t) {
        // An error ends the chain of reads. Otherwise the event bytes are ignored, since any event
        // leads to a full rescan, and the next read is started afterwards.
        if (!*alive || ec) return;
        registry_.rescan();
        watch();
      });
}

IOReturn NotificationPort::add_matching_notification(const char* type,
                                                     const MatchingDictionary& matching,
                                                     ServiceMatchingCallback callback, void* refcon,
                                                     io_iterator_t* notification) {
  if (type == nullptr || callback == nullptr || notification == nullptr)
    return kIOReturnBadArgument;
  bool first = std::strcmp(type, kIOFirstMatchNotification) == 0;
  if (!first && std::strcmp(type, kIOTerminatedNotification) != 0) return kIOReturnBadArgument;
  std::lock_guard<std::recursive_mutex> lock(registry_.mutex_);
  // Done before the notification is registered, so keys found now enter the iterator once, through
  // the loop below, and are not queued a second time. The lock is held throughout, so none slips
  // in between.
  if (first) registry_.rescan_locked();
  auto n = std::make_shared<Registry::Notification>();
  n->first_match = first;
  n->matching = matching;
  Registry::Object it;
  it.kind = Kind::kIterator;
  // Held by the registry with no caller's reference: object_release refuses this iterator, and it
  // lives until the port is destroyed.
  it.attached = true;
  it.notification = n;
  if (first) {
    for (const auto& [path, nub] : registry_.keys_) {
      auto o = registry_.objects_.find(nub);
      if (o != registry_.objects_.end() && registry_.matches(o->second, matching)) {
        registry_.retain(nub);
        it.items.push_back(nub);
      }
    }
  }
  n->iterator = registry_.new_object(std::move(it));
  // Posting keeps the callback out of the scan and away from its lock. The flag is tested when the
  // posted call runs, so one still waiting when the port is destroyed does nothing.
  n->deliver = [&io = io_, alive = alive_, callback, refcon](io_iterator_t iter) {
    asio::post(io, [alive, callback, refcon, iter] {
      if (*alive) callback(refcon, iter);
    });
  };
  registry_.notifications_.push_back(n);
  mine_.push_back(n);
  *notification = n->iterator;
  return kIOReturnSuccess;
}

}  // namespace zk::platform
