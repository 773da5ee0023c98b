// The main job on the software key, through the driver's public interface: open with
// device authentication, random bytes, device information, PIN, a certificate written
// and read back, RSA and SM2 key pairs, and signatures that OpenSSL verifies.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "QXBankDriver.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Key position the demo works on: application 0, container 1, key index 0.
constexpr int kApp = 0, kContainer = 1, kKeyIndex = 0;

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Prints the result and tells whether it equals want. Callers combine it with ok &=, which does
// not short-circuit, so later steps still run after a failure and the final verdict keeps it.
bool step(const char* what, long r, long want = TK_OK) {
  std::printf("%-44s 0x%lX%s\n", what, static_cast<unsigned long>(r), r == want ? "" : "  FAILED");
  return r == want;
}

// A self-signed certificate to store on the key.
Bytes make_certificate() {
  Bytes der;
  EVP_PKEY* pk = EVP_RSA_gen(4096);  // large enough to travel in parts
  X509* x = X509_new();
  if (pk && x) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 20261221);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("demo customer"), -1, -1, 0);
    // Issuer and subject are the same name, and the key signs its own certificate. Signing must
    // come after all fields are set, because the signature covers them.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, pk);
    if (X509_sign(x, pk, EVP_sha256()) > 0) {
      // The first call only returns the length. The second moves the pointer it is given past the
      // written bytes, so it gets the copy p. If key or signature fails, der stays empty.
      int n = i2d_X509(x, nullptr);
      der.resize(static_cast<std::size_t>(n));
      unsigned char* p = der.data();
      i2d_X509(x, &p);
    }
  }
  X509_free(x);
  EVP_PKEY_free(pk);
  return der;
}

// Builds an OpenSSL key from the exported numbers; the caller frees it. k.len counts bits, so 2048
// gives 256 bytes. The exponent is read as a big-endian field as wide as the modulus, whose
// leading zeros do not change its value.
EVP_PKEY* rsa_public(const TK_RSA_PUB_KEY& k) {
  std::size_t n = k.len / 8;
  BIGNUM* bn_n = BN_bin2bn(k.n, static_cast<int>(n), nullptr);
  BIGNUM* bn_e = BN_bin2bn(k.e, static_cast<int>(n), nullptr);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  // The builder refers to the numbers until OSSL_PARAM_BLD_to_param copies them out, so they must
  // not be freed before that call.
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pk = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
    EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(bn_n);
  BN_free(bn_e);
  return pk;
}

EVP_PKEY* sm2_public(const TK_SM2_PUB_KEY& k) {
  // An uncompressed curve point: the marker byte 0x04, then x and y of 32 bytes each, 1 + 32 + 32
  // = 65.
  unsigned char point[65] = {0x04};
  std::memcpy(point + 1, k.x, 32);
  std::memcpy(point + 33, k.y, 32);
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* pk = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) > 0)
    EVP_PKEY_fromdata(ctx, &pk, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return pk;
}

Bytes digest(const char* alg, const Bytes& in) {
  // Starts at the largest digest size OpenSSL knows and is cut to the real length afterwards, 32
  // bytes for both SM3 and SHA256.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, alg, nullptr);
  EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr);
  EVP_MD_free(md);
  out.resize(n);
  return out;
}

// e = SM3(Z || M) with the default identity "1234567812345678".
Bytes sm2_e(const TK_SM2_PUB_KEY& k, const Bytes& msg) {
  static const char kId[] = "1234567812345678";
  Bytes z;
  // Room for the 2 length bytes, the 16-byte identity and six 32-byte numbers, 210 bytes in all.
  // The order is fixed by the SM2 standard: length, identity, a, b, gx, gy, then the public key's
  // x and y. Another order gives another Z, and the signature would not verify.
  z.reserve(2 + 16 + 6 * 32);
  // The two bytes are big-endian: 0x0080 is 128 bits, the 16 characters of kId.
  z.push_back(0x00);  // ENTL: the identity's length in bits
  z.push_back(0x80);
  z.insert(z.end(), kId, kId + 16);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *gx = BN_new(), *gy = BN_new();
  EC_GROUP_get_curve(g, p, a, b, nullptr);
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx, gy, nullptr);
  for (BIGNUM* v : {a, b, gx, gy}) {
    unsigned char buf[32];
    // Pads with leading zeros to exactly 32 bytes; a shorter number would shift everything after
    // it in the hash input.
    BN_bn2binpad(v, buf, 32);
    z.insert(z.end(), buf, buf + 32);
  }
  z.insert(z.end(), k.x, k.x + 32);
  z.insert(z.end(), k.y, k.y + 32);
  for (BIGNUM* v : {p, a, b, gx, gy}) BN_free(v);
  EC_GROUP_free(g);
  // Z is the 32-byte digest of the block above; the message goes behind it and the second hash
  // gives the 32-byte e.
  Bytes zm = digest("SM3", z);
  zm.insert(zm.end(), msg.begin(), msg.end());
  return digest("SM3", zm);
}

// OpenSSL hashes the message itself and expects PKCS#1 v1.5 padding by default, so this also
// checks the DigestInfo block that main builds by hand.
bool verify_rsa(EVP_PKEY* pk, const Bytes& msg, const unsigned char* sig, std::size_t n) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestVerifyInit(c, nullptr, EVP_sha256(), nullptr, pk) == 1 &&
            EVP_DigestVerify(c, sig, n, msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  return ok;
}

bool verify_sm2(EVP_PKEY* pk, const Bytes& msg, const unsigned char rs[64]) {
  ECDSA_SIG* s = ECDSA_SIG_new();
  // The key returns r and s as two bare 32-byte halves, while OpenSSL verifies the DER form. The
  // signature object takes over both numbers, so freeing it frees them as well.
  ECDSA_SIG_set0(s, BN_bin2bn(rs, 32, nullptr), BN_bin2bn(rs + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(s, &der);
  ECDSA_SIG_free(s);
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pc = nullptr;
  // The identity can be set only after the init call has supplied pc, and before the verification,
  // which hashes it into Z. It must be the one used in sm2_e. pc belongs to c and is not freed
  // separately.
  bool ok =
      c && der_len > 0 && EVP_DigestVerifyInit(c, &pc, EVP_sm3(), nullptr, pk) == 1 &&
      EVP_PKEY_CTX_set1_id(pc, "1234567812345678", 16) == 1 &&
      EVP_DigestVerify(c, der, static_cast<std::size_t>(der_len), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(c);
  OPENSSL_free(der);
  return ok;
}

}  // namespace

int gui_demo(int argc, char** argv);

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--gui") == 0) return gui_demo(argc, argv);
  const char* pin = argc > 1 ? argv[1] : ZK_DEFAULT_USER_PIN;
  int count = 0;
  TKDR_DEV_ENUM(&count, nullptr);
  std::printf("keys present: %d\n", count);
  // The handle comes back as a long, with -1 for failure, and is cast to the pointer type that the
  // other calls take.
  long opened = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
  if (opened == -1) {
    std::printf("open with device authentication failed\n");
    return 1;
  }
  void* h = reinterpret_cast<void*>(opened);
  std::printf("opened with session refresh, internal and external authentication\n");
  bool ok = true;

  unsigned char rnd[16] = {};
  ok &= step("random bytes", TKDR_RANDOM_GEN(h, 16, rnd));
  std::printf("  %s\n", hex(rnd, 16).c_str());

  TK_DEV_INFO info{};
  ok &= step("device information", TKDR_GET_DEV_INFO(h, &info));
  // Each precision stops the printing after that many bytes, even if a field has no terminating
  // zero.
  std::printf(
      "  maker %.64s, model %.64s, name %.64s\n  firmware %.32s, driver %.64s\n"
      "  serial %.32s, PIN tries left %u, initial PIN %u\n",
      info.maker, info.model, info.dev_name, info.fw_version, info.drv_version, info.serial,
      info.pin_tries, info.init_pin);
  ok &= step("PIN verification", TKDR_USER_PIN_VERIFY(h, 0, pin));

  Bytes cert = make_certificate();
  ok &= step("certificate write", TKDR_CERT_WRITE(h, kApp, kContainer, kKeyIndex, cert.data(),
                                                  static_cast<unsigned short>(cert.size())));
  static unsigned char back[5000];
  unsigned short back_len = 0;
  ok &= step("certificate read", TKDR_CERT_READ(h, kApp, kContainer, kKeyIndex, back, &back_len));
  // The lengths are compared first, so memcmp runs only when both sides hold the same number of
  // bytes.
  bool same = back_len == cert.size() && std::memcmp(back, cert.data(), cert.size()) == 0;
  std::printf("  %zu bytes written, %u read back, %s\n", cert.size(), back_len,
              same ? "identical" : "DIFFERENT");
  ok &= same;

  // Both pairs go to the same application, container and key index; the algorithm argument tells
  // them apart, here and in the exports below.
  ok &= step("RSA-2048 key pair generated",
             TKDR_KEY_PAIR_GEN(h, kApp, kContainer, kKeyIndex, 2048, TK_ALG_RSA));
  ok &= step("SM2 key pair generated",
             TKDR_KEY_PAIR_GEN(h, kApp, kContainer, kKeyIndex, 256, TK_ALG_SM2));
  TK_RSA_PUB_KEY rsa{};
  TK_SM2_PUB_KEY sm2{};
  ok &= step("RSA public key export",
             TKDR_PUB_KEY_EXPORT(h, kApp, kContainer, kKeyIndex, TK_ALG_RSA, &rsa));
  // Only the tail of the exponent is printed: for 2048 bits the field is 256 bytes long and the
  // last four start at offset 252.
  std::printf("  %u bits, n = %s...\n  e = %s\n", rsa.len, hex(rsa.n, 16).c_str(),
              hex(rsa.e + rsa.len / 8 - 4, 4).c_str());
  ok &= step("SM2 public key export",
             TKDR_PUB_KEY_EXPORT(h, kApp, kContainer, kKeyIndex, TK_ALG_SM2, &sm2));
  std::printf("  x = %s\n  y = %s\n", hex(sm2.x, 32).c_str(), hex(sm2.y, 32).c_str());

  const std::string text = "<T><D><M><k>transfer</k><v>100.00</v></M></D></T>";
  Bytes msg(text.begin(), text.end());

  // RSA: SHA-256 DigestInfo in a PKCS#1 v1.5 block, signed on the key.
  static const unsigned char kInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The block reads 00 01, a run of FF, 00, DigestInfo, hash. With 19 bytes of kInfo and 32 of
  // hash, at is 256 - 19 - 32 = 205, the separating zero sits at 204 and FF fills 2 to 203.
  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  Bytes d = digest("SHA256", msg);
  std::size_t at = 256 - sizeof kInfo - d.size();
  block[at - 1] = 0x00;
  std::memcpy(&block[at], kInfo, sizeof kInfo);
  std::memcpy(&block[at + sizeof kInfo], d.data(), d.size());
  unsigned char sig[256];
  ok &= step("RSA signature on the key",
             TKDR_RSA_PRI_EXE(h, kApp, kContainer, kKeyIndex, block.data(), sig, 256, pin));
  EVP_PKEY* rpk = rsa_public(rsa);
  bool rsa_ok = rpk && verify_rsa(rpk, msg, sig, 256);
  std::printf("  OpenSSL verifies the RSA signature: %s\n", rsa_ok ? "yes" : "NO");
  EVP_PKEY_free(rpk);
  ok &= rsa_ok;

  // SM2: the key signs e = SM3(Z || M).
  Bytes e = sm2_e(sm2, msg);
  unsigned char rs[64];
  // Goes in as 32, the size of e, and has to come back as 64, the size of r and s together; the
  // check below requires that before rs is read.
  unsigned short rs_len = 32;
  ok &= step("SM2 signature on the key", TKDR_SM2_PRI_EXE(h, kApp, kContainer, kKeyIndex,
                                                          TK_SM2_SIGN, e.data(), rs, &rs_len, pin));
  EVP_PKEY* spk = sm2_public(sm2);
  bool sm2_ok = rs_len == 64 && spk && verify_sm2(spk, msg, rs);
  std::printf("  OpenSSL verifies the SM2 signature: %s\n", sm2_ok ? "yes" : "NO");
  EVP_PKEY_free(spk);
  ok &= sm2_ok;

  // The close call reports success as 1 and not as TK_OK, so the expected value is given here.
  ok &= step("close", TKDR_DEV_CLOSE(h), 1);
  std::printf(ok ? "demo finished\n" : "demo FAILED\n");
  return ok ? 0 : 1;
}
