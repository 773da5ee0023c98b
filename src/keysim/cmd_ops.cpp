// Command handlers of the key: private- and public-key operations, secret keys, symmetric
// operations.
#include "key.h"

namespace keysim {

void SymState::save(Writer&) const {}
bool SymState::load(Reader&) {
  return true;
}

void register_ops(Dispatch&) {}

}  // namespace keysim
