/*
 * Builds keys and DER certificates for tests; text goes in as raw bytes, so names and times can be
 * malformed. A Spec passes through make, which fills an X509 object through add_entries and
 * set_time, signs it and encodes it. fuzz_envelope turns input bytes into a Spec and takes the
 * same path. The fallback signer and the fuzzing key are made once and kept.
 */
#include "test_certs.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

namespace testcerts {

Pkey rsa_key(int bits, unsigned exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  BIGNUM* e = BN_new();
  // When a step fails, key stays null and the caller gets an empty Pkey. The set1 call leaves e
  // owned here, so it is freed either way.
  if (ctx && e && BN_set_word(e, exponent) == 1 && EVP_PKEY_keygen_init(ctx) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1)
    EVP_PKEY_generate(ctx, &key);
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

Pkey sm2_key() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}
Pkey ec_key() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}
Pkey ed25519_key() {
  return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

Entry utf8(const std::string& attr, const std::string& text) {
  return {attr, V_ASN1_UTF8STRING, text};
}
Entry printable(const std::string& attr, const std::string& text) {
  return {attr, V_ASN1_PRINTABLESTRING, text};
}

ASN1_TIME* raw_time(int type, const std::string& text) {
  ASN1_STRING* t = ASN1_STRING_type_new(type);
  if (t) ASN1_STRING_set(t, text.data(), static_cast<int>(text.size()));
  return t;
}

namespace {

EVP_PKEY* default_signer() {
  // The static owns the key, so callers must not free the pointer.
  static Pkey signer = rsa_key(2048);
  return signer.get();
}

bool add_entries(X509_NAME* name, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    ASN1_OBJECT* obj = OBJ_txt2obj(e.attr.c_str(), 0);
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_new();
    // The value is set as raw bytes of its type, without OpenSSL's character checks.
    const bool ok = obj && entry && X509_NAME_ENTRY_set_object(entry, obj) == 1 &&
                    X509_NAME_ENTRY_set_data(entry, e.type,
                                             reinterpret_cast<const unsigned char*>(e.bytes.data()),
                                             static_cast<int>(e.bytes.size())) == 1 &&
                    X509_NAME_add_entry(name, entry, -1, 0) == 1;
    // Adding copies the entry, so both objects are freed here whether or not it worked.
    X509_NAME_ENTRY_free(entry);
    ASN1_OBJECT_free(obj);
    if (!ok) return false;
  }
  return true;
}

bool set_time(X509* x, bool before, int type, const std::string& text) {
  ASN1_TIME* t = nullptr;
  if (text.empty()) {
    // Adjusting a null time makes a new one: the current time for the start, 730 days later for
    // the end.
    t = X509_gmtime_adj(nullptr, before ? 0 : 2L * 365 * 24 * 3600);
  } else {
    t = raw_time(type, text);
  }
  if (!t) return false;
  const int ok = before ? X509_set1_notBefore(x, t) : X509_set1_notAfter(x, t);
  ASN1_TIME_free(t);
  return ok == 1;
}

}  // namespace

std::vector<unsigned char> make(const Spec& spec, EVP_PKEY* key, EVP_PKEY* signer) {
  std::vector<unsigned char> der;
  X509* x = X509_new();
  if (!x) return der;
  BIGNUM* sn = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  // Signing comes last because the signature covers the fields set before it.
  bool ok =
      sn && BN_to_ASN1_INTEGER(sn, X509_get_serialNumber(x)) &&
      X509_set_version(x, spec.version) == 1 &&
      add_entries(X509_get_subject_name(x), spec.subject) &&
      add_entries(X509_get_issuer_name(x), spec.issuer.empty() ? spec.subject : spec.issuer) &&
      set_time(x, true, spec.not_before_type, spec.not_before) &&
      set_time(x, false, spec.not_after_type, spec.not_after) && X509_set_pubkey(x, key) == 1 &&
      X509_sign(x, signer ? signer : default_signer(), EVP_sha256()) > 0;
  BN_free(sn);
  if (ok) {
    // The first call only measures; the second moves its pointer past the bytes written, hence the
    // separate p.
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

std::vector<unsigned char> fuzz_envelope(const std::uint8_t* data, std::size_t size) {
  static testcerts::Pkey key = testcerts::ec_key();
  static const char* kAttrs[] = {"CN", "C", "O", "OU", "L", "ST", "emailAddress", "title"};
  static const int kTypes[] = {V_ASN1_UTF8STRING, V_ASN1_PRINTABLESTRING, V_ASN1_IA5STRING,
                               V_ASN1_BMPSTRING, V_ASN1_T61STRING};
  testcerts::Spec spec;
  std::size_t i = 0;
  // A length past the end of the input gives a shorter string, not a read beyond it.
  auto take = [&](std::size_t n) {
    std::string s(reinterpret_cast<const char*>(data + i), n < size - i ? n : size - i);
    i += s.size();
    return s;
  };
  if (size >= 2) {
    spec.not_before_type = data[0] & 1 ? V_ASN1_GENERALIZEDTIME : V_ASN1_UTCTIME;
    i = 2;
    spec.not_before = take(data[1] % 24);
    // Empty text would make set_time use the current time.
    if (spec.not_before.empty()) spec.not_before = "230102030405Z";
  }
  // Each entry is a three-byte header and its value. With kind 10 the attribute is 10 % 8 = 2,
  // "O", and the type (10 >> 3) % 5 = 1, PrintableString; a length byte of 3 asks for 24 bytes.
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

}  // namespace testcerts
