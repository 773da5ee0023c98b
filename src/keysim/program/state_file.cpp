#include "state_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace keysim {

std::optional<std::vector<std::uint8_t>> read_state_file(const std::string& path,
                                                         std::string& err) {
  err.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) err = std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> image;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::strerror(errno);
      OPENSSL_cleanse(buf, sizeof buf);
      OPENSSL_cleanse(image.data(), image.size());
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    image.insert(image.end(), buf, buf + n);
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return image;
}

bool write_state_file(const std::string& path, const std::vector<std::uint8_t>& image) {
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  bool ok = true;
  while (ok && off < image.size()) {
    ssize_t n = ::write(fd, image.data() + off, image.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace keysim
