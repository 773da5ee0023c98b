// A key's lifetime in a long-lived host: the installed PKCS#11 module loaded once in this
// process, the software key program behind the device service, keys pulled, plugged and
// swapped for another, and another program formatting the key meanwhile.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "pkcs11_module.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
constexpr char kWrong[] = "87650000";

using e2e::utf8;

class Lifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::without_display();
    f = e2e::p11_module();
    ASSERT_NE(f, nullptr);
    ASSERT_GT(rt_.start_daemon(), 0);
  }
  void TearDown() override { f->C_Finalize(nullptr); }

  std::string state(const std::string& name) const { return rt_.dir() + "/" + name + ".state"; }

  // A key program with its own state file (created at the first start).
  pid_t plug(const std::string& name, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"--state", state(name), "--provision", "demo"});
    return rt_.start_key(name, extra);
  }

  CK_ULONG listed() {
    CK_ULONG n = 99;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    return n;
  }
  bool listed_becomes(CK_ULONG n) {
    return e2e::eventually([&] { return listed() == n; }, 60s);
  }

  // The second program on the key.
  int key_tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZK_E2E_KEY_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return rt_.run(argv);
  }

  CK_SESSION_HANDLE open_login(const char* pin) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h),
              CKR_OK);
    EXPECT_EQ(f->C_Login(h, CKU_USER, utf8(pin), std::strlen(pin)), CKR_OK);
    return h;
  }

  CK_OBJECT_HANDLE find(CK_SESSION_HANDLE h, CK_OBJECT_CLASS cls) {
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(h, tpl, cls == CKO_CERTIFICATE ? 1 : 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(h, &o, 1, &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(h), CKR_OK);
    return n == 1 ? o : 0;
  }

  // The public key of the key's certificate, as OpenSSL reads it.
  EVP_PKEY* cert_key(CK_SESSION_HANDLE h) {
    CK_OBJECT_HANDLE cert = find(h, CKO_CERTIFICATE);
    Bytes der(5000);
    CK_ATTRIBUTE value{CKA_VALUE, der.data(), der.size()};
    if (cert == 0 || f->C_GetAttributeValue(h, cert, &value, 1) != CKR_OK) return nullptr;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen));
    EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return k;
  }

  CK_RV sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key, Bytes* sig) {
    CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (CK_RV rv = f->C_SignInit(h, &m, key); rv != CKR_OK) return rv;
    sig->assign(512, 0);
    CK_ULONG len = sig->size();
    CK_RV rv = f->C_Sign(h, msg_.data(), msg_.size(), sig->data(), &len);
    sig->resize(rv == CKR_OK ? len : 0);
    return rv;
  }

  // A signature of the session's RSA key, checked by OpenSSL against its certificate.
  void signs_and_verifies(CK_SESSION_HANDLE h) {
    CK_OBJECT_HANDLE key = find(h, CKO_PRIVATE_KEY);
    ASSERT_NE(key, 0u);
    Bytes sig;
    ASSERT_EQ(sign(h, key, &sig), CKR_OK);
    EVP_PKEY* pub = cert_key(h);
    ASSERT_NE(pub, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pub), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), msg_.data(), msg_.size()), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pub);
  }

  bool session_known(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info;
    return f->C_GetSessionInfo(h, &info) == CKR_OK;
  }

  CK_FUNCTION_LIST_PTR f = nullptr;
  e2e::Runtime rt_;
  Bytes msg_ = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
};

// Every round opens the key again with a reference of its own: none may stay behind.
TEST_F(Lifetime, InitializeListFinalizeRounds) {
  ASSERT_GT(plug("k"), 0);
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK) << i;
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK) << i;
    ASSERT_EQ(n, 1u) << i;
    ASSERT_EQ(slots[0], 0u) << i;
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK) << i;
  }
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  signs_and_verifies(open_login(kPin));
}

TEST_F(Lifetime, PullAndPlugRounds) {
  pid_t key = plug("k");
  ASSERT_GT(key, 0);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_TRUE(listed_becomes(1));
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(rt_.stop(key), 0) << i;
    ASSERT_TRUE(listed_becomes(0)) << i;
    key = plug("k");
    ASSERT_GT(key, 0) << i;
    ASSERT_TRUE(listed_becomes(1)) << i;
  }
  signs_and_verifies(open_login(kPin));
}

// Another key with its own serial number and PIN takes the first one's place between two
// signatures, with no scan in between: the first key's PIN must not reach it.
TEST_F(Lifetime, SwapBetweenTwoSignatures) {
  constexpr char kPinA[] = "11110000", kPinB[] = "22220000";
  constexpr char kSerialB[] = "KSB0000000000002";
  pid_t b = plug("b", {"--pin", kPinB});
  ASSERT_GT(b, 0);
  ASSERT_EQ(key_tool({"serial", kSerialB}), 0);
  ASSERT_EQ(rt_.stop(b), 0);
  pid_t a = plug("a", {"--pin", kPinA});
  ASSERT_GT(a, 0);

  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(listed(), 1u);
  CK_SESSION_HANDLE h = open_login(kPinA);
  signs_and_verifies(h);
  CK_OBJECT_HANDLE key = find(h, CKO_PRIVATE_KEY);

  ASSERT_EQ(rt_.stop(a), 0);
  ASSERT_GT(plug("b"), 0);
  ASSERT_TRUE(e2e::eventually([&] { return key_tool({"expect", kSerialB, "-"}) == 0; }, 60s));
  Bytes sig;
  EXPECT_EQ(sign(h, key, &sig), CKR_DEVICE_REMOVED);
  EXPECT_FALSE(session_known(h));
  EXPECT_EQ(key_tool({"expect", kSerialB, "6"}), 0) << "the second key's tries are unchanged";

  h = open_login(kPinB);
  signs_and_verifies(h);
}

// The same key pulled and plugged back under a logged-in session, with scans in between:
// the session ends with the key's removal and a new one logs in.
TEST_F(Lifetime, ReplugUnderALoggedInSession) {
  pid_t key = plug("k");
  ASSERT_GT(key, 0);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE h = open_login(kPin);
  signs_and_verifies(h);
  CK_OBJECT_HANDLE priv = find(h, CKO_PRIVATE_KEY);

  ASSERT_EQ(rt_.stop(key), 0);
  ASSERT_TRUE(listed_becomes(0));
  ASSERT_GT(plug("k"), 0);
  ASSERT_TRUE(listed_becomes(1));

  Bytes sig;
  EXPECT_EQ(sign(h, priv, &sig), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(f->C_Login(h, CKU_USER, utf8(kPin), std::strlen(kPin)), CKR_SESSION_HANDLE_INVALID);
  h = open_login(kPin);
  CK_SESSION_INFO info;
  ASSERT_EQ(f->C_GetSessionInfo(h, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  signs_and_verifies(h);
}

// The module locked the key with wrong PINs; another program formats it (pkcs11-tool
// through the module, which formats a locked key): the next login asks the key again, in
// the same initialisation and across a new one.
TEST_F(Lifetime, TriesAfterAFormatByAnotherProcess) {
  ASSERT_GT(plug("k"), 0);
  const std::vector<std::string> format = {"/usr/bin/pkcs11-tool",
                                           "--module",
                                           ZK_E2E_LIBDIR "/libQXBankP11_ZK_2G.so",
                                           "--init-token",
                                           "--label",
                                           "UKey",
                                           "--so-pin",
                                           "99990000"};
  for (bool reinitialise : {false, true}) {
    SCOPED_TRACE(reinitialise ? "across C_Finalize and C_Initialize" : "same initialisation");
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE h = 0;
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 6; ++i) rv = f->C_Login(h, CKU_USER, utf8(kWrong), std::strlen(kWrong));
    ASSERT_EQ(rv, CKR_PIN_LOCKED);
    ASSERT_EQ(f->C_Login(h, CKU_USER, utf8(kPin), std::strlen(kPin)), CKR_PIN_LOCKED);
    ASSERT_EQ(f->C_CloseSession(h), CKR_OK);
    if (reinitialise) {
      ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    }

    ASSERT_EQ(rt_.run(format), 0);

    if (reinitialise) {
      ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    }
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
    EXPECT_EQ(f->C_Login(h, CKU_USER, utf8(kPin), std::strlen(kPin)), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  }
}

}  // namespace
