// Opening, closing, the device table and device authentication through the driver.
#include <gtest/gtest.h>

#include <cstring>

#include "QXBankDriver.h"
#include "core_fixture.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "open_fixture.h"
#include "test_dev_script.h"

namespace {

using zktest::clear_dev_table;

// A key attached to the transport, nothing opened yet.
class DevTableTest : public ::testing::Test {
 protected:
  // The device table is global to the driver, so it is cleared before the test as well as after
  // it: a slot left by an earlier test would change the counts checked here. The transport's
  // handle is read once the key is attached and is the value a successful open returns.
  void SetUp() override {
    clear_dev_table();
    zk::inproc::reset();
    zk::inproc::attach(&key);
    hd = zk::inproc::handle();
  }
  void TearDown() override {
    // The transport was given the address of the member key, which is destroyed after this method,
    // so it has to let go of the key first.
    zk::inproc::attach(nullptr);
    zk::inproc::reset();
    clear_dev_table();
  }
  // Returns a copy, so what the driver does to the table afterwards does not reach it.
  TK_DEV_TABLE snapshot() const { return zkdrv::g_dev_tab; }

  keysim::Key key;
  void* hd = nullptr;
};

// The comparison covers the whole table byte for byte, so a stray change in a slot the test does
// not name shows up too.
bool same_table(const TK_DEV_TABLE& a, const TK_DEV_TABLE& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Both opens ask for authentication with the last argument 1 and land in slot 0, whose count goes
// 1, 2. A close answers 0x9000 while a reference remains and 1 when it releases the last one,
// which also empties the slot.
TEST_F(DevTableTest, OpeningTwiceSharesTheSlotUntilTheLastClose) {
  long h1 = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  long h2 = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  ASSERT_NE(h1, -1);
  EXPECT_EQ(h1, h2);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], hd);
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 2);
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 0x9000);
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 1);
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 1);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], nullptr);
  // The slot is free: device commands refuse the handle.
  EXPECT_EQ(TKDR_LOGOUT(hd), -16);
}

// The transport has a single handle, so two slots can hold the same value. Close is given a handle
// and no index: it takes the first slot that matches, so the first call empties slot 0 and leaves
// slot 1 at one reference for the second.
TEST_F(DevTableTest, IndexZeroAndOneShareOneHandleInTwoSlots) {
  ASSERT_EQ(TKDR_DEV_OPEN_BY_ID(0, 0, 0), reinterpret_cast<long>(hd));
  ASSERT_EQ(TKDR_DEV_OPEN_BY_ID(1, 0, 0), reinterpret_cast<long>(hd));
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], hd);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[1], hd);
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 1);  // slot 'a' goes first: its last reference
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], nullptr);
  EXPECT_EQ(zkdrv::g_dev_tab.count[1], 1);
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 1);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[1], nullptr);
}

TEST_F(DevTableTest, IndicesOutsideTheTableAreRefusedWithTheTableUnchanged) {
  // A filled slot gives the comparison something to lose: a refused open that still raised slot 0
  // from 1 to 2 would differ from the snapshot.
  ASSERT_NE(TKDR_DEV_OPEN_BY_ID(0, 0, 0), -1);
  TK_DEV_TABLE before = snapshot();
  // 256 and 282 would wrap onto 'a' and 'b' if the index were cut to a byte.
  for (int index : {26, -1, 256, 282}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(TKDR_DEV_OPEN_BY_ID(index, 0, 1), -1);
    EXPECT_TRUE(same_table(before, snapshot()));
  }
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 1);
}

TEST_F(DevTableTest, NoKeyGivesMinusOne) {
  zk::inproc::attach(nullptr);
  EXPECT_EQ(TKDR_DEV_OPEN_BY_ID(0, 0, 1), -1);
  // A failed first open must leave no table in use, not an empty one.
  EXPECT_EQ(zkdrv::g_dev_tab_ptr, nullptr);
}

TEST_F(DevTableTest, EnumerationCountsTheKey) {
  // Starting from -5 shows that the 1 was written by the call and not left over. Success is 0
  // here, not the 0x9000 of the device commands.
  int count = -5;
  EXPECT_EQ(TKDR_DEV_ENUM(&count, nullptr), 0);
  EXPECT_EQ(count, 1);
}

// One slot takes at most 255 references. At that limit both ways of opening, by index and by
// letter, are refused, and neither may touch the table.
TEST_F(DevTableTest, The256thRegistrationIsRefusedAndTheTableKept) {
  for (int i = 0; i < 255; ++i) ASSERT_NE(TKDR_DEV_OPEN_BY_ID(0, 0, 0), -1) << i;
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 255);
  TK_DEV_TABLE before = snapshot();
  EXPECT_EQ(TKDR_DEV_OPEN_BY_ID(0, 0, 0), -1);
  EXPECT_EQ(TKDR_DEV_OPEN(static_cast<char>('a'), 0, 0, 0), -1);
  EXPECT_TRUE(same_table(before, snapshot()));
  // The 255 holders still have a working key.
  EXPECT_EQ(TKDR_USER_PIN_EXIST(hd, 0), 1);
  // 255 references less 254 closes leave one, so these answer 0x9000 and the close after the loop
  // answers 1.
  for (int i = 0; i < 254; ++i) ASSERT_EQ(TKDR_DEV_CLOSE(hd), 0x9000) << i;
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 1);
}

// Opening by letter only joins a slot that an open by index has already filled. Index 2 is 'c' in
// either case, so the count is 1 from the index and 2 from the letters, 3 in all, and the refused
// opens add nothing.
TEST_F(DevTableTest, OpenByLetter) {
  EXPECT_EQ(TKDR_DEV_OPEN('a', 0, 0, 0), -1);  // no table yet
  ASSERT_NE(TKDR_DEV_OPEN_BY_ID(2, 0, 0), -1);
  EXPECT_EQ(TKDR_DEV_OPEN('c', 0, 0, 0), reinterpret_cast<long>(hd));
  EXPECT_EQ(TKDR_DEV_OPEN('C', 0, 0, 0), reinterpret_cast<long>(hd));
  EXPECT_EQ(zkdrv::g_dev_tab.count[2], 3);
  EXPECT_EQ(TKDR_DEV_OPEN('c', 0, 0, 1), -1);  // flag 1
  EXPECT_EQ(TKDR_DEV_OPEN('d', 0, 0, 0), -1);  // free slot
  EXPECT_EQ(TKDR_DEV_OPEN('#', 0, 0, 0), -1);  // no slot
  EXPECT_EQ(zkdrv::g_dev_tab.count[2], 3);
}

TEST_F(DevTableTest, CloseOfAnUnregisteredHandleClosesItAndGivesOne) {
  EXPECT_EQ(TKDR_DEV_CLOSE(hd), 1);
  ASSERT_NE(TKDR_DEV_OPEN_BY_ID(0, 0, 0), -1);
  // The address of a local serves as a handle the transport did not hand out. Closing it must not
  // take a reference from slot 0.
  int other = 0;
  EXPECT_EQ(TKDR_DEV_CLOSE(&other), 1);
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 1);
}

TEST_F(DevTableTest, CommandsRefuseUnregisteredHandlesBeforeSendingAnything) {
  // Free slots hold a null handle, so a lookup by plain equality would find one for nullptr. The
  // null cases below need such slots to exist to prove that null is refused.
  ASSERT_NE(TKDR_DEV_OPEN_BY_ID(0, 0, 0), -1);  // free slots remain
  // Counted after the open, so that whatever the open sends stays out of the comparison.
  std::size_t sent = zk::inproc::record().sent_lengths.size();
  TK_DEV_INFO info{};
  unsigned char buf[16];
  EXPECT_EQ(TKDR_GET_DEV_INFO(nullptr, &info), -16);
  EXPECT_EQ(TKDR_APP_IAUTH(nullptr), -16);
  EXPECT_EQ(TKDR_APP_EAUTH(nullptr, 0), -16);
  EXPECT_EQ(TKDR_USER_PIN_VERIFY(nullptr, 0, zktest::kPin), -16);
  EXPECT_EQ(TKDR_GET_DEV_SN(nullptr, buf), -16);
  EXPECT_EQ(TKDR_CERT_EXIST(nullptr, 0, 0, 0), -16);
  EXPECT_EQ(TK_REBOOT(nullptr), -16);
  int other = 0;
  EXPECT_EQ(TKDR_LOGOUT(&other), -16);
  EXPECT_EQ(zk::inproc::record().sent_lengths.size(), sent);
}

TEST_F(DevTableTest, TableAddressStaysTheStaticOneAfterAnotherIsSet) {
  TK_DEV_TABLE* stat = TKDR_GET_DEV_TABLE_ADDR();
  EXPECT_EQ(stat, &zkdrv::g_dev_tab);
  TK_DEV_TABLE other{};
  // Setting another table redirects where opens are registered, but the getter goes on returning
  // the static table.
  TKDR_SET_DEV_TABLE_ADDR(&other);
  EXPECT_EQ(TKDR_GET_DEV_TABLE_ADDR(), stat);
  ASSERT_NE(TKDR_DEV_OPEN_BY_ID(0, 0, 1), -1);
  EXPECT_EQ(other.handle[0], hd);
  EXPECT_EQ(other.count[0], 1);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], nullptr);
  // The other table is a local of this test, so the driver has to be pointed away from it before
  // it goes out of scope.
  TKDR_SET_DEV_TABLE_ADDR(nullptr);
  EXPECT_EQ(TKDR_USER_PIN_EXIST(hd, 0), -16);  // no table in use
}

// An open with authentication takes its reference before the result is known, so a failure in
// either half, external (0x22) or internal (0x21), has to give it back: the count returns to 0.
TEST_F(DevTableTest, FailedAuthenticationDropsTheReference) {
  keysim::Faults f;
  f.only_ins = 0x22;
  f.status_word = 0x6982;
  key.set_faults(f);
  EXPECT_EQ(TKDR_DEV_OPEN_BY_ID(0, 0, 1), -1);
  EXPECT_EQ(zkdrv::g_dev_tab.handle[0], nullptr);
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 0);
  // Internal authentication answered with a wrong cryptogram.
  f.only_ins = 0x21;
  // The status word is tested before the cryptogram, so it must be cleared for the second open to
  // fail on the cryptogram.
  f.status_word.reset();
  f.flip_mac = true;
  key.set_faults(f);
  EXPECT_EQ(TKDR_DEV_OPEN_BY_ID(0, 0, 1), -1);
  EXPECT_EQ(zkdrv::g_dev_tab.count[0], 0);
}

// Authentication on an open key.
using AuthTest = zktest::OpenKeyTest;

// The fixture has already opened the key with authentication. Both halves can be run again on a
// key that is authenticated.
TEST_F(AuthTest, OpenWithAuthenticationLeavesTheKeyAuthenticated) {
  EXPECT_TRUE(key().dev.authenticated);
  EXPECT_EQ(TKDR_APP_IAUTH(h), 0x9000);
  EXPECT_EQ(TKDR_APP_EAUTH(h, 0), 0x9000);
}

TEST_F(AuthTest, ExternalAuthenticationTestsOnlyTheLowByte) {
  // 0x100 has a low byte of 0 and passes, while 1 is refused with -2 before a frame goes out.
  EXPECT_EQ(TKDR_APP_EAUTH(h, 0x100), 0x9000);
  std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_APP_EAUTH(h, 1), -2);
  EXPECT_EQ(TKDR_APP_EAUTH(nullptr, 1), -2);  // before the handle test
  EXPECT_EQ(frames_sent(), sent);
}

TEST_F(AuthTest, InternalAuthenticationChecks) {
  struct Case {
    const char* name;
    keysim::Faults f;
    long expect;
  };
  keysim::Faults wrong, status, mark, status_and_mark, longer;
  wrong.flip_mac = true;  // the last byte of the cryptogram
  status.status_word = 0x6A86;
  mark.bad_mark_echo = true;
  status_and_mark.status_word = 0x6A86;
  status_and_mark.bad_mark_echo = true;  // the status word is tested first
  longer.long_payload = true;            // 17 bytes: more than wanted
  const Case cases[] = {{"wrong cryptogram", wrong, -9},
                        {"status word", status, 0x6A86},
                        {"mark echo", mark, -3},
                        {"status before mark", status_and_mark, 0x6A86},
                        {"payload too long", longer, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keysim::Faults f = c.f;
    // Limiting the fault to 0x21 keeps it off the other frames of the call, such as the session
    // refresh.
    f.only_ins = 0x21;
    key().set_faults(f);
    EXPECT_EQ(TKDR_APP_IAUTH(h), c.expect);
  }
  // The last fault is not cleared by hand. This success relies on a fault being used up by the
  // exchange it hits.
  EXPECT_EQ(TKDR_APP_IAUTH(h), 0x9000);
}

// The mark is checked on the external half as well, with the same -3 as on the internal one.
TEST_F(AuthTest, ExternalAuthenticationWithABadMarkEcho) {
  keysim::Faults f;
  f.only_ins = 0x22;
  f.bad_mark_echo = true;
  key().set_faults(f);
  EXPECT_EQ(TKDR_APP_EAUTH(h, 0), -3);
}

}  // namespace

namespace {

TEST_F(AuthTest, InternalAuthenticationPayloadLengthComesAfterTheStatusWord) {
  // The cryptogram is 16 bytes long, so 15 is one short. The three scripts fix the order of the
  // tests: a bad status word wins over length and mark, and with status 0x9000 the length gives -8
  // even when the mark is wrong too.
  zktest::Script().then(std::vector<std::uint8_t>(15, 0)).queue();
  EXPECT_EQ(TKDR_APP_IAUTH(h), -8);
  zktest::Script().then(std::vector<std::uint8_t>(15, 0), 0x6A80, true).queue();
  EXPECT_EQ(TKDR_APP_IAUTH(h), 0x6A80);
  zktest::Script().then(std::vector<std::uint8_t>(15, 0), 0x9000, true).queue();
  EXPECT_EQ(TKDR_APP_IAUTH(h), -8);  // length before mark
}

}  // namespace
