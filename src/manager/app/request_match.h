// The one request a main-thread object answers: the array [method], nothing more.
#pragma once

#include "wire.h"

bool IsRequest(const msgpack::object& request, const char* method);
