// Starting contents of a key for demonstrations.
#pragma once

#include "key.h"

namespace keysim {

// "--provision demo": a demo certificate and RSA and SM2 key pairs in container 0, named
// "demo" in the container-name area.
// False when the key could not be filled.
bool provision_demo(Key& key);

}  // namespace keysim
