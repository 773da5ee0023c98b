// ZKQXBankDaemon: owns the key for every process of the user. Serves the transport
// object under "ZKHY_QXBK_ZkTrans", opens the key when it arrives and carries frames to
// it, all on one thread. Takes no arguments, writes no log; SIGTERM closes the key and
// ends the program with status 0.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "named_object.h"
#include "registry.h"
#include "trans_api.h"
#include "zk_trans.h"

namespace {

namespace plat = zk::platform;

std::unique_ptr<plat::ipc::NamedObjectServer> serviceConnection;
std::unique_ptr<zksvc::ZkTrans> transObj;
std::unique_ptr<plat::NotificationPort> gNotifyPort;
plat::io_iterator_t gInsertedIter = 0;
plat::io_iterator_t gRemovedIter = 0;
boost::asio::io_context* grl = nullptr;

void DeviceInserted(void*, plat::io_iterator_t iterator) {
  // The record g_hdl named is not closed here: the enumeration closes it if its key is
  // gone, and the open hands it out again if it is still there.
  zksvc::g_hdl = nullptr;
  plat::Registry& reg = zksvc::registry();
  while (plat::io_object_t o = reg.iterator_next(iterator)) reg.object_release(o);
  int count = 0;
  zksvc::SCSI_Enum_Num(&count, nullptr);
  if (count > 0) {
    void* h = nullptr;
    if (zksvc::SCSI_Open(0, &h) == 0) zksvc::g_hdl = h;
  }
}

void DeviceRemoved(void*, plat::io_iterator_t iterator) {
  plat::Registry& reg = zksvc::registry();
  while (plat::io_object_t o = reg.iterator_next(iterator)) reg.object_release(o);
}

void ListenToDevChange(boost::asio::io_context& io) {
  gNotifyPort = std::make_unique<plat::NotificationPort>(zksvc::registry(), io);
  zksvc::ArmKeyNotifications(*gNotifyPort, DeviceInserted, &gInsertedIter, DeviceRemoved,
                             &gRemovedIter);
  grl = &io;
  io.run();
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  // A SIGTERM that comes before its handling is installed waits for it, so that a stop
  // right after start-up also closes cleanly and exits 0.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  boost::asio::io_context io;
  transObj = std::make_unique<zksvc::ZkTrans>();
  serviceConnection = std::make_unique<plat::ipc::NamedObjectServer>(
      io, [](const msgpack::object& req) { return transObj->handle(req); });
  serviceConnection->register_name(zksvc::kServiceName);
  zksvc::g_hdl = nullptr;

  boost::asio::signal_set signals(io, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    if (!ec && grl != nullptr) grl->stop();
  });
  sigprocmask(SIG_UNBLOCK, &term, nullptr);

  ListenToDevChange(io);

  if (zksvc::g_hdl != nullptr) zksvc::SCSI_Close(zksvc::g_hdl);
  zksvc::g_hdl = nullptr;
  gNotifyPort.reset();
  serviceConnection.reset();
  transObj.reset();
  return 0;
}
