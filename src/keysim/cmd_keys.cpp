// Command handlers of the key: digests, key pairs, key export and import.
#include "key.h"

namespace keysim {

void KeyPairState::save(Writer&) const {}
bool KeyPairState::load(Reader&) {
  return true;
}

void register_keys(Dispatch&) {}

}  // namespace keysim
