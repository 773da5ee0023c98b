// Digests on the software key, compared with OpenSSL's digests of the same message.
#include <openssl/evp.h>

#include <vector>

#include "p11_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Runs the digest entry points over one logged-in session and compares the results with HostDigest
// on the same bytes. An init opens the operation, then either Single finishes it in one call or a
// series of Update calls is closed by Final. The two paths share the operation but split the
// lengths: Single takes up to 64 bytes, while an update takes 65 to 10240. The wrappers pass the
// size of out as the room and resize it to the length reported, so tests set the size again before
// reusing the vector.
Bytes Message(std::size_t n, unsigned char seed = 1) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(seed + i * 7);
  return m;
}

Bytes HostDigest(const EVP_MD* md, const Bytes& m) {
  Bytes d(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &len, md, nullptr), 1);
  d.resize(len);
  return d;
}

struct Alg {
  CK_MECHANISM_TYPE mech;
  // A pointer to OpenSSL's getter, called when a test needs the digest, so the table holds no
  // digest objects.
  const EVP_MD* (*md)();
};
const Alg kAlgs[] = {
    {CKM_MD5, EVP_md5}, {CKM_SHA_1, EVP_sha1}, {CKM_ZK_SHA256, EVP_sha256}, {CKM_ZK_SM3, EVP_sm3}};

class Digest : public zktest::P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    h_ = open_session();
    ASSERT_EQ(login(h_), CKR_OK);
  }
  CK_RV Init(CK_MECHANISM_TYPE mech) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_DigestInit(h_, &m);
  }
  CK_RV Update(const Bytes& part) {
    return C_DigestUpdate(h_, const_cast<unsigned char*>(part.data()), part.size());
  }
  CK_RV Final(Bytes& out) {
    CK_ULONG len = out.size();
    CK_RV rv = C_DigestFinal(h_, out.data(), &len);
    // The resize also happens on failure: after a too-small room out takes the size the call asked
    // for, and its contents are then no digest.
    out.resize(len);
    return rv;
  }
  CK_RV Single(const Bytes& m, Bytes& out) {
    CK_ULONG len = out.size();
    CK_RV rv = C_Digest(h_, const_cast<unsigned char*>(m.data()), m.size(), out.data(), &len);
    out.resize(len);
    return rv;
  }
  CK_SESSION_HANDLE h_ = 0;
};

TEST_F(Digest, SinglePartEqualsOpenSsl) {
  const Bytes m = Message(64);
  for (const Alg& a : kAlgs) {
    SCOPED_TRACE(a.mech);
    const Bytes want = HostDigest(a.md(), m);
    ASSERT_EQ(Init(a.mech), CKR_OK);
    // A size query gives the length and keeps the operation.
    CK_ULONG len = 0;
    ASSERT_EQ(C_Digest(h_, const_cast<unsigned char*>(m.data()), m.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, want.size());
    // 64 bytes exceed the longest digest in the table; Single trims the vector to the real length.
    Bytes got(64);
    ASSERT_EQ(Single(m, got), CKR_OK);
    EXPECT_EQ(got, want);
    EXPECT_EQ(Single(m, got), CKR_OPERATION_NOT_INITIALIZED) << "the digest ended the operation";
  }
}

TEST_F(Digest, MultiPartDigestsAllPartsAsOneMessage) {
  // 65 and 10240 are the two ends of the accepted range for an update.
  const Bytes parts[] = {Message(65, 3), Message(10240, 5), Message(100, 9)};
  Bytes whole;
  for (const Bytes& p : parts) whole.insert(whole.end(), p.begin(), p.end());
  for (const Alg& a : kAlgs) {
    SCOPED_TRACE(a.mech);
    ASSERT_EQ(Init(a.mech), CKR_OK);
    for (const Bytes& p : parts) ASSERT_EQ(Update(p), CKR_OK);
    Bytes got(32);
    ASSERT_EQ(Final(got), CKR_OK);
    EXPECT_EQ(got, HostDigest(a.md(), whole));
  }
}

TEST_F(Digest, LengthBoundsKeepTheOperation) {
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  Bytes out(20);
  // 65 is one too many for a single call and, in the next line, 64 is one too few for an update.
  // Neither error ends the operation, as the successful digest at the end shows.
  EXPECT_EQ(Single(Message(65), out), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Update(Message(64)), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Update(Message(10241)), CKR_DATA_LEN_RANGE);
  // The key refuses an empty message.
  out.resize(20);
  EXPECT_EQ(Single(Bytes{}, out), CKR_DEVICE_ERROR);
  out.resize(20);
  ASSERT_EQ(Single(Message(64), out), CKR_OK);
  EXPECT_EQ(out, HostDigest(EVP_sha1(), Message(64)));
}

TEST_F(Digest, FinalWithoutPartsNeverReturnsAnEarlierDigest) {
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(Update(Message(100)), CKR_OK);
  Bytes out(20);
  ASSERT_EQ(Final(out), CKR_OK);

  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  // Zeros make it visible if the failing call below wrote the earlier digest into the buffer.
  out.assign(20, 0);
  EXPECT_EQ(Final(out), CKR_DEVICE_ERROR);
  EXPECT_EQ(out, Bytes(20, 0));
  // Still active: a part now gives the digest of that part alone.
  ASSERT_EQ(Update(Message(70)), CKR_OK);
  out.resize(20);
  ASSERT_EQ(Final(out), CKR_OK);
  EXPECT_EQ(out, HostDigest(EVP_sha1(), Message(70)));
}

TEST_F(Digest, FinalRoomAndSizeQuery) {
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(Update(Message(65)), CKR_OK);
  CK_ULONG len = 0;
  ASSERT_EQ(C_DigestFinal(h_, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  Bytes out(19);
  EXPECT_EQ(Final(out), CKR_BUFFER_TOO_SMALL);
  // The failing call still reported the 20 bytes needed, and the wrapper grew the vector to that
  // size.
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(Final(out), CKR_OPERATION_NOT_INITIALIZED) << "a too-small room ends the operation";
  // The next operation starts without the earlier parts.
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(Update(Message(66)), CKR_OK);
  out.resize(20);
  ASSERT_EQ(Final(out), CKR_OK);
  EXPECT_EQ(out, HostDigest(EVP_sha1(), Message(66)));
}

TEST_F(Digest, MessageOverTheBoundIsRefusedAndTheRestStands) {
  ASSERT_EQ(Init(CKM_ZK_SHA256), CKR_OK);
  const Bytes part = Message(10240);
  Bytes whole;
  CK_RV rv = CKR_OK;
  while ((rv = Update(part)) == CKR_OK) whole.insert(whole.end(), part.begin(), part.end());
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  // The refused part was not added to whole. Reaching a million bytes takes at least 98 accepted
  // parts, since 97 * 10240 is 993280.
  EXPECT_GE(whole.size(), 1000000u);
  Bytes out(32);
  // The refusal left the operation and its accepted parts intact, so the digest covers exactly
  // whole.
  ASSERT_EQ(Final(out), CKR_OK);
  EXPECT_EQ(out, HostDigest(EVP_sha256(), whole));
}

TEST_F(Digest, InitAndCallErrors) {
  // A known mechanism that is no digest gets a different error from an unknown number.
  EXPECT_EQ(Init(CKM_RSA_PKCS), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(Init(0x12345), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_DigestInit(h_, nullptr), CKR_ARGUMENTS_BAD);
  Bytes out(20);
  EXPECT_EQ(Single(Message(10), out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Update(Message(100)), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Final(out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_DigestKey(h_, 1), CKR_FUNCTION_NOT_SUPPORTED);

  ASSERT_EQ(C_Logout(h_), CKR_OK);
  EXPECT_EQ(Init(CKM_SHA_1), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Digest, NoDigestSurvivesFinalize) {
  ASSERT_EQ(Init(CKM_SHA_1), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h_ = open_session();
  Bytes out(20);
  // No login follows the reopening, and the call still reports the missing operation.
  EXPECT_EQ(Single(Message(10), out), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
