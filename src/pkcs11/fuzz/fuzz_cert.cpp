// Fuzzes the certificate reader. The first byte picks the input's shape: raw bytes; a
// signed certificate whose serial number and subject come from the input, so that the
// name and serial encodings are reached; or a valid certificate with input bytes
// written over it. What the reader gives for a made certificate must equal OpenSSL's own
// encodings.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "p11_objects.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

EVP_PKEY* signer() {
  static EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  return k;
}

template <typename T, typename F>
std::vector<unsigned char> der_of(T* v, F i2d) {
  int n = i2d(v, nullptr);
  std::vector<unsigned char> out(n > 0 ? static_cast<std::size_t>(n) : 0);
  unsigned char* p = out.data();
  if (n > 0) i2d(v, &p);
  return out;
}

// A certificate with the input as serial number (up to 20 bytes) and subject entries.
X509* made(const uint8_t* data, size_t size) {
  X509* x = X509_new();
  size_t sn = size < 20 ? size : 20;
  BIGNUM* bn = BN_bin2bn(data, static_cast<int>(sn), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  data += sn;
  size -= sn;
  X509_NAME* name = X509_get_subject_name(x);
  while (size > 0) {
    size_t n = data[0] % 64;
    ++data;
    --size;
    if (n > size) n = size;
    X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_OCTET_STRING, data, static_cast<int>(n),
                               -1, 0);
    data += n;
    size -= n;
  }
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 60);
  X509_set_pubkey(x, signer());
  if (X509_sign(x, signer(), EVP_sha256()) <= 0) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

std::vector<unsigned char> base_certificate() {
  static const uint8_t seed[] = {1,  2,  3,  4,  5,  6,  7,  8, 9,   10,  11,  12,  13,
                                 14, 15, 16, 17, 18, 19, 20, 5, 'a', 'b', 'c', 'd', 'e'};
  X509* x = made(seed, sizeof(seed));
  std::vector<unsigned char> der = der_of(x, i2d_X509);
  X509_free(x);
  return der;
}

void read(const unsigned char* cert, size_t len) {
  static unsigned char s[ZK_VALUE_MAX], i[ZK_VALUE_MAX], n[ZK_VALUE_MAX];
  std::size_t sl = 0, il = 0, nl = 0;
  if (get_X509SubjectDER(cert, len, s, &sl, i, &il, n, &nl) == 0)
    Require(sl > 0 && sl <= ZK_VALUE_MAX && il > 0 && il <= ZK_VALUE_MAX && nl > 0 &&
            nl <= ZK_VALUE_MAX);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 6000) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  if (mode == 0) {
    std::vector<unsigned char> copy(data, data + size);  // exact bounds for the sanitizer
    read(copy.data(), copy.size());
  } else if (mode == 1) {
    X509* x = made(data, size);
    if (!x) return 0;
    std::vector<unsigned char> der = der_of(x, i2d_X509);
    static unsigned char s[ZK_VALUE_MAX], i[ZK_VALUE_MAX], n[ZK_VALUE_MAX];
    std::size_t sl = 0, il = 0, nl = 0;
    int rv = get_X509SubjectDER(der.data(), der.size(), s, &sl, i, &il, n, &nl);
    std::vector<unsigned char> subject = der_of(X509_get_subject_name(x), i2d_X509_NAME);
    std::vector<unsigned char> serial = der_of(X509_get_serialNumber(x), i2d_ASN1_INTEGER);
    if (subject.size() <= ZK_VALUE_MAX) {
      Require(rv == 0);
      Require(sl == subject.size() && std::memcmp(s, subject.data(), sl) == 0);
      Require(il == subject.size() && std::memcmp(i, subject.data(), il) == 0);
      Require(nl == serial.size() && std::memcmp(n, serial.data(), nl) == 0);
    } else {
      Require(rv == -1);
    }
    X509_free(x);
  } else {
    static const std::vector<unsigned char> base = base_certificate();
    std::vector<unsigned char> cert = base;
    // Groups of three bytes: a 16-bit offset and the byte written there; a leftover byte
    // cuts that many bytes off the end.
    size_t k = 0;
    for (; k + 2 < size; k += 3) cert[(data[k] | (data[k + 1] << 8)) % cert.size()] = data[k + 2];
    if (k < size) cert.resize(cert.size() - data[k] % cert.size());
    read(cert.data(), cert.size());
  }
  return 0;
}
