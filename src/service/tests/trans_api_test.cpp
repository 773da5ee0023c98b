/*
 * Drives the device layer in process, with keys that loop frames back attached in the test
 * program's runtime directory. Each test attaches keys through add(), calls the enumerate, open,
 * send, receive and close functions directly, and looks into gDeviceArray to see what the records
 * hold. That table and the registry are shared by the whole process, so every test has to end with
 * both empty.
 */
#include "trans_api.h"

#include <gtest/gtest.h>

#include "service_test_env.h"

namespace zksvc {
namespace {

using test::TestKey;
namespace plat = zk::platform;

class TransApiTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The keys must go first: the enumeration that follows then finds none, drops the remaining
    // records and gives back their registry references. In the other order the records would stay
    // filled for the next test.
    keys_.clear();
    int count = -1;
    SCSI_Enum_Num(&count, nullptr);
    EXPECT_EQ(count, 0);
    for (const auto& d : gDeviceArray) EXPECT_EQ(d.service, 0u);
    EXPECT_EQ(registry().outstanding_references(), 0u);
  }
  // The reference stays valid when later calls grow keys_, since the vector holds pointers and the
  // keys themselves do not move.
  TestKey& add(const std::string& name, bool mounted = false, bool has_mmc = true,
               const std::string& product = kProductIdentification) {
    keys_.push_back(std::make_unique<TestKey>(name, mounted, has_mmc, product));
    EXPECT_TRUE(keys_.back()->attached);
    return *keys_.back();
  }
  std::vector<std::unique_ptr<TestKey>> keys_;
};

TEST_F(TransApiTest, NoKeyFound) {
  add("other", false, true, "SOME OTHER DRIVE");
  int count = -1;
  unsigned long list[kMaxDevices];
  // Filled with a nonzero value to show that enumeration clears the whole list, not just the
  // entries it has keys for.
  std::fill(std::begin(list), std::end(list), 99ul);
  EXPECT_EQ(SCSI_Enum_Num(&count, list), 0);
  EXPECT_EQ(count, 0);
  for (unsigned long v : list) EXPECT_EQ(v, 0ul);
  void* h = reinterpret_cast<void*>(0x1234);
  EXPECT_EQ(SCSI_Open(0, &h), kScsiNoKey);
  // Without a key the caller's handle is left as it was, not set to null.
  EXPECT_EQ(h, reinterpret_cast<void*>(0x1234));
}

TEST_F(TransApiTest, OpenSendReceiveClose) {
  TestKey& key = add("k");
  int count = 0;
  unsigned long list[kMaxDevices] = {};
  EXPECT_EQ(SCSI_Enum_Num(&count, list), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(list[0], gDeviceArray[0].service);
  EXPECT_NE(list[0], 0ul);

  void* h = nullptr;
  ASSERT_EQ(SCSI_Open(0, &h), 0);
  // The handle is the address of the table record itself.
  EXPECT_EQ(h, &gDeviceArray[0]);
  plat::ScsiTask* task = gDeviceArray[0].task;
  ASSERT_NE(task, nullptr);
  // Opening the open record hands it out again with the same task.
  void* again = nullptr;
  EXPECT_EQ(SCSI_Open(0, &again), 0);
  EXPECT_EQ(again, h);
  EXPECT_EQ(gDeviceArray[0].task, task);

  std::vector<std::uint8_t> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(SCSI_Send(h, frame.data(), frame.size()), 0);
  // The array comparison covers all sixteen bytes: those after the first two must be zero.
  EXPECT_EQ(key.device.last_cdb, (std::array<std::uint8_t, 16>{0xFF, 0x01}));
  // Asking for more than the key delivers gives the smaller count.
  std::vector<std::uint8_t> in(1024, 0xEE);
  unsigned long len = in.size();
  EXPECT_EQ(SCSI_Recieve(h, in.data(), &len), 0);
  EXPECT_EQ(key.device.last_cdb, (std::array<std::uint8_t, 16>{0xFF, 0x02}));
  EXPECT_EQ(len, 512ul);
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), in.begin()));

  // A failing command passes the I/O error on; a receive keeps the wanted length.
  key.device.fail_next = plat::kIOReturnNotResponding;
  len = 512;
  EXPECT_EQ(SCSI_Recieve(h, in.data(), &len), plat::kIOReturnNotResponding);
  EXPECT_EQ(len, 512ul);

  EXPECT_EQ(SCSI_Send(h, nullptr, 4), kScsiNoBuffer);
  EXPECT_EQ(SCSI_Recieve(h, nullptr, &len), kScsiNoBuffer);
  EXPECT_EQ(SCSI_Send(nullptr, frame.data(), 4), kScsiNotOpened);

  EXPECT_EQ(SCSI_Close(h), 0);
  EXPECT_EQ(SCSI_Close(h), kScsiInvalidHandle);
  EXPECT_EQ(SCSI_Send(h, frame.data(), 4), kScsiNotOpened);
  EXPECT_EQ(SCSI_Close(nullptr), kScsiInvalidHandle);
  // Neither this value nor the address of a local variable names a record of the table, so both
  // are refused like a null handle.
  EXPECT_EQ(SCSI_Close(reinterpret_cast<void*>(~std::uintptr_t{0})), kScsiInvalidHandle);
  int local = 0;
  EXPECT_EQ(SCSI_Close(&local), kScsiInvalidHandle);
}

TEST_F(TransApiTest, RemovedKeyEmptiesTheTableAtTheNextEnumeration) {
  add("k");
  void* h = nullptr;
  // Nothing was enumerated before, and the previous test left the table empty, so opening has to
  // find the key by itself.
  ASSERT_EQ(SCSI_Open(0, &h), 0);
  std::uint8_t frame[512] = {1};
  ASSERT_EQ(SCSI_Send(h, frame, sizeof frame), 0);
  keys_.clear();
  // Until the enumeration the record is open; the key is gone, so the command fails.
  EXPECT_NE(SCSI_Send(h, frame, sizeof frame), 0);
  int count = -1;
  EXPECT_EQ(SCSI_Enum_Num(&count, nullptr), 0);
  EXPECT_EQ(count, 0);
  // The enumeration dropped the record, so the same handle now gives "not opened" where it gave an
  // I/O error before.
  EXPECT_EQ(SCSI_Send(h, frame, sizeof frame), kScsiNotOpened);
}

TEST_F(TransApiTest, VanishedRecordsAreDroppedAndTheRestMoveUp) {
  add("a");
  add("b");
  int count = 0;
  SCSI_Enum_Num(&count, nullptr);
  ASSERT_EQ(count, 2);
  // The test counts on "b" being in record 1: erasing the first key removes "a", and this service
  // value must then turn up in record 0.
  io_object_t second = gDeviceArray[1].service;
  keys_.erase(keys_.begin());
  SCSI_Enum_Num(&count, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(gDeviceArray[0].service, second);
  EXPECT_EQ(gDeviceArray[1].service, 0u);
}

// Such a key leaves a gap between count and table: it is counted, yet record 0 has no service.
// Opening therefore fails with an error other than kScsiNoKey.
TEST_F(TransApiTest, KeyWithoutMmcNodeCountsButCannotBeOpened) {
  add("bare", false, /*has_mmc=*/false);
  int count = 0;
  SCSI_Enum_Num(&count, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(gDeviceArray[0].service, 0u);
  void* h = nullptr;
  int r = SCSI_Open(0, &h);
  EXPECT_NE(r, 0);
  EXPECT_NE(r, kScsiNoKey);
  EXPECT_EQ(h, nullptr);
}

TEST_F(TransApiTest, AThirtyThirdKeyCountsButIsNotKept) {
  for (int i = 0; i < kMaxDevices + 1; ++i) add("k" + std::to_string(100 + i));
  int count = 0;
  unsigned long list[kMaxDevices] = {};
  SCSI_Enum_Num(&count, list);
  // The count may exceed the table, so it must not be used unchecked as a bound for list or
  // gDeviceArray.
  EXPECT_EQ(count, kMaxDevices + 1);
  for (int i = 0; i < kMaxDevices; ++i) {
    EXPECT_NE(gDeviceArray[i].service, 0u);
    EXPECT_NE(list[i], 0ul);
  }
  // One reference for each record kept; the key that found no room must not leave one behind.
  EXPECT_EQ(registry().outstanding_references(), static_cast<std::size_t>(kMaxDevices));
}

TEST_F(TransApiTest, KeyHeldByAnotherGivesAHandleWithoutTask) {
  add("k");
  int count = 0;
  SCSI_Enum_Num(&count, nullptr);
  // Someone else holds the key exclusively.
  auto other = plat::KeyConnection::connect(plat::runtime_subdir("keys") + "/k.sock");
  ASSERT_TRUE(other);
  ASSERT_EQ(other->obtain_exclusive(), plat::kIOReturnSuccess);
  void* h = nullptr;
  // Success here does not mean that frames can be sent: the record has a taskDevice but no task,
  // and the caller learns of it only from the send.
  EXPECT_EQ(SCSI_Open(0, &h), 0);
  EXPECT_EQ(h, &gDeviceArray[0]);
  EXPECT_EQ(gDeviceArray[0].task, nullptr);
  EXPECT_NE(gDeviceArray[0].taskDevice, nullptr);
  std::uint8_t frame[16] = {};
  EXPECT_EQ(SCSI_Send(h, frame, sizeof frame), kScsiNotOpened);
  // Once it lets go, the next open closes the half-open record and opens it.
  other.reset();
  EXPECT_EQ(SCSI_Open(0, &h), 0);
  EXPECT_NE(gDeviceArray[0].task, nullptr);
  EXPECT_EQ(SCSI_Send(h, frame, sizeof frame), 0);
}

TEST_F(TransApiTest, MountedVolumeIsEjectedAndTheKeyOpened) {
  TestKey& key = add("k", /*mounted=*/true);
  void* h = nullptr;
  // The open runs the eject command that main() set, which makes the key release its volume.
  ASSERT_EQ(SCSI_Open(0, &h), 0);
  EXPECT_FALSE(key.endpoint.volume_mounted());
  ASSERT_NE(gDeviceArray[0].task, nullptr);
  std::uint8_t frame[16] = {};
  EXPECT_EQ(SCSI_Send(h, frame, sizeof frame), 0);
}

TEST_F(TransApiTest, VolumeThatStaysMountedEndsBusy) {
  add("k", /*mounted=*/true);
  // The command is a setting of the whole process. It is put back right after the open, and the
  // check between is an EXPECT, which does not leave the test, so later tests get the real command
  // even if it fails.
  std::string saved = eject_command();
  set_eject_command("true");  // ejects nothing
  void* h = nullptr;
  EXPECT_EQ(SCSI_Open(0, &h), plat::kIOReturnBusy);
  set_eject_command(saved);
  EXPECT_EQ(h, nullptr);
  // A failed open gives up the plugin but keeps the service reference that enumeration took.
  EXPECT_EQ(gDeviceArray[0].plugin, nullptr);
  EXPECT_NE(gDeviceArray[0].service, 0u);
}

}  // namespace
}  // namespace zksvc
