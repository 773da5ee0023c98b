// Public-key export and key import, RSA and SM2, at container 1 key index 0.
#include <gtest/gtest.h>

#include "test_keys_util.h"
#include "tk_keys_cmd.h"

using keytest::bn;
using keytest::queue_sealed;
using keytest::ref_point;
using keytest::sent_frames;

namespace {

using V = std::vector<std::uint8_t>;

// Copies a record field into a vector, so that fields of a chosen length can be compared whole and
// printed on a mismatch.
V field(const std::uint8_t* p, std::size_t n) {
  return V(p, p + n);
}

class ExportTest : public zktest::KeyTest {
 protected:
  // The plaintext of the last import frame of ins, decrypted as the key would.
  V import_plaintext(std::uint8_t ins, std::size_t head, V* clear = nullptr) {
    // The first head bytes of the frame travel in clear and the rest is sealed. Decryption uses
    // the session the key holds at the time of the call, so the tests call this straight after the
    // import.
    auto f = sent_frames(ins, true);
    if (f.empty()) return {};
    const V& d = f.back().data;
    if (clear) *clear = V(d.begin(), d.begin() + static_cast<long>(head));
    auto p = keysim::chan::open_payload(key.session(), keysim::chan::kKeyData, d.data() + head,
                                        d.size() - head, "DAT");
    // A missing frame and a failed decryption both come back empty. Callers compare with bytes
    // they know, so either one fails the test.
    return p ? *p : V{};
  }

  // Builds the caller's record from an OpenSSL key. The length is given in bits, while the fields
  // are filled in bytes: for 1024 bits, n, e and d take 128 bytes and the five prime-related
  // values 64. The exponent e is padded to the full modulus length.
  static TK_RSA_PRI_KEY rsa_record(const EVP_PKEY* k, unsigned bits) {
    TK_RSA_PRI_KEY r;
    // Zeroed first, so that the part of each field beyond a shorter key's bytes is 0.
    std::memset(&r, 0, sizeof r);
    r.len = static_cast<uint16_t>(bits);
    const std::size_t L = bits / 8;
    // Values go to the front of their field, not the end, so a 1024-bit key leaves the tail
    // unused.
    auto put = [](std::uint8_t* f, const V& v) { std::copy(v.begin(), v.end(), f); };
    put(r.n, bn(k, OSSL_PKEY_PARAM_RSA_N, L));
    put(r.e, bn(k, OSSL_PKEY_PARAM_RSA_E, L));
    put(r.d, bn(k, OSSL_PKEY_PARAM_RSA_D, L));
    put(r.p, bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1, L / 2));
    put(r.q, bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2, L / 2));
    put(r.dp, bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1, L / 2));
    put(r.dq, bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2, L / 2));
    put(r.qinv, bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, L / 2));
    return r;
  }
};

TEST_F(ExportTest, RsaExportOfAPairGeneratedOnTheKey) {
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1024, TK_ALG_RSA), TK_OK);
  // The pair is read from the simulated key itself, which gives the expected bytes without going
  // through the driver.
  const EVP_PKEY* k = key.pairs.at(1, 0)->rsa.get();
  TK_RSA_PUB_KEY rec;
  std::memset(&rec, 0, sizeof rec);
  ASSERT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_RSA, &rec), TK_OK);
  // The driver's RSA export goes out as 0x2A, while the general command further down uses 0x76
  // with the algorithm as a fourth byte.
  EXPECT_EQ(sent_frames(0x2A, true).back().data, (V{0, 0, 1}));
  EXPECT_EQ(rec.len, 1024);
  EXPECT_EQ(field(rec.n, 128), bn(k, OSSL_PKEY_PARAM_RSA_N, 128));
  EXPECT_EQ(field(rec.e, 128), bn(k, OSSL_PKEY_PARAM_RSA_E, 128));
  // Both records were zeroed by the caller or must be padded: a 1024-bit key fills half of each
  // 256-byte field and the other half reads 0.
  EXPECT_EQ(field(rec.n + 128, 128), V(128, 0));
  EXPECT_EQ(field(rec.e + 128, 128), V(128, 0));

  // The command layer: bytes from TK_RSA_PUB_EXPORT, bits from the alg-0 branch.
  TK_RSA_PUB_KEY cmd;
  ASSERT_EQ(TK_RSA_PUB_EXPORT(handle, 0, 1, 0, &cmd), TK_OK);
  // The same key is 128 here and 1024 below: the unit of len depends on which function filled the
  // record.
  EXPECT_EQ(cmd.len, 128);
  ASSERT_EQ(TK_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_RSA, &cmd), TK_OK);
  EXPECT_EQ(cmd.len, 1024);
  EXPECT_EQ(sent_frames(0x76, true).back().data, (V{0, 0, 1, 0}));
  EXPECT_EQ(0, std::memcmp(cmd.n, rec.n, 256));
  // Nothing at the mirrored position.
  EXPECT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 0, 1, TK_ALG_RSA, &cmd), 0x6A82);
}

TEST_F(ExportTest, Rsa2048PrivateImportIsSentInItsParts) {
  keysim::Pkey ref = keytest::ref_rsa(2048);
  ASSERT_TRUE(ref);
  TK_RSA_PRI_KEY rec = rsa_record(ref.get(), 2048);
  // The copy shows that the import leaves the caller's record unchanged.
  const TK_RSA_PRI_KEY copy = rec;
  ASSERT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &rec), TK_OK);
  EXPECT_EQ(0, std::memcmp(&rec, &copy, sizeof rec));

  V clear;
  V plain = import_plaintext(0x2B, 5, &clear);
  // The last two clear bytes are the length in bits, high byte first: 2048 is 0x0800.
  EXPECT_EQ(clear, (V{0, 0, 1, 0x08, 0x00}));
  V want;
  // The sealed part is n, e, d and then the five half-length values, with no gaps: 3 * 256 + 5 *
  // 128 = 1408 bytes.
  for (const std::uint8_t* f : {rec.n, rec.e, rec.d}) want.insert(want.end(), f, f + 256);
  for (const std::uint8_t* f : {rec.p, rec.q, rec.dp, rec.dq, rec.qinv})
    want.insert(want.end(), f, f + 128);
  ASSERT_EQ(want.size(), 3 * 256 + 5 * 128u);
  EXPECT_EQ(plain, want);

  const EVP_PKEY* held = key.pairs.at(1, 0)->rsa.get();
  ASSERT_TRUE(held);
  EXPECT_FALSE(key.pairs.at(0, 1)->rsa);
  EXPECT_EQ(EVP_PKEY_eq(held, ref.get()), 1);
  // EVP_PKEY_eq compares the public parts only, so the private exponent needs a check of its own.
  EXPECT_EQ(bn(held, OSSL_PKEY_PARAM_RSA_D, 256), bn(ref.get(), OSSL_PKEY_PARAM_RSA_D, 256));

  TK_RSA_PUB_KEY pub;
  std::memset(&pub, 0, sizeof pub);
  ASSERT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_RSA, &pub), TK_OK);
  EXPECT_EQ(pub.len, 2048);
  EXPECT_EQ(field(pub.n, 256), field(rec.n, 256));
  EXPECT_EQ(field(pub.e, 256), field(rec.e, 256));
  unsigned short bits = 0;
  ASSERT_EQ(TKDR_GET_KEY_PAIR_LEN(handle, 0, 1, 0, TK_ALG_RSA, &bits), TK_OK);
  EXPECT_EQ(bits, 2048);
}

TEST_F(ExportTest, RsaPublicImportAndItsLengthField) {
  keysim::Pkey ref = keytest::ref_rsa(1024);
  TK_RSA_PRI_KEY full = rsa_record(ref.get(), 1024);
  TK_RSA_PUB_KEY rec;
  // Relies on the private record beginning with the same length, n and e fields as the public one.
  std::memcpy(&rec, &full, sizeof rec);
  // The length is cut down to whole bytes: 1031 / 8 is 128, and 128 * 8 is 1024 again. So the
  // three lengths send the same 0x0400 and the same 256 bytes of n and e.
  for (unsigned len : {1024u, 1025u, 1031u}) {
    SCOPED_TRACE(len);
    rec.len = static_cast<uint16_t>(len);
    const TK_RSA_PUB_KEY copy = rec;
    ASSERT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &rec), TK_OK);
    EXPECT_EQ(0, std::memcmp(&rec, &copy, sizeof rec));
    V clear;
    V plain = import_plaintext(0x6D, 5, &clear);
    EXPECT_EQ(clear, (V{0, 0, 1, 0x04, 0x00}));
    V want = field(rec.n, 128);
    want.insert(want.end(), rec.e, rec.e + 128);
    EXPECT_EQ(plain, want);
  }
  const EVP_PKEY* held = key.pairs.at(1, 0)->rsa.get();
  ASSERT_TRUE(held);
  // Importing a public key must leave the position without a private part, even though the record
  // came from a full pair.
  EXPECT_FALSE(keysim::pk::has_private(held));
  EXPECT_EQ(EVP_PKEY_eq(held, ref.get()), 1);

  const std::size_t sent = frames_sent();
  // In whole bytes these are 125, 0, 512 and 257. Neither 128 nor 256 is among them, so both
  // imports refuse the length before a frame is sent.
  for (unsigned len : {1000u, 0u, 4096u, 2056u}) {
    rec.len = static_cast<uint16_t>(len);
    full.len = static_cast<uint16_t>(len);
    EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &rec), TK_ERR_ARG) << len;
    EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &full), TK_ERR_ARG) << len;
  }
  EXPECT_EQ(frames_sent(), sent);
}

TEST_F(ExportTest, Sm2ImportAndExport) {
  keysim::Pkey ref = keytest::ref_sm2();
  ASSERT_TRUE(ref);
  const V point = ref_point(ref.get());
  // One leading format byte, then 32 bytes of x and 32 of y. The records and the sealed payload
  // leave the leading byte out, which is why the copies below start at offset 1.
  ASSERT_EQ(point.size(), 65u);
  TK_SM2_PRI_KEY pri;
  pri.kind = 0xDEADBEEF;  // not read
  pri.bits = 256;
  V d = bn(ref.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
  std::copy(d.begin(), d.end(), pri.d);
  const TK_SM2_PRI_KEY pri_copy = pri;
  ASSERT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &pri), TK_OK);
  EXPECT_EQ(0, std::memcmp(&pri, &pri_copy, sizeof pri));
  V clear;
  EXPECT_EQ(import_plaintext(0x77, 6, &clear), d);
  // The clear part is one byte longer than for RSA: the algorithm, 1, comes before the length, and
  // 256 is 0x0100.
  EXPECT_EQ(clear, (V{0, 0, 1, 1, 0x01, 0x00}));
  ASSERT_TRUE(key.pairs.at(1, 0)->sm2);
  EXPECT_FALSE(key.pairs.at(0, 1)->sm2);

  TK_SM2_PUB_KEY pub;
  // A non-zero fill, so that the kind and length checked below must have been written by the
  // export.
  std::memset(&pub, 0xEE, sizeof pub);
  ASSERT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_SM2, &pub), TK_OK);
  EXPECT_EQ(sent_frames(0x76, true).back().data, (V{0, 0, 1, 1}));
  EXPECT_EQ(pub.kind, 2u);
  EXPECT_EQ(pub.bits, 256u);
  EXPECT_EQ(field(pub.x, 32), V(point.begin() + 1, point.begin() + 33));
  EXPECT_EQ(field(pub.y, 32), V(point.begin() + 33, point.end()));

  // Importing the pair's own public key keeps the pair; another one replaces it.
  pub.kind = 77;
  ASSERT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &pub), TK_OK);
  EXPECT_EQ(import_plaintext(0x78, 6), V(point.begin() + 1, point.end()));
  EXPECT_TRUE(keysim::pk::has_private(key.pairs.at(1, 0)->sm2.get()));
  // A second call gives a different pair. Its public key does not fit the private key held at this
  // position, so the old pair has to go and only the public key remains.
  keysim::Pkey other = keytest::ref_sm2();
  const V p2 = ref_point(other.get());
  std::copy(p2.begin() + 1, p2.begin() + 33, pub.x);
  std::copy(p2.begin() + 33, p2.end(), pub.y);
  ASSERT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &pub), TK_OK);
  EXPECT_FALSE(keysim::pk::has_private(key.pairs.at(1, 0)->sm2.get()));
  EXPECT_EQ(EVP_PKEY_eq(key.pairs.at(1, 0)->sm2.get(), other.get()), 1);

  const std::size_t sent = frames_sent();
  // SM2 takes exactly 256 bits. 255 is refused and not rounded, unlike the odd lengths of RSA.
  pri.bits = 255;
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &pri), TK_ERR_ARG);
  pub.bits = 512;
  EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &pub), TK_ERR_ARG);
  EXPECT_EQ(frames_sent(), sent);
}

TEST_F(ExportTest, ExportAnswerLengths) {
  struct Case {
    unsigned alg;
    std::size_t data;
    long result;
    unsigned len;
  } cases[] = {
      {TK_ALG_RSA, 512, TK_OK, 2048},     {TK_ALG_RSA, 256, TK_OK, 1024},
      {TK_ALG_RSA, 257, TK_OK, 1024},     {TK_ALG_RSA, 514, TK_ERR_RANGE, 0},
      {TK_ALG_RSA, 200, TK_ERR_RANGE, 0}, {TK_ALG_RSA, 0, TK_ERR_RANGE, 0},
      {TK_ALG_SM2, 64, TK_OK, 256},       {TK_ALG_SM2, 65, TK_OK, 256},
      {TK_ALG_SM2, 40, TK_ERR_RANGE, 0},  {TK_ALG_SM2, 66, TK_ERR_RANGE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alg) + " " + std::to_string(c.data));
    V data(c.data);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    // Puts a sealed answer of the chosen length in place of the key's own, so no key pair has to
    // exist at this position.
    queue_sealed(data);
    // One buffer serves both record types. It is large enough for the RSA record, and its 0xA5
    // fill shows what was written.
    std::uint8_t rec[514];
    std::memset(rec, 0xA5, sizeof rec);
    const long r = TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, c.alg, rec);
    EXPECT_EQ(r, c.result);
    if (r != TK_OK) {
      // The record is left exactly as it was, length field included.
      EXPECT_EQ(V(rec, rec + sizeof rec), V(sizeof rec, 0xA5));
      continue;
    }
    const std::size_t half = c.data / 2;
    if (c.alg == TK_ALG_RSA) {
      TK_RSA_PUB_KEY k;
      std::memcpy(&k, rec, sizeof k);
      EXPECT_EQ(k.len, c.len);
      EXPECT_EQ(field(k.n, half), V(data.begin(), data.begin() + static_cast<long>(half)));
      EXPECT_EQ(field(k.e, half), V(data.begin() + static_cast<long>(half),
                                    data.begin() + static_cast<long>(2 * half)));
      // The rest of the field is zeroed by the export itself, since the buffer held 0xA5. For a
      // 2048-bit key the rest is empty and the comparison holds trivially.
      EXPECT_EQ(field(k.e + half, 256 - half), V(256 - half, 0));
    } else {
      TK_SM2_PUB_KEY k;
      std::memcpy(&k, rec, sizeof k);
      EXPECT_EQ(k.kind, 2u);
      EXPECT_EQ(k.bits, c.len);
      EXPECT_EQ(field(k.y, 32), V(data.begin() + 32, data.begin() + 64));
      // The SM2 record is 72 bytes: two 4-byte numbers and two 32-byte coordinates. Nothing may be
      // written past them.
      EXPECT_EQ(V(rec + 72, rec + sizeof rec), V(sizeof rec - 72, 0xA5));
    }
  }
}

TEST_F(ExportTest, EncryptedAnswerFaultsLeaveTheRecord) {
  // Both pairs must exist, because the faults damage a genuine answer.
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 1024, TK_ALG_RSA), TK_OK);
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(handle, 0, 1, 0, 256, TK_ALG_SM2), TK_OK);
  struct Case {
    const char* name;
    keysim::Faults f;
    long result;
  };
  // Builds a set of faults within one expression, so that the table of cases can be constant.
  auto mk = [](auto set) {
    keysim::Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"mac", mk([](keysim::Faults& f) { f.flip_mac = true; }), TK_ERR_MAC},
      {"tag", mk([](keysim::Faults& f) { f.missing_tag = true; }), TK_ERR_TAG},
      {"padding", mk([](keysim::Faults& f) { f.bad_padding = true; }), TK_ERR_PADDING},
      {"mark", mk([](keysim::Faults& f) { f.bad_mark_echo = true; }), TK_ERR_MARK},
      {"status", mk([](keysim::Faults& f) { f.status_word = 0x6A82; }), 0x6A82},
  };
  for (const Case& c : cases) {
    for (unsigned alg : {unsigned{TK_ALG_RSA}, unsigned{TK_ALG_SM2}}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(alg));
      keysim::Faults f = c.f;
      // The two algorithms are exported through different commands, so the fault has to be aimed
      // at the right one.
      f.only_ins = alg == TK_ALG_RSA ? 0x2A : 0x76;
      key.set_faults(f);
      std::uint8_t rec[514];
      std::memset(rec, 0x3C, sizeof rec);
      EXPECT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, alg, rec), c.result);
      // A record filled before the answer was fully checked would show here.
      EXPECT_EQ(V(rec, rec + sizeof rec), V(sizeof rec, 0x3C));
    }
  }
  TK_RSA_PUB_KEY ok;
  // After the last fault a normal export works again, so the failures have not spoiled the
  // session.
  EXPECT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_RSA, &ok), TK_OK);
}

TEST_F(ExportTest, KeyRefusesKeysItCannotUse) {
  keysim::Pkey ref = keytest::ref_rsa(1024);
  TK_RSA_PRI_KEY bad = rsa_record(ref.get(), 1024);
  // One flipped bit makes the private exponent disagree with n and e. The driver sends such a
  // record, and it is the key that refuses it with 0x6A80.
  bad.d[5] ^= 0x40;
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &bad), 0x6A80);
  TK_RSA_PRI_KEY shortn = rsa_record(ref.get(), 1024);
  // With a zero top byte the modulus has at most 1016 bits, less than the 1024 that the record
  // claims.
  shortn.n[0] = 0;
  EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &shortn), 0x6A80);
  TK_SM2_PUB_KEY off;
  off.bits = 256;
  // These coordinates do not form a point on the curve.
  std::memset(off.x, 0x11, 32);
  std::memset(off.y, 0x22, 32);
  EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &off), 0x6A80);
  TK_SM2_PRI_KEY zero;
  zero.bits = 256;
  // Zero is not a valid private key. Together with the value above the order, it tests both ends
  // of the range.
  std::memset(zero.d, 0, 32);
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &zero), 0x6A80);
  std::memset(zero.d, 0xFF, 32);  // above the group order
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, &zero), 0x6A80);
  // Refused imports must leave the position empty, with no half-stored key.
  EXPECT_FALSE(key.pairs.at(1, 0)->rsa);
  EXPECT_FALSE(key.pairs.at(1, 0)->sm2);
}

TEST_F(ExportTest, MissingRecordsSendNothing) {
  EXPECT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_RSA, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_PUB_KEY_EXPORT(handle, 0, 1, 0, TK_ALG_SM2, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TKDR_PRI_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_SM2, nullptr), TK_ERR_ARG);
  EXPECT_EQ(TK_RSA_PUB_EXPORT(handle, 0, 1, 0, nullptr), TK_ERR_ARG);
  TK_RSA_PUB_KEY bytes_rec;
  std::memset(&bytes_rec, 0, sizeof bytes_rec);
  // Taken as bytes, 1024 would mean 8192 bits. In the other direction, 128 taken as bits is only
  // 16 bytes. Both are refused as arguments.
  bytes_rec.len = 1024;  // the command layer wants bytes
  EXPECT_EQ(TK_RSA_PUB_IMPORT(handle, 0, 1, 0, &bytes_rec), TK_ERR_ARG);
  bytes_rec.len = 128;  // and the alg-0 branch bits
  EXPECT_EQ(TK_PUB_KEY_IMPORT(handle, 0, 1, 0, TK_ALG_RSA, &bytes_rec), TK_ERR_ARG);
  // The total is still 0, so these checks come even before the session refresh.
  EXPECT_EQ(frames_sent(), 0u);
}

}  // namespace
