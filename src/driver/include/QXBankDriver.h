// Public interface of the token driver libQXBankDriver_ZK_2G.
// Every call returns a TK_RESULT: a key status word (0x9000 success) or a negative
// driver result. Buffers belong to the caller; the driver keeps none of them.
#pragma once

#include "tk_base.h"
#include "tk_device.h"
#include "tk_keys.h"
#include "tk_ops.h"
