// The texts the application reads from outside bytes: an os-release file and the byte
// fields of the device information and of the certificate decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "field_text.h"
#include "system_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PrettyNameFromOsReleaseText(
      QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
  // The same bytes as one 300-byte field, cut or whole, with no zero at its end.
  std::vector<char> field(data, data + (size < 300 ? size : 300));
  if (!field.empty()) {
    Utf8Field(field.data(), field.size());
    GbkField(field.data(), field.size());
  }
  return 0;
}
