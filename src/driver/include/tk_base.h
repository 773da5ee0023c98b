// Base types of the driver interface: result codes, export macros, the device table,
// the clock and lock helpers.
#pragma once

#include <stdint.h>

#define TK_EXPORT __attribute__((visibility("default")))
#ifdef __cplusplus
#define TK_EXTERN_C extern "C"
#else
#define TK_EXTERN_C
#endif
// Bare C symbol.
#define TK_API TK_EXTERN_C TK_EXPORT
// Exported under a name that carries its parameter types (C++ linkage).
#define TK_API_CXX TK_EXPORT

// Driver results (negative) besides the key's status words.
enum TK_RESULT {
  TK_OK = 0x9000,
  TK_ERR_EXCHANGE = -1,       // exchange failed or busy; failed open
  TK_ERR_ARG = -2,            // bad argument
  TK_ERR_MARK = -3,           // mark echo does not match the frame mark
  TK_ERR_TAG = -6,            // decrypted answer without "DAT", or unknown key type name
  TK_ERR_PADDING = -7,        // bad padding in a decrypted answer
  TK_ERR_LENGTH = -8,         // answer payload of the wrong length
  TK_ERR_IAUTH = -9,          // internal authentication failed
  TK_ERR_PIN_BLOCK = -13,     // PIN block could not be encrypted
  TK_ERR_MAC = -14,           // answer MAC mismatch
  TK_ERR_RANGE = -15,         // value in an answer out of range
  TK_ERR_HANDLE = -16,        // handle not registered in the device table
  TK_ERR_LOCK_TIMEOUT = -17,  // command lock not obtained in time
  TK_ERR_LOCK_CREATE = -18,   // command lock could not be created
  TK_ERR_ENCRYPT = -19,       // payload could not be encrypted
  TK_ERR_NOT_FOUND = -20,     // handle not found by the reference drop
  TK_ERR_DECRYPT = -21,       // answer could not be decrypted
  TK_ERR_NO_SPLIT = -22,      // long digest input without a split point
  TK_ERR_HASH = -299          // digest call failed
};

#define TK_DEV_SLOTS 26
#define TK_DEV_NAME_LEN 48

// The driver's device table: 26 slots named 'a'..'z'.
typedef struct TK_DEV_TABLE {
  void* handle[TK_DEV_SLOTS];
  char name[TK_DEV_SLOTS][TK_DEV_NAME_LEN];
  unsigned char count[TK_DEV_SLOTS];
} TK_DEV_TABLE;

// Milliseconds from times().
TK_API unsigned long GetTickCount(void);
// A mutex for one call; null when it cannot be created.
TK_API void* LinuxCreateMutex(void);
// Locks with a time-out in milliseconds (all ones: no limit); 258 on time-out, else 0.
TK_API unsigned long LinuxLockMutex(void* mutex, unsigned long timeout_ms);
TK_API int LinuxUnlockMutex(void* mutex);
TK_API int LinuxDestroyMutex(void* mutex);

// Address of the static device table (not of the table in use).
TK_API TK_DEV_TABLE* TKDR_GET_DEV_TABLE_ADDR(void);
// Makes the driver use the given table from now on (null: the static one at the next
// registration).
TK_API void TKDR_SET_DEV_TABLE_ADDR(TK_DEV_TABLE* table);
