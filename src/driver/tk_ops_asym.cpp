// RSA and SM2 operations with the key's stored key pairs.
#include <openssl/crypto.h>

#include <cstring>

#include "channel.h"
#include "command.h"
#include "include/tk_ops.h"
#include "tk_ops_common.h"

namespace {

using zkdrv::DeviceCommand;
using zkdrv::pin_ok;
using zkdrv::put_position;
using zkdrv::ops::seal_input;
using zkdrv::ops::sealed_len;
using zkdrv::ops::Wipe;

// Runs private-key and public-key operations with pairs stored on the key. The four TK_ functions
// follow one path: check the arguments, begin the command, place the position bytes, seal the
// input under a three-letter tag, send, then decrypt the answer and check its length. The private
// operations also put an encoded PIN block between the head and the sealed input. Results are
// copied to out after those checks, so an error leaves out unchanged. The TKDR_ functions pass
// their arguments on.
constexpr std::uint8_t kInsRsaPri = 0x15;
constexpr std::uint8_t kInsRsaPub = 0x16;
constexpr std::uint8_t kInsSm2Pri = 0x74;
constexpr std::uint8_t kInsSm2Pub = 0x75;
// Fixed distance between the head and the sealed input in the private-key commands.
constexpr std::size_t kPinBlock = 128;
constexpr std::uint16_t kSm2PriAnswer = 4000;
constexpr std::size_t kSm2Signature = 64;
// An uncompressed curve point takes 1 + 32 + 32 = 65 bytes and the digest 32, so a ciphertext is
// 97 bytes longer than its input.
constexpr std::size_t kSm2CipherOverhead = 65 + 32;

// Moduli of 1024 and 2048 bits. The stack buffers below are sized for 256, so a larger length
// needs larger buffers too.
bool rsa_len_ok(unsigned short len) {
  return len == 128 || len == 256;
}

}  // namespace

// in and out are both len bytes, one block as long as the modulus. mode selects the tag sealed in
// front of the input: "SGN" for 0, "SSL" for other values.
long TK_RSA_PRI_EXE(void* handle, int app, int container, int key_index, const unsigned char* in,
                    unsigned char* out, unsigned short len, const char* pin, int mode) {
  if (!pin_ok(pin) || !in || !out || !rsa_len_ok(len)) return TK_ERR_ARG;
  const char* tag = mode == 0 ? "SGN" : "SSL";

  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[3 + kPinBlock + 256 + 16];
  // Set up before the PIN block is written, so the early returns below wipe it as well.
  Wipe wipe_data(data, sizeof data);
  put_position(data, app, container, key_index);
  if (zkdrv::encode_pin(pin, nullptr, data + 3) != TK_OK) return TK_ERR_PIN_BLOCK;
  // For len 256, tag and data make 259 bytes, which pad to 272; this is the 256 + 16 reserved in
  // data.
  std::uint16_t enc = seal_input(tag, in, len, data + 3 + kPinBlock);
  if (!enc) return TK_ERR_ENCRYPT;

  std::uint8_t payload[256 + 20];
  // Tag and padding add 16 bytes for both permitted lengths, and the MAC adds 4.
  std::uint16_t rec = static_cast<std::uint16_t>(len + 20);
  if (long r = cmd.transact(1, kInsRsaPri, 0, data, 3 + kPinBlock + enc, payload, &rec); r != TK_OK)
    return r;
  // Exactly the encrypted "DAT" + len bytes and the MAC.
  if (rec != len + 20) return TK_ERR_LENGTH;
  std::uint8_t plain[256 + 20];
  Wipe wipe_plain(plain, sizeof plain, payload, sizeof payload);
  std::size_t got = 0;
  if (long r = zkdrv::answer_decrypt(payload, rec, plain, &got); r != TK_OK) return r;
  // The padding must take exactly the room behind the len bytes.
  if (got != len) return TK_ERR_PADDING;
  // The plaintext starts with the result itself, so the copy needs no offset for the tag.
  std::memcpy(out, plain, len);
  return TK_OK;
}

long TKDR_RSA_PRI_EXE(void* handle, int app, int container, int key_index, const unsigned char* in,
                      unsigned char* out, unsigned short len, const char* pin) {
  return TK_RSA_PRI_EXE(handle, app, container, key_index, in, out, len, pin, 0);
}

// Same exchange as the private operation but without a PIN block, so the sealed input follows
// directly behind the three position bytes.
long TK_RSA_PUB_EXE(void* handle, int app, int container, int key_index, const unsigned char* in,
                    unsigned char* out, unsigned short len) {
  if (!in || !out || !rsa_len_ok(len)) return TK_ERR_ARG;

  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[3 + 256 + 16];
  put_position(data, app, container, key_index);
  std::uint16_t enc = seal_input("DAT", in, len, data + 3);
  if (!enc) return TK_ERR_ENCRYPT;

  std::uint8_t payload[256 + 20];
  std::uint16_t rec = static_cast<std::uint16_t>(len + 20);
  if (long r = cmd.transact(1, kInsRsaPub, 0, data, 3 + enc, payload, &rec); r != TK_OK) return r;
  std::uint8_t plain[256 + 20];
  Wipe wipe_plain(plain, sizeof plain);
  std::size_t got = 0;
  if (long r = zkdrv::answer_decrypt(payload, rec, plain, &got); r != TK_OK) return r;
  // Both directions carry a full modulus-sized block, so a shorter or longer result is refused.
  if (got != len) return TK_ERR_LENGTH;
  std::memcpy(out, plain, len);
  return TK_OK;
}

long TKDR_RSA_PUB_EXE(void* handle, int app, int container, int key_index, const unsigned char* in,
                      unsigned char* out, unsigned short len) {
  return TK_RSA_PUB_EXE(handle, app, container, key_index, in, out, len);
}

// *len is the input length on entry and the result length on success. out needs 64 bytes for
// TK_SM2_SIGN, even for a shorter input, and otherwise up to the input length.
long TK_SM2_PRI_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                    const unsigned char* in, unsigned char* out, unsigned short* len,
                    const char* pin) {
  if (!pin_ok(pin) || !in || !out || !len || *len > TK_SM2_PRI_MAX_IN) return TK_ERR_ARG;
  const std::size_t n = *len;

  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[4 + kPinBlock + TK_SM2_PRI_MAX_IN + 16];
  Wipe wipe_data(data, sizeof data);
  put_position(data, app, container, key_index);
  data[3] = op;
  if (zkdrv::encode_pin(pin, nullptr, data + 4) != TK_OK) return TK_ERR_PIN_BLOCK;
  std::uint16_t enc = seal_input("PRI", in, n, data + 4 + kPinBlock);
  if (!enc) return TK_ERR_ENCRYPT;

  std::uint8_t payload[kSm2PriAnswer];
  std::uint8_t plain[kSm2PriAnswer];
  Wipe wipe_answer(payload, sizeof payload, plain, sizeof plain);
  // The answer's size depends on op, so the entire buffer is offered and the length is judged
  // after decryption.
  std::uint16_t rec = kSm2PriAnswer;
  if (long r = cmd.transact(1, kInsSm2Pri, 0, data, 4 + kPinBlock + enc, payload, &rec); r != TK_OK)
    return r;
  std::size_t got = 0;
  if (long r = zkdrv::answer_decrypt(payload, rec, plain, &got); r != TK_OK) return r;
  // A signature is r || s; anything else the key derives from the input is no longer.
  if (op == TK_SM2_SIGN ? got != kSm2Signature : got > n) return TK_ERR_LENGTH;
  std::memcpy(out, plain, got);
  *len = static_cast<unsigned short>(got);
  return TK_OK;
}

long TKDR_SM2_PRI_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                      const unsigned char* in, unsigned char* out, unsigned short* len,
                      const char* pin) {
  return TK_SM2_PRI_EXE(handle, app, container, key_index, op, in, out, len, pin);
}

// For TK_SM2_ENCRYPT out needs 97 bytes more than the input: 100 bytes give 197. For other
// operations out is not written, and TK_OK from transact is the result.
long TK_SM2_PUB_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                    const unsigned char* in, unsigned char* out, unsigned short* len) {
  if (!in || !out || !len || *len > TK_SM2_PUB_MAX_IN) return TK_ERR_ARG;
  const std::size_t n = *len;

  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[4 + TK_SM2_PUB_MAX_IN + 16];
  Wipe wipe_data(data, sizeof data);
  put_position(data, app, container, key_index);
  data[3] = op;
  std::uint16_t enc = seal_input("DAT", in, n, data + 4);
  if (!enc) return TK_ERR_ENCRYPT;

  // Besides the padded input this leaves 128 bytes. The 97 extra bytes enlarge the padded length
  // by at most 112, and the MAC takes 4 more.
  const std::size_t expected = sealed_len(n) + 128;
  // Sized for the largest permitted input, so expected fits for any n that passed the argument
  // check.
  std::uint8_t payload[sealed_len(TK_SM2_PUB_MAX_IN) + 128];
  std::uint8_t plain[sizeof payload];
  Wipe wipe_answer(payload, sizeof payload, plain, sizeof plain);
  std::uint16_t rec = static_cast<std::uint16_t>(expected);
  if (long r = cmd.transact(1, kInsSm2Pub, 0, data, 4 + enc, payload, &rec); r != TK_OK) return r;
  if (op != TK_SM2_ENCRYPT) {
    // The verdict is the status word; the payload is not examined.
    *len = rec;
    return TK_OK;
  }
  std::size_t got = 0;
  if (long r = zkdrv::answer_decrypt(payload, rec, plain, &got); r != TK_OK) return r;
  // C1 || C3 || C2: the point, the digest and a ciphertext as long as the input.
  if (got != n + kSm2CipherOverhead) return TK_ERR_LENGTH;
  std::memcpy(out, plain, got);
  *len = static_cast<unsigned short>(got);
  return TK_OK;
}

long TKDR_SM2_PUB_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                      const unsigned char* in, unsigned char* out, unsigned short* len) {
  return TK_SM2_PUB_EXE(handle, app, container, key_index, op, in, out, len);
}
