// Certificate details. Odd first byte: the input is the DER certificate itself. Even: the
// input fills the subject and issuer entries and the validity of a well-formed certificate
// (types and lengths from the input), which then goes through the decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "certinfo.h"
#include "test_certs.h"

namespace {

std::vector<unsigned char> envelope(const std::uint8_t* data, std::size_t size) {
  static testcerts::Pkey key = testcerts::ec_key();
  static const char* kAttrs[] = {"CN", "C", "O", "OU", "L", "ST", "emailAddress", "title"};
  static const int kTypes[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING,
                               V_ASN1_BMPSTRING, V_ASN1_T61STRING};
  testcerts::Spec spec;
  std::size_t i = 0;
  auto take = [&](std::size_t n) {
    std::string s(reinterpret_cast<const char*>(data + i), n < size - i ? n : size - i);
    i += s.size();
    return s;
  };
  if (size >= 2) {
    spec.not_before_type = data[0] & 1 ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
    i = 2;
    spec.not_before = take(data[1] % 24);
    if (spec.not_before.empty()) spec.not_before = "230102030405Z";
  }
  while (i + 3 <= size) {
    const std::uint8_t sel = data[i], kind = data[i + 1];
    const std::size_t len = static_cast<std::size_t>(data[i + 2]) * 8;
    i += 3;
    testcerts::Entry e{kAttrs[kind % 8], kTypes[(kind >> 3) % 5], take(len)};
    (sel & 1 ? spec.issuer : spec.subject).push_back(e);
  }
  if (spec.subject.empty()) spec.subject.push_back(testcerts::utf8("CN", "x"));
  return testcerts::make(spec, key.get(), key.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<unsigned char> der = data[0] & 1 ? std::vector<unsigned char>(data + 1, data + size)
                                               : envelope(data + 1, size - 1);
  std::vector<char> f[6];
  for (auto& v : f) v.assign(CERTINFO_FIELD_LEN, 0);
  int version = 0;
  AnalysisCertInfo(nullptr, der.data(), static_cast<int>(der.size()), f[0].data(), &version,
                   f[1].data(), f[2].data(), f[3].data(), f[4].data(), f[5].data());
  return 0;
}
