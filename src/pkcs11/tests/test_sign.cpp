// Signing and verification on the software key; every signature is checked with OpenSSL
// against the public key the key was given.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p11_fixture.h"
#include "p11_objects.h"
#include "p11_sign.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

Bytes Message(std::size_t n, unsigned char seed = 3) {
  Bytes m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(seed + i * 13);
  return m;
}
Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Polls f until it is true or a minute has passed.
template <class F>
bool Eventually(F f) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keys made once per process; every fresh software key gets references to them.
EVP_PKEY* SharedKey(const char* kind) {
  static EVP_PKEY* rsa2048 = EVP_RSA_gen(2048);
  static EVP_PKEY* rsa1024 = EVP_RSA_gen(1024);
  static EVP_PKEY* sm2 = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  std::string k = kind;
  return k == "rsa2048" ? rsa2048 : k == "rsa1024" ? rsa1024 : sm2;
}
keysim::Pkey Ref(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return keysim::Pkey(k);
}

const EVP_MD* MdOf(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_MD5_RSA_PKCS:
      return EVP_md5();
    case CKM_SHA1_RSA_PKCS:
      return EVP_sha1();
    default:
      return EVP_sha256();
  }
}

// RSA PKCS#1 v1.5 signature of msg under md, checked by OpenSSL.
bool RsaVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The block inside an RSA signature: what the public-key operation gives back, with the
// type 1 padding removed (pad) or left on (no padding).
Bytes RsaRecover(EVP_PKEY* key, const Bytes& sig, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  Bytes out(512);
  size_t len = out.size();
  bool ok = EVP_PKEY_verify_recover_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1 &&
            EVP_PKEY_verify_recover(ctx, out.data(), &len, sig.data(), sig.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? len : 0);
  return ok ? out : Bytes{0xDE, 0xAD};
}

// SM2 signature r || s of msg with the default user id, checked by OpenSSL.
bool Sm2Verifies(EVP_PKEY* key, const Bytes& msg, const Bytes& sig) {
  if (sig.size() != 64) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int dlen = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  static const char kId[] = "1234567812345678";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, kId, 16);
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, der, static_cast<size_t>(dlen), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

// DigestInfo of SHA-1(msg).
Bytes Sha1DigestInfo(const Bytes& msg) {
  Bytes di = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
              0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
  unsigned char d[20];
  unsigned int n = 0;
  EVP_Digest(msg.data(), msg.size(), d, &n, EVP_sha1(), nullptr);
  di.insert(di.end(), d, d + n);
  return di;
}

constexpr char kName[] = "test-container";
constexpr CK_ULONG kSm2 = CKM_ZK_SM2_SM3_SIGN;

// A logged-in session on a key with, in container 0: RSA-2048 at key index 0 and SM2 at key
// index 1; in container 1: RSA-1024 at key index 0.
class P11Sign : public zktest::P11Test {
 protected:
  void configure(keysim::KeyConfig& cfg) override {
    cfg.confirm = confirm_;
    cfg.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(log_mutex_);
      log_.push_back(line);
    };
  }

  void SetUp() override {
    P11Test::SetUp();
    if (HasFatalFailure()) return;
    Provision(*key_);
    h_ = open_session();
    ASSERT_EQ(login(h_), CKR_OK);
    rsa_ = FindKey(CKO_PRIVATE_KEY, CKK_RSA, 0, 0);
    sm2_ = FindKey(CKO_PRIVATE_KEY, ZKK_SM2, 0, 1);
    rsa1024_ = FindKey(CKO_PRIVATE_KEY, CKK_RSA, 1, 0);
    rsaPub_ = FindKey(CKO_PUBLIC_KEY, CKK_RSA, 0, 0);
    sm2Pub_ = FindKey(CKO_PUBLIC_KEY, ZKK_SM2, 0, 1);
    ASSERT_NE(rsaPub_, 0u);
    ASSERT_NE(sm2Pub_, 0u);
    ASSERT_NE(rsa_, 0u);
    ASSERT_NE(sm2_, 0u);
    ASSERT_NE(rsa1024_, 0u);
  }

  void Provision(keysim::Key& k) {
    k.pairs.at(0, 0)->rsa = Ref(SharedKey("rsa2048"));
    k.pairs.at(0, 1)->sm2 = Ref(SharedKey("sm2"));
    k.pairs.at(1, 0)->rsa = Ref(SharedKey("rsa1024"));
    for (int c = 0; c < 2; ++c) {
      std::string name = std::string(kName) + char('0' + c);
      std::copy(name.begin(), name.end(), k.dev.cap_area.begin() + ZK_CapNameOff(c));
      k.dev.cap_area[ZK_CapLenOff(c)] = static_cast<unsigned char>(name.size());
      k.dev.cap_area[ZK_CapLenOff(c) + 1] = 0;
    }
  }

  // The key object of the class and type at the position (its CKA_ID is the container's name,
  // "#", then "2" for key index 0 and "1" for key index 1).
  CK_OBJECT_HANDLE FindKey(CK_OBJECT_CLASS cls, CK_KEY_TYPE type, int c, int k) {
    std::string id = std::string(kName) + char('0' + c) + (k == 0 ? "#2" : "#1");
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(h_, tpl, 3), CKR_OK);
    EXPECT_EQ(C_FindObjects(h_, &found, 1, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(h_), CKR_OK);
    return n == 1 ? found : 0;
  }

  CK_RV SignInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_SignInit(h_, &m, key);
  }
  CK_RV VerifyInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_VerifyInit(h_, &m, key);
  }
  // C_Sign into a buffer of room bytes; sig gets the result length.
  CK_RV SignOnce(const Bytes& msg, Bytes& sig, CK_ULONG room = 512) {
    sig.assign(room, 0);
    CK_ULONG len = room;
    CK_RV rv = C_Sign(h_, const_cast<unsigned char*>(msg.data()), msg.size(), sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    last_len_ = len;
    return rv;
  }
  CK_RV Sign(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& msg, Bytes& sig) {
    if (CK_RV rv = SignInit(mech, key); rv != CKR_OK) return rv;
    return SignOnce(msg, sig);
  }
  CK_RV Update(const Bytes& part) {
    return C_SignUpdate(h_, const_cast<unsigned char*>(part.data()), part.size());
  }
  CK_RV Final(Bytes& sig) {
    sig.assign(512, 0);
    CK_ULONG len = sig.size();
    CK_RV rv = C_SignFinal(h_, sig.data(), &len);
    sig.resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  CK_RV Verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, const Bytes& msg, const Bytes& sig) {
    if (CK_RV rv = VerifyInit(mech, key); rv != CKR_OK) return rv;
    return C_Verify(h_, const_cast<unsigned char*>(msg.data()), msg.size(),
                    const_cast<unsigned char*>(sig.data()), sig.size());
  }
  bool Logged(const std::string& what) {
    std::lock_guard<std::mutex> g(log_mutex_);
    for (auto& l : log_)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
  void AskConfirmation() { key_->pairs.set_confirm_hashes(keysim::kAllHashes); }

  keysim::Confirm confirm_ = keysim::Confirm::kOk;
  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE rsa_ = 0, sm2_ = 0, rsa1024_ = 0, rsaPub_ = 0, sm2Pub_ = 0;
  CK_ULONG last_len_ = 0;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// ---- signatures checked by OpenSSL ----

TEST_F(P11Sign, RsaWithTheKeysDigestVerifiesWithOpenSsl) {
  const Bytes msg = Str("<d><m><k>payee</k><v>A</v></m></d> and more");
  for (CK_MECHANISM_TYPE mech : {CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_ZK_SHA256_RSA_PKCS}) {
    SCOPED_TRACE(mech);
    Bytes sig;
    ASSERT_EQ(Sign(mech, rsa_, msg, sig), CKR_OK);
    ASSERT_EQ(sig.size(), 256u);
    EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), MdOf(mech), msg, sig));
    ASSERT_EQ(Sign(mech, rsa1024_, msg, sig), CKR_OK);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(RsaVerifies(SharedKey("rsa1024"), MdOf(mech), msg, sig));
  }
}

TEST_F(P11Sign, Sm2WithTheDefaultUserIdVerifiesWithOpenSsl) {
  for (const Bytes& msg : {Str("abc"), Message(10240), Bytes{}}) {
    SCOPED_TRACE(msg.size());
    Bytes sig;
    ASSERT_EQ(Sign(kSm2, sm2_, msg, sig), CKR_OK);
    EXPECT_TRUE(Sm2Verifies(SharedKey("sm2"), msg, sig));
  }
  // The other SM2 number signs the same way.
  Bytes sig;
  ASSERT_EQ(Sign(CKM_ZK_SM2_SIGN, sm2_, Str("abc"), sig), CKR_OK);
  EXPECT_TRUE(Sm2Verifies(SharedKey("sm2"), Str("abc"), sig));
}

TEST_F(P11Sign, RsaPkcsSignsTheCallersData) {
  EVP_PKEY* pub = SharedKey("rsa2048");
  const Bytes msg = Str("signed as a DigestInfo");
  Bytes sig;
  // A DigestInfo: a standard SHA-1 signature of the message.
  ASSERT_EQ(Sign(CKM_RSA_PKCS, rsa_, Sha1DigestInfo(msg), sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(pub, EVP_sha1(), msg, sig));

  // n - 11 bytes are padded; exactly n bytes are signed as they are.
  Bytes longest = Message(245);
  ASSERT_EQ(Sign(CKM_RSA_PKCS, rsa_, longest, sig), CKR_OK);
  EXPECT_EQ(RsaRecover(pub, sig, RSA_PKCS1_PADDING), longest);
  Bytes raw = Message(256);
  raw[0] = 0;  // below the modulus
  ASSERT_EQ(Sign(CKM_RSA_PKCS, rsa_, raw, sig), CKR_OK);
  EXPECT_EQ(RsaRecover(pub, sig, RSA_NO_PADDING), raw);
  // Empty: the block is padding alone.
  ASSERT_EQ(Sign(CKM_RSA_PKCS, rsa_, Bytes{}, sig), CKR_OK);
  EXPECT_EQ(RsaRecover(pub, sig, RSA_PKCS1_PADDING), Bytes{});

  for (std::size_t n : {246, 255, 257, 10240}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Sign(CKM_RSA_PKCS, rsa_, Message(n), sig), CKR_FUNCTION_FAILED);
    EXPECT_EQ(SignOnce(Message(1), sig), CKR_OPERATION_NOT_INITIALIZED);  // the failure ended it
  }
}

// ---- lengths, size queries, room ----

TEST_F(P11Sign, SizeQueryKeepsTheOperationAndAsksNothingForSm2) {
  CK_ULONG len = 0;
  Bytes msg = Str("m");
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(C_Sign(h_, msg.data(), msg.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 256u);
  Bytes sig;
  ASSERT_EQ(SignOnce(msg, sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), msg, sig));

  ASSERT_EQ(SignInit(kSm2, sm2_), CKR_OK);
  std::size_t before = frames_sent();
  ASSERT_EQ(C_Sign(h_, msg.data(), msg.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(frames_sent(), before);
  ASSERT_EQ(SignOnce(msg, sig), CKR_OK);
  EXPECT_TRUE(Sm2Verifies(SharedKey("sm2"), msg, sig));

  // An RSA size query does not look at the message's length.
  Bytes huge = Message(10241);
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa1024_), CKR_OK);
  ASSERT_EQ(C_Sign(h_, huge.data(), huge.size(), nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 128u);
  EXPECT_EQ(SignOnce(huge, sig), CKR_DATA_LEN_RANGE);
}

// A buffer one byte short is found before the key signs or asks the customer.
TEST_F(P11Sign, TooSmallBufferAnswersTheLengthWithoutSigning) {
  AskConfirmation();
  struct {
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE* key;
    CK_ULONG need;
  } cases[] = {{CKM_SHA1_RSA_PKCS, &rsa_, 256}, {kSm2, &sm2_, 64}, {CKM_RSA_PKCS, &rsa1024_, 128}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.need);
    Bytes sig;
    ASSERT_EQ(SignInit(c.mech, *c.key), CKR_OK);
    EXPECT_EQ(SignOnce(Str("m"), sig, c.need - 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_len_, c.need);
    EXPECT_EQ(SignOnce(Str("m"), sig), CKR_OPERATION_NOT_INITIALIZED);
  }
  EXPECT_FALSE(Logged("wait for button"));
}

TEST_F(P11Sign, MessageLimitsAndEmptyMessages) {
  Bytes sig;
  Bytes limit = Message(10240);
  ASSERT_EQ(Sign(CKM_ZK_SHA256_RSA_PKCS, rsa_, limit, sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha256(), limit, sig));
  EXPECT_EQ(Sign(CKM_ZK_SHA256_RSA_PKCS, rsa_, Message(10241), sig), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Sign(kSm2, sm2_, Message(10241), sig), CKR_DATA_LEN_RANGE);
  // The key's digest refuses an empty message.
  EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, rsa_, Bytes{}, sig), CKR_DEVICE_ERROR);
}

// ---- multi-part ----

TEST_F(P11Sign, PartsAreSignedInOrderUpTo1024) {
  Bytes whole;
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  for (int i = 0; i < 1024; ++i) {
    Bytes part = Message(i % 3 == 0 ? 0 : 9, static_cast<unsigned char>(i));
    whole.insert(whole.end(), part.begin(), part.end());
    ASSERT_EQ(Update(part), CKR_OK) << i;
  }
  CK_ULONG len = 0;
  ASSERT_EQ(C_SignFinal(h_, nullptr, &len), CKR_OK);  // size query keeps the parts
  EXPECT_EQ(len, 256u);
  Bytes sig;
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), whole, sig));
  EXPECT_EQ(Final(sig), CKR_OPERATION_NOT_INITIALIZED);

  // The count starts again: another 1024 parts fit.
  ASSERT_EQ(SignInit(kSm2, sm2_), CKR_OK);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(Update(Str("x")), CKR_OK) << i;
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(Sm2Verifies(SharedKey("sm2"), Bytes(1024, 'x'), sig));
}

TEST_F(P11Sign, The1025thPartEndsTheOperation) {
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(Update(Str("p")), CKR_OK);
  EXPECT_EQ(Update(Str("q")), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(Update(Str("r")), CKR_OPERATION_NOT_INITIALIZED);
  Bytes sig;
  EXPECT_EQ(Final(sig), CKR_OPERATION_NOT_INITIALIZED);
  // Nothing of it reaches the next operation.
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("fresh")), CKR_OK);
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("fresh"), sig));
}

TEST_F(P11Sign, UpdateWithoutOperationOrSessionIsRefused) {
  EXPECT_EQ(Update(Str("a")), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  EXPECT_EQ(C_SignUpdate(h_ + 8, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>("a")), 1),
            CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_SignUpdate(h_, nullptr, 4), CKR_ARGUMENTS_BAD);
  // The operation is still there.
  ASSERT_EQ(Update(Str("b")), CKR_OK);
  Bytes sig;
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("b"), sig));
}

// Parts of an abandoned operation are never signed by a later one.
TEST_F(P11Sign, AbandonedPartsAreDiscarded) {
  Bytes sig;
  // A new C_SignInit.
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("old1")), CKR_OK);
  ASSERT_EQ(Update(Str("old2")), CKR_OK);
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("new")), CKR_OK);
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("new"), sig));

  // A single-part C_Sign in between.
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("old")), CKR_OK);
  ASSERT_EQ(SignOnce(Str("single"), sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("single"), sig));
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("after")), CKR_OK);
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("after"), sig));

  // C_Finalize and C_Initialize: no operation and no parts survive.
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("old")), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  h_ = open_session();
  ASSERT_EQ(login(h_), CKR_OK);
  rsa_ = FindKey(CKO_PRIVATE_KEY, CKK_RSA, 0, 0);
  EXPECT_EQ(Final(sig), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_OK);
  ASSERT_EQ(Update(Str("after")), CKR_OK);
  ASSERT_EQ(Final(sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("after"), sig));
}

// ---- initialisation ----

TEST_F(P11Sign, InitRefusesBadKeysAndMechanisms) {
  EXPECT_EQ(SignInit(CKM_SHA1_RSA_PKCS, 0), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(SignInit(CKM_SHA1_RSA_PKCS, 12345), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(SignInit(CKM_SHA_1, rsa_), CKR_MECHANISM_INVALID);  // a digest, not a signature
  EXPECT_EQ(SignInit(0x7FFFFFF0, rsa_), CKR_MECHANISM_INVALID);
  EXPECT_EQ(VerifyInit(CKM_RSA_PKCS, rsa_), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_SignInit(h_, nullptr, rsa_), CKR_ARGUMENTS_BAD);
  Bytes sig;
  EXPECT_EQ(SignOnce(Str("m"), sig), CKR_OPERATION_NOT_INITIALIZED);

  // Not logged in.
  ASSERT_EQ(C_Logout(h_), CKR_OK);
  EXPECT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa_), CKR_USER_NOT_LOGGED_IN);
}

// A failing verification init leaves the signing key as it was.
TEST_F(P11Sign, FailingInitDoesNotChangeTheKey) {
  Bytes msg = Str("context"), sig;
  ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa1024_), CKR_OK);
  ASSERT_EQ(VerifyInit(CKM_RSA_PKCS, rsa_), CKR_MECHANISM_INVALID);
  ASSERT_EQ(SignOnce(msg, sig), CKR_OK);
  ASSERT_EQ(sig.size(), 128u);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa1024"), EVP_sha1(), msg, sig));
}

TEST_F(P11Sign, UnsupportedEntryPointsAnswerAtOnce) {
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  CK_BYTE b[4] = {};
  CK_ULONG n = 4;
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignRecoverInit(0, &m, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_SignRecover(0, b, 4, b, &n), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_VerifyUpdate(0, b, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_VerifyFinal(0, b, 4), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_VerifyRecoverInit(0, &m, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(C_VerifyRecover(0, b, 4, b, &n), CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
}

// ---- verification ----

TEST_F(P11Sign, VerificationResults) {
  const Bytes msg = Str("verified on the key");
  Bytes rsaSig, sm2Sig;
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, rsa_, msg, rsaSig), CKR_OK);
  ASSERT_EQ(Sign(kSm2, sm2_, msg, sm2Sig), CKR_OK);
  Bytes badBlock = rsaSig;
  badBlock[100] ^= 0x01;
  Bytes wrongSm2 = sm2Sig;
  wrongSm2[40] ^= 0x01;

  struct {
    const char* name;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    Bytes msg, sig;
    CK_RV rv;
  } cases[] = {
      {"rsa_good", CKM_SHA1_RSA_PKCS, rsaPub_, msg, rsaSig, CKR_OK},
      {"rsa_other_message", CKM_SHA1_RSA_PKCS, rsaPub_, Str("other"), rsaSig, CKR_DATA_INVALID},
      {"rsa_short_signature", CKM_SHA1_RSA_PKCS, rsaPub_, msg,
       Bytes(rsaSig.begin(), rsaSig.end() - 1), CKR_DATA_LEN_RANGE},
      {"rsa_not_a_type1_block", CKM_SHA1_RSA_PKCS, rsaPub_, msg, badBlock, CKR_FUNCTION_FAILED},
      {"rsa_other_digest", CKM_ZK_SHA256_RSA_PKCS, rsaPub_, msg, rsaSig, CKR_FUNCTION_FAILED},
      {"rsa_long_message", CKM_SHA1_RSA_PKCS, rsaPub_, Message(10241), rsaSig, CKR_DATA_LEN_RANGE},
      {"sm2_good", kSm2, sm2Pub_, msg, sm2Sig, CKR_OK},
      {"sm2_other_message", kSm2, sm2Pub_, Str("other"), sm2Sig, CKR_DEVICE_ERROR},
      {"sm2_63_bytes", kSm2, sm2Pub_, msg, Bytes(sm2Sig.begin(), sm2Sig.end() - 1),
       CKR_FUNCTION_FAILED},
      {"sm2_wrong_signature", kSm2, sm2Pub_, msg, wrongSm2, CKR_DEVICE_ERROR},
      {"sm2_long_message", kSm2, sm2Pub_, Message(11969), sm2Sig, CKR_DATA_LEN_RANGE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verify(c.mech, c.key, c.msg, c.sig), c.rv);
    // Whatever the result, the operation has ended.
    EXPECT_EQ(C_Verify(h_, const_cast<unsigned char*>(c.msg.data()), c.msg.size(), c.sig.data(),
                       c.sig.size()),
              CKR_OPERATION_NOT_INITIALIZED);
  }
}

// A block whose first byte is not 0x00 is no signature, however good the rest (OpenSSL
// refuses it too).
TEST_F(P11Sign, VerifiedBlockMustStartWithZero) {
  const Bytes msg = Str("forged");
  const Bytes info = Sha1DigestInfo(msg);
  EVP_PKEY* key = SharedKey("rsa2048");
  for (unsigned char lead : {0x00, 0x01}) {
    SCOPED_TRACE(int(lead));
    Bytes block(256, 0xFF);
    block[0] = lead;
    block[1] = 0x01;
    block[256 - info.size() - 1] = 0x00;
    std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    Bytes sig(256);
    size_t len = sig.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
    ASSERT_EQ(EVP_PKEY_sign(ctx, sig.data(), &len, block.data(), block.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EXPECT_EQ(RsaVerifies(key, EVP_sha1(), msg, sig), lead == 0);
    EXPECT_EQ(Verify(CKM_SHA1_RSA_PKCS, rsaPub_, msg, sig),
              lead == 0 ? CKR_OK : CKR_FUNCTION_FAILED);
  }
}

// Signing and verification keep their own key and mechanism, whichever starts first.
TEST_F(P11Sign, SigningAndVerificationKeepTheirOwnKeys) {
  const Bytes msg = Str("two operations"), other = Str("verified meanwhile");
  Bytes good;
  ASSERT_EQ(Sign(CKM_ZK_SHA256_RSA_PKCS, rsa_, other, good), CKR_OK);
  for (bool signFirst : {true, false}) {
    SCOPED_TRACE(signFirst ? "sign, verify" : "verify, sign");
    if (signFirst) {
      ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa1024_), CKR_OK);
    }
    ASSERT_EQ(VerifyInit(CKM_ZK_SHA256_RSA_PKCS, rsaPub_), CKR_OK);
    if (!signFirst) {
      ASSERT_EQ(SignInit(CKM_SHA1_RSA_PKCS, rsa1024_), CKR_OK);
    }
    // A verification in between neither changes nor clears the signing key.
    ASSERT_EQ(C_Verify(h_, const_cast<unsigned char*>(other.data()), other.size(), good.data(),
                       good.size()),
              CKR_OK);
    Bytes sig;
    ASSERT_EQ(SignOnce(msg, sig), CKR_OK);
    ASSERT_EQ(sig.size(), 128u);
    EXPECT_TRUE(RsaVerifies(SharedKey("rsa1024"), EVP_sha1(), msg, sig));
  }
  // And a signature in between leaves the verification's key.
  ASSERT_EQ(VerifyInit(CKM_ZK_SHA256_RSA_PKCS, rsaPub_), CKR_OK);
  Bytes sig;
  ASSERT_EQ(Sign(kSm2, sm2_, msg, sig), CKR_OK);
  EXPECT_EQ(C_Verify(h_, const_cast<unsigned char*>(other.data()), other.size(), good.data(),
                     good.size()),
            CKR_OK);
}

// ---- confirmation on the key ----

struct ConfirmCase {
  keysim::Confirm button;
  bool askConfirmation;
  CK_RV rv;
};

class SignConfirm : public P11Sign, public testing::WithParamInterface<ConfirmCase> {
 protected:
  void SetUp() override {
    confirm_ = GetParam().button;
    P11Sign::SetUp();
  }
};

// Flag byte 0 takes the signing window and the worker; the key's button decides. With flag
// byte 1 the key asks nothing and the button is never looked at.
TEST_P(SignConfirm, TheKeysButtonDecides) {
  const ConfirmCase& c = GetParam();
  if (c.askConfirmation) AskConfirmation();
  const Bytes msg = Str("<d><m><k>收款人</k><v>张三</v></m></d>");
  Bytes sig;
  EXPECT_EQ(Sign(CKM_SHA1_RSA_PKCS, rsa_, msg, sig), c.rv);
  if (c.rv == CKR_OK) {
    EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), msg, sig));
  }
  EXPECT_EQ(Sign(kSm2, sm2_, msg, sig), c.rv);
  if (c.rv == CKR_OK) {
    EXPECT_TRUE(Sm2Verifies(SharedKey("sm2"), msg, sig));
  }
  EXPECT_EQ(Logged("wait for button"), c.askConfirmation);
  // CKM_RSA_PKCS never asks.
  ASSERT_EQ(Sign(CKM_RSA_PKCS, rsa_, Sha1DigestInfo(msg), sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), msg, sig));
}

INSTANTIATE_TEST_SUITE_P(
    Buttons, SignConfirm,
    testing::Values(ConfirmCase{keysim::Confirm::kOk, true, CKR_OK},
                    ConfirmCase{keysim::Confirm::kCancel, true, CKR_DEVICE_ERROR},
                    ConfirmCase{keysim::Confirm::kTimeout, true, CKR_DEVICE_ERROR},
                    ConfirmCase{keysim::Confirm::kCancel, false, CKR_OK}));

class SignManual : public P11Sign {
 protected:
  void SetUp() override {
    confirm_ = keysim::Confirm::kManual;
    P11Sign::SetUp();
  }
};

// The call waits for the key however long the customer takes, and returns the signature.
TEST_F(SignManual, WaitsForTheButtonPressedLater) {
  AskConfirmation();
  // A message longer than the text scanner looks at, items and all: the whole is signed.
  Bytes msg = Str("<d><m><k>金额</k><v>1.00</v></m>");
  Bytes tail = Message(6000);
  msg.insert(msg.end(), tail.begin(), tail.end());
  for (bool ok : {true, false}) {
    SCOPED_TRACE(ok);
    ASSERT_EQ(SignInit(CKM_ZK_SHA256_RSA_PKCS, rsa_), CKR_OK);
    Bytes sig;
    auto call = std::async(std::launch::async, [&] { return SignOnce(msg, sig); });
    ASSERT_TRUE(Eventually([&] { return key_->press(ok); }));
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready);
    if (ok) {
      ASSERT_EQ(call.get(), CKR_OK);
      EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha256(), msg, sig));
    } else {
      EXPECT_EQ(call.get(), CKR_DEVICE_ERROR);
    }
  }
}

// A worker that cannot be started: the signature fails at once, the key is never asked.
TEST_F(P11Sign, WorkerThatCannotStartFailsWithoutWaiting) {
  AskConfirmation();
  g_signThreadStart = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
  };
  Bytes sig;
  CK_RV rv = Sign(CKM_SHA1_RSA_PKCS, rsa_, Str("m"), sig);
  g_signThreadStart = pthread_create;
  EXPECT_EQ(rv, CKR_DEVICE_ERROR);
  EXPECT_FALSE(Logged("wait for button"));
  ASSERT_EQ(Sign(CKM_SHA1_RSA_PKCS, rsa_, Str("m"), sig), CKR_OK);
  EXPECT_TRUE(RsaVerifies(SharedKey("rsa2048"), EVP_sha1(), Str("m"), sig));
}

// GUISign on its own: without the device information there is no window and no worker.
TEST(GuiSign, NeedsTheDeviceInformation) {
  unsigned char in[256] = {0, 1}, out[1024];
  unsigned short len = 256;
  char text[] = "";
  EXPECT_EQ(GUISign(nullptr, 0, 0, 0, in, out, &len, zktest::kPin, text), 0x30);
}

}  // namespace
