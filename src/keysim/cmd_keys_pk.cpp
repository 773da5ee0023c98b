// Building and reading the key's RSA and SM2 keys with OpenSSL 3.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <cstring>

#include "state_keys.h"

namespace keysim::pk {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

struct BldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const {
    for (OSSL_PARAM* q = p; q && q->key; ++q)
      if (q->data) OPENSSL_cleanse(q->data, q->data_size);
    OSSL_PARAM_free(p);
  }
};

Bn bn_of(const std::vector<std::uint8_t>& v) {
  return Bn(BN_bin2bn(v.data(), static_cast<int>(v.size()), nullptr));
}

// Key from parameters, then checked: the pair for a private key, the public part else.
Pkey from_params(const char* type, OSSL_PARAM* params, bool priv) {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) !=
          1)
    return nullptr;
  Pkey key(raw);
  Ctx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check) return nullptr;
  const int ok = priv ? EVP_PKEY_check(check.get()) : EVP_PKEY_public_check(check.get());
  return ok == 1 ? std::move(key) : nullptr;
}

Pkey sm2_from(const std::uint8_t pub[65], const BIGNUM* d) {
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_sm2, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, 65) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return from_params("SM2", params.get(), d != nullptr);
}

}  // namespace

bool has_private(const EVP_PKEY* k) {
  if (!k) return false;
  BIGNUM* bn = nullptr;
  const char* name = EVP_PKEY_is_a(k, "RSA") ? OSSL_PKEY_PARAM_RSA_D : OSSL_PKEY_PARAM_PRIV_KEY;
  const bool ok = EVP_PKEY_get_bn_param(k, name, &bn) == 1 && bn;
  BN_clear_free(bn);
  return ok;
}

std::size_t rsa_len(const EVP_PKEY* k) {
  if (!k || !EVP_PKEY_is_a(k, "RSA")) return 0;
  return static_cast<std::size_t>(EVP_PKEY_get_size(k));
}

std::vector<std::uint8_t> bn_param(const EVP_PKEY* k, const char* name, std::size_t width) {
  BIGNUM* raw = nullptr;
  if (!k || EVP_PKEY_get_bn_param(k, name, &raw) != 1) return {};
  Bn bn(raw);
  if (static_cast<std::size_t>(BN_num_bytes(bn.get())) > width) return {};
  std::vector<std::uint8_t> out(width);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(width)) < 0) return {};
  return out;
}

Pkey rsa_generate(unsigned bits) {
  return Pkey(EVP_RSA_gen(bits));
}

Pkey rsa_from(const std::vector<std::uint8_t>& n, const std::vector<std::uint8_t>& e,
              const std::vector<std::uint8_t>& d, const std::vector<std::uint8_t>& p,
              const std::vector<std::uint8_t>& q, const std::vector<std::uint8_t>& dp,
              const std::vector<std::uint8_t>& dq, const std::vector<std::uint8_t>& qinv) {
  const bool priv = !d.empty();
  Bn bn_n = bn_of(n), bn_e = bn_of(e);
  if (!bn_n || !bn_e) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1)
    return nullptr;
  Bn parts[6];
  if (priv) {
    const std::vector<std::uint8_t>* src[6] = {&d, &p, &q, &dp, &dq, &qinv};
    const char* names[6] = {OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                            OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                            OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    for (int i = 0; i < 6; ++i) {
      if (src[i]->empty()) return nullptr;
      parts[i] = bn_of(*src[i]);
      if (!parts[i] || OSSL_PARAM_BLD_push_BN(bld.get(), names[i], parts[i].get()) != 1)
        return nullptr;
    }
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return nullptr;
  return from_params("RSA", params.get(), priv);
}

Pkey sm2_generate() {
  Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return nullptr;
  return Pkey(raw);
}

bool sm2_point(const EVP_PKEY* k, std::uint8_t x[32], std::uint8_t y[32]) {
  if (!k) return false;
  std::uint8_t pub[65];
  std::size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &len) != 1 ||
      len != sizeof pub || pub[0] != 0x04)
    return false;
  std::memcpy(x, pub + 1, 32);
  std::memcpy(y, pub + 33, 32);
  return true;
}

bool sm2_private(const EVP_PKEY* k, std::uint8_t d[32]) {
  std::vector<std::uint8_t> v = bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, 32);
  if (v.size() != 32) return false;
  std::memcpy(d, v.data(), 32);
  OPENSSL_cleanse(v.data(), v.size());
  return true;
}

Pkey sm2_from_point(const std::uint8_t x[32], const std::uint8_t y[32]) {
  std::uint8_t pub[65];
  pub[0] = 0x04;
  std::memcpy(pub + 1, x, 32);
  std::memcpy(pub + 33, y, 32);
  return sm2_from(pub, nullptr);
}

Pkey sm2_from_private(const std::uint8_t d[32]) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(NID_sm2),
                                                            &EC_GROUP_free);
  Bn bn_d(BN_bin2bn(d, 32, nullptr));
  Bn limit(BN_new());
  if (!group || !bn_d || !limit) return nullptr;
  // D must lie in 1..n-2.
  if (!BN_copy(limit.get(), EC_GROUP_get0_order(group.get())) || !BN_sub_word(limit.get(), 1) ||
      BN_is_zero(bn_d.get()) || BN_cmp(bn_d.get(), limit.get()) >= 0)
    return nullptr;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> pt(EC_POINT_new(group.get()), &EC_POINT_free);
  std::uint8_t pub[65];
  if (!pt || EC_POINT_mul(group.get(), pt.get(), bn_d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub,
                         nullptr) != sizeof pub)
    return nullptr;
  return sm2_from(pub, bn_d.get());
}

}  // namespace keysim::pk
