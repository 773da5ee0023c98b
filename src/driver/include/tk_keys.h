// Digests, random numbers, key pairs and key export and import.
#pragma once

#include "tk_base.h"
