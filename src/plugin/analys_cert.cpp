/*
 * Decodes a DER certificate, picks one of four record slots from the kind of its public key, and
 * fills that slot with serial, subject and validity texts. Decoding comes first, so bytes that do
 * not parse leave the records untouched. The subject is gathered by attribute type and joined at
 * the end, which gives a fixed order whatever the certificate's own. The OpenSSL pointers read on
 * the way borrow from the certificate, so it is freed last.
 */
#include <openssl/x509.h>
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "cert_reader.h"
#include "certinfo.h"
#include "name_text.h"

namespace {

using zk::certinfo::append;
using zk::certinfo::kTextArea;

// DER size of an RSA public key with a 2048-bit modulus and a three-byte exponent such as 65537: 4
// header bytes, 4 + 257 for the modulus with its leading zero, 2 + 3 for the exponent.
constexpr int kRsa2048KeyBytes = 270;

int choose_slot(X509* cert, int certIndex) {
  const ASN1_OBJECT* alg = nullptr;
  const unsigned char* key = nullptr;
  int key_len = 0;
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  if (!pub ||
      X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&alg), &key, &key_len, nullptr, pub) != 1)
    return 0;
  char oid[128] = {};
  OBJ_obj2txt(oid, sizeof oid, alg, 1);
  if (strcasecmp(oid, "1.2.840.113549.1.1.1") == 0) return key_len == kRsa2048KeyBytes ? 1 : 2;
  // The first OID names EC keys in general, so a key on another curve is filed like an SM2 one;
  // the key index alone separates slot 3 from slot 0.
  if (strcasecmp(oid, "1.2.840.10045.2.1") == 0 || strcasecmp(oid, "1.2.156.10197.1.301") == 0)
    return certIndex == 0 ? 3 : 0;
  return 0;
}

// append adds to the text already there, so ending the field at its start turns this into a
// replacement.
void copy_text(char* field, std::size_t size, const char* text) {
  field[0] = '\0';
  append(field, size, text);
}

}  // namespace

int AnalysCert(const unsigned char* der, uint16_t length, st_ZK_CERT_INFO* records, int certIndex) {
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, length);
  if (!cert) return -1;
  st_ZK_CERT_INFO& rec = records[choose_slot(cert, certIndex)];
  // A later certificate of the slot replaces the earlier one whole: a field it lacks is
  // empty, never the earlier one's.
  rec = st_ZK_CERT_INFO{};
  rec.present = 1;
  rec.slotIndex = static_cast<int32_t>(&rec - records);

  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert);
  const unsigned char* sn_bytes = ASN1_STRING_get0_data(sn);
  rec.serialHex[0] = '\0';
  for (int i = 0; i < ASN1_STRING_length(sn); ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", sn_bytes[i]);
    append(rec.serialHex, sizeof rec.serialHex, hex);
  }

  char cn[kTextArea] = {}, ou[kTextArea] = {}, o[kTextArea] = {}, c[kTextArea] = {};
  char value[kTextArea];
  const X509_NAME* subject = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (!zk::certinfo::value_text(data, value)) {
      X509_free(cert);
      return -1;
    }
    switch (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry))) {
      case NID_commonName: {
        append(cn, sizeof cn, "cn=");
        append(cn, sizeof cn, value);
        append(cn, sizeof cn, ",");
        // The common name as stored, up to its first zero byte.
        const int n = ASN1_STRING_length(data);
        const std::size_t len = strnlen(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                                        n > 0 ? static_cast<std::size_t>(n) : 0);
        // Cut to 1023 bytes to leave room for the terminator, which also hides the tail of a
        // longer, earlier common name.
        const std::size_t keep = len < sizeof rec.commonName - 1 ? len : sizeof rec.commonName - 1;
        std::memcpy(rec.commonName, ASN1_STRING_get0_data(data), keep);
        rec.commonName[keep] = '\0';
        break;
      }
      case NID_organizationalUnitName:
        append(ou, sizeof ou, "ou=");
        append(ou, sizeof ou, value);
        append(ou, sizeof ou, ",");
        break;
      case NID_organizationName:
        append(o, sizeof o, "o=");
        append(o, sizeof o, value);
        append(o, sizeof o, ",");
        break;
      case NID_countryName:
        // No comma follows, as the country closes the summary; without a country the text ends in
        // a comma, as in "cn=Name,o=Org,".
        append(c, sizeof c, "c=");
        append(c, sizeof c, value);
        break;
      default:
        break;
    }
  }
  copy_text(rec.subjectDn, sizeof rec.subjectDn, cn);
  append(rec.subjectDn, sizeof rec.subjectDn, ou);
  append(rec.subjectDn, sizeof rec.subjectDn, o);
  append(rec.subjectDn, sizeof rec.subjectDn, c);

  zk::certinfo::local_date_time(ASN1_TIME_get(X509_get0_notBefore(cert), nullptr), rec.beginDate);
  zk::certinfo::local_date_time(ASN1_TIME_get(X509_get0_notAfter(cert), nullptr), rec.endDate);
  X509_free(cert);
  return 0;
}
