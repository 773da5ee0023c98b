// Command handlers of the key: key pairs (presence, generation, deletion, length),
// public-key export and key import, per position; the digest is in cmd_keys_digest.cpp.
//
// Status words of these commands besides the common ones: 0x6A81 algorithm not
// supported, 0x6A87 key length not supported, 0x6A88 no such key position (application
// other than 0, container or key index other than 0 and 1), 0x6A82 no key at the
// position, 0x6A80 key material the key cannot accept (tag, padding, inconsistent or
// invalid key), 0x6700 a request or key of the wrong length, 0x6F00 generation failed.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstring>

#include "channel.h"
#include "key.h"
#include "status.h"

namespace keysim {

void register_digest(Dispatch& d);

namespace {

constexpr std::uint16_t kBadAlg = 0x6A81;
constexpr std::uint16_t kBadKeyLen = 0x6A87;
constexpr std::uint16_t kBadPosition = 0x6A88;
constexpr std::uint16_t kInternal = 0x6F00;

constexpr std::uint8_t kAlgRsa = 0, kAlgSm2 = 1;

// A wiped byte buffer for key material.
struct Secret {
  std::vector<std::uint8_t> v;
  ~Secret() { chan::wipe(v.data(), v.size()); }
};

// Data length check; then the position from a, k, c.
KeyPosition* position(Key& k, const Request& rq, Reply& r, std::size_t n_exact,
                      std::size_t n_min = 0) {
  if (n_min ? rq.n < n_min : rq.n != n_exact) {
    r.sw = sw::kWrongLength;
    return nullptr;
  }
  KeyPosition* p = rq.data[0] == 0 ? k.pairs.at(rq.data[2], rq.data[1]) : nullptr;
  if (!p) r.sw = kBadPosition;
  return p;
}

// The pair slot an algorithm byte selects: 0 RSA, 1 SM2.
Pkey* slot(KeyPosition& p, std::uint8_t alg, Reply& r) {
  if (alg == kAlgRsa) return &p.rsa;
  if (alg == kAlgSm2) return &p.sm2;
  r.sw = kBadAlg;
  return nullptr;
}

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// --- presence, generation, deletion, length

void answer_presence(const Pkey& key, Reply& r) {
  r.payload.push_back(key ? 1 : 0);
}

std::uint16_t generate(Pkey& into, std::uint8_t alg, unsigned bits) {
  if (alg == kAlgRsa && bits != 1024 && bits != 2048) return kBadKeyLen;
  if (alg == kAlgSm2 && bits != 256) return kBadKeyLen;
  Pkey key = alg == kAlgRsa ? pk::rsa_generate(bits) : pk::sm2_generate();
  if (!key) return kInternal;
  into = std::move(key);
  return sw::kOk;
}

std::uint16_t erase(Pkey& key) {
  if (!key) return sw::kNotFound;
  key.reset();
  return sw::kOk;
}

void cmd_rsa_exist(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 3)) answer_presence(p->rsa, r);
}

void cmd_rsa_gen(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 5))
    r.sw = generate(p->rsa, kAlgRsa, be16(rq.data + 3) * 8u);
}

void cmd_rsa_del(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 3)) r.sw = erase(p->rsa);
}

void cmd_rsa_mlen(Key& k, const Request& rq, Reply& r) {
  KeyPosition* p = position(k, rq, r, 3);
  if (!p) return;
  if (!p->rsa) {
    r.sw = sw::kNotFound;
    return;
  }
  r.payload.push_back(pk::rsa_len(p->rsa.get()) == 256 ? 2 : 1);
}

void cmd_pair_exist(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 4))
    if (Pkey* key = slot(*p, rq.data[3], r)) answer_presence(*key, r);
}

void cmd_pair_gen(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 6))
    if (Pkey* key = slot(*p, rq.data[3], r)) r.sw = generate(*key, rq.data[3], be16(rq.data + 4));
}

void cmd_pair_del(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 4))
    if (Pkey* key = slot(*p, rq.data[3], r)) r.sw = erase(*key);
}

void cmd_pair_len(Key& k, const Request& rq, Reply& r) {
  KeyPosition* p = position(k, rq, r, 4);
  if (!p) return;
  Pkey* key = slot(*p, rq.data[3], r);
  if (!key) return;
  if (!*key) {
    r.sw = sw::kNotFound;
    return;
  }
  put16(r.payload,
        rq.data[3] == kAlgRsa ? static_cast<unsigned>(pk::rsa_len(key->get()) * 8) : 256u);
}

// --- export

// n and e of an RSA key, each as wide as the modulus.
bool rsa_public_data(const EVP_PKEY* key, std::vector<std::uint8_t>& out) {
  const std::size_t L = pk::rsa_len(key);
  std::vector<std::uint8_t> n = pk::bn_param(key, OSSL_PKEY_PARAM_RSA_N, L);
  std::vector<std::uint8_t> e = pk::bn_param(key, OSSL_PKEY_PARAM_RSA_E, L);
  if (L == 0 || n.empty() || e.empty()) return false;
  out = n;
  out.insert(out.end(), e.begin(), e.end());
  return true;
}

void export_key(Key& k, const EVP_PKEY* key, std::uint8_t alg, Reply& r) {
  if (!key) {
    r.sw = sw::kNotFound;
    return;
  }
  std::vector<std::uint8_t> data;
  if (alg == kAlgRsa) {
    if (!rsa_public_data(key, data)) {
      r.sw = kInternal;
      return;
    }
  } else {
    data.resize(64);
    if (!pk::sm2_point(key, data.data(), data.data() + 32)) {
      r.sw = kInternal;
      return;
    }
  }
  r.payload = k.seal_answer(data);
}

void cmd_rsa_pub_export(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 3)) export_key(k, p->rsa.get(), kAlgRsa, r);
}

void cmd_pub_export(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 4))
    if (Pkey* key = slot(*p, rq.data[3], r)) export_key(k, key->get(), rq.data[3], r);
}

// --- import

// Opens the encrypted payload behind head_len clear bytes; its data must be want bytes.
bool open_import(Key& k, const Request& rq, std::size_t head_len, std::size_t want, Secret& out,
                 Reply& r) {
  auto plain =
      chan::open_payload(k.session(), chan::kKeyData, rq.data + head_len, rq.n - head_len, "DAT");
  if (!plain) {
    r.sw = sw::kBadData;
    return false;
  }
  out.v = std::move(*plain);
  if (out.v.size() != want) {
    r.sw = sw::kWrongLength;
    return false;
  }
  return true;
}

std::vector<std::uint8_t> part(const Secret& s, std::size_t& at, std::size_t len) {
  std::vector<std::uint8_t> v(s.v.begin() + static_cast<long>(at),
                              s.v.begin() + static_cast<long>(at + len));
  at += len;
  return v;
}

// Same public key (RSA n and e, or the SM2 point).
bool same_public(const EVP_PKEY* a, const EVP_PKEY* b) {
  return a && b && EVP_PKEY_eq(a, b) == 1;
}

// A public key alone replaces what the slot holds, unless the slot holds the full pair
// of that public key.
void store_public(Pkey& into, Pkey key) {
  if (pk::has_private(into.get()) && same_public(into.get(), key.get())) return;
  into = std::move(key);
}

void import_rsa(Key& k, const Request& rq, std::size_t head_len, bool priv, Pkey& into, Reply& r) {
  const unsigned bits = be16(rq.data + head_len - 2);
  if (bits != 1024 && bits != 2048) {
    r.sw = kBadKeyLen;
    return;
  }
  const std::size_t L = bits / 8;
  Secret plain;
  if (!open_import(k, rq, head_len, priv ? 3 * L + 5 * (L / 2) : 2 * L, plain, r)) return;
  if (plain.v[0] == 0) {  // the modulus must fill its L bytes
    r.sw = sw::kBadData;
    return;
  }
  std::size_t at = 0;
  std::vector<std::uint8_t> n = part(plain, at, L), e = part(plain, at, L);
  Pkey key;
  if (!priv) {
    key = pk::rsa_from(n, e);
  } else {
    Secret d{part(plain, at, L)}, p{part(plain, at, L / 2)}, q{part(plain, at, L / 2)},
        dp{part(plain, at, L / 2)}, dq{part(plain, at, L / 2)}, qi{part(plain, at, L / 2)};
    key = pk::rsa_from(n, e, d.v, p.v, q.v, dp.v, dq.v, qi.v);
  }
  if (!key) {
    r.sw = sw::kBadData;
    return;
  }
  if (priv)
    into = std::move(key);
  else
    store_public(into, std::move(key));
}

void import_sm2(Key& k, const Request& rq, bool priv, Pkey& into, Reply& r) {
  if (be16(rq.data + 4) != 256) {
    r.sw = kBadKeyLen;
    return;
  }
  Secret plain;
  if (!open_import(k, rq, 6, priv ? 32 : 64, plain, r)) return;
  Pkey key = priv ? pk::sm2_from_private(plain.v.data())
                  : pk::sm2_from_point(plain.v.data(), plain.v.data() + 32);
  if (!key) {
    r.sw = sw::kBadData;
    return;
  }
  if (priv)
    into = std::move(key);
  else
    store_public(into, std::move(key));
}

void cmd_rsa_pub_import(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 0, 5)) import_rsa(k, rq, 5, false, p->rsa, r);
}

void cmd_rsa_pri_import(Key& k, const Request& rq, Reply& r) {
  if (KeyPosition* p = position(k, rq, r, 0, 5)) import_rsa(k, rq, 5, true, p->rsa, r);
}

void import_by_alg(Key& k, const Request& rq, Reply& r, bool priv) {
  KeyPosition* p = position(k, rq, r, 0, 6);
  if (!p) return;
  Pkey* key = slot(*p, rq.data[3], r);
  if (!key) return;
  if (rq.data[3] == kAlgRsa)
    import_rsa(k, rq, 6, priv, *key, r);
  else
    import_sm2(k, rq, priv, *key, r);
}

void cmd_pub_import(Key& k, const Request& rq, Reply& r) {
  import_by_alg(k, rq, r, false);
}
void cmd_pri_import(Key& k, const Request& rq, Reply& r) {
  import_by_alg(k, rq, r, true);
}

// --- state image: per position an RSA and an SM2 entry, each 0 (none), 1 (public key)
// or 2 (pair), then its numbers.

const char* const kRsaNames[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                                 OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                                 OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                                 OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

void save_rsa(Writer& w, const EVP_PKEY* key) {
  const std::uint8_t kind = !key ? 0 : pk::has_private(key) ? 2 : 1;
  w.u8(kind);
  if (!kind) return;
  const std::size_t L = pk::rsa_len(key);
  for (int i = 0; i < (kind == 2 ? 8 : 2); ++i) {
    Secret v{pk::bn_param(key, kRsaNames[i], L)};
    w.bytes(v.v);
  }
}

bool load_rsa(Reader& r, Pkey& into) {
  std::uint8_t kind = 0;
  if (!r.u8(kind) || kind > 2) return false;
  if (!kind) return true;
  Secret v[8];
  for (int i = 0; i < (kind == 2 ? 8 : 2); ++i)
    if (!r.bytes(v[i].v, 512)) return false;
  into = kind == 2 ? pk::rsa_from(v[0].v, v[1].v, v[2].v, v[3].v, v[4].v, v[5].v, v[6].v, v[7].v)
                   : pk::rsa_from(v[0].v, v[1].v);
  return into != nullptr;
}

void save_sm2(Writer& w, const EVP_PKEY* key) {
  const std::uint8_t kind = !key ? 0 : pk::has_private(key) ? 2 : 1;
  w.u8(kind);
  if (!kind) return;
  Secret v;
  v.v.resize(kind == 2 ? 32 : 64);
  const bool ok = kind == 2 ? pk::sm2_private(key, v.v.data())
                            : pk::sm2_point(key, v.v.data(), v.v.data() + 32);
  if (!ok) v.v.clear();
  w.bytes(v.v);
}

bool load_sm2(Reader& r, Pkey& into) {
  std::uint8_t kind = 0;
  if (!r.u8(kind) || kind > 2) return false;
  if (!kind) return true;
  Secret v;
  if (!r.bytes(v.v, 64) || v.v.size() != (kind == 2 ? 32u : 64u)) return false;
  into = kind == 2 ? pk::sm2_from_private(v.v.data())
                   : pk::sm2_from_point(v.v.data(), v.v.data() + 32);
  return into != nullptr;
}

}  // namespace

void KeyPairState::save(Writer& w) const {
  for (const auto& row : pos)
    for (const KeyPosition& p : row) {
      save_rsa(w, p.rsa.get());
      save_sm2(w, p.sm2.get());
    }
}

bool KeyPairState::load(Reader& r) {
  for (auto& row : pos)
    for (KeyPosition& p : row)
      if (!load_rsa(r, p.rsa) || !load_sm2(r, p.sm2)) return false;
  return true;
}

void KeyPairState::clear() {
  for (auto& row : pos)
    for (KeyPosition& p : row) {
      p.rsa.reset();
      p.sm2.reset();
    }
  digest.reset();
  confirm_next_private_op = false;
  confirm_for.clear();
}

void register_keys(Dispatch& d) {
  d.handler[0x0D] = cmd_rsa_exist;
  d.handler[0x0C] = cmd_rsa_gen;
  d.handler[0x62] = cmd_rsa_del;
  d.handler[0x1A] = cmd_rsa_mlen;
  d.handler[0x72] = cmd_pair_exist;
  d.handler[0x70] = cmd_pair_gen;
  d.handler[0x71] = cmd_pair_del;
  d.handler[0x73] = cmd_pair_len;
  d.handler[0x2A] = cmd_rsa_pub_export;
  d.handler[0x76] = cmd_pub_export;
  d.handler[0x6D] = cmd_rsa_pub_import;
  d.handler[0x2B] = cmd_rsa_pri_import;
  d.handler[0x78] = cmd_pub_import;
  d.handler[0x77] = cmd_pri_import;
  register_digest(d);
}

}  // namespace keysim
