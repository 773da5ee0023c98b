// DER of a certificate's subject, issuer and serial number.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <climits>

#include "p11_objects.h"

namespace {

// Encodes through i2d into out (ZK_VALUE_MAX bytes); false when empty or too long.
template <typename T, typename F>
bool encode(T* v, F i2d, unsigned char* out, std::size_t* len) {
  int n = i2d(v, nullptr);
  if (n <= 0 || static_cast<std::size_t>(n) > ZK_VALUE_MAX) return false;
  unsigned char* p = out;
  if (i2d(v, &p) != n) return false;
  *len = static_cast<std::size_t>(n);
  return true;
}

}  // namespace

int get_X509SubjectDER(const unsigned char* cert, std::size_t len, unsigned char* subject,
                       std::size_t* subjectLen, unsigned char* issuer, std::size_t* issuerLen,
                       unsigned char* serial, std::size_t* serialLen) {
  if (!cert || len == 0 || len > LONG_MAX) return -1;
  const unsigned char* p = cert;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (!x) return -1;
  bool ok = encode(X509_get_subject_name(x), i2d_X509_NAME, subject, subjectLen) &&
            encode(X509_get_serialNumber(x), i2d_ASN1_INTEGER, serial, serialLen) &&
            encode(X509_get_issuer_name(x), i2d_X509_NAME, issuer, issuerLen);
  X509_free(x);
  return ok ? 0 : -1;
}

bool ZK_CertReadable(const unsigned char* cert, std::size_t len) {
  static unsigned char subject[ZK_VALUE_MAX], issuer[ZK_VALUE_MAX], serial[ZK_VALUE_MAX];
  std::size_t sl = 0, il = 0, nl = 0;
  if (len == 0 || len > ZK_VALUE_MAX ||
      get_X509SubjectDER(cert, len, subject, &sl, issuer, &il, serial, &nl) != 0)
    return false;
  // Nothing may follow the certificate.
  const unsigned char* p = cert;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  const bool whole = x && p == cert + len;
  X509_free(x);
  return whole;
}
