// The container-name area on a software key: names claimed by CKA_ID, presence bits and
// key words, byte by byte.
#include <gtest/gtest.h>

#include "test_obj_helpers.h"

namespace {

using zktest::Tpl;
using Bytes = std::vector<std::uint8_t>;

class ObjArea : public zktest::ObjTest {
 protected:
  void SetUp() override {
    ObjTest::SetUp();
    open_session();
    ASSERT_NE(device(), nullptr);
  }
  CK_RV claim(const std::string& id, std::uint64_t* c, bool* named) {
    Tpl t = {zktest::text(CKA_ID, id)};
    ZK_Template copy;
    EXPECT_EQ(copy.copy(t.data(), t.size()), CKR_OK);
    return ZK_FIND_CAP(device(), copy.attrs(), copy.count(), c, named);
  }
};

TEST_F(ObjArea, NewNamesTakeContainerZeroThenOne) {
  std::uint64_t c = 9;
  bool named = false;
  ASSERT_EQ(claim("abc#1", &c, &named), CKR_OK);
  EXPECT_EQ(c, 0u);
  EXPECT_TRUE(named);
  EXPECT_EQ(area_at(0, 4), (Bytes{'a', 'b', 'c', 0xFF}));
  EXPECT_EQ(area_at(300, 2), (Bytes{0x03, 0x00}));

  const Bytes before = area();
  ASSERT_EQ(claim("abc#2", &c, &named), CKR_OK);
  EXPECT_EQ(c, 0u);
  EXPECT_FALSE(named);
  EXPECT_EQ(area(), before);

  ASSERT_EQ(claim("xyz#1", &c, &named), CKR_OK);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(area_at(340, 3), (Bytes{'x', 'y', 'z'}));
  EXPECT_EQ(area_at(640, 2), (Bytes{0x03, 0x00}));
  std::uint16_t len = 0;
  const unsigned char* cached = ZK_NameCacheGet(1, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(cached), len), "xyz");

  // Both named: a third name fits nowhere and nothing is written.
  const Bytes full = area();
  EXPECT_EQ(claim("qqq#1", &c, &named), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(area(), full);
}

TEST_F(ObjArea, NamesMatchOnlyWhole) {
  name_container(0, "abc");
  std::uint64_t c = 9;
  bool named = false;
  // A longer name that begins with a stored one is another container.
  ASSERT_EQ(claim("abcd#1", &c, &named), CKR_OK);
  EXPECT_EQ(c, 1u);
  EXPECT_TRUE(named);
  ASSERT_EQ(claim("ab#1", &c, &named), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(ObjArea, MalformedIdsNameNothing) {
  const Bytes before = area();
  std::uint64_t c = 0;
  bool named = false;
  for (const std::string& id : std::vector<std::string>{
           "#1", "abc1", "abc", "", std::string(1, '\0') + "#1", std::string(299, 'n') + "#1"}) {
    EXPECT_EQ(claim(id, &c, &named), CKR_ATTRIBUTE_VALUE_INVALID) << id.size();
  }
  EXPECT_EQ(area(), before);
  ASSERT_EQ(claim("abc#7", &c, &named), CKR_OK);
  EXPECT_EQ(area_at(0, 3), (Bytes{'a', 'b', 'c'}));
}

// A length no name can have is a damaged container: never read, never matched, never
// overwritten.
TEST_F(ObjArea, DamagedLengthIsSkipped) {
  set_len(0, 0xFFFE);
  std::uint64_t c = 9;
  bool named = false;
  ASSERT_EQ(claim("abc#1", &c, &named), CKR_OK);
  EXPECT_EQ(c, 1u);
  EXPECT_EQ(area_at(300, 2), (Bytes{0xFE, 0xFF}));
}

TEST_F(ObjArea, PresenceBitsAndKeyWords) {
  for (unsigned bit = 1; bit <= 0x80; bit <<= 1)
    EXPECT_EQ(ZK_EXIST_KEY(device(), 0, 0, bit), ZK_KEY_CLEAR) << bit;  // erased 0xFF
  EXPECT_EQ(ZK_EXIST_KEY(device(), 0, 0, 3), CKR_FUNCTION_FAILED);
  EXPECT_EQ(ZK_EDIT_KEY(device(), 0, 0, 3, 1, 0), CKR_FUNCTION_FAILED);

  ASSERT_EQ(ZK_EDIT_KEY(device(), 0, 1, 0x20, 1, 256), CKR_OK);
  EXPECT_EQ(area()[658], 0x20);
  EXPECT_EQ(area_at(667, 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(ZK_EXIST_KEY(device(), 0, 1, 0x20), ZK_KEY_SET);
  EXPECT_EQ(ZK_EXIST_KEY(device(), 0, 0, 0x20), ZK_KEY_CLEAR);

  area()[318] = 0x03;
  std::fill(area().begin() + 304, area().begin() + 308, 0x77);
  std::fill(area().begin() + 319, area().begin() + 323, 0x77);
  ASSERT_EQ(ZK_EDIT_KEY(device(), 0, 0, 0x01, 0, 0), CKR_OK);
  EXPECT_EQ(area()[318], 0x02);
  EXPECT_EQ(area_at(304, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(area_at(319, 4), (Bytes{0, 0, 0, 0}));
  // Clearing a bit that is not set leaves the others.
  ASSERT_EQ(ZK_EDIT_KEY(device(), 0, 0, 0x80, 0, 0), CKR_OK);
  EXPECT_EQ(area()[318], 0x02);
}

TEST_F(ObjArea, EmptinessOfAContainer) {
  EXPECT_EQ(ZK_EXIST_OBJ(device(), 0), 0);
  area()[318] = 0x10;  // an SM2 public half, by its bit
  EXPECT_EQ(ZK_EXIST_OBJ(device(), 0), 1);
  EXPECT_EQ(ZK_EXIST_OBJ(device(), 1), 0);
  key_->sym.at(1, 1)->type = 5;
  EXPECT_EQ(ZK_EXIST_OBJ(device(), 1), 1);
}

}  // namespace
