// Certificates on the key: presence, one-shot and part transfers, deletion.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "QXBankDriver.h"
#include "open_fixture.h"
#include "test_dev_script.h"

namespace {

using zktest::Script;

// This is a byte pattern, not real DER. It repeats after 256 bytes, and the seed shifts it so that
// certificates at different positions differ.
std::vector<unsigned char> der(std::size_t n, unsigned seed = 1) {
  std::vector<unsigned char> c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<unsigned char>(i * 31 + seed);
  return c;
}

// Reads two bytes without a bounds check, so callers must know that the frame reaches at + 1.
unsigned be16(const std::vector<std::uint8_t>& f, std::size_t at) {
  return (unsigned{f[at]} << 8) | f[at + 1];
}

// A part write frame as sent: offset, part length, total length.
struct PartFrame {
  unsigned offset, length, total;
  // Lets EXPECT_EQ compare whole vectors of frames.
  bool operator==(const PartFrame&) const = default;
};

// Picks part writes out of the recorded frames by their lengths. The 9 bytes are three leading
// bytes plus offset, part length and total, and the 4 are the MAC, so a 400-byte part has the
// length field 413.
std::vector<PartFrame> part_writes() {
  std::vector<PartFrame> out;
  // The minimum of 13 is tested before the part length is read, so a shorter frame is never read
  // beyond its end.
  for (const auto& f : zk::inproc::record().sent)
    if (f[2] == 0x6C && be16(f, 4) >= 13 && be16(f, 4) == 9 + be16(f, 11) + 4)
      out.push_back({be16(f, 9), be16(f, 11), be16(f, 13)});
  return out;
}

// Offsets and wanted lengths of the part reads sent.
std::vector<std::pair<unsigned, unsigned>> part_reads() {
  std::vector<std::pair<unsigned, unsigned>> out;
  // A part read carries 7 data bytes, three leading ones plus offset and wanted length, and has no
  // MAC.
  for (const auto& f : zk::inproc::record().sent)
    if (f[2] == 0x0E && be16(f, 4) == 7) out.emplace_back(be16(f, 9), be16(f, 11));
  return out;
}

class CertTest : public zktest::OpenKeyTest {
 protected:
  // Certificates of up to 900 bytes pass in one shot with this key, and longer ones are moved in
  // parts.
  void configure(keysim::KeyConfig& c) override { c.cert_threshold = 900; }
  long read(int c, int k, std::vector<unsigned char>& buf, unsigned short& len) {
    // Clearing the buffer on each call keeps bytes of an earlier read from passing a later
    // comparison.
    buf.assign(5000, 0);
    return TKDR_CERT_READ(h, 0, c, k, buf.data(), &len);
  }
};

TEST_F(CertTest, WriteReadDeleteAtEachPosition) {
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(c * 2 + k);
      EXPECT_EQ(TKDR_CERT_EXIST(h, 0, c, k), 0);
      // Seeds 0 to 3 give each of the four positions its own content, so a write to the wrong
      // position would be seen.
      auto cert = der(500, static_cast<unsigned>(c * 2 + k));
      ASSERT_EQ(TKDR_CERT_WRITE(h, 0, c, k, cert.data(), 500), 0x9000);
      EXPECT_EQ(key().dev.cert[c][k], std::vector<std::uint8_t>(cert.begin(), cert.end()));
      EXPECT_EQ(TKDR_CERT_EXIST(h, 0, c, k), 1);
    }
  std::vector<unsigned char> buf;
  unsigned short len = 0;
  ASSERT_EQ(read(1, 0, buf, len), 0x9000);
  EXPECT_EQ(len, 500);
  // Position (1, 0) was written with seed 1 * 2 + 0 = 2.
  EXPECT_EQ(0, std::memcmp(buf.data(), der(500, 2).data(), 500));
  EXPECT_EQ(TKDR_CERT_DEL(h, 0, 1, 0), 0x9000);
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 1, 0), 0);
  // Deleting one certificate must leave its neighbour in place.
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 1, 1), 1);
  EXPECT_EQ(TKDR_CERT_DEL(h, 0, 1, 0), 0x6A82);
  EXPECT_EQ(read(1, 0, buf, len), 0x6A82);
  // An index or application the key does not have gives the key's status, not 0. Callers must
  // therefore compare with 1 and not just test for non-zero.
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 2, 0), 0x6A82);
  EXPECT_EQ(TKDR_CERT_EXIST(h, 1, 0, 0), 0x6A82);
  EXPECT_TRUE(part_reads().empty());
}

TEST_F(CertTest, A950ByteCertificateMovesInParts) {
  auto cert = der(950);
  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 0, 1, cert.data(), 950), 0x9000);
  EXPECT_EQ(part_writes(),
            (std::vector<PartFrame>{{0, 400, 950}, {400, 400, 950}, {800, 150, 950}}));
  std::vector<unsigned char> buf;
  unsigned short len = 0;
  ASSERT_EQ(read(0, 1, buf, len), 0x9000);
  EXPECT_EQ(len, 950);
  EXPECT_EQ(0, std::memcmp(buf.data(), cert.data(), 950));
  using P = std::pair<unsigned, unsigned>;
  // Reads do not know the total in advance: each asks for 400 bytes, and the third answer, with
  // its 150, ends the loop because it is short.
  EXPECT_EQ(part_reads(), (std::vector<P>{{0, 400}, {400, 400}, {800, 400}}));
  // Driver and key still share the session.
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 0, 1), 1);
}

TEST_F(CertTest, ThresholdDecidesBetweenOneShotAndParts) {
  // 900 bytes is the last size sent in one shot. 901 becomes three parts of 400, 400 and 101
  // bytes.
  auto at = der(900), above = der(901);
  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, at.data(), 900), 0x9000);
  EXPECT_TRUE(part_writes().empty());
  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 0, 1, above.data(), 901), 0x9000);
  EXPECT_EQ(part_writes().size(), 3u);
  std::vector<unsigned char> buf;
  unsigned short len = 0;
  ASSERT_EQ(read(0, 0, buf, len), 0x9000);
  EXPECT_EQ(len, 900);
  EXPECT_TRUE(part_reads().empty());
  // 800 bytes: two full parts, then an empty one ends the transfer.
  key().config().cert_threshold = 100;
  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 1, 1, at.data(), 800), 0x9000);
  // Drops the frames recorded so far, so the count below covers this read alone.
  zk::inproc::reset();
  ASSERT_EQ(read(1, 1, buf, len), 0x9000);
  EXPECT_EQ(len, 800);
  EXPECT_EQ(part_reads().size(), 3u);
}

TEST_F(CertTest, A2046ByteWriteGoesInSixPartsAnd2047IsRefused) {
  auto cert = der(2047);
  // Refused arguments must be caught before anything is sent, which the unchanged frame count
  // proves.
  std::size_t sent = frames_sent();
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 2047), -2);
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 0), -2);
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), -1), -2);
  // 65546 would become 10 in a 16-bit length, so the range has to be checked on the full value.
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 65536 + 10), -2);
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, nullptr, 10), -2);
  EXPECT_EQ(frames_sent(), sent);

  ASSERT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 2046), 0x9000);
  EXPECT_EQ(part_writes(), (std::vector<PartFrame>{{0, 400, 2046},
                                                   {400, 400, 2046},
                                                   {800, 400, 2046},
                                                   {1200, 400, 2046},
                                                   {1600, 400, 2046},
                                                   {2000, 46, 2046}}));
  // The source holds 2047 bytes and 2046 were written, hence the end moved back by one.
  EXPECT_EQ(key().dev.cert[0][0], std::vector<std::uint8_t>(cert.begin(), cert.end() - 1));
}

TEST_F(CertTest, WritesNeedAuthentication) {
  ASSERT_EQ(TKDR_LOGOUT(h), 0x9000);
  auto cert = der(100);
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 100), 0x6982);
  EXPECT_EQ(TKDR_CERT_DEL(h, 0, 0, 0), 0x6982);
  // Presence can still be asked after logout and gives a plain 0, because the refused write stored
  // nothing.
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 0, 0), 0);
}

TEST_F(CertTest, ReadArgumentsAndPresenceAnswer) {
  unsigned short len = 0;
  std::vector<unsigned char> buf(5000);
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, nullptr, &len), -2);
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), nullptr), -2);
  // A good status without the presence byte is reported as -8, not as an absent certificate.
  Script().then({}).queue();
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 0, 0), -8);
  Script().then({1}, 0x9000, true).queue();
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 0, 0), -3);
}

// Transfers scripted by hand, for answers the software key does not give.
using ScriptedCertTest = zktest::OpenKeyTest;

TEST_F(ScriptedCertTest, OneShotReadOf1200Bytes) {
  Script().then(std::vector<std::uint8_t>(1200, 0x5A)).queue();
  std::vector<unsigned char> buf(5000, 0);
  unsigned short len = 0;
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), 0x9000);
  EXPECT_EQ(len, 1200);
  EXPECT_EQ(buf[1199], 0x5A);
}

TEST_F(ScriptedCertTest, PartReadsEndAtAShortOrEmptyPartOrAFailure) {
  std::vector<unsigned char> buf(5000, 0);
  unsigned short len = 0;
  const std::vector<std::uint8_t> full(400, 0x41), tail(150, 0x42);
  // 0x6AC0 as the first answer switches the read to parts. The total is 400 + 400 + 150 = 950, and
  // the two bytes checked below are the last of the second and of the third part.
  Script().then({}, 0x6AC0).then(full).then(full).then(tail).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), 0x9000);
  EXPECT_EQ(len, 950);
  EXPECT_EQ(buf[799], 0x41);
  EXPECT_EQ(buf[949], 0x42);

  // A certificate of exactly one full part needs a further, empty answer to mark its end.
  Script().then({}, 0x6AC0).then(full).then({}).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), 0x9000);
  EXPECT_EQ(len, 400);

  Script().then({}, 0x6AC0).then(full).then(tail, 0x6A80).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), 0x6A80);
  EXPECT_EQ(len, 150);  // the last part, not the total

  Script().then({}, 0x6AC0).then(full, 0x9000, true).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), -3);
  // The switch status counts only when the mark is right. Otherwise the call ends with -3 and no
  // part is requested.
  Script().then({}, 0x6AC0, true).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), -3);
  Script().then({}, 0x6A82).queue();
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), 0x6A82);
}

TEST_F(ScriptedCertTest, PartWritesFollowEitherSwitchStatusAndStopAtAFailure) {
  auto cert = der(1200);
  // 400 bytes fit into a single part, which then carries offset 0 and a total equal to its own
  // length.
  Script().then({}, 0x6AC0).then({}).queue();
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 400), 0x9000);
  EXPECT_EQ(part_writes(), (std::vector<PartFrame>{{0, 400, 400}}));

  zk::inproc::reset();
  // The second part is refused, so the write returns that status and bytes 800 to 1199 are not
  // sent.
  Script().then({}, 0x6AAA).then({}).then({}, 0x6A80).queue();
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 1200), 0x6A80);
  EXPECT_EQ(part_writes().size(), 2u);  // no third part

  zk::inproc::reset();
  Script().then({}, 0x6AAA).then({}, 0x9000, true).queue();
  EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 1200), -3);
  EXPECT_EQ(part_writes().size(), 1u);

  // One-shot answers other than the two switch statuses are the result.
  for (std::uint16_t sw : {0x9000, 0x6A84}) {
    zk::inproc::reset();
    Script().then({}, sw).queue();
    EXPECT_EQ(TKDR_CERT_WRITE(h, 0, 0, 0, cert.data(), 1200), sw);
    EXPECT_TRUE(part_writes().empty());
  }
}

// A key that keeps sending full parts: the read stops before the caller's 5000 bytes
// would overflow, and the key and driver stay in step.
TEST_F(CertTest, EndlessFullPartsStopAtTheBufferEnd) {
  // Placed straight into the key's storage, since the driver refuses to write more than 2046
  // bytes.
  key().dev.cert[0][0] = std::vector<std::uint8_t>(6000, 0x66);
  std::vector<unsigned char> buf(5001, 0);
  // A guard byte just behind the 5000 bytes that a read may fill.
  buf[5000] = 0xEE;
  unsigned short len = 0;
  EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 0, buf.data(), &len), -8);
  EXPECT_EQ(buf[4999], 0x66);
  EXPECT_EQ(buf[5000], 0xEE);
  auto reads = part_reads();
  // Twelve full parts fill 4800 bytes. The thirteenth brings 400 where 200 fit: the buffer is
  // filled to its end and the call returns -8.
  ASSERT_EQ(reads.size(), 13u);
  EXPECT_EQ(reads.back(), (std::pair<unsigned, unsigned>{4800, 400}));  // always 400 wanted
  EXPECT_EQ(TKDR_CERT_EXIST(h, 0, 0, 0), 1);

  // Certificates that fill the buffer exactly, or nearly, still come whole.
  for (std::size_t n : {4999u, 5000u}) {
    SCOPED_TRACE(n);
    key().dev.cert[0][1] = std::vector<std::uint8_t>(n, 0x67);
    zk::inproc::reset();
    EXPECT_EQ(TKDR_CERT_READ(h, 0, 0, 1, buf.data(), &len), 0x9000);
    EXPECT_EQ(len, n);
    EXPECT_EQ(buf[n - 1], 0x67);
    EXPECT_EQ(buf[5000], 0xEE);
    // The request stays at 400 even when less room is left, so the limit must be applied to the
    // answer.
    for (const auto& r : part_reads()) EXPECT_EQ(r.second, 400u);
  }
}

}  // namespace
