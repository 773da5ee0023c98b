// The certificate reader over a fake driver: positions in order, one open and close each,
// answers that are skipped, and short reads that must not show an earlier certificate.
#include "cert_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "QXBankDriver.h"
#include "test_certs.h"

namespace {

struct Position {
  long exist = 1;
  long status = 0x9000;
  std::vector<unsigned char> bytes;  // what the read delivers
};

struct FakeKey {
  bool present = true;
  std::map<std::pair<int, int>, Position> positions;
  int open_handles = 0;
  int opens = 0;
  std::vector<std::pair<int, int>> reads;
} g_key;

void* const kHandle = reinterpret_cast<void*>(0x5a5a);

}  // namespace

long TKDR_DEV_OPEN_BY_ID(int index, long, int authenticate) {
  EXPECT_EQ(index, 0);
  EXPECT_EQ(authenticate, 1);
  if (!g_key.present) return -1;
  EXPECT_EQ(g_key.open_handles, 0) << "a position opened before the last was closed";
  ++g_key.open_handles;
  ++g_key.opens;
  return reinterpret_cast<long>(kHandle);
}

long TKDR_DEV_CLOSE(void* h) {
  if (h != kHandle) return 1;
  --g_key.open_handles;
  return 1;
}

long TKDR_CERT_EXIST(void* h, int, int container, int key_index) {
  if (h != kHandle) return -16;
  auto it = g_key.positions.find({container, key_index});
  return it == g_key.positions.end() ? 0 : it->second.exist;
}

long TKDR_CERT_READ(void* h, int, int container, int key_index, unsigned char* buf,
                    unsigned short* len) {
  if (h != kHandle) return -16;
  g_key.reads.push_back({container, key_index});
  const Position& p = g_key.positions.at({container, key_index});
  if (!p.bytes.empty()) std::memcpy(buf, p.bytes.data(), p.bytes.size());
  *len = static_cast<unsigned short>(p.bytes.size());
  return p.status;
}

namespace {

class CertReader : public ::testing::Test {
 protected:
  void SetUp() override { g_key = FakeKey{}; }
  void TearDown() override { EXPECT_EQ(g_key.open_handles, 0); }
  static std::vector<unsigned char> cert(EVP_PKEY* key, unsigned char serial) {
    testcerts::Spec spec;
    spec.subject = {testcerts::utf8("CN", "c" + std::to_string(serial))};
    spec.serial = {serial};
    return testcerts::make(spec, key);
  }
  st_ZK_CERT_INFO rec[ZK_CERT_SLOTS] = {};
};

TEST_F(CertReader, ReadsEveryPositionInOrderOneOpenEach) {
  auto rsa = testcerts::rsa_key(2048);
  auto sm2 = testcerts::sm2_key();
  g_key.positions[{0, 0}] = {1, 0x9000, cert(rsa.get(), 0x01)};
  g_key.positions[{0, 1}] = {1, 0x9000, cert(sm2.get(), 0x02)};
  g_key.positions[{1, 0}] = {1, 0x6A96, cert(rsa.get(), 0x03)};  // counts as read
  g_key.positions[{1, 1}] = {1, 0x9000, cert(sm2.get(), 0x04)};
  ASSERT_EQ(GetCertInfo(rec), 0);
  EXPECT_EQ(g_key.reads, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  EXPECT_EQ(g_key.opens, 4);
  // The later certificate of a slot wins: container 1 over container 0.
  EXPECT_STREQ(rec[1].serialHex, "03");
  EXPECT_STREQ(rec[0].serialHex, "04");
  EXPECT_FALSE(rec[2].present);
  EXPECT_FALSE(rec[3].present);
}

TEST_F(CertReader, SkipsWhatIsAbsentOrUnreadable) {
  auto rsa = testcerts::rsa_key(1024);
  g_key.positions[{0, 0}] = {0, 0x9000, cert(rsa.get(), 0x01)};   // not present
  g_key.positions[{0, 1}] = {1, 0x6A82, cert(rsa.get(), 0x02)};   // read refused
  g_key.positions[{1, 0}] = {-1, 0x9000, cert(rsa.get(), 0x03)};  // a failure counts as present
  ASSERT_EQ(GetCertInfo(rec), 0);
  EXPECT_EQ(g_key.reads, (std::vector<std::pair<int, int>>{{0, 1}, {1, 0}}));
  EXPECT_STREQ(rec[2].serialHex, "03");
}

TEST_F(CertReader, NoKeyReadsNothing) {
  g_key.present = false;
  ASSERT_EQ(GetCertInfo(rec), 0);
  for (const auto& r : rec) EXPECT_FALSE(r.present);
}

TEST_F(CertReader, UndecodableCertificateStopsTheReading) {
  auto rsa = testcerts::rsa_key(1024);
  g_key.positions[{0, 0}] = {1, 0x9000, cert(rsa.get(), 0x01)};
  g_key.positions[{0, 1}] = {1, 0x9000, {0x30, 0x03, 0x02, 0x01, 0x00}};
  g_key.positions[{1, 0}] = {1, 0x9000, cert(rsa.get(), 0x03)};
  EXPECT_EQ(GetCertInfo(rec), -1);
  EXPECT_EQ(g_key.reads.size(), 2u);
  EXPECT_STREQ(rec[2].serialHex, "01");  // filed before stays
}

TEST_F(CertReader, ShortReadNeverShowsTheCertificateReadBefore) {
  auto sm2 = testcerts::sm2_key();
  // An SM2 certificate at key index 0 (encryption slot), then an accepted read at key index
  // 1 that delivers nothing: the earlier bytes must not come back as a signing certificate.
  g_key.positions[{0, 0}] = {1, 0x9000, cert(sm2.get(), 0x07)};
  g_key.positions[{0, 1}] = {1, 0x6A96, {}};
  GetCertInfo(rec);
  EXPECT_STREQ(rec[3].serialHex, "07");
  EXPECT_FALSE(rec[0].present);
  // A short read whose bytes are the start of the earlier certificate does not decode
  // either, whatever the buffer held after them.
  SetUp();
  const auto first = cert(sm2.get(), 0x08);
  g_key.positions[{0, 0}] = {1, 0x9000, first};
  g_key.positions[{0, 1}] = {1, 0x6A96,
                             std::vector<unsigned char>(first.begin(), first.begin() + 40)};
  GetCertInfo(rec);
  EXPECT_FALSE(rec[0].present);
}

}  // namespace
