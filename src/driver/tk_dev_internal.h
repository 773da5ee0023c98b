// Command layer behind the device functions of tk_device.h. The TKDR_ functions forward
// to these; the key position and the PIN index travel as single bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/tk_device.h"

namespace zkdrv {

long TK_DEV_OPEN(char letter, long reserved1, long reserved2, int flag);
long TK_DEV_CLOSE(void* handle);
long TK_APP_IAUTH(void* handle);
long TK_APP_EAUTH(void* handle, int zero);

long TK_USER_PIN_EXIST(void* handle, std::uint8_t pin_index);
long TK_USER_PIN_REG(void* handle, std::uint8_t pin_index, const char* pin);
long TK_USER_PIN_EDIT(void* handle, std::uint8_t pin_index, const char* pin, const char* new_pin);
long TK_DEV_FORMAT(void* handle);
long TK_LOGOUT(void* handle);
long TK_GET_DRI_VER(TK_DRI_VER* ver);
// Compares dotted version numbers: <0, 0, >0.
int compare_versions(const char* a, const char* b);

long TK_READ_CAP_NAME(void* handle, std::uint8_t app, std::uint16_t offset, int length,
                      std::uint8_t* out);
long TK_WRITE_CAP_NAME(void* handle, std::uint8_t app, std::uint16_t offset, int length,
                       const std::uint8_t* data);
long TK_SET_DEV_NAME(void* handle, const char* name);
long TK_SET_DEV_SN(void* handle, const char* serial);
long TK_GET_DEV_SN(void* handle, std::uint8_t* out);
long TK_GET_CHIP_SN(void* handle, std::uint8_t* out);
long TK_LCD_DISPLAY(void* handle, const std::uint8_t* text, std::uint8_t length, std::uint8_t mode);
long TK_SET_LANGUAGE(void* handle, std::uint8_t language);
long TK_SET_LCD_TIME_OUT(void* handle, std::uint8_t value);
long TK_TEST_KB_LCD(void* handle, std::uint8_t value);
long TK_SET_WEB_ADDR(void* handle, const char* address);
long TK_GET_WEB_ADDR(void* handle, char* out);
// Length of the device name field sent for a name: at most 20 bytes, never ending inside a
// UTF-8 character.
std::size_t dev_name_cut(const char* name);

long TK_CERT_EXIST(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index);
long TK_CERT_READ(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index,
                  std::uint8_t* buf, std::uint16_t* len);
long TK_CERT_WRITE(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index,
                   const std::uint8_t* cert, int len);
long TK_CERT_DEL(void* handle, std::uint8_t app, std::uint8_t container, std::uint8_t key_index);

}  // namespace zkdrv
