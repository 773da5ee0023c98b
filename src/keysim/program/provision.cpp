#include "provision.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

namespace keysim {
namespace {

// A self-signed certificate over the position's RSA key.
std::vector<std::uint8_t> demo_certificate(EVP_PKEY* key) {
  std::vector<std::uint8_t> der;
  X509* x = X509_new();
  if (!x) return der;
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 2L * 365 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("CN"),
                             -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("demo customer"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_set_pubkey(x, key) == 1 && X509_sign(x, key, EVP_sha256()) > 0) {
    int n = i2d_X509(x, nullptr);
    if (n > 0) {
      der.resize(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
    }
  }
  X509_free(x);
  return der;
}

// Names container 0 in the container-name area as the PKCS#11 module does for its keys:
// the name and its length (LSB first), the presence bits of the RSA and SM2 pairs at key
// index 0, and their key words (bit lengths, LSB first).
void name_demo_container(std::vector<std::uint8_t>& area) {
  static constexpr char kName[] = "demo";
  constexpr std::size_t len = sizeof(kName) - 1;
  std::copy(kName, kName + len, area.begin());
  area[300] = static_cast<std::uint8_t>(len);
  area[301] = 0;
  area[318] = 0x01 | 0x02 | 0x10 | 0x20;
  const std::uint8_t rsa[4] = {0x00, 0x08, 0, 0}, sm2[4] = {0x00, 0x01, 0, 0};
  std::copy(rsa, rsa + 4, area.begin() + 319);
  std::copy(sm2, sm2 + 4, area.begin() + 327);
}

}  // namespace

// Container 0, key index 0: an RSA-2048 and an SM2 pair and a certificate of the RSA key.
bool provision_demo(Key& key) {
  KeyPosition* pos = key.pairs.at(0, 0);
  pos->rsa = pk::rsa_generate(2048);
  pos->sm2 = pk::sm2_generate();
  if (!pos->rsa || !pos->sm2) return false;
  std::vector<std::uint8_t> cert = demo_certificate(pos->rsa.get());
  if (cert.empty() || cert.size() > kMaxCert) return false;
  key.dev.cert[0][0] = std::move(cert);
  name_demo_container(key.dev.cap_area);
  return true;
}

}  // namespace keysim
