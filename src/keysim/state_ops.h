// Key state: secret keys per position.
#pragma once

#include "serial.h"

namespace keysim {

struct SymState {
  void save(Writer& w) const;
  bool load(Reader& r);
};

}  // namespace keysim
