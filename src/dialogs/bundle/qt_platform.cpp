#include "qt_platform.h"

// Nothing of Qt here: the probe runs on the host's thread before the GUI thread makes its
// QApplication, and the first thread that creates a Qt object becomes Qt's main thread.
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#ifndef ZK_QT_PLUGINS_DIR
#error "ZK_QT_PLUGINS_DIR must name Qt's plug-in directory"
#endif

namespace zk::gui {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where Qt looks for plug-ins: QT_PLUGIN_PATH, then its own directory.
std::vector<std::string> plugin_dirs() {
  std::vector<std::string> dirs;
  const std::string path = env("QT_PLUGIN_PATH");
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) dirs.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  dirs.emplace_back(ZK_QT_PLUGINS_DIR);
  return dirs;
}

bool read_at(int fd, std::uint64_t offset, void* buf, std::size_t size) {
  return ::pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The plug-in's metadata: the ELF section Qt keeps it in (CBOR), empty when there is none.
std::string metadata_of(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string found;
  Elf64_Ehdr eh{};
  if (read_at(fd, 0, &eh, sizeof eh) && std::memcmp(eh.e_ident, ELFMAG, SELFMAG) == 0 &&
      eh.e_ident[EI_CLASS] == ELFCLASS64 && eh.e_shentsize == sizeof(Elf64_Shdr) &&
      eh.e_shstrndx < eh.e_shnum) {
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    Elf64_Shdr& names = sections[eh.e_shstrndx];
    if (read_at(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)) &&
        names.sh_size < (1u << 20)) {
      std::string table(names.sh_size, '\0');
      if (read_at(fd, names.sh_offset, table.data(), table.size())) {
        for (const Elf64_Shdr& s : sections) {
          if (s.sh_name >= table.size() || s.sh_size > (1u << 16)) continue;
          if (std::strcmp(table.c_str() + s.sh_name, ".note.qt.metadata") != 0 &&
              std::strcmp(table.c_str() + s.sh_name, ".qtmetadata") != 0)
            continue;
          found.assign(s.sh_size, '\0');
          if (!read_at(fd, s.sh_offset, found.data(), found.size())) found.clear();
          break;
        }
      }
    }
  }
  ::close(fd);
  return found;
}

bool same_key(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The metadata's "Keys": a short CBOR array of short text strings.
bool offers(const std::string& meta, const std::string& key) {
  static const std::string kKeys = "\x64Keys";
  const std::size_t at = meta.find(kKeys);
  if (at == std::string::npos) return false;
  std::size_t i = at + kKeys.size();
  if (i >= meta.size()) return false;
  const auto head = static_cast<unsigned char>(meta[i++]);
  if ((head & 0xE0) != 0x80 || (head & 0x1F) >= 24) return false;
  for (unsigned n = head & 0x1F; n > 0; --n) {
    if (i >= meta.size()) return false;
    const auto text = static_cast<unsigned char>(meta[i++]);
    if ((text & 0xE0) != 0x60 || (text & 0x1F) >= 24) return false;
    const std::size_t len = text & 0x1F;
    if (i + len > meta.size()) return false;
    if (same_key(meta.substr(i, len), key)) return true;
    i += len;
  }
  return false;
}

// A platform plug-in offers the key (its metadata is read without loading it).
bool installed(const std::string& key) {
  for (const std::string& dir : plugin_dirs()) {
    const std::string platforms = dir + "/platforms";
    DIR* d = ::opendir(platforms.c_str());
    if (!d) continue;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
      if (offers(metadata_of(platforms + "/" + name), key)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  return false;
}

// The probe's connection, kept until Qt has made its own: an X server whose last client
// leaves resets itself, and Qt's connection made during that reset fails.
std::mutex g_heldMutex;
xcb_connection_t* g_held = nullptr;

// The X server that DISPLAY names accepts us (a stale DISPLAY of a closed session does not),
// within a bound: a server that takes the connection and never answers counts as none. The
// attempt goes on on a thread of its own, which a server that never answers keeps.
bool x_server_answers() {
  if (env("DISPLAY").empty()) return false;
  struct Attempt {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    xcb_connection_t* connection = nullptr;
  };
  // A server that did not answer the last attempt still counts as none, at once, until
  // that attempt ends.
  static std::mutex pending_mutex;
  static std::weak_ptr<Attempt> pending;
  std::lock_guard one_at_a_time(pending_mutex);
  if (auto last = pending.lock()) {
    std::lock_guard lock(last->m);
    if (!last->done) return false;
  }
  auto attempt = std::make_shared<Attempt>();
  pending = attempt;
  try {
    std::thread([attempt] {
      xcb_connection_t* c = xcb_connect(nullptr, nullptr);
      std::lock_guard lock(attempt->m);
      if (xcb_connection_has_error(c) == 0 && !attempt->abandoned) {
        attempt->connection = c;
      } else {
        xcb_disconnect(c);
      }
      attempt->done = true;
      attempt->cv.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  std::unique_lock lock(attempt->m);
  attempt->cv.wait_for(lock, std::chrono::seconds(5), [&] { return attempt->done; });
  attempt->abandoned = true;
  if (!attempt->connection) return false;
  std::lock_guard held(g_heldMutex);
  if (g_held) xcb_disconnect(g_held);
  g_held = attempt->connection;
  return true;
}

// The compositor's socket, as the Wayland client library finds it, takes a connection and
// keeps it (one that closes it at once is no compositor).
bool compositor_answers() {
  std::string name = env("WAYLAND_DISPLAY");
  if (name.empty()) name = "wayland-0";
  std::string path = name;
  if (name[0] != '/') {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + name;
  }
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    // A compositor sends nothing before the client speaks: a hang-up within a moment
    // means the socket's owner closed it.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    ok = ::poll(&p, 1, 100) == 0;
  }
  ::close(fd);
  return ok;
}

bool usable(const std::string& entry) {
  const std::string name = entry.substr(0, entry.find(':'));
  if (name == "offscreen" || name == "minimal") return installed(name);
  if (name == "xcb") return installed(name) && x_server_answers();
  if (name.rfind("wayland", 0) == 0) return installed(name) && compositor_answers();
  return false;
}

}  // namespace

void release_probe() {
  std::lock_guard held(g_heldMutex);
  if (g_held) xcb_disconnect(g_held);
  g_held = nullptr;
}

std::string usable_platform() {
  std::vector<std::string> candidates;
  const std::string named = env("QT_QPA_PLATFORM");
  if (!named.empty()) {
    for (std::size_t start = 0; start <= named.size();) {
      std::size_t end = named.find(';', start);
      if (end == std::string::npos) end = named.size();
      if (end > start) candidates.push_back(named.substr(start, end - start));
      start = end + 1;
    }
  } else {
    const bool wayland = !env("WAYLAND_DISPLAY").empty();
    const bool wayland_first = wayland && env("XDG_SESSION_TYPE") == "wayland";
    if (wayland_first) candidates.push_back("wayland");
    candidates.push_back("xcb");
    if (wayland && !wayland_first) candidates.push_back("wayland");
  }
  for (const std::string& c : candidates)
    if (usable(c)) return c;
  return {};
}

}  // namespace zk::gui
