// Certificate details as the key management application shows them.
#include "certinfo.h"

#include <openssl/x509.h>

#include <cstdio>
#include <cstring>

#include "name_text.h"

namespace {

using zk::certinfo::append;
using zk::certinfo::kTextArea;

constexpr std::size_t kFileMax = 4096;

const char* issuer_label(int nid) {
  switch (nid) {
    case NID_commonName:
      return "Common Name: ";
    case NID_countryName:
      return "Country Name: ";
    case NID_localityName:
      return "Locality Name: ";
    case NID_stateOrProvinceName:
      return "Province Name: ";
    case NID_organizationName:
      return "Organization Name: ";
    case NID_organizationalUnitName:
      return "Organizational Unit Name: ";
    case NID_pkcs9_emailAddress:
      return "Email Address: ";
    default:
      return "";
  }
}

// The first CERTINFO_NAME_MAX bytes of text into field.
void copy_name(char* field, const char* text) {
  const std::size_t n = strnlen(text, CERTINFO_NAME_MAX);
  std::memcpy(field, text, n);
  field[n] = '\0';
}

// Walks the entries of a name; with labels (issuer) each value gets its type's label.
// Common names are also appended to commonName when it is given. False when a value's
// conversion cannot be opened.
bool name_text(const X509_NAME* name, bool labels, char (&text)[kTextArea], char* commonName) {
  char value[kTextArea];
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (!zk::certinfo::value_text(X509_NAME_ENTRY_get_data(entry), value)) return false;
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    if (labels) append(text, sizeof text, issuer_label(nid));
    append(text, sizeof text, value);
    append(text, sizeof text, "; ");
    if (commonName && nid == NID_commonName) append(commonName, CERTINFO_FIELD_LEN, value);
  }
  return true;
}

}  // namespace

int AnalysisCertInfo(const char* path, const unsigned char* der, int len, char* serial,
                     int* version, char* issuer, char* subject, char* notBefore, char* notAfter,
                     char* commonName) {
  unsigned char file[kFileMax] = {};
  char issuer_text[kTextArea] = {};
  char subject_text[kTextArea] = {};
  long n = len;
  if (path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    n = static_cast<long>(std::fread(file, 1, sizeof file, f));
    std::fclose(f);
    der = file;
  }
  if (!der || n <= 0) return -1;
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, n);
  if (!cert) return -1;

  *version = static_cast<int>(X509_get_version(cert)) + 1;
  const ASN1_INTEGER* sn = X509_get0_serialNumber(cert);
  const unsigned char* sn_bytes = ASN1_STRING_get0_data(sn);
  for (int i = 0; i < ASN1_STRING_length(sn); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x ", sn_bytes[i]);
    append(serial, CERTINFO_FIELD_LEN, hex);
  }

  int rc = -1;
  if (name_text(X509_get_issuer_name(cert), true, issuer_text, nullptr)) {
    copy_name(issuer, issuer_text);
    if (name_text(X509_get_subject_name(cert), false, subject_text, commonName)) {
      copy_name(subject, subject_text);
      zk::certinfo::local_date(ASN1_TIME_get(X509_get0_notBefore(cert), nullptr), notBefore);
      zk::certinfo::local_date(ASN1_TIME_get(X509_get0_notAfter(cert), nullptr), notAfter);
      rc = 0;
    }
  }
  if (rc != 0) {
    // The converter could not be opened: the fields keep what was written before.
    copy_name(issuer, issuer_text);
    copy_name(subject, subject_text);
  }
  X509_free(cert);
  return rc;
}
