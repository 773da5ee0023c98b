// The driver's device table: 26 slots 'a'..'z', each a handle with a reference count.
#include "dev_table.h"

#include <cstring>

namespace zkdrv {
namespace {

// Maps drive-style letters to device handles and counts the users of each. Lookups go through
// g_dev_tab_ptr, which stays null until the first registration selects the built-in table or a
// caller sets another one. Each registration or successful seek adds a reference that del_mutex
// must drop; the last drop frees the slot.
TK_DEV_TABLE make_table() {
  TK_DEV_TABLE t{};
  for (int i = 0; i < TK_DEV_SLOTS; ++i) {
    t.name[i][0] = static_cast<char>('A' + i);
    std::memcpy(&t.name[i][1], "ZKM350_QXBK_20120706", 20);
  }
  return t;
}

// Case does not matter: 'c' and 'C' both give slot 2.
int slot_of(char letter) {
  if (letter >= 'a' && letter <= 'z') return letter - 'a';
  if (letter >= 'A' && letter <= 'Z') return letter - 'A';
  return -1;
}

}  // namespace

TK_DEV_TABLE g_dev_tab = make_table();
TK_DEV_TABLE* g_dev_tab_ptr = nullptr;

int reg_device(void* handle, char letter) {
  int s = slot_of(letter);
  if (s < 0) return -1;
  TK_DEV_TABLE* t = g_dev_tab_ptr ? g_dev_tab_ptr : &g_dev_tab;
  // A count of 255 cannot take another reference without wrapping to 0.
  if (t->count[s] == 255) return -1;
  g_dev_tab_ptr = t;
  // Registering a letter again replaces its handle and adds to the existing count.
  t->handle[s] = handle;
  ++t->count[s];
  return 0;
}

long seek_in_dev_table(char letter) {
  int s = slot_of(letter);
  if (s < 0 || !g_dev_tab_ptr || !g_dev_tab_ptr->handle[s]) return -1;
  if (g_dev_tab_ptr->count[s] == 255) return -1;
  ++g_dev_tab_ptr->count[s];
  return reinterpret_cast<long>(g_dev_tab_ptr->handle[s]);
}

void* get_dev_mutex(void* handle) {
  if (!handle || !g_dev_tab_ptr) return nullptr;
  for (int i = 0; i < TK_DEV_SLOTS; ++i)
    if (g_dev_tab_ptr->handle[i] == handle) return g_dev_tab_ptr->name[i];
  return nullptr;
}

int del_mutex(void* handle) {
  if (!g_dev_tab_ptr) return TK_ERR_HANDLE;
  for (int i = 0; i < TK_DEV_SLOTS; ++i) {
    if (g_dev_tab_ptr->handle[i] != handle) continue;
    if (g_dev_tab_ptr->count[i] == 0) {
      // A handle without references is a leftover: it is cleared, and the search goes on in case a
      // later slot holds the same handle.
      g_dev_tab_ptr->handle[i] = nullptr;
      continue;
    }
    int left = --g_dev_tab_ptr->count[i];
    if (left == 0) g_dev_tab_ptr->handle[i] = nullptr;
    return left;
  }
  return TK_ERR_NOT_FOUND;
}

}  // namespace zkdrv

TK_DEV_TABLE* TKDR_GET_DEV_TABLE_ADDR(void) {
  return &zkdrv::g_dev_tab;
}
void TKDR_SET_DEV_TABLE_ADDR(TK_DEV_TABLE* table) {
  // After a null pointer lookups fail until reg_device falls back to the built-in table.
  zkdrv::g_dev_tab_ptr = table;
}
