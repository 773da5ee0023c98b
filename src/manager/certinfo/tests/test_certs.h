// Certificates made at test time with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testcerts {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// RSA with the given modulus bits and public exponent; SM2; P-256; Ed25519.
Pkey rsa_key(int bits, unsigned exponent = 65537);
Pkey sm2_key();
Pkey ec_key();
Pkey ed25519_key();

// One name entry: attribute short name ("CN", "O", ...), ASN.1 string type
// (V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_BMPSTRING, ...) and its bytes.
struct Entry {
  std::string attr;
  int type;
  std::string bytes;
};
Entry utf8(const std::string& attr, const std::string& text);
Entry printable(const std::string& attr, const std::string& text);

struct Spec {
  std::vector<Entry> subject;
  std::vector<Entry> issuer;             // empty: the subject
  std::vector<unsigned char> serial{1};  // value bytes, most significant first
  long version = 2;                      // the field's value: 2 is v3, 0 is v1
  // Validity: ASN.1 type and text; empty text: now and two years on.
  int not_before_type = V_ASN1_UTCTIME;
  std::string not_before;
  int not_after_type = V_ASN1_UTCTIME;
  std::string not_after;
};

// A DER certificate over key's public key, signed with signer (key when null). Empty on
// failure.
std::vector<unsigned char> make(const Spec& spec, EVP_PKEY* key, EVP_PKEY* signer = nullptr);

// An ASN.1 time of the given type holding text (bytes as given, no checks).
ASN1_TIME* raw_time(int type, const std::string& text);

// A well-formed certificate whose validity start and subject and issuer entries (their
// attributes, string types, lengths and bytes) come from fuzz input.
std::vector<unsigned char> fuzz_envelope(const std::uint8_t* data, std::size_t size);

}  // namespace testcerts
