// Confirmed signatures through the installed module with the signing window up (offscreen
// Qt): the window shows the message's items while the key waits for its button, which the
// test presses; the key's answer, not the window, decides. Every signature is checked with
// OpenSSL against the key's certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QThread>
#include <QWidget>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11_module.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
constexpr auto kLimit = 60s;

// Runs f on the thread of the module's windows (none yet: f is not run).
template <class F>
bool OnGui(F f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return false;
  bool r = false;
  QMetaObject::invokeMethod(
      app, [&] { r = f(); }, Qt::BlockingQueuedConnection);
  return r;
}

template <class P>
bool Eventually(P pred) {
  return e2e::eventually(pred, std::chrono::duration_cast<std::chrono::milliseconds>(kLimit));
}

// The text of the visible signing window (the window with the text field "testinfo"), with
// its line ends as LF; false when no such window is up. GUI thread.
bool SigningWindowText(std::string* text) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    auto* info = w->findChild<QPlainTextEdit*>(QStringLiteral("testinfo"));
    if (!info) continue;
    if (text) *text = info->toPlainText().toStdString();
    return true;
  }
  return false;
}
bool SigningWindowUp() {
  return OnGui([] { return SigningWindowText(nullptr); });
}

class SignWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    f_ = e2e::p11_module();
    ASSERT_NE(f_, nullptr);
  }
  void TearDown() override {
    if (f_) f_->C_Finalize(nullptr);
  }

  // Key (demo provisioning, every digest asking for the button) and service, a logged-in
  // session, the RSA key "demo#2" and the public key of its certificate.
  void Start(const char* confirm) {
    ASSERT_GT(
        rt_.start_key("k", {"--provision", "demo", "--confirm-digests", "--confirm", confirm}), 0);
    ASSERT_GT(rt_.start_daemon(), 0);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_),
              CKR_OK);
    ASSERT_EQ(f_->C_Login(h_, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)),
                          std::strlen(kPin)),
              CKR_OK);
    key_ = Find(CKO_PRIVATE_KEY);
    CK_OBJECT_HANDLE cert = Find(CKO_CERTIFICATE);
    ASSERT_NE(key_, 0u);
    ASSERT_NE(cert, 0u);
    Bytes der(5000);
    CK_ATTRIBUTE value{CKA_VALUE, der.data(), der.size()};
    ASSERT_EQ(f_->C_GetAttributeValue(h_, cert, &value, 1), CKR_OK);
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen));
    ASSERT_NE(x, nullptr);
    pub_ = X509_get_pubkey(x);
    X509_free(x);
  }
  ~SignWindow() override { EVP_PKEY_free(pub_); }

  CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls) {
    std::string id = "demo#2";
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_ID, id.data(), id.size()},
                          {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(h_, tpl, cls == CKO_CERTIFICATE ? 2 : 3), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(h_, &o, 1, &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(h_), CKR_OK);
    return n == 1 ? o : 0;
  }

  // C_SignInit and C_Sign (SHA-1 with RSA) on a thread of their own.
  std::future<CK_RV> SignLater(const std::string& msg) {
    msg_.assign(msg.begin(), msg.end());
    CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f_->C_SignInit(h_, &m, key_), CKR_OK);
    return std::async(std::launch::async, [this] {
      sig_.assign(256, 0);
      CK_ULONG len = sig_.size();
      CK_RV rv = f_->C_Sign(h_, msg_.data(), msg_.size(), sig_.data(), &len);
      sig_.resize(len);
      return rv;
    });
  }
  static CK_RV Result(std::future<CK_RV>& call) {
    if (call.wait_for(kLimit) != std::future_status::ready) return CKR_GENERAL_ERROR;
    return call.get();
  }
  bool Press(const char* button) {
    return Eventually([&] {
      return rt_.run({e2e::program("zk-keysim"), "press", button, "--name", "k"}) == 0;
    });
  }
  bool Verifies() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, pub_) == 1 &&
              EVP_DigestVerify(ctx, sig_.data(), sig_.size(), msg_.data(), msg_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }

  CK_FUNCTION_LIST_PTR f_ = nullptr;
  e2e::Runtime rt_;
  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE key_ = 0;
  EVP_PKEY* pub_ = nullptr;
  Bytes msg_, sig_;
};

const char kMessage[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><T><D><M><k>收款人</k><v>张三</v></M>"
    "<M><k>金额</k><v>100.00元</v></M></D></T>";

TEST_F(SignWindow, ShowsTheItemsUntilTheKeyIsPressed) {
  Start("manual");
  for (const char* button : {"ok", "cancel"}) {
    SCOPED_TRACE(button);
    auto call = SignLater(kMessage);
    std::string text;
    ASSERT_TRUE(Eventually([&] { return OnGui([&] { return SigningWindowText(&text); }); }));
    std::erase(text, '\r');
    EXPECT_EQ(text, "收款人张三\n金额100.00元\n");
    ASSERT_TRUE(Press(button));
    if (std::strcmp(button, "ok") == 0) {
      ASSERT_EQ(Result(call), CKR_OK);
      EXPECT_TRUE(Verifies());
    } else {
      EXPECT_EQ(Result(call), CKR_DEVICE_ERROR);
    }
    EXPECT_TRUE(Eventually([] { return !SigningWindowUp(); }));
  }
}

// Closing the window does not stop the key: the call waits for its button.
TEST_F(SignWindow, CustomerClosesTheWindowFirst) {
  Start("manual");
  auto call = SignLater("<d><m><k>a</k><v>1</v></m></d>");
  ASSERT_TRUE(Eventually(SigningWindowUp));
  OnGui([] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible() && w->findChild<QPlainTextEdit*>(QStringLiteral("testinfo"))) w->close();
    return true;
  });
  ASSERT_TRUE(Eventually([] { return !SigningWindowUp(); }));
  EXPECT_NE(call.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(Press("ok"));
  ASSERT_EQ(Result(call), CKR_OK);
  EXPECT_TRUE(Verifies());
}

// The key answers at once, mostly before the window is up: the window still ends and the
// call returns the key's answer.
TEST_F(SignWindow, KeyAnswersBeforeTheWindowIsUp) {
  Start("ok");
  for (int i = 0; i < 3; ++i) {
    auto call = SignLater("<d><m><k>n</k><v>" + std::to_string(i) + "</v></m></d>");
    ASSERT_EQ(Result(call), CKR_OK) << i;
    EXPECT_TRUE(Verifies()) << i;
  }
  EXPECT_TRUE(Eventually([] { return !SigningWindowUp(); }));
}

TEST_F(SignWindow, KeyTimesOut) {
  Start("timeout");
  auto call = SignLater("<d><m><k>a</k><v>1</v></m></d>");
  EXPECT_EQ(Result(call), CKR_DEVICE_ERROR);
  EXPECT_TRUE(Eventually([] { return !SigningWindowUp(); }));
}

}  // namespace
