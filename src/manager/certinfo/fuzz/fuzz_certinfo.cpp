// Certificate details. Odd first byte: the input is the DER certificate itself. Even: the
// input fills the subject and issuer entries and the validity of a well-formed certificate
// (types and lengths from the input), which then goes through the decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "certinfo.h"
#include "test_certs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> der = data[0] & 1 ? std::vector<unsigned char>(data + 1, data + size)
                                               : testcerts::fuzz_envelope(data + 1, size - 1);
  std::vector<char> f[6];
  for (auto& v : f) v.assign(CERTINFO_FIELD_LEN, 0);
  int version = 0;
  AnalysisCertInfo(nullptr, der.data(), static_cast<int>(der.size()), f[0].data(), &version,
                   f[1].data(), f[2].data(), f[3].data(), f[4].data(), f[5].data());
  return 0;
}
