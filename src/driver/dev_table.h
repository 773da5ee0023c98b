// The 26-slot device table with reference counts.
#pragma once

#include "include/tk_base.h"

namespace zkdrv {

extern TK_DEV_TABLE g_dev_tab;
extern TK_DEV_TABLE* g_dev_tab_ptr;

// 0 after registering the handle under the letter; -1 for a letter naming no slot,
// or when the slot's count would pass 255.
int reg_device(void* handle, char letter);
// The slot's handle after adding a reference; -1 for a bad letter, no table or a free slot.
long seek_in_dev_table(char letter);
// Registration token of the first slot holding the handle, or null.
void* get_dev_mutex(void* handle);
// Remaining count after dropping one reference; -16 with no table; -20 when not found.
int del_mutex(void* handle);

}  // namespace zkdrv
