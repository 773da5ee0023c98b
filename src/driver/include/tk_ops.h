// Private- and public-key operations, secret keys and symmetric operations.
#pragma once

#include "tk_base.h"
