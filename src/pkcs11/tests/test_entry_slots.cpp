// Slots: the scan that binds keys, slot and token information, the mechanism table.
#include "p11_fixture.h"

namespace {

using zktest::P11Test;

// Checks how the module lists slots and describes slots, tokens and mechanisms, with one software
// key in slot 0. C_GetSlotList with CK_TRUE looks for keys and binds them, and the information
// calls also notice a key that has come or gone. Injected faults make a single step of the key
// fail, and frame counts show whether the key was contacted at all.
class Slots : public P11Test {};

TEST_F(Slots, PresentKeyIsListedInSlotZero) {
  // 99 is neither a right answer nor a capacity: with a null list the incoming count is ignored
  // and only written.
  CK_ULONG n = 99;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_SLOT_ID ids[4] = {9, 9, 9, 9};
  n = 4;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ids[0], 0u);
  EXPECT_EQ(ids[1], 9u) << "nothing written past the count";
}

TEST_F(Slots, AllSlotsWithoutTouchingTheDevice) {
  // CK_FALSE must answer from the fixed set of four slots, so the frame count may not move.
  std::size_t before = frames_sent();
  CK_SLOT_ID ids[4];
  CK_ULONG n = 4;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 4u);
  for (CK_ULONG i = 0; i < 4; ++i) EXPECT_EQ(ids[i], i);
  EXPECT_EQ(frames_sent(), before);
}

TEST_F(Slots, ListTooSmallWritesNothingAndTellsTheCount) {
  CK_SLOT_ID ids[4] = {9, 9, 9, 9};
  CK_ULONG n = 3;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(ids[0], 9u);
  // A zero capacity with a real list is a buffer too small, not a question for the count; the
  // count is still returned.
  n = 0;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(ids[0], 9u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, nullptr), CKR_ARGUMENTS_BAD);
}

// The count comes from the same scan as the ids: a key gone since the last call is
// neither counted nor written.
TEST_F(Slots, OneScanGivesCountAndIds) {
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  ASSERT_EQ(n, 1u);
  remove_key();
  CK_SLOT_ID ids[4] = {9, 9, 9, 9};
  n = 4;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ids[0], 9u);
}

TEST_F(Slots, FailedOpenIsNotBound) {
  // Opening a key includes this authentication. When it fails, the list call still returns CKR_OK
  // but leaves the key out.
  keysim::Faults f;
  f.only_ins = 0x21;  // internal authentication
  f.status_word = 0x6982;
  key_->set_faults(f);
  CK_ULONG n = 4;
  CK_SLOT_ID ids[4];
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);  // the next open succeeds
  EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
}

// Every scan opens the key again; the slot still holds it after many more scans than
// the driver gives references to one handle.
TEST_F(Slots, KeyStaysBoundAcrossManyScans) {
  CK_ULONG n = 0;
  // A reference taken by each scan and not given back would pile up to 300 here.
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK) << i;
    ASSERT_EQ(n, 1u) << i;
  }
}

TEST_F(Slots, SlotInformation) {
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags, 7u);
  // The initializer fills the 56 bytes after the 8 characters with zeros, so comparing all 64 also
  // checks the padding.
  unsigned char desc[64] = "ZKM350 0";
  EXPECT_EQ(std::memcmp(info.slotDescription, desc, 64), 0) << "zero-filled, not blank-padded";
  unsigned char maker[32] = "Zhikehang LUMO";
  EXPECT_EQ(std::memcmp(info.manufacturerID, maker, 32), 0);
  EXPECT_EQ(info.hardwareVersion.major, 2);
  EXPECT_EQ(info.firmwareVersion.major, 1);

  // Slot 7 lies beyond the four listed slots, yet it is described like an empty one. Its flags are
  // 6, which is 7 without CKF_TOKEN_PRESENT (1).
  ASSERT_EQ(C_GetSlotInfo(7, &info), CKR_OK);
  EXPECT_EQ(info.flags, 6u);
  unsigned char desc7[64] = "ZKM350 7";
  EXPECT_EQ(std::memcmp(info.slotDescription, desc7, 64), 0);
  ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags, 6u);
}

TEST_F(Slots, KeyThatDoesNotAnswerItsInformationIsADeviceError) {
  keysim::Faults f;
  f.only_ins = 0x07;  // device information
  f.status_word = 0x6F00;
  key_->set_faults(f);
  CK_SLOT_INFO info;
  EXPECT_EQ(C_GetSlotInfo(0, &info), CKR_DEVICE_ERROR);
  // The fault is set again because C_GetSlotInfo used up the first one. The second C_GetTokenInfo
  // then succeeds with nothing reset.
  key_->set_faults(f);
  CK_TOKEN_INFO t;
  EXPECT_EQ(C_GetTokenInfo(0, &t), CKR_DEVICE_ERROR);
  EXPECT_EQ(C_GetTokenInfo(0, &t), CKR_OK);
}

TEST_F(Slots, TokenInformation) {
  CK_SESSION_HANDLE h = open_session();
  CK_TOKEN_INFO t;
  ASSERT_EQ(C_GetTokenInfo(0, &t), CKR_OK);
  unsigned char label[32] = "UKey";
  EXPECT_EQ(std::memcmp(t.label, label, 32), 0);
  EXPECT_EQ(std::memcmp(t.serialNumber, key_->dev.serial.data(), 16), 0);
  EXPECT_EQ(t.flags, 0x8040Du);
  EXPECT_EQ(t.ulMaxSessionCount, 1u);
  // The session opened above is read/write, so it counts in both totals; closing it brings the
  // session count back to 0.
  EXPECT_EQ(t.ulSessionCount, 1u);
  EXPECT_EQ(t.ulRwSessionCount, 1u);
  EXPECT_EQ(t.ulMinPinLen, 6u);
  EXPECT_EQ(t.ulMaxPinLen, 16u);
  EXPECT_EQ(t.ulTotalPublicMemory, 2560u);
  EXPECT_EQ(t.hardwareVersion.major, 2);
  EXPECT_EQ(t.firmwareVersion.major, 2);
  for (unsigned char c : t.utcTime) EXPECT_EQ(c, 0);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(0, &t), CKR_OK);
  EXPECT_EQ(t.ulSessionCount, 0u);
}

TEST_F(Slots, TokenInformationWithoutAKey) {
  CK_TOKEN_INFO t;
  EXPECT_EQ(C_GetTokenInfo(2, &t), CKR_DEVICE_REMOVED);
  // A number outside the listed slots gives the same error as an empty slot, not
  // CKR_SLOT_ID_INVALID.
  EXPECT_EQ(C_GetTokenInfo(9, &t), CKR_DEVICE_REMOVED);
  remove_key();
  EXPECT_EQ(C_GetTokenInfo(0, &t), CKR_DEVICE_REMOVED);
  CK_SLOT_INFO info;
  ASSERT_EQ(C_GetSlotInfo(0, &info), CKR_OK);
  EXPECT_EQ(info.flags, 6u) << "the removed key's slot is free again";
}

TEST_F(Slots, MechanismList) {
  CK_ULONG n = 0;
  ASSERT_EQ(C_GetMechanismList(0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 31u);
  CK_MECHANISM_TYPE list[31];
  // One entry short of 31. The refused call sets n to 31, and the next call uses that value as its
  // capacity, so the order of these calls matters.
  n = 30;
  EXPECT_EQ(C_GetMechanismList(0, list, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 31u);
  ASSERT_EQ(C_GetMechanismList(0, list, &n), CKR_OK);
  EXPECT_EQ(list[0], CKM_RSA_PKCS_KEY_PAIR_GEN);
  // The repeated rows are part of the table and of the count of 31, so callers see duplicates.
  // Removing them would shift every later index, such as row 10.
  EXPECT_EQ(list[5], list[0]) << "rows 5 to 9 repeat rows 0 to 4";
  EXPECT_EQ(list[9], CKM_ZK_SHA256_RSA_PKCS);
  EXPECT_EQ(list[10], CKM_ZK_SM2_KEY_PAIR_GEN);
  EXPECT_EQ(list[30], CKM_ZK_SM3);
}

TEST_F(Slots, MechanismInfo) {
  struct Case {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_ULONG min, max;
    CK_FLAGS flags;
  } cases[] = {
      {CKM_SHA_1, CKR_OK, 0, 0, CKF_DIGEST},
      {CKM_RSA_PKCS, CKR_OK, 1024, 2048, 0x301},
      {CKM_ZK_SM2_KEY_PAIR_GEN, CKR_OK, 256, 1024, 0x18001},
      {CKM_ZK_SM1_KEY_GEN, CKR_OK, 32, 32, 0x8001},
      {CKM_SHA256, CKR_MECHANISM_INVALID, 0, 0, 0},  // the module's SHA-256 is a vendor number
      {CKM_RSA_PKCS_PSS, CKR_MECHANISM_INVALID, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Zeroed for each row, so no value from an earlier mechanism can satisfy the checks below.
    CK_MECHANISM_INFO info{};
    EXPECT_EQ(C_GetMechanismInfo(0, c.type, &info), c.rv) << std::hex << c.type;
    // A refused mechanism has no sizes or flags to compare; the zeros in its row are only fillers.
    if (c.rv != CKR_OK) continue;
    EXPECT_EQ(info.ulMinKeySize, c.min) << std::hex << c.type;
    EXPECT_EQ(info.ulMaxKeySize, c.max) << std::hex << c.type;
    EXPECT_EQ(info.flags, c.flags) << std::hex << c.type;
  }
}

}  // namespace
