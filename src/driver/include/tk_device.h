// Device functions: enumerate, open, close, authentication, PIN, format, device
// information, identity, display, storage area and certificates.
#pragma once

#include "tk_base.h"
