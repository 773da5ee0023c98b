// ASN.1 time conversion: the first byte picks the type, the rest is the time text.
#include <cstddef>
#include <cstdint>

#include "certinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const int kTypes[] = {V_ASN1_UTCTIME, V_ASN1_GENERALIZEDTIME, V_ASN1_UTF8STRING};
  ASN1_STRING* t = ASN1_STRING_type_new(kTypes[data[0] % 3]);
  if (!t) return 0;
  if (ASN1_STRING_set(t, data + 1, static_cast<int>(size - 1)) == 1) {
    int err = -1;
    const long v = ASN1_TIME_get(t, &err);
    if (err != 0 && v != 0) __builtin_trap();
  }
  ASN1_STRING_free(t);
  return 0;
}
