// Helpers for the key-operation and secret-key tests: key pairs placed straight into
// the software key, the last request frame decoded under the key's session, answers
// built by hand for the current session, and OpenSSL references (SM2 digest input,
// signature and ciphertext encodings).
#pragma once

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../keysim/channel.h"  // the key's side of the channel
#include "QXBankDriver.h"
#include "channel.h"
#include "core_fixture.h"
#include "key.h"
#include "key_profile.h"

namespace zkops {

using Bytes = std::vector<std::uint8_t>;

inline const char* kPin = ZK_DEFAULT_USER_PIN;

// Generated once per process: RSA keys are slow to make.
inline EVP_PKEY* shared_rsa(int bits) {
  static EVP_PKEY* k1024 = EVP_RSA_gen(1024);
  static EVP_PKEY* k2048 = EVP_RSA_gen(2048);
  return bits == 1024 ? k1024 : k2048;
}
inline EVP_PKEY* shared_sm2() {
  static EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  return k;
}
inline keysim::Pkey ref(EVP_PKEY* k) {
  EVP_PKEY_up_ref(k);
  return keysim::Pkey(k);
}

inline Bytes bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The data (MAC excluded) of a request frame, unmasked with the session it was built
// under.
struct SentFrame {
  std::uint8_t cla = 0, ins = 0, p1 = 0;
  std::size_t field = 0;
  Bytes data;
};
inline SentFrame decode_frame(const Bytes& f, const keysim::Session& s) {
  zk::profile::HeaderMasks m = zk::profile::header_masks(s.rdm.data());
  SentFrame out;
  out.cla = f[0] ^ m.cla;
  out.ins = f[2];
  out.p1 = f[3] ^ m.p1;
  out.field = (std::size_t{f[4]} << 8) | f[5];
  std::size_t n = out.cla == 0x84 ? out.field - 4 : out.field;
  out.data.assign(f.begin() + 6, f.begin() + 6 + static_cast<long>(n));
  return out;
}

// Encrypted answer data as the key seals it: tag, data, padding bytes as given.
inline Bytes seal(const keysim::Session& s, const Bytes& plain_with_padding) {
  Bytes ct = keysim::chan::des3(s, keysim::chan::kKeyData, true, false, plain_with_padding.data(),
                                plain_with_padding.size());
  return keysim::chan::with_mac(s, ct);
}
// "DAT" + data + 0x80 + zeros to a multiple of 16.
inline Bytes padded_dat(const Bytes& data) {
  Bytes p = bytes("DAT");
  p.insert(p.end(), data.begin(), data.end());
  p.push_back(0x80);
  while (p.size() % 16) p.push_back(0);
  return p;
}

class OpsTest : public zktest::KeyTest {
 protected:
  void put_rsa(int bits, unsigned c = 0, unsigned k = 0) {
    key.pairs.at(c, k)->rsa = ref(shared_rsa(bits));
  }
  void put_sm2(unsigned c = 0, unsigned k = 0) { key.pairs.at(c, k)->sm2 = ref(shared_sm2()); }

  // The session the driver built its last frame under (the key's too, when the key
  // answered the refresh).
  static keysim::Session driver_session() {
    keysim::Session s;
    std::memcpy(s.rdm.data(), zkdrv::g_rdm, 16);
    std::memcpy(s.code.data(), zkdrv::g_soul_code, 32);
    return s;
  }
  SentFrame last_frame() const {
    return decode_frame(zk::inproc::record().sent.back(), driver_session());
  }
  std::optional<Bytes> open(const std::uint8_t* p, std::size_t n, const char tag[3]) const {
    return keysim::chan::open_payload(driver_session(), keysim::chan::kKeyData, p, n, tag);
  }

  // The next call's session refresh and command are answered from here: the refresh
  // with a hand-made answer, the command with make(session) as payload.
  void answer_next(const std::function<Bytes(const keysim::Session&)>& make,
                   std::uint16_t sw = 0x9000) {
    Bytes refresh = zktest::build_answer(Bytes(16, 0x5A));
    const std::size_t t = 2 + 16;
    keysim::Session s;
    std::memcpy(s.rdm.data(), refresh.data() + t + 1, 16);
    zk::profile::derive_session_code(refresh.data() + t + 17, s.code.data());
    std::uint8_t echo = zk::profile::mark_echo(zk::profile::frame_mark(s.rdm.data()), s.rdm.data());
    zk::inproc::queue_raw_answer(refresh);
    zk::inproc::queue_raw_answer(zktest::build_answer(make(s), sw, echo));
  }
};

// PKCS#1 v1.5 type 1 block over the SHA-256 DigestInfo of msg.
inline Bytes pkcs1_sign_block(const Bytes& msg, std::size_t n) {
  static const std::uint8_t kPrefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  std::uint8_t md[32];
  unsigned int mdlen = 0;
  EVP_Digest(msg.data(), msg.size(), md, &mdlen, EVP_sha256(), nullptr);
  Bytes t(kPrefix, kPrefix + sizeof kPrefix);
  t.insert(t.end(), md, md + 32);
  Bytes block(n, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[n - t.size() - 1] = 0x00;
  std::memcpy(block.data() + n - t.size(), t.data(), t.size());
  return block;
}

inline bool rsa_verify_sha256(EVP_PKEY* k, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

inline Bytes sm3(const Bytes& m) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}

inline Bytes hex(const char* h) {
  Bytes out;
  for (std::size_t i = 0; h[i] && h[i + 1]; i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h + i, 2), nullptr, 16)));
  return out;
}

// The SM2 digest input e = SM3(Z || M), Z over the default identity
// "1234567812345678", the curve and the public key.
inline Bytes sm2_e(EVP_PKEY* k, const Bytes& msg) {
  static const char* kCurve[] = {
      "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",  // a
      "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",  // b
      "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",  // xG
      "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0",  // yG
  };
  Bytes z = {0x00, 0x80};
  Bytes id = bytes("1234567812345678");
  z.insert(z.end(), id.begin(), id.end());
  for (const char* c : kCurve) {
    Bytes v = hex(c);
    z.insert(z.end(), v.begin(), v.end());
  }
  std::uint8_t pub[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  z.insert(z.end(), pub + 1, pub + 65);
  Bytes za = sm3(z);
  za.insert(za.end(), msg.begin(), msg.end());
  return sm3(za);
}

// An SM2 public key (SM2 key type) from its point X, Y.
inline keysim::Pkey sm2_public(const std::uint8_t x[32], const std::uint8_t y[32]) {
  std::uint8_t pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, x, 32);
  std::memcpy(pub + 33, y, 32);
  char group[] = "SM2";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return keysim::Pkey(out);
}
// The public key of an EC key on the SM2 curve, under the SM2 key type.
inline keysim::Pkey sm2_public_of(EVP_PKEY* ec) {
  std::uint8_t pub[65];
  std::size_t len = 0;
  EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len);
  return sm2_public(pub + 1, pub + 33);
}
// An RSA public key from its big-endian modulus and exponent.
inline keysim::Pkey rsa_public(const std::uint8_t* n, std::size_t n_len, const std::uint8_t* e,
                               std::size_t e_len) {
  BIGNUM* bn_n = BN_bin2bn(n, static_cast<int>(n_len), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e, static_cast<int>(e_len), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* out = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn_n);
  BN_free(bn_e);
  return keysim::Pkey(out);
}

// Standard SM2 verification of msg (identity "1234567812345678") with r || s.
inline bool sm2_verify_msg(EVP_PKEY* k, const Bytes& msg, const Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(k, nullptr);
  EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
  EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
  bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sm3(), nullptr, k) == 1 &&
      EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_len), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_CTX_free(pctx);
  OPENSSL_free(der);
  return ok;
}

// C1 || C3 || C2 (C1 = 0x04 X Y) to OpenSSL's DER SM2 ciphertext and back.
inline Bytes c1c3c2_to_der(const Bytes& c) {
  auto integer = [](const std::uint8_t* p) {
    BIGNUM* bn = BN_bin2bn(p, 32, nullptr);
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_INTEGER, BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    return t;
  };
  auto octets = [](const std::uint8_t* p, std::size_t n) {
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, p, static_cast<int>(n));
    ASN1_TYPE* t = ASN1_TYPE_new();
    ASN1_TYPE_set(t, V_ASN1_OCTET_STRING, s);
    return t;
  };
  ASN1_SEQUENCE_ANY* seq = sk_ASN1_TYPE_new_null();
  sk_ASN1_TYPE_push(seq, integer(c.data() + 1));
  sk_ASN1_TYPE_push(seq, integer(c.data() + 33));
  sk_ASN1_TYPE_push(seq, octets(c.data() + 65, 32));
  sk_ASN1_TYPE_push(seq, octets(c.data() + 97, c.size() - 97));
  unsigned char* der = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq, &der);
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

inline Bytes der_to_c1c3c2(const Bytes& der) {
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  Bytes out(97);
  out[0] = 0x04;
  for (int i = 0; i < 2; ++i) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
    BN_bn2binpad(bn, out.data() + 1 + 32 * i, 32);
    BN_free(bn);
  }
  const ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
  const ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
  std::memcpy(out.data() + 65, ASN1_STRING_get0_data(c3), 32);
  out.insert(out.end(), ASN1_STRING_get0_data(c2),
             ASN1_STRING_get0_data(c2) + ASN1_STRING_length(c2));
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return out;
}

inline Bytes pkey_crypt(EVP_PKEY* k, bool encrypt, const Bytes& in, int rsa_padding = 0) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  if (encrypt)
    EVP_PKEY_encrypt_init(ctx);
  else
    EVP_PKEY_decrypt_init(ctx);
  if (rsa_padding) EVP_PKEY_CTX_set_rsa_padding(ctx, rsa_padding);
  std::size_t len = 0;
  Bytes out;
  int ok = encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &len, in.data(), in.size())
                   : EVP_PKEY_decrypt(ctx, nullptr, &len, in.data(), in.size());
  if (ok == 1) {
    out.resize(len);
    ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                 : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
    out.resize(ok == 1 ? len : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

}  // namespace zkops
