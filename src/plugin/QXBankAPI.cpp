#include <openssl/crypto.h>
#include <strings.h>

#include <cstring>

#include "QXBank.h"
#include "QXBankDriver.h"
#include "cert_reader.h"
#include "driver_probe.h"
#include "page_access.h"
#include "pin_change.h"
#include "tips.h"

namespace {

// The driver's success status; other values count as failure here.
constexpr long kOk = 0x9000;
const char kDefaultUserPin[] = ZK_DEFAULT_USER_PIN;

// Counted across every scripting object of the process.
int g_echoCount = 0;

// Counts bytes, with both ends included: 6 and 16 pass, 5 and 17 do not.
bool pin_length_ok(const std::string& pin) {
  return pin.size() >= 6 && pin.size() <= 16;
}

// A page's text with a NUL in it: the driver would see only the part before the NUL, so
// the checks made on the whole text would not hold for what reaches the key.
bool holds_nul(const std::string& text) {
  return text.find('\0') != std::string::npos;
}

// The caller owns the handle and must pass it to TKDR_DEV_CLOSE on every path.
void* open_key() {
  return reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 1, 1));
}

// The four slots of the key's certificates; false when one could not be decoded.
struct CertRecords {
  st_ZK_CERT_INFO slot[ZK_CERT_SLOTS] = {};
  // Containers without a certificate are skipped, not reported, so a key holding none still reads
  // successfully and leaves every slot not present.
  bool read() { return GetCertInfo(slot) == 0; }
  // The first slot, in slot order, that holds a certificate.
  const st_ZK_CERT_INFO* first() const {
    for (const auto& r : slot)
      if (r.present) return &r;
    return nullptr;
  }
};

using Field = const char* (*)(const st_ZK_CERT_INFO&);

// One field of the first certificate found, or the member's failure text.
std::string first_cert_field(Field field, const char* failure) {
  CertRecords records;
  if (!records.read()) return failure;
  const st_ZK_CERT_INFO* r = records.first();
  // An empty string means the read worked but found no certificate, which scripts can tell from
  // the failure text. The field is copied because records ends with this function.
  return r ? std::string(field(*r)) : std::string();
}

}  // namespace

QXBankAPI::QXBankAPI(const std::shared_ptr<QXBank>& plugin, const FB::BrowserHostPtr& host)
    : FB::JSAPIAuto("<JSAPI-Auto Javascript Object>"), m_plugin(plugin), m_host(host) {
  // The strings are the names scripts use; renaming a C++ method is harmless to pages, changing
  // its string is not.
  registerMethod("echo", FB::make_method(this, &QXBankAPI::echo));
  registerMethod("testEvent", FB::make_method(this, &QXBankAPI::testEvent));
  registerMethod("GetUsbkeyState", FB::make_method(this, &QXBankAPI::GetUsbkeyState));
  registerMethod("KeyInit", FB::make_method(this, &QXBankAPI::KeyInit));
  registerMethod("UninstallApp", FB::make_method(this, &QXBankAPI::UninstallApp));
  registerMethod("GetCertSn", FB::make_method(this, &QXBankAPI::GetCertSn));
  registerMethod("GetUsbkeySN", FB::make_method(this, &QXBankAPI::GetUsbkeySN));
  registerMethod("GetCertDN", FB::make_method(this, &QXBankAPI::GetCertDN));
  registerMethod("GetCertBeginDate", FB::make_method(this, &QXBankAPI::GetCertBeginDate));
  registerMethod("GetCertEndDate", FB::make_method(this, &QXBankAPI::GetCertEndDate));
  registerMethod("GetCertCN", FB::make_method(this, &QXBankAPI::GetCertCN));
  registerMethod("VeryfyUserPin", FB::make_method(this, &QXBankAPI::VeryfyUserPin));
  registerMethod("ChangeUserPin", FB::make_method(this, &QXBankAPI::ChangeUserPin));
  registerMethod("GetCertSnNew", FB::make_method(this, &QXBankAPI::GetCertSnNew));
  registerMethod("GetCtrlVersion", FB::make_method(this, &QXBankAPI::GetCtrlVersion));
  registerProperty("testString", FB::make_property(this, &QXBankAPI::get_testString),
                   FB::make_property(this, &QXBankAPI::set_testString));
  registerProperty("version", FB::make_property(this, &QXBankAPI::get_version),
                   FB::make_property(this, &QXBankAPI::set_version));
}

// Throws instead of returning a result, so a caller cannot go on by forgetting to test it. It has
// to be the first statement of a member that uses the key. A missing host is refused like a
// foreign origin.
void QXBankAPI::require_allowed_page() {
  if (!m_host || !qxbank::origin_allowed(m_host->getPageOrigin()))
    throw FB::script_error("This page may not use the security key");
}

FB::variant QXBankAPI::echo(const FB::variant& value) {
  // Takes the value before the increment: the first echo in the process reports 0, the second 1.
  const int count = g_echoCount++;
  FireEvent("onecho", {FB::variant("So far, you clicked this many times: "), FB::variant(count)});
  return value;
}

void QXBankAPI::testEvent() {
  FireEvent("ontest", {});
}

// Returns 1 without the driver, 2 when no key is found, 3 for exactly one and 4 for anything else.
int QXBankAPI::GetUsbkeyState() {
  require_allowed_page();
  if (!driver_present()) return 1;
  // Starts away from 0 and 1, so an enumeration that leaves it untouched ends in 4 and is not
  // taken for no key or one key.
  int count = 321;
  TKDR_DEV_ENUM(&count, nullptr);
  if (count == 0) return 2;
  if (count == 1) return 3;
  return 4;
}

bool QXBankAPI::KeyInit(const std::string& newPin) {
  require_allowed_page();
  if (holds_nul(newPin)) return false;
  void* h = open_key();
  bool ok = TKDR_DEV_FORMAT(h) == kOk && TKDR_APP_EAUTH(h, 0) == kOk && TKDR_APP_IAUTH(h) == kOk &&
            (newPin.empty() || ChangePasswd(kDefaultUserPin, newPin.c_str()) == 1);
  TKDR_DEV_CLOSE(h);
  return ok;
}

int QXBankAPI::UninstallApp() {
  return 1;
}

std::string QXBankAPI::GetCertSn() {
  require_allowed_page();
  // A missing driver gets its own text, distinct from the one for a failed certificate read.
  if (!driver_present()) return "open driver failed";
  int count = 0;
  TKDR_DEV_ENUM(&count, nullptr);
  return first_cert_field([](const st_ZK_CERT_INFO& r) -> const char* { return r.serialHex; },
                          "Get Cert SN fail!");
}

std::string QXBankAPI::GetUsbkeySN() {
  require_allowed_page();
  int count = 0;
  TKDR_DEV_ENUM(&count, nullptr);
  if (count <= 0) return {};
  void* h = open_key();
  // Zero-filled, so a serial of up to 16 bytes is still terminated when read as a C string below.
  unsigned char sn[17] = {};
  std::string result;
  // On failure result stays empty, the same answer as when no key is found.
  if (TKDR_GET_DEV_SN(h, sn) == kOk) result = reinterpret_cast<const char*>(sn);
  TKDR_DEV_CLOSE(h);
  return result;
}

std::string QXBankAPI::GetCertDN() {
  require_allowed_page();
  return first_cert_field([](const st_ZK_CERT_INFO& r) -> const char* { return r.subjectDn; },
                          "Get Cert DN fail!");
}

std::string QXBankAPI::GetCertBeginDate() {
  require_allowed_page();
  return first_cert_field([](const st_ZK_CERT_INFO& r) -> const char* { return r.beginDate; },
                          "Get Cert Begin Date fail!");
}

std::string QXBankAPI::GetCertEndDate() {
  require_allowed_page();
  return first_cert_field([](const st_ZK_CERT_INFO& r) -> const char* { return r.endDate; },
                          "Get Cert End Date fail!");
}

std::string QXBankAPI::GetCertCN() {
  require_allowed_page();
  return first_cert_field([](const st_ZK_CERT_INFO& r) -> const char* { return r.commonName; },
                          "Get Cert CN fail!");
}

bool QXBankAPI::VeryfyUserPin(const std::string& pin) {
  require_allowed_page();
  if (holds_nul(pin) || !pin_length_ok(pin)) return false;
  void* h = open_key();
  const bool ok = TKDR_USER_PIN_VERIFY(h, 0, pin.c_str()) == kOk;
  TKDR_DEV_CLOSE(h);
  return ok;
}

bool QXBankAPI::ChangeUserPin(const std::string& oldPin, const std::string& newPin) {
  require_allowed_page();
  if (holds_nul(oldPin) || holds_nul(newPin)) return false;
  void* h = open_key();
  bool ok = false;
  if (newPin == kDefaultUserPin) {
    PluginPopChgPwdTip();
  } else if (pin_length_ok(oldPin) && pin_length_ok(newPin) &&
             TKDR_USER_PIN_VERIFY(h, 0, oldPin.c_str()) == kOk) {
    ok = ChangePasswd(oldPin.c_str(), newPin.c_str()) == 1;
  }
  TKDR_DEV_CLOSE(h);
  return ok;
}

std::string QXBankAPI::GetCertSnNew(const std::string& certType) {
  require_allowed_page();
  if (certType.empty() || holds_nul(certType)) return "Please input Cert Type!";
  CertRecords records;
  if (!records.read()) return "Get Cert SN fail!";
  static const char* const kKinds[ZK_CERT_SLOTS] = {"SM2Sign", "RSA2048", "RSA1024", "SM2Enc"};
  int slot = 0;
  for (int i = 0; i < ZK_CERT_SLOTS; ++i) {
    if (strcasecmp(certType.c_str(), kKinds[i]) == 0) {
      slot = i;
      break;
    }
  }
  return records.slot[slot].serialHex;
}

std::string QXBankAPI::GetCtrlVersion() {
  return "1,0,0,2";
}
