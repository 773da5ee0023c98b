// Command handlers of the key: private- and public-key operations, secret keys,
// symmetric operations; state of the secret keys.
#include "cmd_ops.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "status.h"

namespace keysim {

SecretKey::~SecretKey() {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

void SecretKey::clear() {
  type = 0;
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

std::size_t SecretKey::key_len(std::uint8_t type) {
  switch (type) {
    case 2:
      return 32;
    case 3:
      return 24;
    case 4:
      return 8;
    case 5:
      return 16;
    default:
      return 0;
  }
}

void SymState::save(Writer& w) const {
  for (const auto& row : pos)
    for (const SecretKey& k : row) {
      w.u8(k.type);
      if (k.present()) w.bytes(k.bytes.data(), k.size());
    }
}

bool SymState::load(Reader& r) {
  for (auto& row : pos)
    for (SecretKey& k : row) {
      std::uint8_t type = 0;
      if (!r.u8(type)) return false;
      k.clear();
      if (type == 0) continue;
      std::vector<std::uint8_t> v;
      bool ok =
          SecretKey::key_len(type) != 0 && r.bytes(v, 32) && v.size() == SecretKey::key_len(type);
      if (ok) {
        k.type = type;
        std::copy(v.begin(), v.end(), k.bytes.begin());
      }
      OPENSSL_cleanse(v.data(), v.size());
      if (!ok) return false;
    }
  return true;
}

namespace ops {

std::uint16_t confirm_if_asked(Key& key, const char* prompt,
                               const std::vector<std::uint8_t>& input) {
  KeyPairState& st = key.pairs;
  if (!st.confirm_next_private_op) return sw::kOk;
  const std::vector<std::uint8_t> digest = std::move(st.confirm_for);
  st.confirm_for.clear();
  st.confirm_next_private_op = false;
  const bool signs_it =
      digest.empty() ||
      (input.size() >= digest.size() &&
       std::equal(digest.begin(), digest.end(), input.end() - static_cast<long>(digest.size())));
  if (!signs_it) return sw::kOk;
  return button_status(key.wait_button(prompt));
}

}  // namespace ops

void register_ops(Dispatch& d) {
  ops::register_asym(d);
  ops::register_sym(d);
}

}  // namespace keysim
