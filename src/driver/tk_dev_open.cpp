// Enumeration, opening and closing of keys, and device authentication.
#include <openssl/crypto.h>

#include <cstring>

#include "channel.h"
#include "command.h"
#include "dev_table.h"
#include "key_lock.h"
#include "tk_dev_internal.h"
#include "transport.h"

namespace zkdrv {

// A nonzero flag is refused before the table is searched. The two reserved arguments are ignored.
long TK_DEV_OPEN(char letter, long, long, int flag) {
  if (flag != 0) return TK_ERR_EXCHANGE;
  return seek_in_dev_table(letter);
}

// While del_mutex returns a positive value the USB handle stays open, and the call still counts as
// a success. Otherwise the handle is really closed, and a failure there gives 1.
long TK_DEV_CLOSE(void* handle) {
  if (del_mutex(handle) > 0) return TK_OK;
  return usb_close(handle) ? 1 : 0;
}

// Checks that the key knows kKeyIAuth: it is sent the 16 bytes of g_rdm and must return them
// encrypted. Status word, length and mark are tested before anything is decrypted.
long TK_APP_IAUTH(void* handle) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[32];
  int len = frame_build(frame, 0, 0x21, 0x13, g_rdm, 16);
  std::uint8_t answer[16];
  std::uint16_t rec = sizeof answer;
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(len), answer, &rec); r != TK_OK)
    return r;
  if (cmd.sw() != TK_OK) return cmd.sw();
  if (rec != 16) return TK_ERR_LENGTH;
  if (!cmd.mark_ok()) return TK_ERR_MARK;
  std::uint8_t plain[16];
  long r = TK_OK;
  // A failed decryption ends the test before plain is compared, and gives the same error as a
  // mismatch. CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (!trides_dec(answer, 16, plain, nullptr, kKeyIAuth) || CRYPTO_memcmp(plain, g_rdm, 16) != 0)
    r = TK_ERR_IAUTH;
  OPENSSL_cleanse(plain, sizeof plain);
  return r;
}

// The opposite direction: the computer proves itself by sending "DAT" and g_rdm encrypted under
// kKeyEAuth. Only the low byte of zero is tested, so 256 passes and 1 doesn't.
long TK_APP_EAUTH(void* handle, int zero) {
  if ((zero & 0xFF) != 0) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t plain[19];
  std::memcpy(plain, "DAT", 3);
  std::memcpy(plain + 3, g_rdm, 16);
  std::uint8_t enc[48];
  std::uint16_t enc_len = 0;
  int ok = pad_enc(plain, sizeof plain, enc, &enc_len, kKeyEAuth);
  OPENSSL_cleanse(plain, sizeof plain);
  // The command below sends a fixed 32 bytes, so any other encrypted length is refused here.
  if (!ok || enc_len != 32) return TK_ERR_ENCRYPT;
  return cmd.transact(0, 0x22, 0x12, enc, 32);
}

}  // namespace zkdrv

using namespace zkdrv;

long TKDR_DEV_ENUM(int* count, unsigned long* list) {
  return usb_enum(count, list);
}

long TKDR_DEV_OPEN_BY_ID(int index, long, int authenticate) {
  long h = usb_open_by_id(index);
  if (h == -1) return -1;
  void* handle = reinterpret_cast<void*>(h);
  // Only 0..25 name a slot; anything else must not wrap onto a letter.
  if (index < 0 || index >= TK_DEV_SLOTS) {
    usb_close(handle);
    return -1;
  }
  // A slot at 255 references refuses another; the other holders keep the handle open.
  if (reg_device(handle, static_cast<char>('a' + index)) != 0) return -1;
  if (authenticate) {
    // The opening's two authentications run on one holding of the key: another program
    // waits once for the whole opening instead of coming in between.
    KeyHold hold;
    if (hold.result() != TK_OK || TK_APP_IAUTH(handle) != TK_OK ||
        TK_APP_EAUTH(handle, 0) != TK_OK) {
      TK_DEV_CLOSE(handle);
      return -1;
    }
  }
  return h;
}

long TKDR_DEV_OPEN(char letter, long reserved1, long reserved2, int flag) {
  return TK_DEV_OPEN(letter, reserved1, reserved2, flag);
}

long TKDR_DEV_CLOSE(void* handle) {
  return TK_DEV_CLOSE(handle);
}

long TKDR_APP_IAUTH(void* handle) {
  return TK_APP_IAUTH(handle);
}

long TKDR_APP_EAUTH(void* handle, int zero) {
  return TK_APP_EAUTH(handle, zero);
}
