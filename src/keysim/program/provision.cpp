#include "provision.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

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
  return true;
}

}  // namespace keysim
