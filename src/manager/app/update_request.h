// The one request of "ZKHY_UpdateUI": the array [setIndexDeviceInfo], nothing more.
#pragma once

#include "wire.h"

bool IsUpdateRequest(const msgpack::object& request);
