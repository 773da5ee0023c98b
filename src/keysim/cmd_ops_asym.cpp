// The key's RSA and SM2 operations with its stored key pairs.
//
// RSA operations are raw (no padding): one block as long as the modulus in and out.
// SM2 signing takes the 32-byte digest e and answers r || s (32 bytes each); the
// verification takes e || r || s and answers with its verdict as status word alone.
// SM2 ciphertexts are C1 || C3 || C2: the point C1 uncompressed (0x04, X, Y: 65 bytes),
// the SM3 check value C3 (32 bytes), then C2 as long as the plaintext.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "channel.h"
#include "cmd_ops.h"
#include "status.h"

namespace keysim::ops {
namespace {

constexpr std::size_t kPinBlock = 128;
constexpr std::size_t kDigest = 32;
constexpr std::size_t kCoord = 32;
constexpr std::size_t kC1 = 1 + 2 * kCoord;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
struct SeqFree {
  void operator()(ASN1_SEQUENCE_ANY* s) const { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
};
using Seq = std::unique_ptr<ASN1_SEQUENCE_ANY, SeqFree>;

// Plaintext that is wiped when it goes.
struct Secret {
  std::vector<std::uint8_t> v;
  ~Secret() { chan::wipe(v.data(), v.size()); }
};

// The key pair of a position: application 0, container and key index 0 or 1.
KeyPosition* position(Key& key, const std::uint8_t* head) {
  if (head[0] != 0) return nullptr;
  return key.pairs.at(head[2], head[1]);
}

// An SM2 key that OpenSSL runs SM2 with: an EC key on the SM2 curve is rebuilt under
// the SM2 key type, since the plain EC type would sign with ECDSA.
Pkey as_sm2(EVP_PKEY* k) {
  if (!k) return {};
  if (EVP_PKEY_is_a(k, "SM2")) {
    EVP_PKEY_up_ref(k);
    return Pkey(k);
  }
  if (!EVP_PKEY_is_a(k, "EC")) return {};
  OSSL_PARAM* params = nullptr;
  if (EVP_PKEY_todata(k, EVP_PKEY_KEYPAIR, &params) != 1) return {};
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params) != 1)
    out = nullptr;
  OSSL_PARAM_free(params);
  return Pkey(out);
}

std::optional<std::vector<std::uint8_t>> rsa_raw(EVP_PKEY* k, bool priv, const std::uint8_t* in,
                                                 std::size_t n) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  if (!ctx) return std::nullopt;
  int ok = priv ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_PKEY_get_size(k)));
  std::size_t outlen = out.size();
  ok = priv ? EVP_PKEY_decrypt(ctx.get(), out.data(), &outlen, in, n)
            : EVP_PKEY_encrypt(ctx.get(), out.data(), &outlen, in, n);
  if (ok != 1) {
    chan::wipe(out.data(), out.size());
    return std::nullopt;
  }
  // Raw results keep the modulus length, leading zeros included.
  if (outlen < out.size()) {
    std::memmove(out.data() + (out.size() - outlen), out.data(), outlen);
    std::memset(out.data(), 0, out.size() - outlen);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> sm2_sign(EVP_PKEY* k, const std::uint8_t* e) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, e, kDigest) != 1)
    return std::nullopt;
  std::vector<std::uint8_t> der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, e, kDigest) != 1) return std::nullopt;
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, SigFree> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return std::nullopt;
  std::vector<std::uint8_t> rs(2 * kCoord);
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), kCoord) != kCoord ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + kCoord, kCoord) != kCoord)
    return std::nullopt;
  return rs;
}

bool sm2_verify(EVP_PKEY* k, const std::uint8_t* e, const std::uint8_t* rs) {
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs, kCoord, nullptr);
  BIGNUM* s = BN_bin2bn(rs + kCoord, kCoord, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(sig.get(), &der);
  if (der_len <= 0) return false;
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), e, kDigest) == 1;
  OPENSSL_free(der);
  return ok;
}

// OpenSSL's DER form of an SM2 ciphertext (X, Y, C3, C2) to C1 || C3 || C2 and back.
std::optional<std::vector<std::uint8_t>> der_to_c1c3c2(const std::uint8_t* der, std::size_t len) {
  const unsigned char* p = der;
  Seq seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(len)));
  if (!seq || sk_ASN1_TYPE_num(seq.get()) != 4) return std::nullopt;
  const ASN1_TYPE* t[4];
  for (int i = 0; i < 4; ++i) t[i] = sk_ASN1_TYPE_value(seq.get(), i);
  if (ASN1_TYPE_get(t[0]) != V_ASN1_INTEGER || ASN1_TYPE_get(t[1]) != V_ASN1_INTEGER ||
      ASN1_TYPE_get(t[2]) != V_ASN1_OCTET_STRING || ASN1_TYPE_get(t[3]) != V_ASN1_OCTET_STRING ||
      ASN1_STRING_length(t[2]->value.octet_string) != static_cast<int>(kDigest))
    return std::nullopt;
  std::vector<std::uint8_t> out(kC1 + kDigest);
  out[0] = 0x04;
  for (int i = 0; i < 2; ++i) {
    Bn c(ASN1_INTEGER_to_BN(t[i]->value.integer, nullptr));
    if (!c || BN_bn2binpad(c.get(), out.data() + 1 + kCoord * i, kCoord) != kCoord)
      return std::nullopt;
  }
  std::memcpy(out.data() + kC1, ASN1_STRING_get0_data(t[2]->value.octet_string), kDigest);
  const ASN1_OCTET_STRING* c2 = t[3]->value.octet_string;
  out.insert(out.end(), ASN1_STRING_get0_data(c2),
             ASN1_STRING_get0_data(c2) + ASN1_STRING_length(c2));
  return out;
}

bool push(ASN1_SEQUENCE_ANY* seq, int type, void* value) {
  ASN1_TYPE* t = value ? ASN1_TYPE_new() : nullptr;
  if (!t) {
    if (type == V_ASN1_INTEGER)
      ASN1_INTEGER_free(static_cast<ASN1_INTEGER*>(value));
    else
      ASN1_OCTET_STRING_free(static_cast<ASN1_OCTET_STRING*>(value));
    return false;
  }
  ASN1_TYPE_set(t, type, value);
  if (sk_ASN1_TYPE_push(seq, t) <= 0) {
    ASN1_TYPE_free(t);
    return false;
  }
  return true;
}

ASN1_OCTET_STRING* octets(const std::uint8_t* p, std::size_t n) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (s && ASN1_OCTET_STRING_set(s, p, static_cast<int>(n)) != 1) {
    ASN1_OCTET_STRING_free(s);
    return nullptr;
  }
  return s;
}

std::optional<std::vector<std::uint8_t>> c1c3c2_to_der(const std::uint8_t* in, std::size_t n) {
  if (n < kC1 + kDigest + 1 || in[0] != 0x04) return std::nullopt;
  Seq seq(sk_ASN1_TYPE_new_null());
  if (!seq) return std::nullopt;
  for (int i = 0; i < 2; ++i) {
    Bn c(BN_bin2bn(in + 1 + kCoord * i, kCoord, nullptr));
    if (!c || !push(seq.get(), V_ASN1_INTEGER, BN_to_ASN1_INTEGER(c.get(), nullptr)))
      return std::nullopt;
  }
  if (!push(seq.get(), V_ASN1_OCTET_STRING, octets(in + kC1, kDigest)) ||
      !push(seq.get(), V_ASN1_OCTET_STRING, octets(in + kC1 + kDigest, n - kC1 - kDigest)))
    return std::nullopt;
  unsigned char* der = nullptr;
  int len = i2d_ASN1_SEQUENCE_ANY(seq.get(), &der);
  if (len <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::optional<std::vector<std::uint8_t>> sm2_encrypt(EVP_PKEY* k, const std::uint8_t* m,
                                                     std::size_t n) {
  if (n == 0) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, m, n) != 1)
    return std::nullopt;
  std::vector<std::uint8_t> der(len);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, m, n) != 1) return std::nullopt;
  return der_to_c1c3c2(der.data(), len);
}

std::optional<std::vector<std::uint8_t>> sm2_decrypt(EVP_PKEY* k, const std::uint8_t* c,
                                                     std::size_t n) {
  std::optional<std::vector<std::uint8_t>> der = c1c3c2_to_der(c, n);
  if (!der) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  std::size_t len = 0;
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_decrypt(ctx.get(), nullptr, &len, der->data(), der->size()) != 1)
    return std::nullopt;
  std::vector<std::uint8_t> out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, der->data(), der->size()) != 1) {
    chan::wipe(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The PIN block of a private operation: 0x9000 when it carries the user PIN.
std::uint16_t check_pin(Key& key, const std::uint8_t* block) {
  std::optional<chan::PinDigests> d = chan::open_pin_block(key.session(), block, false);
  if (!d) return sw::kBadData;
  std::uint16_t r = key.dev.verify_pin_digest(d->pin);
  chan::wipe(d->pin.data(), d->pin.size());
  return r;
}

// The head of an operation: whole 16-byte blocks of encrypted input after head bytes,
// and the position. 0x9000 and pos, or the refusal.
std::uint16_t locate(Key& key, const Request& rq, std::size_t head, KeyPosition*& pos) {
  if (rq.n < head + 16 || (rq.n - head) % 16 != 0) return sw::kWrongLength;
  pos = position(key, rq.data);
  return pos ? sw::kOk : kBadPosition;
}

// The encrypted input after head bytes, opened into in: 0x9000 or bad data.
std::uint16_t open_input(Key& key, const Request& rq, std::size_t head, const char* tag,
                         Secret& in) {
  std::optional<std::vector<std::uint8_t>> p =
      chan::open_payload(key.session(), chan::kKeyData, rq.data + head, rq.n - head, tag);
  if (!p) return sw::kBadData;
  in.v = std::move(*p);
  return sw::kOk;
}

// RSA private-key operation: a, k, c, PIN block, encrypted "SGN" or "SSL" + block.
void cmd_rsa_pri(Key& key, const Request& rq, Reply& r) {
  const std::size_t head = 3 + kPinBlock;
  KeyPosition* pos = nullptr;
  if ((r.sw = locate(key, rq, head, pos)) != sw::kOk) return;
  if (!pk::has_private(pos->rsa.get())) {  // no pair, or a public key alone
    r.sw = sw::kNotFound;
    return;
  }
  if ((r.sw = check_pin(key, rq.data + 3)) != sw::kOk) return;
  Secret in;
  if (open_input(key, rq, head, "SGN", in) != sw::kOk &&
      (r.sw = open_input(key, rq, head, "SSL", in)) != sw::kOk)
    return;
  if (in.v.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pos->rsa.get()))) {
    r.sw = sw::kWrongLength;
    return;
  }
  if ((r.sw = confirm_if_asked(key, "confirm RSA private-key operation", in.v)) != sw::kOk) return;
  std::optional<std::vector<std::uint8_t>> out =
      rsa_raw(pos->rsa.get(), true, in.v.data(), in.v.size());
  if (!out) {
    r.sw = sw::kBadData;  // the block is not below the modulus
    return;
  }
  r.payload = key.seal_answer(*out);
  chan::wipe(out->data(), out->size());
}

// RSA public-key operation: a, k, c, encrypted "DAT" + block.
void cmd_rsa_pub(Key& key, const Request& rq, Reply& r) {
  KeyPosition* pos = nullptr;
  if ((r.sw = locate(key, rq, 3, pos)) != sw::kOk) return;
  if (!pos->rsa) {
    r.sw = sw::kNotFound;
    return;
  }
  // An encryption's input holds the plaintext block.
  Secret in;
  if ((r.sw = open_input(key, rq, 3, "DAT", in)) != sw::kOk) return;
  if (in.v.size() != static_cast<std::size_t>(EVP_PKEY_get_size(pos->rsa.get()))) {
    r.sw = sw::kWrongLength;
    return;
  }
  std::optional<std::vector<std::uint8_t>> out =
      rsa_raw(pos->rsa.get(), false, in.v.data(), in.v.size());
  if (!out) {
    r.sw = sw::kBadData;
    return;
  }
  r.payload = key.seal_answer(*out);
}

// SM2 private-key operation: a, k, c, op, PIN block, encrypted "PRI" + input.
void cmd_sm2_pri(Key& key, const Request& rq, Reply& r) {
  const std::size_t head = 4 + kPinBlock;
  KeyPosition* pos = nullptr;
  if ((r.sw = locate(key, rq, head, pos)) != sw::kOk) return;
  const std::uint8_t op = rq.data[3];
  if (!pk::has_private(pos->sm2.get())) {
    r.sw = sw::kNotFound;
    return;
  }
  if (op > 1) {
    r.sw = sw::kBadData;
    return;
  }
  if ((r.sw = check_pin(key, rq.data + 4)) != sw::kOk) return;
  Secret in;
  if ((r.sw = open_input(key, rq, head, "PRI", in)) != sw::kOk) return;
  if (op == 0 && in.v.size() != kDigest) {
    r.sw = sw::kWrongLength;
    return;
  }
  Pkey k = as_sm2(pos->sm2.get());
  if (!k) {
    r.sw = sw::kConditions;
    return;
  }
  if ((r.sw = confirm_if_asked(key, op == 0 ? "confirm SM2 signature" : "confirm SM2 decryption",
                               in.v)) != sw::kOk)
    return;
  Secret out;
  std::optional<std::vector<std::uint8_t>> res =
      op == 0 ? sm2_sign(k.get(), in.v.data()) : sm2_decrypt(k.get(), in.v.data(), in.v.size());
  if (!res) {
    r.sw = sw::kBadData;
    return;
  }
  out.v = std::move(*res);
  r.payload = key.seal_answer(out.v);
}

// SM2 public-key operation: a, k, c, op, encrypted "DAT" + input.
void cmd_sm2_pub(Key& key, const Request& rq, Reply& r) {
  KeyPosition* pos = nullptr;
  if ((r.sw = locate(key, rq, 4, pos)) != sw::kOk) return;
  const std::uint8_t op = rq.data[3];
  if (!pos->sm2) {
    r.sw = sw::kNotFound;
    return;
  }
  if (op > 1) {
    r.sw = sw::kBadData;
    return;
  }
  Secret in;
  if ((r.sw = open_input(key, rq, 4, "DAT", in)) != sw::kOk) return;
  if (op == 0 && in.v.size() != kDigest + 2 * kCoord) {
    r.sw = sw::kWrongLength;
    return;
  }
  Pkey k = as_sm2(pos->sm2.get());
  if (!k) {
    r.sw = sw::kConditions;
    return;
  }
  if (op == 0) {
    // The verdict alone; a signature that does not verify is bad data.
    r.sw = sm2_verify(k.get(), in.v.data(), in.v.data() + kDigest) ? sw::kOk : sw::kBadData;
    return;
  }
  std::optional<std::vector<std::uint8_t>> c = sm2_encrypt(k.get(), in.v.data(), in.v.size());
  if (!c) {
    r.sw = in.v.empty() ? sw::kWrongLength : sw::kBadData;
    return;
  }
  r.payload = key.seal_answer(*c);
}

}  // namespace

void register_asym(Dispatch& d) {
  d.handler[0x15] = cmd_rsa_pri;
  d.handler[0x16] = cmd_rsa_pub;
  d.handler[0x74] = cmd_sm2_pri;
  d.handler[0x75] = cmd_sm2_pub;
}

}  // namespace keysim::ops
