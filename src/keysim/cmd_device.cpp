// Command handlers of the key: device table, authentication, PIN, format, device information,
// identity, display, storage area, certificates.
#include "key.h"

namespace keysim {

void DeviceState::save(Writer&) const {}
bool DeviceState::load(Reader&) {
  return true;
}

void register_device(Dispatch&) {}

}  // namespace keysim
