#include "runtime_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zk::platform {
namespace {

// Creates dir (one level) 0700 when missing; checks that it is a directory of ours and
// takes group and other access away from it.
bool ensure_private_dir(const std::string& dir) {
  if (dir.empty()) return false;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// dir exists as a directory of uid (not a link).
bool is_dir_of(const std::string& dir, uid_t uid) {
  struct stat st {};
  return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid;
}

std::string runtime_dir_path() {
  std::string dir;
  if (const char* v = std::getenv("ZK_RUNTIME_DIR"); v != nullptr && *v != '\0') {
    dir = v;
  } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x == '/') {
    dir = std::string(x) + "/zk-qxbk";
  } else {
    dir = "/tmp/zk-qxbk-" + std::to_string(::geteuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::string runtime_dir() {
  std::string dir = runtime_dir_path();
  return ensure_private_dir(dir) ? dir : std::string();
}

std::string runtime_subdir(const char* name) {
  std::string base = runtime_dir();
  if (base.empty()) return {};
  std::string dir = base + "/" + name;
  return ensure_private_dir(dir) ? dir : std::string();
}

}  // namespace zk::platform

namespace zk::platform {

std::string runtime_subdir_path(const char* name) {
  return runtime_dir_path() + "/" + name;
}

std::string existing_runtime_subdir(const char* name) {
  std::string base = runtime_dir_path();
  std::string dir = base + "/" + name;
  const uid_t uid = ::geteuid();
  return is_dir_of(base, uid) && is_dir_of(dir, uid) ? dir : std::string();
}

}  // namespace zk::platform
