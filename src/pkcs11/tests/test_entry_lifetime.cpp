// A key's lifetime in a long-lived host: the driver references come back, the cached PIN
// goes only to the key it was cached for, a session ends with its key, and the PIN
// tries follow the key's own count.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "p11_fixture.h"
#include "p11_objects.h"

namespace {

using zktest::kPin;
using zktest::P11Test;
using zktest::utf8;
using Bytes = std::vector<unsigned char>;

constexpr const char* kWrong = "87654321";
constexpr const char* kOtherPin = "22222222";

// References the driver's device table holds, over all its slots.
int driver_refs() {
  int n = 0;
  for (unsigned char c : TKDR_GET_DEV_TABLE_ADDR()->count) n += c;
  return n;
}

CK_ULONG listed() {
  CK_ULONG n = 99;
  EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  return n;
}

class References : public P11Test {};

TEST_F(References, InitializeListFinalizeRounds) {
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(listed(), 1u) << i;
    ASSERT_EQ(driver_refs(), 1) << i;
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(driver_refs(), 0) << i;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
}

TEST_F(References, PullAndPlugRounds) {
  for (int i = 0; i < 300; ++i) {
    remove_key();
    ASSERT_EQ(listed(), 0u) << i;
    ASSERT_EQ(driver_refs(), 0) << i;
    zk::inproc::attach(key_.get());
    ASSERT_EQ(listed(), 1u) << i;
    ASSERT_EQ(driver_refs(), 1) << i;
  }
  CK_SESSION_HANDLE h = open_session();
  EXPECT_EQ(login(h), CKR_OK);
}

EVP_PKEY* rsa_key() {
  static EVP_PKEY* k = EVP_RSA_gen(1024);
  return k;
}

Bytes rsa_encrypt(const Bytes& msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa_key(), nullptr);
  Bytes out(128);
  size_t len = out.size();
  bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok ? out : Bytes(128, 0);
}

bool sha1_signature_verifies(const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, rsa_key()) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

enum class Op { kSign, kDecrypt };

// A logged-in session on a key with an RSA pair in container 0, key index 0.
class KeyLifetime : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    if (HasFatalFailure()) return;
    provision(*key_);
    h_ = open_session();
    ASSERT_EQ(login(h_), CKR_OK);
    k_ = private_key(h_);
    ASSERT_NE(k_, 0u);
  }

  static void provision(keysim::Key& k) {
    EVP_PKEY_up_ref(rsa_key());
    k.pairs.at(0, 0)->rsa = keysim::Pkey(rsa_key());
    const std::string name = "life";
    std::copy(name.begin(), name.end(), k.dev.cap_area.begin() + ZK_CapNameOff(0));
    k.dev.cap_area[ZK_CapLenOff(0)] = static_cast<unsigned char>(name.size());
    k.dev.cap_area[ZK_CapLenOff(0) + 1] = 0;
  }

  CK_OBJECT_HANDLE private_key(CK_SESSION_HANDLE h) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(C_FindObjectsInit(h, tpl, 1), CKR_OK);
    EXPECT_EQ(C_FindObjects(h, &found, 1, &n), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
    return n == 1 ? found : 0;
  }

  // One private-key operation on the key found at the start; its result checked with
  // OpenSSL when it answers CKR_OK.
  CK_RV private_op(Op op) {
    const Bytes msg = {'l', 'i', 'f', 'e', 't', 'i', 'm', 'e'};
    Bytes out(256, 0);
    CK_ULONG len = out.size();
    CK_RV rv;
    if (op == Op::kSign) {
      CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
      if ((rv = C_SignInit(h_, &m, k_)) != CKR_OK) return rv;
      rv = C_Sign(h_, const_cast<unsigned char*>(msg.data()), msg.size(), out.data(), &len);
      out.resize(len);
      if (rv == CKR_OK) {
        EXPECT_TRUE(sha1_signature_verifies(msg, out));
      }
    } else {
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      if ((rv = C_DecryptInit(h_, &m, k_)) != CKR_OK) return rv;
      Bytes c = rsa_encrypt(msg);
      rv = C_Decrypt(h_, c.data(), c.size(), out.data(), &len);
      out.resize(len);
      if (rv == CKR_OK) {
        EXPECT_EQ(out, msg);
      }
    }
    return rv;
  }

  bool session_alive() {
    CK_SESSION_INFO info;
    return C_GetSessionInfo(h_, &info) == CKR_OK;
  }

  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE k_ = 0;
};

// What the slot holds when a private-key operation is about to send the cached PIN, with
// no scan since the login.
enum class Held { kSameKeyBack, kOtherKey, kSerialNotRead };

struct PinCase {
  const char* name;
  Held held;
  Op op;
  CK_RV rv;
  bool session_stays;
};

class PinGoesToItsKey : public KeyLifetime, public ::testing::WithParamInterface<PinCase> {};

TEST_P(PinGoesToItsKey, OnlyTheKeyThePinWasCachedFor) {
  const PinCase& c = GetParam();
  switch (c.held) {
    case Held::kSameKeyBack:
      remove_key();
      zk::inproc::attach(key_.get());
      break;
    case Held::kOtherKey:
      swap_key();
      provision(*key_);
      key_->dev.set_initial_pin(kOtherPin);
      break;
    case Held::kSerialNotRead: {
      keysim::Faults f;
      f.only_ins = 0x33;  // serial number
      f.status_word = 0x6F00;
      key_->set_faults(f);
      break;
    }
  }
  EXPECT_EQ(private_op(c.op), c.rv);
  EXPECT_EQ(key_->dev.tries, 6) << "no PIN of another key reached this one";
  EXPECT_EQ(session_alive(), c.session_stays);
  EXPECT_EQ(ZK_GetCachedPin(0, nullptr, nullptr), c.session_stays);
  if (c.session_stays) {
    EXPECT_EQ(private_op(c.op), CKR_OK);
    return;
  }
  // A new session with the new key's own PIN works.
  h_ = open_session();
  ASSERT_EQ(login(h_, kOtherPin), CKR_OK);
  k_ = private_key(h_);
  EXPECT_EQ(private_op(c.op), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinGoesToItsKey,
    ::testing::Values(
        PinCase{"SameKeyBackSign", Held::kSameKeyBack, Op::kSign, CKR_OK, true},
        PinCase{"OtherKeySign", Held::kOtherKey, Op::kSign, CKR_DEVICE_REMOVED, false},
        PinCase{"OtherKeyDecrypt", Held::kOtherKey, Op::kDecrypt, CKR_DEVICE_REMOVED, false},
        PinCase{"SerialNotReadSign", Held::kSerialNotRead, Op::kSign, CKR_DEVICE_ERROR, true},
        PinCase{"SerialNotReadDecrypt", Held::kSerialNotRead, Op::kDecrypt, CKR_DEVICE_ERROR,
                true}),
    [](const ::testing::TestParamInfo<PinCase>& i) { return std::string(i.param.name); });

// After the removal the session's next call is refused and no longer claims a login.
TEST_F(KeyLifetime, ReplugUnderALoggedInSession) {
  remove_key();
  ASSERT_EQ(listed(), 0u);
  zk::inproc::attach(key_.get());
  ASSERT_EQ(listed(), 1u);
  EXPECT_FALSE(session_alive());
  EXPECT_EQ(login(h_), CKR_SESSION_HANDLE_INVALID);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  h_ = open_session();
  EXPECT_EQ(state(h_), CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(h_), CKR_OK);
  k_ = private_key(h_);
  EXPECT_EQ(private_op(Op::kSign), CKR_OK);
}

// The scan inside C_Login finds another key: the session it was called on has ended.
TEST_F(KeyLifetime, LoginThatFindsAnotherKey) {
  ASSERT_EQ(C_Logout(h_), CKR_OK);
  swap_key();
  EXPECT_EQ(login(h_), CKR_DEVICE_REMOVED);
  EXPECT_FALSE(session_alive());
  EXPECT_EQ(key_->dev.tries, 6);
}

// Another program changed the PIN (or spent tries) under the logged-in session: the
// cached PIN costs one try, the host is told, the session is public again and no later call
// sends the old PIN; the new PIN logs in.
struct RefusedCase {
  const char* name;
  Op op;
  unsigned tries_before;
  CK_RV rv;
};

class PinChangedElsewhere : public KeyLifetime,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(PinChangedElsewhere, CostsOneTryAndEndsTheLogin) {
  const RefusedCase& c = GetParam();
  key_->dev.set_initial_pin(kOtherPin);
  key_->dev.tries = c.tries_before;
  EXPECT_EQ(private_op(c.op), c.rv);
  EXPECT_EQ(key_->dev.tries, c.tries_before - 1);
  EXPECT_EQ(state(h_), CKS_RW_PUBLIC_SESSION);
  EXPECT_FALSE(ZK_GetCachedPin(0, nullptr, nullptr));
  for (Op op : {Op::kSign, Op::kDecrypt}) EXPECT_EQ(private_op(op), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(key_->dev.tries, c.tries_before - 1) << "the old PIN went to the key again";
  if (c.rv == CKR_PIN_LOCKED) {
    EXPECT_EQ(login(h_, kOtherPin), CKR_PIN_LOCKED);
    return;
  }
  ASSERT_EQ(login(h_, kOtherPin), CKR_OK);
  EXPECT_EQ(private_op(c.op), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinChangedElsewhere,
    ::testing::Values(RefusedCase{"Sign", Op::kSign, 6, CKR_PIN_INCORRECT},
                      RefusedCase{"Decrypt", Op::kDecrypt, 6, CKR_PIN_INCORRECT},
                      RefusedCase{"SignLastTry", Op::kSign, 1, CKR_PIN_LOCKED},
                      RefusedCase{"DecryptLastTry", Op::kDecrypt, 1, CKR_PIN_LOCKED}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// A scan that cannot open the key the service still lists (another program holding it past
// the bound, the channel busy) fails nothing but that open: the slot, its session and its
// login stay.
TEST_F(KeyLifetime, KeyThatCannotBeOpenedAtAScanKeepsItsSlot) {
  keysim::Faults f;
  f.only_ins = 0x21;  // internal authentication of the opening
  f.status_word = 0x6F00;
  key_->set_faults(f);
  EXPECT_EQ(listed(), 1u);
  EXPECT_TRUE(session_alive());
  EXPECT_EQ(state(h_), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(private_op(Op::kSign), CKR_OK);
}

// A key that does not answer under a private-key operation (the service restarting, the key
// pulled) fails that call; the next scan tells whether it is gone.
TEST_F(KeyLifetime, KeyThatDoesNotAnswerFailsTheCallOnly) {
  remove_key();
  EXPECT_EQ(private_op(Op::kSign), CKR_DEVICE_ERROR);
  EXPECT_TRUE(session_alive());
  zk::inproc::attach(key_.get());
  EXPECT_EQ(private_op(Op::kSign), CKR_OK);
  EXPECT_EQ(state(h_), CKS_RW_USER_FUNCTIONS);
  remove_key();
  EXPECT_EQ(listed(), 0u);
  EXPECT_FALSE(session_alive());
}

// A second thread of the host calls the driver without a pause (a plug-in beside the module):
// the module's scans and signatures wait their turn instead of failing, and the login stays.
TEST_F(KeyLifetime, BusyNeighbourThreadNeitherFailsNorEndsTheLogin) {
  std::atomic<bool> stop{false};
  std::thread neighbour([&] {
    void* dev = reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 0, 0));
    TK_DEV_INFO info;
    while (!stop) TKDR_GET_DEV_INFO(dev, &info);
    TKDR_DEV_CLOSE(dev);
  });
  int failures = 0;
  for (int i = 0; i < 40; ++i) {
    if (listed() != 1u) ++failures;
    if (private_op(Op::kSign) != CKR_OK) ++failures;
  }
  stop = true;
  neighbour.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(state(h_), CKS_RW_USER_FUNCTIONS);
}

class Tries : public P11Test {};

// Another program formats the locked key (its PIN and tries return to the defaults): the
// module's count follows the key's, in the same initialisation and across a new one.
TEST_F(Tries, FollowTheKeyAfterAnotherProgramFormatsIt) {
  struct Case {
    const char* name;
    bool reinitialise;
    bool pin_change;
  } cases[] = {
      {"login", false, false},
      {"login after C_Initialize", true, false},
      {"PIN change", false, true},
      {"PIN change after C_Initialize", true, true},
  };
  for (const Case& c : cases) {
    CK_SESSION_HANDLE h = open_session();
    for (int i = 0; i < 6; ++i) login(h, kWrong);
    ASSERT_EQ(key_->dev.tries, 0) << c.name;
    ASSERT_EQ(login(h), CKR_PIN_LOCKED) << c.name;
    key_->dev.set_initial_pin(kPin);
    if (c.reinitialise) {
      ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
      h = open_session();
    }
    CK_RV rv = c.pin_change ? C_SetPIN(h, utf8(kPin), 8, utf8("11112222"), 8) : login(h);
    EXPECT_EQ(rv, CKR_OK) << c.name;
    ASSERT_EQ(C_CloseSession(h), CKR_OK) << c.name;
  }
}

}  // namespace
