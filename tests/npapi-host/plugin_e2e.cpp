// The installed plug-in in the test browser, end to end: the software key and the daemon as
// programs, certificates made at test time and written through the installed driver.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "QXBankDriver.h"
#include "npapi_host.h"
#include "processes.h"
#include "test_certs.h"
#include "xserver.h"

namespace {

using npapi_host::Value;

// The PIN the key starts with and, as the KeyInit test shows, the one it has again after
// formatting.
constexpr char kPin[] = ZK_E2E_DEFAULT_PIN;
constexpr char kMime[] = "application/x-zk-qx-bank-plugin";
constexpr char kBankPage[] = PLUGIN_E2E_ORIGIN "/ebank/login.html";

// The installed driver, for writing certificates and reading the PIN tries.
struct Driver {
  Driver() {
    // The client library first, by its install path: the driver's dependency resolves to it.
    com = ::dlopen(ZK_E2E_LIBDIR "/libZK_QXBK_ServiceCom.so", RTLD_NOW | RTLD_GLOBAL);
    lib = ::dlopen(ZK_E2E_LIBDIR "/libQXBankDriver_ZK_2G.so", RTLD_NOW | RTLD_GLOBAL);
    if (!lib) {
      // Read at once, because a later dl call would replace the message. The null lib is what
      // SetUpTestSuite checks.
      error = ::dlerror();
      return;
    }
    open = reinterpret_cast<decltype(open)>(::dlsym(lib, "TKDR_DEV_OPEN_BY_ID"));
    close = reinterpret_cast<decltype(close)>(::dlsym(lib, "TKDR_DEV_CLOSE"));
    write = reinterpret_cast<decltype(write)>(::dlsym(lib, "TKDR_CERT_WRITE"));
    info = reinterpret_cast<decltype(info)>(::dlsym(lib, "TKDR_GET_DEV_INFO"));
    table = reinterpret_cast<decltype(table)>(::dlsym(lib, "TKDR_GET_DEV_TABLE_ADDR"));
  }
  void* com = nullptr;
  void* lib = nullptr;
  std::string error;
  long (*open)(int, long, int) = nullptr;
  long (*close)(void*) = nullptr;
  long (*write)(void*, int, int, int, const unsigned char*, int) = nullptr;
  long (*info)(void*, TK_DEV_INFO*) = nullptr;
  TK_DEV_TABLE* (*table)() = nullptr;

  // References the driver still counts on open keys (the plug-in shares this driver).
  int open_references() {
    // Adds up the count bytes of the driver's table. The plug-in runs in this process with the
    // same driver, so an open it did not close shows up here.
    int n = 0;
    for (unsigned char c : table()->count) n += c;
    return n;
  }

  // Closes the key before judging the result, so a failed write leaves no reference behind for
  // TearDown to find.
  bool put_cert(int container, int key_index, const std::vector<unsigned char>& der) {
    void* h = reinterpret_cast<void*>(open(0, 1, 1));
    const long r = write(h, 0, container, key_index, der.data(), static_cast<int>(der.size()));
    close(h);
    return r == 0x9000;
  }
  int pin_tries() {
    void* h = reinterpret_cast<void*>(open(0, 1, 1));
    TK_DEV_INFO d{};
    const long r = info(h, &d);
    close(h);
    // -1 cannot be mistaken for a real number of tries.
    return r == 0x9000 ? d.pin_tries : -1;
  }
};

// Loaded on first use and kept until the process ends.
Driver& driver() {
  static Driver d;
  return d;
}

// One Plugin per path for the whole process, so NP_Initialize runs once for each library however
// many tests use it. The objects are never deleted. After a failed load the same unusable object
// is returned, with the failure reported the first time only.
npapi_host::Plugin& load(const char* path) {
  static std::map<std::string, npapi_host::Plugin*> loaded;
  auto& p = loaded[path];
  if (!p) {
    p = new npapi_host::Plugin();
    if (!p->load(path)) ADD_FAILURE() << p->error();
  }
  return *p;
}

npapi_host::Plugin& plugin() {
  return load(PLUGIN_E2E_INSTALLED);
}

class PluginE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    ASSERT_NE(driver().lib, nullptr) << driver().error;
  }
  void start(const std::vector<std::string>& key_options = {}) {
    ASSERT_GT(rt_.start_key("k1", key_options), 0);
    ASSERT_GT(rt_.start_daemon(), 0);
  }
  void open_page(const char* href = kBankPage, npapi_host::Plugin* p = nullptr) {
    page_ = std::make_unique<npapi_host::Page>(p ? *p : plugin(), href);
    ASSERT_EQ(page_->create(kMime), NPERR_NO_ERROR);
    ASSERT_NE(page_->scriptable(), nullptr);
  }
  void TearDown() override {
    // Every open of a member was followed by its close.
    EXPECT_EQ(driver().open_references(), 0);
    page_.reset();
    const auto n = npapi_host::counters();
    EXPECT_EQ(n.live_objects, 0);
    EXPECT_EQ(n.live_allocations, 0);
  }
  Value call(const std::string& m, std::vector<Value> args = {}) {
    npapi_host::Result r = page_->call(m, args);
    EXPECT_TRUE(r.ok) << m << ": " << r.exception;
    return r.value;
  }
  std::string text(const std::string& m, std::vector<Value> args = {}) { return call(m, args).s; }
  // The customer presses OK on the key, once it waits for its button.
  bool press_ok(std::chrono::seconds limit) {
    return e2e::eventually(
        [&] {
          return rt_.run({e2e::program("zk-keysim"), "press", "ok", "--name", "k1"}) == 0;
        },
        limit);
  }
  bool yes(const std::string& m, std::vector<Value> args = {}) { return call(m, args).b; }

  // Destroyed after page_, being declared first, so the key and the daemon outlast a page that is
  // still open.
  e2e::Runtime rt_;
  std::unique_ptr<npapi_host::Page> page_;
};

// Neither key nor daemon is started: the identity and both version answers must come from the
// plug-in alone.
TEST_F(PluginE2E, AnnouncesItsIdentity) {
  EXPECT_EQ(plugin().mime_description(), "application/x-zk-qx-bank-plugin::qiuxi bank plugin;");
  EXPECT_EQ(plugin().name(), "QXBank_x86_64");
  EXPECT_EQ(plugin().description(), "qiuxi bank plugin");
  open_page();
  EXPECT_EQ(text("GetCtrlVersion"), "1,0,0,2");
  EXPECT_EQ(page_->get("version").value.s, "1.0.0.0");
}

// The same page goes from state 2 to state 3 once key and daemon run, without being reloaded.
// State 1 needs the build that finds no driver, which also answers GetCertSn with a text of its
// own.
TEST_F(PluginE2E, KeyStateWithNoKeyOneKeyAndNoDriver) {
  open_page();
  EXPECT_EQ(call("GetUsbkeyState").i, 2);
  EXPECT_EQ(text("GetUsbkeySN"), "");
  EXPECT_EQ(text("GetCertSn"), "");
  EXPECT_FALSE(yes("VeryfyUserPin", {Value::text(kPin)}));
  start();
  EXPECT_EQ(call("GetUsbkeyState").i, 3);
  EXPECT_FALSE(text("GetUsbkeySN").empty());
  // The first page is closed before the other library gets one, as the test browser has a single
  // current window.
  page_.reset();
  open_page(kBankPage, &load(PLUGIN_E2E_NODRIVER));
  EXPECT_EQ(call("GetUsbkeyState").i, 1);
  EXPECT_EQ(text("GetCertSn"), "open driver failed");
}

// The plug-in links the driver: a browser cannot load it where the driver is not installed,
// so no page ever gets the state "driver absent" from an installed plug-in.
TEST_F(PluginE2E, WithoutItsDriverTheBrowserDoesNotLoadThePlugin) {
  const std::filesystem::path dir = rt_.dir() + "/lib/mozilla/plugins";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(PLUGIN_E2E_INSTALLED, dir / "libQXBank.so");
  const std::string cmd = e2e::program("zk-npapi-host") + " " + (dir / "libQXBank.so").string() +
                          " --page " + kBankPage + " GetUsbkeyState 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  const int status = ::pclose(f);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("libQXBankDriver_ZK_2G.so: cannot open shared object file"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("GetUsbkeyState ="), std::string::npos) << out;
}

TEST_F(PluginE2E, CertificateDetailsOfEveryKind) {
  start();
  auto rsa1024 = testcerts::rsa_key(1024);
  auto rsa2048 = testcerts::rsa_key(2048);
  auto sm2 = testcerts::sm2_key();
  testcerts::Spec spec;
  spec.not_before = "240101000000Z";
  spec.not_after = "340101000000Z";
  spec.subject = {testcerts::printable("C", "CN"), testcerts::utf8("O", "Bank"),
                  testcerts::utf8("CN", "\xE5\xBC\xA0\xE4\xB8\x89")};  // "张三"
  // The three certificates share every field but key and serial, so the serial alone tells which
  // one answered.
  spec.serial = {0x01, 0x2A, 0xFF};
  ASSERT_TRUE(driver().put_cert(0, 1, testcerts::make(spec, rsa1024.get())));
  spec.serial = {0x20, 0x48};
  ASSERT_TRUE(driver().put_cert(1, 0, testcerts::make(spec, rsa2048.get())));
  spec.serial = {0x5e};
  ASSERT_TRUE(driver().put_cert(1, 1, testcerts::make(spec, sm2.get())));
  open_page();
  // The first slot that holds a certificate: SM2 signing (key index 1).
  EXPECT_EQ(text("GetCertSn"), "5e");
  EXPECT_EQ(text("GetCertCN"), "\xE5\xBC\xA0\xE4\xB8\x89");
  // The subject is listed from its last part to its first, and the name is in GBK, two bytes for
  // each character, while GetCertCN above gives it in UTF-8.
  EXPECT_EQ(text("GetCertDN"), "cn=\xD5\xC5\xC8\xFD,o=Bank,c=CN");
  // 240101000000Z is midnight UTC, eight hours behind the zone set for the suite.
  EXPECT_EQ(text("GetCertBeginDate"), "20240101080000");
  EXPECT_EQ(text("GetCertEndDate"), "20340101080000");
  for (const char* kind : {"RSA2048", "rsa2048", "Rsa2048"})
    EXPECT_EQ(text("GetCertSnNew", {Value::text(kind)}), "2048") << kind;
  // Serial bytes print as lower-case hex with the leading zero kept: 01 2A FF gives 012aff.
  EXPECT_EQ(text("GetCertSnNew", {Value::text("RSA1024")}), "012aff");
  EXPECT_EQ(text("GetCertSnNew", {Value::text("SM2Sign")}), "5e");
  // An empty slot gives an empty text. An unknown kind gets the same answer as GetCertSn, and an
  // empty kind gets a message as an ordinary value, not an exception.
  EXPECT_EQ(text("GetCertSnNew", {Value::text("SM2Enc")}), "");
  EXPECT_EQ(text("GetCertSnNew", {Value::text("other")}), "5e");
  EXPECT_EQ(text("GetCertSnNew", {Value::text("")}), "Please input Cert Type!");
}

// Two RSA 2048 certificates: the later one, with no common name and a validity that never
// ends, is all the page sees; its end in this zone (past 9999) reads as the last second of
// 9999, in the four-digit form.
TEST_F(PluginE2E, LaterCertificateOfASlotIsShownAlone) {
  start();
  auto rsa2048 = testcerts::rsa_key(2048);
  testcerts::Spec first;
  first.subject = {testcerts::printable("C", "CN"), testcerts::utf8("CN", "First Name")};
  first.serial = {0x11};
  ASSERT_TRUE(driver().put_cert(0, 0, testcerts::make(first, rsa2048.get())));
  testcerts::Spec second;
  second.subject = {testcerts::utf8("O", "Second Org"), testcerts::printable("C", "CN")};
  second.serial = {0x22};
  second.not_before = "240101000000Z";
  second.not_after_type = V_ASN1_GENERALIZEDTIME;
  second.not_after = "99991231235959Z";
  ASSERT_TRUE(driver().put_cert(1, 0, testcerts::make(second, rsa2048.get())));
  open_page();
  EXPECT_EQ(text("GetCertSn"), "22");
  EXPECT_EQ(text("GetCertDN"), "o=Second Org,c=CN");
  EXPECT_EQ(text("GetCertCN"), "");
  EXPECT_EQ(text("GetCertBeginDate"), "20240101080000");
  EXPECT_EQ(text("GetCertEndDate"), "99991231235959");
}

TEST_F(PluginE2E, UndecodableCertificateGivesTheFailureTexts) {
  start();
  // The driver stores these 300 equal bytes as they are. The slot is then occupied but cannot be
  // decoded, which must give the failure texts and not the empty text of a missing certificate.
  ASSERT_TRUE(driver().put_cert(0, 0, std::vector<unsigned char>(300, 0x30)));
  open_page();
  EXPECT_EQ(text("GetCertSn"), "Get Cert SN fail!");
  EXPECT_EQ(text("GetCertDN"), "Get Cert DN fail!");
  EXPECT_EQ(text("GetCertBeginDate"), "Get Cert Begin Date fail!");
  EXPECT_EQ(text("GetCertEndDate"), "Get Cert End Date fail!");
  EXPECT_EQ(text("GetCertCN"), "Get Cert CN fail!");
  EXPECT_EQ(text("GetCertSnNew", {Value::text("RSA2048")}), "Get Cert SN fail!");
}

// The refused PINs have 5, 17 and 18 bytes; those of 6 and 16 bytes get through, and when wrong
// each costs a try. The try counter is what tells a refusal in the plug-in from one by the key.
TEST_F(PluginE2E, VerifiesThePinOnlyWithinItsLength) {
  start();
  open_page();
  const int tries = driver().pin_tries();
  // Out of length (six Chinese characters are 18 bytes): refused without reaching the key.
  for (const char* pin : {"12345", "12345678901234567",
                          "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89"
                          "\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD"})
    EXPECT_FALSE(yes("VeryfyUserPin", {Value::text(pin)})) << pin;
  EXPECT_EQ(driver().pin_tries(), tries);
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text(kPin)}));
  EXPECT_FALSE(yes("VeryfyUserPin", {Value::text("000000")}));
  EXPECT_EQ(driver().pin_tries(), tries - 1);
  EXPECT_FALSE(yes("VeryfyUserPin", {Value::text("0000000000000000")}));
  EXPECT_EQ(driver().pin_tries(), tries - 2);
}

// The key is started so that it confirms by itself; the change would otherwise wait for a button.
TEST_F(PluginE2E, ChangesThePinWhenTheKeyConfirms) {
  start({"--confirm", "ok"});
  open_page();
  EXPECT_TRUE(yes("ChangeUserPin", {Value::text(kPin), Value::text("24681357")}));
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text("24681357")}));
  EXPECT_FALSE(yes("VeryfyUserPin", {Value::text(kPin)}));
  // A new PIN equal to the default is refused before anything else (old PIN too short).
  EXPECT_FALSE(yes("ChangeUserPin", {Value::text("1"), Value::text(kPin)}));
  // A wrong old PIN uses up a try and changes nothing.
  const int tries = driver().pin_tries();
  // Long enough to be passed on to the key. The tries were read after the failed verification
  // above, so the difference of one belongs to this old PIN alone.
  EXPECT_FALSE(yes("ChangeUserPin", {Value::text("99999999"), Value::text("11223344")}));
  EXPECT_EQ(driver().pin_tries(), tries - 1);
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text("24681357")}));
}

TEST_F(PluginE2E, PinStaysWhenTheKeyCancelsOrTimesOut) {
  for (const char* mode : {"cancel", "timeout"}) {
    // How the key answers is fixed when it starts, so each mode gets a runtime of its own instead
    // of rt_.
    e2e::Runtime rt;
    ASSERT_GT(rt.start_key("k1", {"--confirm", mode}), 0);
    ASSERT_GT(rt.start_daemon(), 0);
    open_page();
    EXPECT_FALSE(yes("ChangeUserPin", {Value::text(kPin), Value::text("24681357")})) << mode;
    EXPECT_TRUE(yes("VeryfyUserPin", {Value::text(kPin)})) << mode;
    // Closed while this round's daemon and key still run; rt ends with the loop body.
    page_.reset();
  }
}

TEST_F(PluginE2E, KeyInitFormatsAndSetsThePin) {
  start({"--confirm", "ok", "--provision", "demo"});
  open_page();
  // The key must hold a certificate to begin with, or the empty answer after KeyInit would prove
  // nothing.
  ASSERT_FALSE(text("GetCertSn").empty());
  // An empty argument formats the key and leaves it with the default PIN.
  EXPECT_TRUE(yes("KeyInit", {Value::text("")}));
  EXPECT_EQ(text("GetCertSn"), "");
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text(kPin)}));
  // A new PIN out of length: formatted, the change refused, the default PIN kept.
  EXPECT_FALSE(yes("KeyInit", {Value::text("123")}));
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text(kPin)}));
  EXPECT_TRUE(yes("KeyInit", {Value::text("13572468")}));
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text("13572468")}));
}

TEST_F(PluginE2E, OtherPagesCannotReachTheKey) {
  start({"--provision", "demo"});
  const int tries = driver().pin_tries();
  // Four ways of being a different origin: another host, the right host over http, the right host
  // as the beginning of a longer name, and the right host as the user part before '@'. For the
  // last, the page's location reports the host after the '@'.
  for (const char* href :
       {"https://evil.example/", "http://" PLUGIN_E2E_HOST "/ebank/",
        "https://" PLUGIN_E2E_HOST ".evil.example/", "https://" PLUGIN_E2E_HOST "@evil.example/"}) {
    open_page(href);
    for (const char* m : {"GetUsbkeyState", "GetCertSn", "GetUsbkeySN", "GetCertDN", "GetCertCN",
                          "GetCertBeginDate", "GetCertEndDate"})
      EXPECT_FALSE(page_->call(m).ok) << href << " " << m;
    // Chosen to leave a trace if they got through: the wrong PINs would use up tries and KeyInit
    // would erase the certificate, both of which are checked after the loop.
    EXPECT_FALSE(page_->call("VeryfyUserPin", {Value::text("000000")}).ok) << href;
    EXPECT_FALSE(page_->call("KeyInit", {Value::text("")}).ok) << href;
    EXPECT_FALSE(page_->call("ChangeUserPin", {Value::text("000000"), Value::text("111111")}).ok);
    EXPECT_FALSE(page_->call("GetCertSnNew", {Value::text("RSA2048")}).ok) << href;
    // The open members still answer.
    EXPECT_EQ(text("GetCtrlVersion"), "1,0,0,2");
    EXPECT_EQ(call("echo", {Value::integer(3)}).i, 3);
    EXPECT_EQ(call("UninstallApp").i, 1);
    page_.reset();
  }
  // Nothing reached the key: no try used, the certificate still there.
  EXPECT_EQ(driver().pin_tries(), tries);
  // Back on the bank's page, since the certificate can only be read from there.
  open_page();
  EXPECT_FALSE(text("GetCertSn").empty());
}

// A page's text with a NUL: the driver would get only the part before it, so the checks on
// the whole text would not hold for what reaches the key. Refused before the key is asked.
TEST_F(PluginE2E, TextsWithANulAreRefusedBeforeTheKey) {
  constexpr char kOwnPin[] = "24681357";
  start({"--confirm", "ok", "--pin", kOwnPin, "--provision", "demo"});
  open_page();
  const std::string cert = text("GetCertSn");
  ASSERT_FALSE(cert.empty());
  const int tries = driver().pin_tries();
  using namespace std::string_literals;
  struct Case {
    const char* member;
    std::vector<std::string> args;
    Value refused;
  } cases[] = {
      // What the driver would see: the key's PIN.
      {"VeryfyUserPin",
       {"24681357\0"s
        "9"},
       Value::boolean(false)},
      {"VeryfyUserPin",
       {"\0"s
        "24681357"},
       Value::boolean(false)},
      // Back to the default PIN, which the member refuses for a whole text.
      {"ChangeUserPin", {kOwnPin, kPin + "\0x"s}, Value::boolean(false)},
      {"ChangeUserPin", {"24681357\0junk"s, "11223344"}, Value::boolean(false)},
      {"ChangeUserPin", {kOwnPin, "11223344\0"s}, Value::boolean(false)},
      // Formatting with a new PIN of 8 digits, which the key would take.
      {"KeyInit", {"13572468\0x"s}, Value::boolean(false)},
      {"KeyInit", {"\0"s}, Value::boolean(false)},
      {"GetCertSnNew",
       {"RSA2048\0"s
        "x"},
       Value::text("Please input Cert Type!")},
      {"GetCertSnNew", {"SM2Enc\0"s}, Value::text("Please input Cert Type!")},
  };
  for (const Case& c : cases) {
    std::vector<Value> args;
    for (const std::string& a : c.args) args.push_back(Value::text(a));
    const Value v = call(c.member, args);
    EXPECT_EQ(v.show(), c.refused.show()) << c.member << " " << Value::text(c.args[0]).show();
  }
  // Nothing reached the key: no try used, PIN and certificate as they were.
  EXPECT_EQ(driver().pin_tries(), tries);
  EXPECT_EQ(text("GetCertSn"), cert);
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text(kOwnPin)}));
}

// Page locations in forms browsers give them, against the origins the plug-in was built with.
TEST_F(PluginE2E, OriginsAreComparedAsBrowsersGiveThem) {
  start();
  std::string upper = PLUGIN_E2E_HOST;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    npapi_host::Plugin* plugin;
    std::string href;
    bool allowed;
  } cases[] = {
      // The installed plug-in, built with the origin of the home page.
      {&plugin(), "https://" PLUGIN_E2E_HOST "/ebank/", true},
      {&plugin(), "https://" + upper + "/ebank/", true},
      {&plugin(), "https://" PLUGIN_E2E_HOST ":443/ebank/", true},
      {&plugin(), "HTTPS://" PLUGIN_E2E_HOST "/", true},
      {&plugin(), "https://" PLUGIN_E2E_HOST ":8443/ebank/", false},
      {&plugin(), "http://" PLUGIN_E2E_HOST ":443/ebank/", false},
      {&plugin(), "http://" PLUGIN_E2E_HOST ":80/ebank/", false},
      // Built with "HTTPS://Bank.Example:443", "https://pay.example:0443" and
      // "https://Shop.Example:8443".
      {&load(PLUGIN_E2E_ORIGINS), "https://bank.example/ebank/", true},
      {&load(PLUGIN_E2E_ORIGINS), "https://Bank.Example:443/", true},
      {&load(PLUGIN_E2E_ORIGINS), "https://pay.example/", true},
      {&load(PLUGIN_E2E_ORIGINS), "https://shop.example:8443/cart", true},
      {&load(PLUGIN_E2E_ORIGINS), "https://shop.example/", false},
      {&load(PLUGIN_E2E_ORIGINS), "https://bank.example:8443/", false},
      {&load(PLUGIN_E2E_ORIGINS), "http://bank.example/", false},
      {&load(PLUGIN_E2E_ORIGINS), "https://" PLUGIN_E2E_HOST "/", false},
  };
  for (const Case& c : cases) {
    open_page(c.href.c_str(), c.plugin);
    const npapi_host::Result r = page_->call("GetUsbkeyState");
    EXPECT_EQ(r.ok, c.allowed) << c.href << ": " << r.exception;
    if (r.ok) {
      EXPECT_EQ(r.value.i, 3) << c.href;
    }
    page_.reset();
  }
}

TEST_F(PluginE2E, EventsAndArgumentErrorsThroughTheBrowser) {
  open_page();
  NPObject* handler = npapi_host::new_function();
  // The test keeps its own reference to the handler; one the plug-in takes must be gone when the
  // page closes, or TearDown counts the object as left over.
  ASSERT_TRUE(page_->call("addEventListener", {Value::text("echo"), Value::object(handler)}).ok);
  EXPECT_EQ(call("echo", {Value::text("a")}).s, "a");
  EXPECT_EQ(call("echo", {Value::text("b")}).s, "b");
  const auto& calls = npapi_host::calls_of(handler);
  // Must stop the test on failure, as the lines below index into both calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][0].s, "So far, you clicked this many times: ");
  // Only the step of one between two events is checked, not where the count begins.
  EXPECT_EQ(calls[1][1].i, calls[0][1].i + 1);
  // A missing argument, or an object where a text belongs, raises an exception instead of
  // returning false.
  EXPECT_FALSE(page_->call("VeryfyUserPin").ok);
  EXPECT_FALSE(page_->call("ChangeUserPin", {Value::text("12345678")}).ok);
  EXPECT_FALSE(page_->call("GetCertSnNew", {Value::object(handler)}).ok);
  // Comes last because calls refers to a list inside the handler.
  npapi_host::release(handler);
}

// An X server of the test's own, for a tip that must really be painted: a black screen, so
// that whatever is lit was painted. Left running to the end of the test process (the
// windows' connection to it must not break while the process runs).
e2e::XServer& own_screen() {
  return *new e2e::XServer({.size = "640x480x24", .black_root = true});
}

// The mean of the screen's pixels after ops, or -1 when it cannot be read.
double measure(const e2e::XServer& x, const std::string& ops) {
  const std::string cmd = "DISPLAY=" + x.display() +
                          " import -window root png:- 2>/dev/null | convert png:- " + ops +
                          "-format '%[fx:mean]' info: 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double v = -1;
  if (std::fscanf(f, "%lf", &v) != 1) v = -1;
  ::pclose(f);
  return v;
}
// Mean brightness of the screen (0: all black).
double brightness(const e2e::XServer& x) {
  return measure(x, "");
}
// Share of the screen's pixels that are not black.
double lit(const e2e::XServer& x) {
  return measure(x, "-colorspace Gray -threshold 2% ");
}

// Windows of this process and of the programs it starts go to x's screen.
void show_windows_on(const e2e::XServer& x) {
  ::setenv("DISPLAY", x.display().c_str(), 1);
  ::unsetenv("QT_QPA_PLATFORM");
}

// zk-npapi-host --qt --hold as a program of its own: a browser whose main thread runs Qt,
// making the calls from its event loop, on the bank's page; it ends when its input ends.
class QtBrowser {
 public:
  explicit QtBrowser(const std::vector<std::string>& calls) {
    std::vector<std::string> argv = {
        e2e::program("zk-npapi-host"), PLUGIN_E2E_INSTALLED, "--qt", "--hold", "--page", kBankPage};
    argv.insert(argv.end(), calls.begin(), calls.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~QtBrowser() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The browser's line for a call ("CALL = value"), or the empty text when none came in time.
  std::string line_of(const std::string& call,
                      std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(call + " ", 0) == 0) return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    } while (std::chrono::steady_clock::now() < end);
    return {};
  }
  // Ends its input; its exit status (0: every call answered and every object given back).
  int finish() {
    ::close(in_);
    in_ = -1;
    int status = 0;
    const bool ended = e2e::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                       std::chrono::seconds(30));
    if (!ended) return -1;
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

TEST_F(PluginE2E, ConfirmTipIsPaintedWhileTheKeyWaits) {
  static e2e::XServer& x = own_screen();
  ASSERT_TRUE(x.up());
  show_windows_on(x);
  start({"--confirm", "manual"});
  open_page();
  EXPECT_EQ(brightness(x), 0.0);
  // While the browser's thread waits in the PIN change, the tip is on the screen; then the
  // customer presses OK on the key.
  std::atomic<bool> painted{false};
  std::thread customer([&] {
    painted = e2e::eventually([&] { return brightness(x) > 0.0; }, std::chrono::seconds(30));
    press_ok(std::chrono::seconds(30));
  });
  const bool changed = yes("ChangeUserPin", {Value::text(kPin), Value::text("24681357")});
  customer.join();
  EXPECT_TRUE(painted);
  EXPECT_TRUE(changed);
  // The tip is closed once the key has answered.
  EXPECT_TRUE(e2e::eventually([&] { return brightness(x) == 0.0; }, std::chrono::seconds(20)));
  // A new PIN equal to the default: refused with the PIN-change tip, which stays up.
  EXPECT_FALSE(yes("ChangeUserPin", {Value::text("24681357"), Value::text(kPin)}));
  EXPECT_TRUE(e2e::eventually([&] { return brightness(x) > 0.0; }, std::chrono::seconds(20)));
  ::unsetenv("DISPLAY");
}

// In a browser whose main thread runs Qt and then blocks in the call, the tip must have been
// painted before the wait: nothing paints it during the wait.
TEST_F(PluginE2E, ConfirmTipIsPaintedInABrowserWhoseMainThreadRunsQt) {
  // A screen of its own: the other tests leave their windows on theirs.
  static e2e::XServer& x = own_screen();
  ASSERT_TRUE(x.up());
  show_windows_on(x);
  start({"--confirm", "manual"});
  const std::string pin_call = std::string("ChangeUserPin(") + kPin + ",24681357)";
  for (const std::string& call : {pin_call, std::string("KeyInit(13572468)")}) {
    ASSERT_TRUE(e2e::eventually([&] { return brightness(x) == 0.0; }, std::chrono::seconds(20)));
    QtBrowser browser({call});
    // While the browser's main thread waits in the call, the tip is on the screen, painted
    // over most of its 340x110 pixels (a quarter of them is 3% of the screen); then the
    // customer presses OK on the key. A key left unanswered times out and ends the call.
    std::string answer;
    const bool painted =
        e2e::eventually(
            [&] {
              return lit(x) > 0.03 ||
                     !(answer = browser.line_of(call, std::chrono::seconds(0))).empty();
            },
            std::chrono::seconds(60)) &&
        answer.empty();
    if (painted) {
      EXPECT_TRUE(press_ok(std::chrono::seconds(10))) << call;
      answer = browser.line_of(call);
    }
    EXPECT_TRUE(painted) << call << ": not painted while the key waited";
    EXPECT_EQ(answer, call + " = true");
    // Closed once the key has answered, while the browser goes on running.
    EXPECT_TRUE(e2e::eventually([&] { return brightness(x) == 0.0; }, std::chrono::seconds(20)))
        << call;
    EXPECT_EQ(browser.finish(), 0) << call;
  }
  open_page();
  EXPECT_TRUE(yes("VeryfyUserPin", {Value::text("13572468")}));
  ::unsetenv("DISPLAY");
}

}  // namespace
