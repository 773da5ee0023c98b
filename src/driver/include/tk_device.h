// Device functions: enumerate, open, close, authentication, PIN, format, device
// information, identity, display, storage area and certificates.
//
// Device handles are the pointer-sized values that TKDR_DEV_OPEN_BY_ID returns (-1 when
// no key could be opened); pass them back as void*.
#pragma once

#include <stddef.h>

#include "tk_base.h"

// Device information record, filled from the key's 256-byte device information answer.
// Text fields hold the key's bytes as they come, zero-terminated by the fill after them.
typedef struct TK_DEV_INFO {
  char maker[64];               // 0
  char model[64];               // 64
  char dev_name[64];            // 128
  char text1[64];               // 192
  char fw_version[32];          // 256
  char drv_version[64];         // 288: as in TK_DRI_VER
  char text2[32];               // 352
  char serial[32];              // 384
  uint16_t value1;              // 416, host order
  uint16_t value2;              // 418, host order
  unsigned char item_count;     // 420: at most 10
  unsigned char items[256];     // 421: item_count items of 2 bytes
  unsigned char pin_tries;      // 677: PIN tries left
  unsigned char flag_bit0;      // 678
  unsigned char flag_bit7;      // 679
  unsigned char init_pin;       // 680: 1 while the PIN is still the initial one
  unsigned char reserved[253];  // 681
} TK_DEV_INFO;

// Driver version text: "ZKM350 API 1.1.2 hh:mm:ss Mmm dd yyyy", zero-filled.
typedef struct TK_DRI_VER {
  char text[64];
} TK_DRI_VER;

#ifdef __cplusplus
static_assert(sizeof(TK_DEV_INFO) == 934, "TK_DEV_INFO is 934 bytes");
static_assert(offsetof(TK_DEV_INFO, value1) == 416, "TK_DEV_INFO layout");
static_assert(offsetof(TK_DEV_INFO, pin_tries) == 677, "TK_DEV_INFO layout");
static_assert(sizeof(TK_DRI_VER) == 64, "TK_DRI_VER is 64 bytes");
#endif

// Enumeration, opening, closing, device authentication.
// 0; *count := number of keys present.
TK_API long TKDR_DEV_ENUM(int* count, unsigned long* list);
// Opens key index (0..25), registers it in slot 'a'+index and, with authenticate != 0,
// runs internal and external authentication. The handle, or -1.
TK_API long TKDR_DEV_OPEN_BY_ID(int index, long reserved, int authenticate);
// With flag 0: the handle registered for the letter, with one more reference; else -1.
TK_API long TKDR_DEV_OPEN(char letter, long reserved1, long reserved2, int flag);
// 0x9000 while references remain; 1 when the last one was dropped (or the handle was not
// registered) and the key closed; 0 when closing failed.
TK_API long TKDR_DEV_CLOSE(void* handle);
// The key proves it holds the internal-authentication key: 0x9000 or a TK_RESULT.
TK_API long TKDR_APP_IAUTH(void* handle);
// The driver proves it holds the external-authentication key; zero's low byte must be 0.
TK_API long TKDR_APP_EAUTH(void* handle, int zero);

// The key held for the calling thread until the matching TKDR_KEY_RELEASE, so that commands
// that belong together (a device authentication and the PIN verification after it) run
// without another program's command (a logout) in between; holds nest on a thread. The
// hold waits for another thread's command (at most 110 s) where a command fails at once;
// meanwhile other threads' commands fail at once (-1) and other programs' commands wait.
// 0x9000, or the failure a command would report (-1, -17, -18), and then nothing is held.
TK_API long TKDR_KEY_HOLD(void);
TK_API void TKDR_KEY_RELEASE(void);

// PIN, format, logout, device information. PINs are 6..16 characters.
// The key's answer byte (1: PIN present) or a TK_RESULT.
TK_API long TKDR_USER_PIN_EXIST(void* handle, int pin_index);
TK_API long TKDR_USER_PIN_REG(void* handle, int pin_index, const char* pin);
// 0x9000; 0x6AB1..0x6AB5 wrong PIN (tries left in the low nibble); 0x6AC7 locked;
// 0x6AD0 cancelled or 0x6AD8 timed out on the key (one or two tries left).
TK_API long TKDR_USER_PIN_VERIFY(void* handle, int pin_index, const char* pin);
// Waits for the key's OK button.
TK_API long TKDR_USER_PIN_EDIT(void* handle, int pin_index, const char* pin, const char* new_pin);
// Erases certificates, key pairs, secret keys and the container-name area; the PIN
// returns to the default user PIN. Authenticate again afterwards.
TK_API long TKDR_DEV_FORMAT(void* handle);
// Ends the PIN-verified state. Authenticate again afterwards.
TK_API long TKDR_LOGOUT(void* handle);
// Restarts the key (no mark check on its answer).
TK_API_CXX long TK_REBOOT(void* handle);
TK_API long TKDR_GET_DEV_INFO(void* handle, TK_DEV_INFO* info);
// 0x9000; the record filled without the key.
TK_API long TKDR_GET_DRI_VER(TK_DRI_VER* ver);
// 1 when the device information cannot be read or the firmware is older than 1.2.2.
TK_API long aid_Judge_FW_Version(void* handle);
// Called directly by the PIN window.
TK_API long TK_USER_PIN_VERIFY(void* handle, unsigned char pin_index, const char* pin);
TK_API long TK_GET_DEV_INFO(void* handle, TK_DEV_INFO* info);

// Identity, display, storage area.
// Container-name area: reads of 1..4000 bytes, writes of 1..4096 bytes.
TK_API long TKDR_READ_CAP_NAME(void* handle, int app, int offset, int length, unsigned char* out);
TK_API long TKDR_WRITE_CAP_NAME(void* handle, int app, int offset, int length,
                                const unsigned char* data);
// Sends the first 20 bytes (cut at a UTF-8 character boundary).
TK_API long TKDR_SET_DEV_NAME(void* handle, const char* name);
// Sends the first 16 bytes.
TK_API long TKDR_SET_DEV_SN(void* handle, const char* serial);
// Up to 16 bytes into out (pass a zeroed 17-byte buffer to read it as text).
TK_API long TKDR_GET_DEV_SN(void* handle, unsigned char* out);
// 12 bytes into out.
TK_API long TKDR_GET_CHIP_SN(void* handle, unsigned char* out);
TK_API long TKDR_LCD_DISPLAY(void* handle, const unsigned char* text, unsigned char length,
                             unsigned char mode);
TK_API long TKDR_SET_LANGUAGE(void* handle, unsigned char language);
TK_API long TKDR_SET_LCD_TIME_OUT(void* handle, unsigned char value);
TK_API long TKDR_TEST_KB_LCD(void* handle, unsigned char value);
// At most 256 characters.
TK_API long TKDR_SET_WEB_ADDR(void* handle, const char* address);
// A zero-terminated text of at most 256 characters into out (257 bytes).
TK_API long TKDR_GET_WEB_ADDR(void* handle, char* out);
// 0x6A86; does nothing.
TK_API long TKDR_ASYN_END(void);
// 0x9000; does nothing.
TK_API_CXX long get_soul_code(void* handle);

// Certificates per key position: application 0, container 0/1, key index 0/1.
#define TK_CERT_BUF_LEN 5000
#define TK_CERT_MAX_WRITE 2046
// The key's answer byte (1: a certificate is present) or a TK_RESULT.
TK_API long TKDR_CERT_EXIST(void* handle, int app, int container, int key_index);
// buf holds TK_CERT_BUF_LEN bytes; 0x9000 with the certificate and *len.
TK_API long TKDR_CERT_READ(void* handle, int app, int container, int key_index, unsigned char* buf,
                           unsigned short* len);
// len 1..TK_CERT_MAX_WRITE.
TK_API long TKDR_CERT_WRITE(void* handle, int app, int container, int key_index,
                            const unsigned char* cert, int len);
TK_API long TKDR_CERT_DEL(void* handle, int app, int container, int key_index);
