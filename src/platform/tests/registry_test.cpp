#include "registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "test_util.h"
#include "wire.h"

namespace zk::platform {
namespace {

using namespace std::chrono_literals;

// Both the default identity in attach() and product_match() use this, so a key attached without a
// product is one that matched() finds.
constexpr char kProduct[] = "ZKM350 QXBK 0706";

// Keeps what it is sent and gives back exactly that on a read.
class LoopDevice : public KeyDevice {
 public:
  ScsiOutcome execute(const std::array<std::uint8_t, 16>& cdb, DataDirection dir,
                      const std::vector<std::uint8_t>& out, std::size_t wanted) override {
    ScsiOutcome o;
    std::lock_guard<std::mutex> lock(m);
    // Recorded before the refusal below, so refused commands count in cdbs too.
    cdbs.push_back(cdb);
    // Commands that do not start with 0xFF are refused through status and sense data, not through
    // an I/O error.
    if (cdb[0] != 0xFF) {
      o.task_status = kTaskCheckCondition;
      o.sense = {0x70, 0, 0x05};
      return o;
    }
    if (dir == DataDirection::kToDevice) {
      kept = out;
      o.realized = out.size();
    } else {
      // Delivers at most what was kept: 2048 wanted with 1024 kept gives 1024 bytes. realized is
      // not set on this path, yet the caller is expected to see 1024.
      o.data_in.assign(kept.begin(), kept.begin() + std::min(wanted, kept.size()));
    }
    return o;
  }
  std::mutex m;
  std::vector<std::uint8_t> kept;
  std::vector<std::array<std::uint8_t, 16>> cdbs;
};

MatchingDictionary product_match() {
  return {{{kProductIdentificationKey, kProduct}}};
}

class RegistryTest : public ::testing::Test {
 protected:
  // Every endpoint made here shares device_, so two keys also share its kept data and command log.
  // A failed attach is recorded as a test failure, but the endpoint is still returned.
  std::unique_ptr<KeyEndpoint> attach(const std::string& name, KeyIdentity id = {},
                                      bool mounted = false) {
    if (id.product.empty()) id.product = kProduct;
    auto ep = std::make_unique<KeyEndpoint>(id, device_, mounted);
    EXPECT_TRUE(ep->attach(dir_.path(), name));
    return ep;
  }
  // Hands over one reference for each object returned; the caller releases them. The iterator is
  // released here.
  std::vector<io_object_t> matched() {
    io_iterator_t it = 0;
    EXPECT_EQ(reg_.get_matching_services(product_match(), &it), kIOReturnSuccess);
    std::vector<io_object_t> out;
    while (io_object_t o = reg_.iterator_next(it)) out.push_back(o);
    reg_.object_release(it);
    return out;
  }
  // The MMC node of a matched entry (0 when it has none); releases the rest.
  io_object_t mmc_of(io_object_t entry) {
    // The MMC node sits two levels down, below the driver. A failed lookup leaves grandchild at 0,
    // which callers take as "no MMC node"; otherwise its reference passes to the caller.
    io_object_t child = 0, grandchild = 0;
    if (reg_.get_child_entry(entry, kIOServicePlane, &child) == kIOReturnSuccess) {
      reg_.get_child_entry(child, kIOServicePlane, &grandchild);
      reg_.object_release(child);
    }
    return grandchild;
  }
  struct Opened {
    PlugInInterface* plugin = nullptr;
    MmcInterface* mmc = nullptr;
    TaskDeviceInterface* dev = nullptr;
    // Releases in the reverse order of open(). Clearing the pointers afterwards makes a second
    // close() do nothing.
    void close() {
      if (dev) dev->release();
      if (mmc) mmc->release();
      if (plugin) PlugInInterface::destroy(plugin);
      *this = {};
    }
  };
  Opened open(io_object_t node) {
    Opened o;
    EXPECT_EQ(reg_.create_plugin_interface(node, &o.plugin), kIOReturnSuccess);
    // Without a plug-in there is nothing to query; the null members left in o are what close()
    // skips.
    if (!o.plugin) return o;
    EXPECT_EQ(o.plugin->query_mmc_interface(&o.mmc), kIOReturnSuccess);
    o.dev = o.mmc->get_scsi_task_device_interface();
    EXPECT_NE(o.dev, nullptr);
    return o;
  }

  // Must stay declared before reg_, whose initializer reads its path.
  test::TempDir dir_;
  Registry reg_{dir_.path()};
  LoopDevice device_;
};

TEST_F(RegistryTest, MatchesOnProductIdentificationOnly) {
  // Differs from b in vendor and revision as well, but only the product decides: a is found
  // despite its unfamiliar vendor, b is left out despite a familiar one.
  auto a = attach("a", {"OTHERVENDOR", kProduct, "9.9", true});
  auto b = attach("b", {"KEYSIM", "SOME OTHER DISC", "1.00", true});
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(reg_.property(found[0], kVendorIdentificationKey), "OTHERVENDOR");
  EXPECT_EQ(reg_.property(found[0], kProductIdentificationKey), kProduct);
  reg_.object_release(found[0]);
  EXPECT_EQ(reg_.outstanding_references(), 0u);
}

TEST_F(RegistryTest, NameOfALiveKeyIsNotTaken) {
  auto a = attach("a");
  LoopDevice other;
  KeyEndpoint second({"KEYSIM", kProduct, "1.00", true}, other);
  // Same directory and same name as a, which is still being served; the scan below must still find
  // a single key.
  EXPECT_FALSE(second.attach(dir_.path(), "a"));
  auto found = matched();
  EXPECT_EQ(found.size(), 1u);
  for (io_object_t o : found) reg_.object_release(o);
  // Nor that of one too busy to accept.
  int busy = wire::listen_unix(dir_.path() + "/busy.sock");
  ASSERT_GE(busy, 0);
  test::FullQueue full(dir_.path() + "/busy.sock");
  // A full queue means that someone is listening, so the name has to be treated as in use.
  EXPECT_FALSE(second.attach(dir_.path(), "busy"));
  ::close(busy);
}

TEST_F(RegistryTest, EntryDriverAndMmcNodeAndAKeyWithoutMmc) {
  auto a = attach("a");
  // The false at the end of the identity is what leaves this key without an MMC node.
  auto b = attach("b", {"KEYSIM", kProduct, "1.00", false});
  auto found = matched();
  ASSERT_EQ(found.size(), 2u);
  std::vector<io_object_t> nodes;
  for (io_object_t e : found) nodes.push_back(mmc_of(e));
  // Keys are listed by socket name: a, then b without an MMC node.
  EXPECT_NE(nodes[0], 0u);
  EXPECT_EQ(nodes[1], 0u);
  PlugInInterface* p = nullptr;
  // A plug-in is made for the MMC node, not for the matched entry above it. Handle 0 is a
  // different error, and neither failure may set p.
  EXPECT_EQ(reg_.create_plugin_interface(found[0], &p), kIOReturnUnsupported);
  EXPECT_EQ(reg_.create_plugin_interface(0, &p), kIOReturnBadArgument);
  EXPECT_EQ(p, nullptr);
  for (io_object_t o : found) reg_.object_release(o);
  reg_.object_release(nodes[0]);
  EXPECT_EQ(reg_.outstanding_references(), 0u);
  // Releasing a handle once too often is reported and must not disturb the count.
  EXPECT_EQ(reg_.object_release(nodes[0]), kIOReturnBadArgument);
}

TEST_F(RegistryTest, ExclusiveAccessIsHeldByOneConnection) {
  auto a = attach("a");
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  io_object_t node = mmc_of(found[0]);
  // Two opens of one node give two independent connections, which is what lets them compete for
  // exclusive access.
  Opened first = open(node), second = open(node);
  EXPECT_EQ(first.dev->create_scsi_task(), nullptr);  // no task before exclusive access
  EXPECT_EQ(first.dev->obtain_exclusive_access(), kIOReturnSuccess);
  EXPECT_EQ(second.dev->obtain_exclusive_access(), kIOReturnExclusiveAccess);
  EXPECT_EQ(first.dev->release_exclusive_access(), kIOReturnSuccess);
  EXPECT_EQ(second.dev->obtain_exclusive_access(), kIOReturnSuccess);
  // Ending a connection ends its exclusive access.
  second.close();
  // second never released its access explicitly, so this succeeds only because closing it did.
  EXPECT_EQ(first.dev->obtain_exclusive_access(), kIOReturnSuccess);
  first.close();
  reg_.object_release(node);
  reg_.object_release(found[0]);
}

TEST_F(RegistryTest, MountedVolumeIsBusyUntilEjected) {
  auto a = attach("a", {}, /*mounted=*/true);
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  io_object_t node = mmc_of(found[0]);
  Opened o = open(node);
  EXPECT_EQ(o.dev->obtain_exclusive_access(), kIOReturnBusy);
  // The eject goes through the key's separate control socket while o stays open. The same
  // connection that was told busy can then get access without being reopened.
  auto ctl = KeyConnection::connect(dir_.path() + "/a.ctl");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->eject(), kIOReturnSuccess);
  EXPECT_EQ(o.dev->obtain_exclusive_access(), kIOReturnSuccess);
  o.close();
  reg_.object_release(node);
  reg_.object_release(found[0]);
}

TEST_F(RegistryTest, TaskMovesDataBothWaysWithTheRealizedCount) {
  auto a = attach("a");
  auto found = matched();
  io_object_t node = mmc_of(found.at(0));
  Opened o = open(node);
  ASSERT_EQ(o.dev->obtain_exclusive_access(), kIOReturnSuccess);
  ScsiTask* task = o.dev->create_scsi_task();
  ASSERT_NE(task, nullptr);

  std::vector<std::uint8_t> frame(1024);
  // Multiplying by 7 and keeping the low byte gives 0, 7, 14 and so on, wrapping at index 37 (259
  // becomes 3). Neighbouring bytes differ, so shifted data would fail the comparison.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  const std::uint8_t out_cdb[16] = {0xFF, 0x01};
  SGEntry e{frame.data(), static_cast<std::uint32_t>(frame.size())};
  SenseData sense;
  // A start value other than the expected one, so the check below proves that the status was
  // written.
  std::uint8_t status = 0xAA;
  std::uint64_t realized = 0;
  ASSERT_EQ(task->set_command_descriptor_block(out_cdb, 16), kIOReturnSuccess);
  ASSERT_EQ(task->set_scatter_gather_entries(&e, 1, frame.size(), DataDirection::kToDevice),
            kIOReturnSuccess);
  ASSERT_EQ(task->set_timeout_duration(10000), kIOReturnSuccess);
  EXPECT_EQ(task->execute_task_sync(&sense, &status, &realized), kIOReturnSuccess);
  EXPECT_EQ(realized, 1024u);
  EXPECT_EQ(status, kTaskGood);

  // The same task again, reading more than the device delivers.
  std::vector<std::uint8_t> in(2048, 0xEE);
  const std::uint8_t in_cdb[16] = {0xFF, 0x02};
  SGEntry ie{in.data(), static_cast<std::uint32_t>(in.size())};
  task->set_command_descriptor_block(in_cdb, 16);
  task->set_scatter_gather_entries(&ie, 1, in.size(), DataDirection::kFromDevice);
  EXPECT_EQ(task->execute_task_sync(&sense, &status, &realized), kIOReturnSuccess);
  EXPECT_EQ(realized, 1024u);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), in.begin()));
  // The first byte past the 1024 delivered keeps its fill value, so a short read leaves the rest
  // of the buffer alone.
  EXPECT_EQ(in[1024], 0xEE);

  // A command the device refuses ends with a check condition but no I/O error.
  const std::uint8_t odd_cdb[16] = {0x12};
  // Only the command changes; the buffer and direction set for the read stay on the task.
  task->set_command_descriptor_block(odd_cdb, 16);
  EXPECT_EQ(task->execute_task_sync(&sense, &status, &realized), kIOReturnSuccess);
  EXPECT_EQ(status, kTaskCheckCondition);
  EXPECT_EQ(sense.bytes[2], 0x05);
  {
    std::lock_guard<std::mutex> lock(device_.m);
    // The log holds the write, the read and the refused command in that order, so index 1 is the
    // read.
    ASSERT_EQ(device_.cdbs.size(), 3u);
    EXPECT_EQ(device_.cdbs[1][1], 0x02);
  }

  // The key leaves: the next command fails with an I/O error, not a hang.
  a->detach();
  // This command worked before the detach, so a failure now comes from the missing key.
  task->set_command_descriptor_block(in_cdb, 16);
  EXPECT_NE(task->execute_task_sync(&sense, &status, &realized), kIOReturnSuccess);
  task->release();
  o.close();
  reg_.object_release(node);
  reg_.object_release(found[0]);
}

TEST_F(RegistryTest, RemovedKeyLeavesTheRegistryAndItsObjectsStayValidUntilReleased) {
  auto a = attach("a");
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  io_object_t node = mmc_of(found[0]);
  a->detach();
  EXPECT_TRUE(matched().empty());
  // The held reference keeps the properties readable although the key no longer shows up in a
  // scan.
  EXPECT_EQ(reg_.property(found[0], kProductIdentificationKey), kProduct);
  PlugInInterface* p = nullptr;
  // The node is still a valid handle, so the error is about the device and not the argument.
  EXPECT_EQ(reg_.create_plugin_interface(node, &p), kIOReturnNoDevice);
  EXPECT_EQ(reg_.object_release(node), kIOReturnSuccess);
  EXPECT_EQ(reg_.object_release(found[0]), kIOReturnSuccess);
  EXPECT_EQ(reg_.outstanding_references(), 0u);
  // Attached again under the same name, it is a new entry.
  a = attach("a");
  auto again = matched();
  ASSERT_EQ(again.size(), 1u);
  // Compares handle values only: found[0] was released above and must not be used as an object any
  // more.
  EXPECT_NE(again[0], found[0]);
  reg_.object_release(again[0]);
}

TEST_F(RegistryTest, KeyReplacedBetweenTwoScansIsANewEntry) {
  // The new socket often gets the freed inode of the old one.
  auto a = attach("a");
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  // No scan runs between the detach and the new attach, so the registry never sees the name absent
  // and has to tell the two keys apart by more than name and inode.
  a->detach();
  a = attach("a");
  auto again = matched();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], found[0]);
  for (io_object_t o : {found[0], again[0]}) reg_.object_release(o);
  EXPECT_EQ(reg_.outstanding_references(), 0u);
}

TEST_F(RegistryTest, KeyThatEndedWithoutDetachingIsGone) {
  auto a = attach("a");
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  reg_.object_release(found[0]);
  // Keep the socket file as a killed key would leave it.
  std::string path = dir_.path() + "/a.sock";
  // The extra link preserves the socket inode through detach(); renamed back, it is a name in the
  // directory with no one behind it.
  ASSERT_EQ(::link(path.c_str(), (path + ".keep").c_str()), 0);
  a->detach();
  ASSERT_EQ(::rename((path + ".keep").c_str(), path.c_str()), 0);
  // A socket file is not enough to be listed: the key has to be alive behind it.
  EXPECT_TRUE(matched().empty());
  EXPECT_EQ(reg_.outstanding_references(), 0u);
}

// A key program killed while a connection to it is open: its socket stays behind, its
// connection is hung up on, and the next scan finds the key gone.
TEST_F(RegistryTest, KeyKilledUnderAnOpenConnectionIsGone) {
  pid_t pid = ::fork();
  if (pid == 0) {
    KeyEndpoint ep({"KEYSIM", kProduct, "1.00", true}, device_);
    if (!ep.attach(dir_.path(), "k")) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(pid, 0);
  const std::string path = dir_.path() + "/k.sock";
  for (int i = 0; i < 1000 && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(10ms);
  auto found = matched();
  ASSERT_EQ(found.size(), 1u);
  io_object_t node = mmc_of(found[0]);
  Opened o = open(node);
  auto still = matched();
  EXPECT_EQ(still, found);
  for (io_object_t e : still) reg_.object_release(e);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the socket file should stay behind";
  EXPECT_TRUE(matched().empty());
  o.close();
  reg_.object_release(node);
  reg_.object_release(found[0]);
  EXPECT_EQ(reg_.outstanding_references(), 0u);
}

// Shared by the io thread, which appends events, and the test thread, which polls them; m guards
// events.
struct Seen {
  std::mutex m;
  std::vector<std::string> events;
  Registry* reg = nullptr;
  const char* what = "";
};

// refcon carries the shared record and a label, so one callback serves both arrivals and removals.
// Draining the iterator to its end is also what arms the next notification, so the loop must not
// stop early.
void on_event(void* refcon, io_iterator_t it) {
  auto* s = static_cast<std::pair<Seen*, const char*>*>(refcon);
  while (io_object_t o = s->first->reg->iterator_next(it)) {
    std::lock_guard<std::mutex> lock(s->first->m);
    s->first->events.push_back(std::string(s->second) + " " +
                               s->first->reg->property(o, kProductIdentificationKey).value_or("?"));
    s->first->reg->object_release(o);
  }
}

TEST_F(RegistryTest, NotificationsArriveOnTheCallersIoContext) {
  auto present = attach("present");
  test::IoThread io;
  Seen seen;
  seen.reg = &reg_;
  std::pair<Seen*, const char*> in{&seen, "in"}, out{&seen, "out"};
  NotificationPort port(reg_, io.io());
  io_iterator_t added = 0, removed = 0;
  // Registration and the first drain run on the io thread, the same one that later delivers the
  // callbacks.
  io.run([&] {
    EXPECT_EQ(port.add_matching_notification(kIOFirstMatchNotification, product_match(), on_event,
                                             &in, &added),
              kIOReturnSuccess);
    on_event(&in, added);  // the key present now; arms the notification
    EXPECT_EQ(port.add_matching_notification(kIOTerminatedNotification, product_match(), on_event,
                                             &out, &removed),
              kIOReturnSuccess);
    // Nothing has been removed yet, so this adds no event; it only arms the notification.
    on_event(&out, removed);
    return 0;
  });
  // Polls for up to 1000 x 10 ms, about 10 s, and returns silently when time runs out. The
  // comparison at the end then fails and shows which events did arrive.
  auto wait_for = [&](std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> lock(seen.m);
        if (seen.events.size() >= n) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  };
  // Attached before later, so a wrong match would put an extra event in the list.
  auto other = attach("other", {"KEYSIM", "NOT A KEY", "1.00", true});
  auto later = attach("later");
  // Two events are due: the key present from the start and later. Waiting for both before the
  // detach keeps the arrival from being missed.
  wait_for(2);
  later->detach();
  wait_for(3);
  io.run([] { return 0; });
  io.stop();  // the port is closed after its io thread has stopped
  std::lock_guard<std::mutex> lock(seen.m);
  // The whole list is compared, so extra, missing or reordered events all fail.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"in ZKM350 QXBK 0706", "in ZKM350 QXBK 0706",
                                                   "out ZKM350 QXBK 0706"}));
}

}  // namespace
}  // namespace zk::platform
