#include "provision.h"

namespace keysim {

// The key-pair and certificate families fill the containers here once they exist; until
// then a demo key starts as a fresh one.
bool provision_demo(Key& /*key*/) {
  return true;
}

}  // namespace keysim
