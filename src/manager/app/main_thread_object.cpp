/*
 * Serves a named object on its own thread and carries each matching request over to the main
 * thread, answering after the hand-over returns. The io thread is held meanwhile, so requests are
 * handled one at a time. Destruction depends on its order: clear alive, close the server on the io
 * thread, keep delivering the main thread's posted events until that thread has finished, then
 * join.
 */
#include "main_thread_object.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <utility>

#include "main_thread.h"
#include "named_object.h"
#include "request_match.h"

namespace ipc = zk::platform::ipc;

struct MainThreadObject::Impl {
  boost::asio::io_context io;
  // Keeps run() from returning while there is nothing to do; stop() ends it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::unique_ptr<ipc::NamedObjectServer> server;
  // Cleared before the service goes, so that a request carried over meanwhile does nothing.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> finished{false};
  std::thread thread;
};

MainThreadObject::MainThreadObject(const std::string& name, const std::string& method,
                                   std::function<void()> fn)
    : impl_(std::make_unique<Impl>()) {
  auto alive = impl_->alive;
  impl_->server = std::make_unique<ipc::NamedObjectServer>(
      impl_->io,
      [method, fn = std::move(fn),
       alive](const msgpack::object& request) -> std::optional<msgpack::sbuffer> {
        if (!IsRequest(request, method.c_str())) return std::nullopt;
        RunOnMainThreadAndWait([&fn, alive] {
          if (*alive) fn();
        });
        msgpack::sbuffer reply;
        msgpack::packer<msgpack::sbuffer>(reply).pack_array(0);
        return reply;
      });
  registered_ = impl_->server->register_name(name);
  // Without the name no thread starts, and the destructor returns at its joinable check.
  if (!registered_) return;
  Impl* impl = impl_.get();
  impl_->thread = std::thread([impl] {
    impl->io.run();
    // Set after run() has returned, so the destructor's loop cannot end while a handler is still
    // active.
    impl->finished = true;
  });
}

MainThreadObject::~MainThreadObject() {
  *impl_->alive = false;
  if (!impl_->thread.joinable()) return;
  Impl* impl = impl_.get();
  // Posted, so the server is closed on the thread that runs it, after a handler in progress has
  // returned.
  boost::asio::post(impl->io, [impl] {
    impl->server->close();
    impl->io.stop();
  });
  // A request may be waiting for this (the main) thread: let it through, then join.
  const bool onMain = QCoreApplication::instance() && QThread::currentThread() == qApp->thread();
  while (!impl->finished) {
    if (onMain) QCoreApplication::sendPostedEvents();
    QThread::msleep(1);
  }
  impl_->thread.join();
}
