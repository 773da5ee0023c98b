#include "listen_device.h"

#include <signal.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "main_thread.h"
#include "registry.h"
#include "runtime_dir.h"
#include "trans_api.h"

namespace plat = zk::platform;

namespace {

// Stored before the watcher thread starts and never changed after it.
ListenDevice::Handler theInsertEV;
ListenDevice::Handler theRemoveEV;

// Watcher thread only. Made there and kept for the life of the process.
plat::Registry* gRegistry = nullptr;
plat::NotificationPort* gNotifyPort = nullptr;
plat::io_iterator_t gInsertedIter = 0;
plat::io_iterator_t gRemovedIter = 0;
std::atomic<bool> isPortArmed[2] = {false, false};

void drainAndHandOver(plat::io_iterator_t iterator, std::atomic<bool>& armed,
                      const ListenDevice::Handler& ev) {
  // Walking the iterator to its end also arms it for the next batch.
  while (plat::io_object_t o = gRegistry->iterator_next(iterator)) gRegistry->object_release(o);
  if (armed && ev) RunOnMainThreadAndWait(ev);
  armed = true;
}

void DeviceInserted(void*, plat::io_iterator_t iterator) {
  drainAndHandOver(iterator, isPortArmed[0], theInsertEV);
}

void DeviceRemoved(void*, plat::io_iterator_t iterator) {
  drainAndHandOver(iterator, isPortArmed[1], theRemoveEV);
}

void watcherBody() {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

  auto* io = new boost::asio::io_context;
  gRegistry = new plat::Registry(plat::runtime_subdir("keys"));
  gNotifyPort = new plat::NotificationPort(*gRegistry, *io);
  zksvc::ArmKeyNotifications(*gNotifyPort, DeviceInserted, &gInsertedIter, DeviceRemoved,
                             &gRemovedIter);
  auto work = boost::asio::make_work_guard(*io);
  io->run();
}

}  // namespace

bool ListenDevice::isArmed() {
  return isPortArmed[0] && isPortArmed[1];
}

void ListenDevice::startListenDeviceUKInert(Handler insert, Handler remove) {
  // The handlers first: the thread reads them from its first event on.
  theInsertEV = std::move(insert);
  theRemoveEV = std::move(remove);
  try {
    std::thread(watcherBody).detach();
  } catch (const std::system_error&) {
    // No thread: no events, as with a registration that failed.
  }
}
