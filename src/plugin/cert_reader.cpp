#include "cert_reader.h"

#include <cstring>

#include "QXBankDriver.h"

namespace {

constexpr long kOk = 0x9000;
constexpr long kShortRead = 0x6A96;

}  // namespace

int GetCertInfo(st_ZK_CERT_INFO* records) {
  unsigned char buffer[ZK_CERT_READ_LEN];
  for (int container = 0; container < 2; ++container) {
    for (int key_index = 0; key_index < 2; ++key_index) {
      // Zeroed before every read, and only the bytes read are decoded: a short answer never
      // shows bytes of the certificate read before.
      std::memset(buffer, 0, sizeof buffer);
      unsigned short length = sizeof buffer;
      void* h = reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 1, 1));
      if (h == nullptr || h == reinterpret_cast<void*>(-1L)) {
        TKDR_DEV_CLOSE(h);
        continue;
      }
      if (TKDR_CERT_EXIST(h, 0, container, key_index) == 0) {
        TKDR_DEV_CLOSE(h);
        continue;
      }
      const long r = TKDR_CERT_READ(h, 0, container, key_index, buffer, &length);
      TKDR_DEV_CLOSE(h);
      if (r != kOk && r != kShortRead) continue;
      if (length > sizeof buffer) length = sizeof buffer;
      if (AnalysCert(buffer, length, records, key_index) == -1) return -1;
    }
  }
  return 0;
}
