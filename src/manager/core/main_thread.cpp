#include "main_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <future>
#include <memory>
#include <utility>
#include <vector>

namespace {

struct HandOver {
  std::function<void()> fn;
  std::promise<void> done;
};

// Main thread only.
int holdDepth = 0;
std::vector<std::shared_ptr<HandOver>> held;

void deliver(const std::shared_ptr<HandOver>& h);

void post(const std::shared_ptr<HandOver>& h) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h] { deliver(h); }, Qt::QueuedConnection);
}

void deliver(const std::shared_ptr<HandOver>& h) {
  if (holdDepth > 0) {
    held.push_back(h);
    return;
  }
  h->fn();
  h->done.set_value();
}

}  // namespace

void RunOnMainThreadAndWait(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr || !fn) return;
  if (QThread::currentThread() == app->thread()) {
    fn();
    return;
  }
  auto h = std::make_shared<HandOver>();
  h->fn = std::move(fn);
  std::future<void> done = h->done.get_future();
  post(h);
  // A hand-over the application drops unrun (it is going away) also ends the wait.
  done.wait();
}

HoldHandOvers::HoldHandOvers() {
  ++holdDepth;
}

HoldHandOvers::~HoldHandOvers() {
  if (--holdDepth > 0) return;
  // Back to the event loop: what came meanwhile runs after the current work is done.
  std::vector<std::shared_ptr<HandOver>> waiting;
  waiting.swap(held);
  if (QCoreApplication::instance() == nullptr) return;
  for (const auto& h : waiting) post(h);
}

std::size_t HeldHandOverCount() {
  return held.size();
}
