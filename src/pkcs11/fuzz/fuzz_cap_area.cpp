// Fuzzes what the module reads from the key's container-name area, together with the
// certificates it finds there: the input becomes the area's first 680 bytes (both
// containers) and the certificate at container 0, key index 0, of an in-process key; the
// module then loads the slot, reads every object it found, and names a container for a
// new certificate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "p11_objects.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

keysim::Key& key() {
  static keysim::Key* k = [] {
    auto* made = new keysim::Key();
    std::memcpy(made->dev.serial.data(), "FUZZAREA00000001", 16);
    zk::inproc::attach(made);
    return made;
  }();
  return *k;
}

constexpr std::size_t kArea = 680;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  keysim::Key& k = key();
  std::fill(k.dev.cap_area.begin(), k.dev.cap_area.end(), 0xFF);
  std::memcpy(k.dev.cap_area.data(), data, size < kArea ? size : kArea);
  k.dev.cert[0][0].clear();
  if (size > kArea) {
    std::size_t n = size - kArea;
    if (n > keysim::kMaxCert) n = keysim::kMaxCert;
    k.dev.cert[0][0].assign(data + kArea, data + kArea + n);
  }
  k.sym.at(1, 0)->type = size % 2 ? 5 : 0;

  std::memset(&zkdrv::g_dev_tab.handle, 0, sizeof zkdrv::g_dev_tab.handle);
  std::memset(&zkdrv::g_dev_tab.count, 0, sizeof zkdrv::g_dev_tab.count);
  zkdrv::g_dev_tab_ptr = nullptr;
  zk::inproc::reset();
  Require(C_Initialize(nullptr) == CKR_OK);
  CK_SESSION_HANDLE h = 0;
  if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) == CKR_OK) {
    CK_OBJECT_HANDLE found[32];
    CK_ULONG n = 0;
    Require(C_FindObjectsInit(h, nullptr, 0) == CKR_OK);
    if (C_FindObjects(h, found, 32, &n) == CKR_OK) {
      Require(n <= 12);
      for (CK_ULONG i = 0; i < n; ++i) {
        static unsigned char value[ZK_VALUE_MAX];
        CK_ATTRIBUTE a[] = {{CKA_ID, value, sizeof(value)}};
        Require(C_GetAttributeValue(h, found[i], a, 1) == CKR_OK);
        std::uint16_t len = 0;
        ZK_NameCacheGet(static_cast<int>(gobj[ZK_HandleIndex(found[i])]->container), &len);
        Require(len <= ZK_NAME_MAX && a[0].ulValueLen <= ZK_ID_MAX);
      }
    }
    C_FindObjectsFinal(h);
    // A name that the area may already hold, in part or whole.
    static const unsigned char der[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    std::size_t idLen = size < 8 ? size : 8;
    std::vector<unsigned char> id(data, data + idLen);
    id.push_back('#');
    id.push_back('2');
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof(cls)},
                        {CKA_TOKEN, &yes, 1},
                        {CKA_PRIVATE, &no, 1},
                        {CKA_VALUE, const_cast<unsigned char*>(der), sizeof(der)},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof(type)},
                        {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE o = 0;
    C_CreateObject(h, t, 6, &o);
  }
  C_Finalize(nullptr);
  return 0;
}
