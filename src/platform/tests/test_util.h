// Small helpers of the platform tests: a fresh directory and an io_context on a thread.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace zk::platform::test {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zk-plat-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Points the runtime directory at a fresh directory for the test's lifetime.
class RuntimeDirScope {
 public:
  RuntimeDirScope() { ::setenv("ZK_RUNTIME_DIR", dir_.path().c_str(), 1); }
  ~RuntimeDirScope() { ::unsetenv("ZK_RUNTIME_DIR"); }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// Connections on a listener that never accepts, until its queue is full.
class FullQueue {
 public:
  explicit FullQueue(const std::string& path) {
    int fd;
    while (fds_.size() < 1000 &&
           (fd = wire::connect_unix(path, std::chrono::milliseconds(50))) >= 0)
      fds_.push_back(fd);
  }
  ~FullQueue() {
    for (int fd : fds_) ::close(fd);
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
};

class IoThread {
 public:
  IoThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  boost::asio::io_context& io() { return io_; }
  // Runs f on the io thread and waits for it.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zk::platform::test
