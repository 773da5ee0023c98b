// Entry layer: initialisation, the function list, module information and the
// entry points that are not supported.
#include <dlfcn.h>

#include "p11_fixture.h"

namespace {

using zktest::P11Test;

// Checks which entry points answer before initialisation, how C_Initialize and C_Finalize follow
// each other, and what module information they leave behind. The EntryNotInitialised tests use
// plain TEST, so no fixture prepares the module for them and they rely on it being uninitialised.
// The Entry tests start from the initialised module that P11Test provides, so a test of
// C_Initialize's arguments has to call C_Finalize first.
TEST(EntryNotInitialised, OnlyFunctionListAndUnsupportedWork) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 2);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_ULONG n = 0;
  EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_InitPIN(0, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_SeedRandom(0, nullptr, 0), CKR_RANDOM_SEED_NOT_SUPPORTED);
  // No initialisation check, but no session can exist either.
  CK_BYTE buf[16];
  EXPECT_EQ(C_GenerateRandom(1, buf, sizeof buf), CKR_SESSION_HANDLE_INVALID);
}

TEST(EntryNotInitialised, FunctionListHoldsTheEntryPointsInOrder) {
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
  // Comparing entries from the start, middle and end of the table catches a shifted or swapped
  // slot that a null check would miss.
  EXPECT_EQ(list->C_Initialize, &C_Initialize);
  EXPECT_EQ(list->C_GetSlotList, &C_GetSlotList);
  EXPECT_EQ(list->C_Login, &C_Login);
  EXPECT_EQ(list->C_DigestKey, &C_DigestKey);
  EXPECT_EQ(list->C_GenerateRandom, &C_GenerateRandom);
  EXPECT_EQ(list->C_WaitForSlotEvent, &C_WaitForSlotEvent);
  // 68 pointers after the version, none of them null.
  auto* fns = reinterpret_cast<void* const*>(&list->C_Initialize);
  // Reads the structure as an array from its first pointer on, which works because the pointers
  // lie next to each other without gaps.
  for (int i = 0; i < 68; ++i) EXPECT_NE(fns[i], nullptr) << i;
  // The two version bytes are followed by 6 bytes of alignment; with 8-byte pointers that makes 2
  // + 6 + 544 = 552.
  EXPECT_EQ(sizeof(CK_FUNCTION_LIST), sizeof(CK_VERSION) + 6 + 68 * sizeof(void*));
}

class Entry : public P11Test {};

TEST_F(Entry, InitializeTwiceAndFinalizeTwice) {
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
}

TEST_F(Entry, InitializeArgumentRules) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // Lambdas without captures convert to plain function pointers, as the C structure needs. other
  // has the signature shared by the destroy, lock and unlock callbacks.
  auto create = [](CK_VOID_PTR_PTR) -> CK_RV { return CKR_OK; };
  auto other = [](CK_VOID_PTR) -> CK_RV { return CKR_OK; };
  CK_C_INITIALIZE_ARGS some{};
  some.CreateMutex = create;
  // One callback without the other three is refused; the sets accepted below are all four or none.
  EXPECT_EQ(C_Initialize(&some), CKR_ARGUMENTS_BAD);
  CK_INFO info;
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED) << "nothing is set up";
  int reserved = 0;
  CK_C_INITIALIZE_ARGS res{};
  res.pReserved = &reserved;
  EXPECT_EQ(C_Initialize(&res), CKR_ARGUMENTS_BAD);
  CK_C_INITIALIZE_ARGS all{create, other, other, other, 0, nullptr};
  EXPECT_EQ(C_Initialize(&all), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS none{};
  none.flags = CKF_OS_LOCKING_OK;
  EXPECT_EQ(C_Initialize(&none), CKR_OK);
  EXPECT_EQ(C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
}

TEST_F(Entry, InfoTellsWhetherAKeyIsPresent) {
  CK_INFO info;
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 2);
  EXPECT_EQ(info.manufacturerID[0], 0x01);
  for (int i = 1; i < 32; ++i) EXPECT_EQ(info.manufacturerID[i], 0) << i;
  // The text has 28 characters and the array fills up with zeros, so the comparison also demands
  // zero padding, not blanks.
  const char desc[32] = "Zhikehang 2 cryptoki library";
  EXPECT_EQ(std::memcmp(info.libraryDescription, desc, 32), 0);
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 0);
  remove_key();
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  // With the key gone the first byte drops from 1 to 0, while the call itself still succeeds.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(info.manufacturerID[i], 0) << i;
}

}  // namespace

namespace {

// No operation survives C_Finalize and C_Initialize.
TEST_F(Entry, OperationsEndWithTheModule) {
  CK_SESSION_HANDLE h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
  ASSERT_EQ(C_DigestInit(h, &sha1), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &cls, sizeof cls};
  // Both a digest and a search are now open and are deliberately left unfinished.
  ASSERT_EQ(C_FindObjectsInit(h, &tmpl, 1), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h = open_session();
  ASSERT_EQ(login(h), CKR_OK);
  CK_BYTE data[4] = {1, 2, 3, 4};
  // Four bytes would also be too short for an update; the missing operation is reported first.
  EXPECT_EQ(C_DigestUpdate(h, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
  CK_OBJECT_HANDLE objs[4];
  CK_ULONG n = 0;
  EXPECT_EQ(C_FindObjects(h, objs, 4, &n), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
