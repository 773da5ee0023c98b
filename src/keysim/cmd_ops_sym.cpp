// The key's secret keys: presence, generation, import, export, deletion, and
// encryption and decryption with them.
//
// Ciphers: DES (as three-key 3DES with K1 = K2 = K3, which is DES), 3DES, AES-128 and
// SM4 for SM1 (see state_ops.h), in ECB or CBC from a zero starting value. Encryption
// pads the plaintext with 0x80 and zeros to the next whole block (a whole block when it
// is one already); decryption removes that padding.
// Export answers the encrypted plaintext: type name, key bytes, zeros up to 40 bytes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "channel.h"
#include "cmd_ops.h"
#include "status.h"

namespace keysim::ops {
namespace {

constexpr std::size_t kExportPlain = 40;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

struct Secret {
  std::vector<std::uint8_t> v;
  ~Secret() { chan::wipe(v.data(), v.size()); }
};

const char* type_name(std::uint8_t type) {
  switch (type) {
    case 2:
      return "SM1";
    case 3:
      return "3DS";
    case 4:
      return "DES";
    default:
      return "AES";
  }
}

// The secret key of a position: application 0, container and key index 0 or 1.
SecretKey* position(Key& key, std::uint8_t app, std::uint8_t key_index, std::uint8_t container) {
  if (app != 0) return nullptr;
  return key.sym.at(container, key_index);
}

std::size_t block_of(std::uint8_t type) {
  return type == 3 || type == 4 ? 8 : 16;
}

// One pass of the cipher of a key over whole blocks.
std::optional<std::vector<std::uint8_t>> cipher(const SecretKey& k, bool cbc, bool encrypt,
                                                const std::uint8_t* in, std::size_t n) {
  std::uint8_t key[24];
  const EVP_CIPHER* c = nullptr;
  switch (k.type) {
    case 2:
      for (int i = 0; i < 16; ++i) key[i] = k.bytes[i] ^ k.bytes[16 + i];
      c = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
      break;
    case 3:
      std::memcpy(key, k.bytes.data(), 24);
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case 4:
      for (int i = 0; i < 3; ++i) std::memcpy(key + 8 * i, k.bytes.data(), 8);
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      break;
    case 5:
      std::memcpy(key, k.bytes.data(), 16);
      c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
      break;
    default:
      return std::nullopt;
  }
  const std::uint8_t iv[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::vector<std::uint8_t> out(n + 16);
  int n1 = 0, n2 = 0;
  bool ok =
      c && ctx &&
      EVP_CipherInit_ex(ctx.get(), c, nullptr, key, cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(n)) == 1 &&
      EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1 &&
      static_cast<std::size_t>(n1 + n2) == n;
  chan::wipe(key, sizeof key);
  if (!ok) {
    chan::wipe(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

// The present key at a, k and the container byte at c_at: 0x9000 or the refusal.
std::uint16_t present_key(Key& key, const Request& rq, std::size_t c_at, SecretKey*& k) {
  k = position(key, rq.data[0], rq.data[1], rq.data[c_at]);
  if (!k) return kBadPosition;
  if (!k->present()) return sw::kNotFound;
  return sw::kOk;
}

// Presence: a, k, c.
void cmd_exist(Key& key, const Request& rq, Reply& r) {
  if (rq.n != 3) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = position(key, rq.data[0], rq.data[1], rq.data[2]);
  if (!k) {
    r.sw = kBadPosition;
    return;
  }
  r.payload = {static_cast<std::uint8_t>(k->present() ? 1 : 0)};
}

// Generation: a, k, type, c. A key already there is replaced.
void cmd_gen(Key& key, const Request& rq, Reply& r) {
  if (rq.n != 4) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = position(key, rq.data[0], rq.data[1], rq.data[3]);
  const std::uint8_t type = rq.data[2];
  if (!k) {
    r.sw = kBadPosition;
    return;
  }
  if (SecretKey::key_len(type) == 0) {
    r.sw = sw::kBadData;
    return;
  }
  SecretKey fresh;
  fresh.type = type;
  if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.size())) != 1) {
    r.sw = sw::kConditions;
    return;
  }
  *k = fresh;
}

// Import: a, k, type, c, encrypted "KEY" + the type's key length of bytes.
void cmd_import(Key& key, const Request& rq, Reply& r) {
  if (rq.n < 4 + 16 || (rq.n - 4) % 16 != 0) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = position(key, rq.data[0], rq.data[1], rq.data[3]);
  const std::uint8_t type = rq.data[2];
  if (!k) {
    r.sw = kBadPosition;
    return;
  }
  Secret in;
  std::optional<std::vector<std::uint8_t>> p =
      chan::open_payload(key.session(), chan::kKeyData, rq.data + 4, rq.n - 4, "KEY");
  if (!p || SecretKey::key_len(type) == 0) {
    r.sw = sw::kBadData;
    return;
  }
  in.v = std::move(*p);
  if (in.v.size() != SecretKey::key_len(type)) {
    r.sw = sw::kWrongLength;
    return;
  }
  k->clear();
  k->type = type;
  std::memcpy(k->bytes.data(), in.v.data(), in.v.size());
}

// Export: a, k, c.
void cmd_export(Key& key, const Request& rq, Reply& r) {
  if (rq.n != 3) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = nullptr;
  if ((r.sw = present_key(key, rq, 2, k)) != sw::kOk) return;
  Secret plain;
  plain.v.assign(type_name(k->type), type_name(k->type) + 3);
  plain.v.insert(plain.v.end(), k->bytes.begin(), k->bytes.begin() + static_cast<long>(k->size()));
  plain.v.resize(kExportPlain, 0);
  plain.v.push_back(0x80);
  while (plain.v.size() % 16) plain.v.push_back(0);
  std::vector<std::uint8_t> ct =
      chan::des3(key.session(), chan::kKeyData, true, false, plain.v.data(), plain.v.size());
  if (ct.empty()) {
    r.sw = sw::kConditions;
    return;
  }
  r.payload = chan::with_mac(key.session(), std::move(ct));
}

// Deletion: a, k, c.
void cmd_del(Key& key, const Request& rq, Reply& r) {
  if (rq.n != 3) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = nullptr;
  if ((r.sw = present_key(key, rq, 2, k)) != sw::kOk) return;
  k->clear();
}

// The key a cipher command names: a, k, type, mode, c. 0x9000 or the refusal.
std::uint16_t cipher_key(Key& key, const Request& rq, SecretKey*& k, bool& cbc) {
  if (std::uint16_t st = present_key(key, rq, 4, k); st != sw::kOk) return st;
  if (rq.data[2] != k->type) return sw::kBadData;
  if (rq.data[3] != 1 && rq.data[3] != 2) return sw::kBadData;
  cbc = rq.data[3] == 2;
  return sw::kOk;
}

// Encryption: a, k, type, mode, c, length, encrypted "DAT" + plaintext. Answers the
// ciphertext in clear with its MAC.
void cmd_enc(Key& key, const Request& rq, Reply& r) {
  if (rq.n < 7 + 16 || (rq.n - 7) % 16 != 0) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = nullptr;
  bool cbc = false;
  if ((r.sw = cipher_key(key, rq, k, cbc)) != sw::kOk) return;
  const std::size_t len = (std::size_t{rq.data[5]} << 8) | rq.data[6];
  Secret in;
  std::optional<std::vector<std::uint8_t>> p =
      chan::open_payload(key.session(), chan::kKeyData, rq.data + 7, rq.n - 7, "DAT");
  if (!p) {
    r.sw = sw::kBadData;
    return;
  }
  in.v = std::move(*p);
  if (in.v.empty() || in.v.size() != len) {
    r.sw = sw::kWrongLength;
    return;
  }
  const std::size_t block = block_of(k->type);
  in.v.push_back(0x80);
  while (in.v.size() % block) in.v.push_back(0);
  std::optional<std::vector<std::uint8_t>> out = cipher(*k, cbc, true, in.v.data(), in.v.size());
  if (!out) {
    r.sw = sw::kConditions;
    return;
  }
  r.payload = chan::with_mac(key.session(), std::move(*out));
}

// Decryption: a, k, type, mode, c, length, ciphertext in clear. Answers the plaintext
// as an encrypted answer.
void cmd_dec(Key& key, const Request& rq, Reply& r) {
  if (rq.n < 7) {
    r.sw = sw::kWrongLength;
    return;
  }
  SecretKey* k = nullptr;
  bool cbc = false;
  if ((r.sw = cipher_key(key, rq, k, cbc)) != sw::kOk) return;
  const std::size_t len = (std::size_t{rq.data[5]} << 8) | rq.data[6];
  if (len == 0 || len != rq.n - 7 || len % block_of(k->type) != 0) {
    r.sw = sw::kWrongLength;
    return;
  }
  Secret out;
  std::optional<std::vector<std::uint8_t>> p = cipher(*k, cbc, false, rq.data + 7, len);
  if (!p) {
    r.sw = sw::kConditions;
    return;
  }
  out.v = std::move(*p);
  // Padding: zeros after one 0x80, within the last block.
  std::size_t end = out.v.size();
  const std::size_t stop = end - block_of(k->type);
  while (end > stop && out.v[end - 1] == 0) --end;
  if (end == stop || out.v[end - 1] != 0x80) {
    r.sw = sw::kBadData;
    return;
  }
  chan::wipe(out.v.data() + end - 1, out.v.size() - (end - 1));
  out.v.resize(end - 1);
  r.payload = key.seal_answer(out.v);
}

}  // namespace

void register_sym(Dispatch& d) {
  d.handler[0x63] = cmd_exist;
  d.handler[0x64] = cmd_gen;
  d.handler[0x2D] = cmd_import;
  d.handler[0x2C] = cmd_export;
  d.handler[0x65] = cmd_del;
  d.handler[0x13] = cmd_enc;
  d.handler[0x14] = cmd_dec;
}

}  // namespace keysim::ops
