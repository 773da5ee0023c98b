#include "qt_platform.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QPluginLoader>
#include <QStringList>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zk::gui {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Where Qt looks for plug-ins: QT_PLUGIN_PATH, then its own directory.
QStringList plugin_dirs() {
  QStringList dirs;
  for (const QString& d : QString::fromLocal8Bit(env("QT_PLUGIN_PATH").c_str())
                              .split(QLatin1Char(':'), Qt::SkipEmptyParts))
    dirs << d;
  dirs << QLibraryInfo::path(QLibraryInfo::PluginsPath);
  return dirs;
}

// A platform plug-in offers the key (its metadata is read without loading it).
bool installed(const QString& key) {
  for (const QString& dir : plugin_dirs()) {
    const QDir d(dir + QStringLiteral("/platforms"));
    for (const QString& file : d.entryList({QStringLiteral("*.so")}, QDir::Files)) {
      const QPluginLoader loader(d.filePath(file));
      const QJsonArray keys = loader.metaData()
                                  .value(QStringLiteral("MetaData"))
                                  .toObject()
                                  .value(QStringLiteral("Keys"))
                                  .toArray();
      for (const auto& k : keys)
        if (k.toString().compare(key, Qt::CaseInsensitive) == 0) return true;
    }
  }
  return false;
}

// The X server that DISPLAY names accepts us (a stale DISPLAY of a closed session does not).
bool x_server_answers() {
  if (env("DISPLAY").empty()) return false;
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

// The compositor's socket, as the Wayland client library finds it, takes a connection.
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
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool usable(const std::string& entry) {
  const std::string name = entry.substr(0, entry.find(':'));
  const QString key = QString::fromStdString(name);
  if (name == "offscreen" || name == "minimal") return installed(key);
  if (name == "xcb") return installed(key) && x_server_answers();
  if (name.rfind("wayland", 0) == 0) return installed(key) && compositor_answers();
  return false;
}

}  // namespace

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
