// The installed module in a long-lived host of the test's own, beside other programs on the
// same key and other threads of the host: the PIN changed by another program while the host
// is logged in, a second thread of the host calling the driver, the device service killed
// and started again under a signing host.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QXBankDriver.h"
#include "pkcs11_module.h"
#include "processes.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using e2e::utf8;

constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
constexpr char kModule[] = ZK_E2E_LIBDIR "/libQXBankP11_ZK_2G.so";
constexpr CK_KEY_TYPE kKeySm2 = 0x10001;
constexpr CK_MECHANISM_TYPE kSm2Sign = 0x10004;

// The installed driver, the one the module uses (one copy in the process).
struct Driver {
  decltype(&TKDR_DEV_OPEN_BY_ID) open = nullptr;
  decltype(&TKDR_DEV_CLOSE) close = nullptr;
  decltype(&TKDR_GET_DEV_INFO) info = nullptr;
};
const Driver& driver() {
  static const Driver d = [] {
    Driver r;
    void* lib = ::dlopen(ZK_E2E_LIBDIR "/libQXBankDriver_ZK_2G.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return r;
    r.open = reinterpret_cast<decltype(r.open)>(::dlsym(lib, "TKDR_DEV_OPEN_BY_ID"));
    r.close = reinterpret_cast<decltype(r.close)>(::dlsym(lib, "TKDR_DEV_CLOSE"));
    r.info = reinterpret_cast<decltype(r.info)>(::dlsym(lib, "TKDR_GET_DEV_INFO"));
    return r;
  }();
  return d;
}

// A host logged in on the demo key (RSA pair with its certificate, SM2 pair).
class Neighbours : public ::testing::Test {
 protected:
  void SetUp() override {
    e2e::without_display();
    f = e2e::p11_module();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(driver().info, nullptr);
    ASSERT_GT(rt_.start_key("n", {"--provision", "demo"}), 0);
    daemon_ = rt_.start_daemon();
    ASSERT_GT(daemon_, 0);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h_),
              CKR_OK);
    ASSERT_EQ(login(kPin), CKR_OK);
    rsa_ = find(CKO_PRIVATE_KEY, CKK_RSA);
    ASSERT_NE(rsa_, 0u);
    sm2_ = find(CKO_PRIVATE_KEY, kKeySm2);
    ASSERT_NE(sm2_, 0u);
    cert_key_ = cert_key();
    ASSERT_NE(cert_key_, nullptr);
  }
  void TearDown() override {
    EVP_PKEY_free(cert_key_);
    f->C_Finalize(nullptr);
  }

  CK_RV login(const char* pin) { return f->C_Login(h_, CKU_USER, utf8(pin), std::strlen(pin)); }
  CK_STATE state() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(f->C_GetSessionInfo(h_, &info), CKR_OK);
    return info.state;
  }
  // PIN tries the key reports, read through the driver beside the module's own handle.
  int tries() {
    long h = driver().open(0, 0, 0);
    if (h == -1) return -1;
    TK_DEV_INFO info{};
    const long r = driver().info(reinterpret_cast<void*>(h), &info);
    driver().close(reinterpret_cast<void*>(h));
    return r == 0x9000 ? info.pin_tries : -1;
  }

  CK_OBJECT_HANDLE find(CK_OBJECT_CLASS cls, CK_KEY_TYPE type) {
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_FindObjectsInit(h_, tpl, cls == CKO_CERTIFICATE ? 1 : 2), CKR_OK);
    EXPECT_EQ(f->C_FindObjects(h_, &o, 1, &n), CKR_OK);
    EXPECT_EQ(f->C_FindObjectsFinal(h_), CKR_OK);
    return n == 1 ? o : 0;
  }
  EVP_PKEY* cert_key() {
    CK_OBJECT_HANDLE cert = find(CKO_CERTIFICATE, 0);
    Bytes der(5000);
    CK_ATTRIBUTE value{CKA_VALUE, der.data(), der.size()};
    if (cert == 0 || f->C_GetAttributeValue(h_, cert, &value, 1) != CKR_OK) return nullptr;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(value.ulValueLen));
    EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
    X509_free(x);
    return k;
  }

  // One private-key operation; its result checked with OpenSSL when it answers CKR_OK.
  enum class Op { kRsaSign, kRsaDecrypt, kSm2Sign };
  CK_RV private_op(Op op) {
    Bytes out(512, 0);
    CK_ULONG len = out.size();
    if (op == Op::kRsaDecrypt) {
      CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
      if (CK_RV rv = f->C_DecryptInit(h_, &m, rsa_); rv != CKR_OK) return rv;
      Bytes c = encrypt(msg_);
      CK_RV rv = f->C_Decrypt(h_, c.data(), c.size(), out.data(), &len);
      if (rv == CKR_OK) {
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg_);
      }
      return rv;
    }
    const bool sm2 = op == Op::kSm2Sign;
    CK_MECHANISM m{sm2 ? kSm2Sign : CKM_SHA1_RSA_PKCS, nullptr, 0};
    if (CK_RV rv = f->C_SignInit(h_, &m, sm2 ? sm2_ : rsa_); rv != CKR_OK) return rv;
    CK_RV rv = f->C_Sign(h_, msg_.data(), msg_.size(), out.data(), &len);
    if (rv == CKR_OK && sm2) {
      EXPECT_EQ(len, 64u);
    } else if (rv == CKR_OK) {
      EXPECT_TRUE(verifies(Bytes(out.begin(), out.begin() + len)));
    }
    return rv;
  }
  bool verifies(const Bytes& sig) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, cert_key_) == 1 &&
              EVP_DigestVerify(ctx, sig.data(), sig.size(), msg_.data(), msg_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  Bytes encrypt(const Bytes& msg) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(cert_key_, nullptr);
    Bytes out(512);
    size_t len = out.size();
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, out.data(), &len, msg.data(), msg.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok ? len : 0);
    return out;
  }

  CK_FUNCTION_LIST_PTR f = nullptr;
  e2e::Runtime rt_;
  pid_t daemon_ = -1;
  CK_SESSION_HANDLE h_ = 0;
  CK_OBJECT_HANDLE rsa_ = 0, sm2_ = 0;
  EVP_PKEY* cert_key_ = nullptr;
  Bytes msg_ = {'p', 'a', 'y', ' ', '1', '0', '0'};
};

// The other programs that change the PIN, each a command line.
struct Changer {
  const char* name;
  std::vector<std::string> (*argv)(const std::string& from, const std::string& to);
};
const Changer kChangers[] = {
    {"Pkcs11Tool",
     [](const std::string& from, const std::string& to) {
       return std::vector<std::string>{"/usr/bin/pkcs11-tool",
                                       "--module",
                                       kModule,
                                       "--change-pin",
                                       "--pin",
                                       from,
                                       "--new-pin",
                                       to};
     }},
    {"PyKcs11SetPin",
     [](const std::string& from, const std::string& to) {
       return std::vector<std::string>{
           "/usr/bin/python3",
           "-c",
           "import sys, PyKCS11\n"
           "lib = PyKCS11.PyKCS11Lib(); lib.load(sys.argv[1])\n"
           "s = lib.openSession(0, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)\n"
           "s.setPin(sys.argv[2], sys.argv[3]); s.closeSession()\n",
           kModule,
           from,
           to};
     }},
    {"PlugInChangeUserPin",
     [](const std::string& from, const std::string& to) {
       return std::vector<std::string>{e2e::program("zk-npapi-host"), ZK_E2E_PLUGIN, "--page",
                                       ZK_E2E_ORIGIN "/ebank/login.html",
                                       "ChangeUserPin(" + from + "," + to + ")"};
     }},
};

class PinChangedElsewhere : public Neighbours, public ::testing::WithParamInterface<Changer> {};

// The host keeps its login while another program changes the PIN: its next signature
// spends one try and tells it, nothing sends the old PIN again, the new PIN signs.
TEST_P(PinChangedElsewhere, CostsOneTryAndTheNewPinSigns) {
  ASSERT_EQ(private_op(Op::kRsaSign), CKR_OK);
  const std::string fresh = "24682468";
  ASSERT_EQ(rt_.run(GetParam().argv(kPin, fresh)), 0);
  ASSERT_EQ(tries(), 6);
  EXPECT_EQ(private_op(Op::kRsaSign), CKR_PIN_INCORRECT);
  EXPECT_EQ(tries(), 5);
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(private_op(Op::kRsaSign), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(tries(), 5);
  ASSERT_EQ(login(fresh.c_str()), CKR_OK);
  EXPECT_EQ(private_op(Op::kRsaSign), CKR_OK);
  EXPECT_EQ(tries(), 6);
}

INSTANTIATE_TEST_SUITE_P(Programs, PinChangedElsewhere, ::testing::ValuesIn(kChangers),
                         [](const ::testing::TestParamInfo<Changer>& i) {
                           return std::string(i.param.name);
                         });

// The same for the other private-key operations, the PIN changed again before each.
TEST_F(Neighbours, PinChangedElsewhereUnderEachPrivateKeyOperation) {
  std::string pin = kPin;
  int round = 0;
  for (Op op : {Op::kRsaDecrypt, Op::kSm2Sign, Op::kRsaSign}) {
    SCOPED_TRACE(round);
    const std::string next = "1357135" + std::to_string(round++);
    ASSERT_EQ(rt_.run(kChangers[0].argv(pin, next)), 0);
    pin = next;
    EXPECT_EQ(private_op(op), CKR_PIN_INCORRECT);
    EXPECT_EQ(tries(), 5);
    EXPECT_EQ(private_op(op), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(login(pin.c_str()), CKR_OK);
    EXPECT_EQ(private_op(op), CKR_OK);
  }
}

// A second thread of the host calls the driver (as a plug-in beside the module in a
// browser): slot lists and signatures of the host neither fail nor lose the login.
struct Polling {
  const char* name;
  std::chrono::milliseconds pause;
  std::chrono::seconds run;
};

class BusyNeighbour : public Neighbours, public ::testing::WithParamInterface<Polling> {};

TEST_P(BusyNeighbour, KeepsTheLoginAndEveryCallAnswers) {
  const long opened = driver().open(0, 0, 1);
  ASSERT_NE(opened, -1);
  void* dev = reinterpret_cast<void*>(opened);
  std::atomic<bool> stop{false};
  std::thread neighbour([&] {
    while (!stop) {
      TK_DEV_INFO info{};
      driver().info(dev, &info);
      std::this_thread::sleep_for(GetParam().pause);
    }
  });
  int rounds = 0, unlisted = 0, failed = 0;
  const auto end = std::chrono::steady_clock::now() + GetParam().run;
  while (std::chrono::steady_clock::now() < end) {
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    if (f->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n != 1) ++unlisted;
    if (private_op(Op::kRsaSign) != CKR_OK) ++failed;
    ++rounds;
  }
  stop = true;
  neighbour.join();
  driver().close(dev);
  EXPECT_EQ(unlisted, 0) << rounds << " rounds";
  EXPECT_EQ(failed, 0) << rounds << " rounds";
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
}

INSTANTIATE_TEST_SUITE_P(Threads, BusyNeighbour,
                         ::testing::Values(Polling{"Every100ms", 100ms, 6s},
                                           Polling{"NeverPausing", 0ms, 3s}),
                         [](const ::testing::TestParamInfo<Polling>& i) {
                           return std::string(i.param.name);
                         });

// The device service killed and started again under a host that signs without a pause: the
// signatures meanwhile fail, none is told the key is gone, the login stays, and signing goes
// on once the service is back. Twenty rounds, so that kills land inside a signature too.
TEST_F(Neighbours, ServiceKilledAndStartedAgainUnderASigningHost) {
  std::atomic<bool> stop{false};
  std::atomic<int> signed_ok{0}, failed{0}, removed{0};
  std::thread signer([&] {
    while (!stop) {
      const CK_RV rv = private_op(Op::kRsaSign);
      if (rv == CKR_OK)
        ++signed_ok;
      else if (rv == CKR_DEVICE_ERROR)
        ++failed;
      else
        ++removed;
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int ok = signed_ok, bad = failed;
    ASSERT_TRUE(e2e::eventually([&] { return signed_ok > ok + 2; }, 30s));
    rt_.crash(daemon_);
    ASSERT_TRUE(e2e::eventually([&] { return failed > bad; }, 30s));
    daemon_ = rt_.start_daemon();
    ASSERT_GT(daemon_, 0);
  }
  const int ok = signed_ok;
  EXPECT_TRUE(e2e::eventually([&] { return signed_ok > ok + 2; }, 30s));
  stop = true;
  signer.join();
  EXPECT_EQ(removed.load(), 0) << "a signature was told something other than a device error";
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
}

// What a forked child does with the module: 0 when it behaves as a new application, else
// the number of the step that went wrong.
int child_run(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE parents) {
  CK_SESSION_INFO info;
  if (f->C_Initialize(nullptr) != CKR_OK) return 1;
  if (f->C_GetSessionInfo(parents, &info) != CKR_SESSION_HANDLE_INVALID) return 2;
  CK_ULONG n = 0;
  if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK || n != 1) return 3;
  CK_SESSION_HANDLE h = 0;
  if (f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return 4;
  if (f->C_GetSessionInfo(h, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) return 5;
  if (f->C_Login(h, CKU_USER, utf8(kPin), std::strlen(kPin)) != CKR_OK) return 6;
  CK_BYTE random[16];
  if (f->C_GenerateRandom(h, random, sizeof random) != CKR_OK) return 7;
  if (f->C_Finalize(nullptr) != CKR_OK) return 8;
  return 0;
}

struct ForkCase {
  const char* name;
  bool busy;  // threads of the parent inside the module and the driver at the fork
  int forks;
};

class Fork : public Neighbours, public ::testing::WithParamInterface<ForkCase> {};

// Each child initialises the module afresh, without the parent's sessions or PIN, within a
// bound; the parent goes on signing with its login.
TEST_P(Fork, ChildStartsAfreshAndTheParentGoesOn) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  if (GetParam().busy) {
    const long opened = driver().open(0, 0, 1);
    ASSERT_NE(opened, -1);
    busy.emplace_back([&] {
      while (!stop) private_op(Op::kRsaSign);
    });
    busy.emplace_back([&stop, dev = reinterpret_cast<void*>(opened)] {
      while (!stop) {
        TK_DEV_INFO info{};
        driver().info(dev, &info);
      }
      driver().close(dev);
    });
  }
  for (int i = 0; i < GetParam().forks; ++i) {
    SCOPED_TRACE(i);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(child_run(f, h_));
    int status = -1;
    const bool ended =
        e2e::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child is stuck";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child step " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(private_op(Op::kRsaSign), CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Parents, Fork,
                         ::testing::Values(ForkCase{"Quiet", false, 3}, ForkCase{"Busy", true, 20}),
                         [](const ::testing::TestParamInfo<ForkCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
