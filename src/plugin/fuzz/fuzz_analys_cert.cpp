// The plug-in's certificate decoder. Odd first byte: the input is the bytes the key
// returned. Even: a well-formed certificate around fuzzed names and validity, at a key
// index from the second byte.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cert_reader.h"
#include "test_certs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::vector<unsigned char> der = data[0] & 1 ? std::vector<unsigned char>(data + 2, data + size)
                                               : testcerts::fuzz_envelope(data + 2, size - 2);
  if (der.size() > ZK_CERT_READ_LEN) der.resize(ZK_CERT_READ_LEN);
  st_ZK_CERT_INFO records[ZK_CERT_SLOTS] = {};
  AnalysCert(der.data(), static_cast<uint16_t>(der.size()), records, data[1] & 1);
  return 0;
}
