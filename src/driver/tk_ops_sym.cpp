// Secret keys on the key: presence, generation, import, export, deletion, and
// encryption and decryption with them.
#include <openssl/crypto.h>

#include <cstring>

#include "channel.h"
#include "command.h"
#include "include/tk_ops.h"
#include "tk_ops_cmd.h"
#include "tk_ops_common.h"

namespace {

using zkdrv::DeviceCommand;
using zkdrv::put_position;
using zkdrv::ops::seal_input;
using zkdrv::ops::sealed_len;
using zkdrv::ops::Wipe;

// Manages secret keys stored on the key and runs ciphers with them. Key material and plaintext
// cross the channel encrypted: import and encryption seal their input with seal_input, while
// export and decryption decrypt the answer. Ciphertext travels without that extra layer. A
// three-letter tag leads the exported key, and get_sym_key_type and get_sym_key_len turn it into
// the type and the number of bytes to copy. Each command begins its own DeviceCommand, and results
// reach the caller after the length and MAC checks.
constexpr std::uint8_t kInsEnc = 0x13;
constexpr std::uint8_t kInsDec = 0x14;
constexpr std::uint8_t kInsExport = 0x2C;
constexpr std::uint8_t kInsImport = 0x2D;
constexpr std::uint8_t kInsExist = 0x63;
constexpr std::uint8_t kInsGen = 0x64;
constexpr std::uint8_t kInsDel = 0x65;
constexpr std::uint16_t kExportAnswer = 100;
// Tag and longest key take 3 + 32 = 35 bytes, so this minimum keeps the key copy within the
// decrypted bytes.
constexpr long kExportMinPlain = 40;
constexpr std::size_t kMacLen = 4;

// Cipher block of a type; 8 for types the driver does not know.
std::size_t block_of(TK_SYM_TYPE type) {
  // TK_SYM_ENC uses this to judge the size of the returned ciphertext.
  return type == TK_SYM_SM1 || type == TK_SYM_AES ? 16 : 8;
}

// a, k, type, mode, c, input length (big-endian).
void put_cipher_head(std::uint8_t* data, int app, int container, int key_index, TK_SYM_TYPE type,
                     TK_SYM_MODE mode, unsigned short len) {
  data[0] = static_cast<std::uint8_t>(app);
  data[1] = static_cast<std::uint8_t>(key_index);
  data[2] = type;
  data[3] = mode;
  data[4] = static_cast<std::uint8_t>(container);
  // The length of the caller's input, not of its sealed form: 1000 is sent as 0x03 0xE8.
  data[5] = static_cast<std::uint8_t>(len >> 8);
  data[6] = static_cast<std::uint8_t>(len);
}

}  // namespace

// Compares three bytes, so name may be followed directly by key bytes and needs no terminator. 0
// means null or unknown, which TK_SYM_EXPORT reports as a bad tag.
int get_sym_key_type(const char* name) {
  if (!name) return 0;
  static const struct {
    const char* name;
    int type;
  } kNames[] = {
      {"3DS", TK_SYM_3DES}, {"DES", TK_SYM_DES}, {"AES", TK_SYM_AES}, {"SM1", TK_SYM_SM1}};
  // strncmp stops at a shorter name's end; for three letters it is a byte compare.
  for (const auto& n : kNames)
    if (std::strncmp(name, n.name, 3) == 0) return n.type;
  return 0;
}

// Key length in bytes. The 0 for an unknown type makes TK_SYM_IMPORT refuse it before it reads the
// key.
int get_sym_key_len(unsigned char type) {
  switch (type) {
    case TK_SYM_SM1:
      return 32;
    case TK_SYM_3DES:
      return 24;
    case TK_SYM_DES:
      return 8;
    case TK_SYM_AES:
      return 16;
    default:
      return 0;
  }
}

// Uses the shared presence query with its own instruction byte, as the key-pair checks do.
long TK_SYM_EXIST(void* handle, int app, int container, int key_index) {
  std::uint8_t data[3];
  put_position(data, app, container, key_index);
  return zkdrv::presence_query(handle, kInsExist, data, sizeof data);
}

long TK_SYM_GEN(void* handle, int app, int container, int key_index, TK_SYM_TYPE type) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t data[4];
  // put_position leaves the container in data[2]. The type then takes that byte and the container
  // moves to data[3].
  put_position(data, app, container, key_index);
  data[2] = type;  // the type stands before the container
  data[3] = static_cast<std::uint8_t>(container);
  return cmd.transact(1, kInsGen, 0, data, sizeof data);
}

// The number of bytes read from key follows from type alone, so the caller must supply a key of
// that length.
long TK_SYM_IMPORT(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                   const unsigned char* key) {
  if (!key || type > TK_SYM_AES) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  const int key_len = get_sym_key_len(type);
  if (key_len == 0) return TK_ERR_ARG;

  // The longest key is 32 bytes; with its tag that is 35, padded to 48. A 16-byte key needs 32 and
  // an 8-byte key 16.
  std::uint8_t data[4 + 48];
  Wipe wipe_data(data, sizeof data);
  put_position(data, app, container, key_index);
  data[2] = type;
  data[3] = static_cast<std::uint8_t>(container);
  std::uint16_t enc = seal_input("KEY", key, static_cast<std::size_t>(key_len), data + 4);
  if (!enc) return TK_ERR_ENCRYPT;
  return cmd.transact(1, kInsImport, 0, data, 4u + enc);
}

// Neither output is written until the answer has passed the MAC, length and tag checks.
long TK_SYM_EXPORT(void* handle, int app, int container, int key_index, unsigned char* keyOut,
                   unsigned char* typeOut) {
  if (!keyOut || !typeOut) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t data[3];
  put_position(data, app, container, key_index);

  std::uint8_t payload[kExportAnswer];
  Wipe wipe_payload(payload, sizeof payload);
  std::uint16_t rec = kExportAnswer;
  if (long r = cmd.transact(1, kInsExport, 0, data, sizeof data, payload, &rec); r != TK_OK)
    return r;
  // The length is tested first so that the subtraction cannot wrap. The MAC is verified over the
  // encrypted bytes, before they are decrypted.
  if (rec < kMacLen || !zkdrv::vfy_mac(payload, static_cast<std::uint16_t>(rec - kMacLen)))
    return TK_ERR_MAC;
  // Decrypts in place, so payload then holds the clear key, which wipe_payload erases on return. A
  // negative result is an error code and is passed on.
  long plain = zkdrv::channel_dec_depad(payload, rec - kMacLen, zkdrv::kKeyData);
  if (plain < 0) return plain;
  if (plain < kExportMinPlain) return TK_ERR_RANGE;
  const int type = get_sym_key_type(reinterpret_cast<const char*>(payload));
  if (type == 0) return TK_ERR_TAG;
  *typeOut = static_cast<unsigned char>(type);
  // The count comes from the type in the tag, not from the answer's length, so what follows the
  // key is ignored.
  std::memcpy(keyOut, payload + 3, static_cast<std::size_t>(get_sym_key_len(type)));
  return TK_OK;
}

// Needs no type: the position alone names the key to delete.
long TK_SYM_DEL(void* handle, int app, int container, int key_index) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t data[3];
  put_position(data, app, container, key_index);
  return cmd.transact(1, kInsDel, 0, data, sizeof data);
}

// out needs room for the input padded to whole blocks with at least one byte: 20 bytes need up to
// 32 with 16-byte blocks and 24 with 8-byte blocks. outLen may be null.
long TK_SYM_ENC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen, unsigned char* out,
                unsigned short* outLen) {
  if (!in || !out || inLen == 0 || inLen > TK_SYM_ENC_MAX_IN) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[7 + sealed_len(TK_SYM_ENC_MAX_IN)];
  Wipe wipe_data(data, sizeof data);
  put_cipher_head(data, app, container, key_index, type, mode, inLen);
  std::uint16_t enc = seal_input("DAT", in, inLen, data + 7);
  if (!enc) return TK_ERR_ENCRYPT;

  std::uint8_t payload[sealed_len(TK_SYM_ENC_MAX_IN) + kMacLen];
  // The sealed input includes a tag and padding to 16 bytes, so its length also covers the padded
  // ciphertext; the MAC is added to it.
  std::uint16_t rec = static_cast<std::uint16_t>(enc + kMacLen);
  if (long r = cmd.transact(1, kInsEnc, 0, data, 7u + enc, payload, &rec); r != TK_OK) return r;
  // The bytes in front of the MAC are the ciphertext itself, so they are verified but not
  // decrypted.
  if (rec < kMacLen || !zkdrv::vfy_mac(payload, static_cast<std::uint16_t>(rec - kMacLen)))
    return TK_ERR_MAC;
  // Whole blocks, at most the input padded with at least one byte.
  const std::size_t got = rec - kMacLen;
  const std::size_t block = block_of(type);
  // With inLen 20 and 16-byte blocks, 16 and 32 are accepted; 0, 24 and 48 are refused.
  if (got == 0 || got % block != 0 || got > (inLen / block + 1) * block) return TK_ERR_LENGTH;
  std::memcpy(out, payload, got);
  if (outLen) *outLen = static_cast<unsigned short>(got);
  return TK_OK;
}

// outLen must be given because the plaintext may be shorter than the input, and its length is
// known only from the answer.
long TK_SYM_DEC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen, unsigned char* out,
                unsigned short* outLen) {
  if (!in || !out || !outLen || inLen == 0 || inLen > TK_SYM_DEC_MAX_IN) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;

  std::uint8_t data[7 + TK_SYM_DEC_MAX_IN];
  put_cipher_head(data, app, container, key_index, type, mode, inLen);
  // The input is already ciphertext, so it goes behind the head as it is, without seal_input.
  std::memcpy(data + 7, in, inLen);

  std::uint8_t payload[TK_SYM_DEC_MAX_IN + 36];
  std::uint8_t plain[sizeof payload];
  Wipe wipe_answer(payload, sizeof payload, plain, sizeof plain);
  // A 3-byte tag, up to 16 bytes of padding and a 4-byte MAC add at most 23 bytes, within the 36
  // allowed.
  std::uint16_t rec = static_cast<std::uint16_t>(inLen + 36);
  if (long r = cmd.transact(1, kInsDec, 0, data, 7u + inLen, payload, &rec); r != TK_OK) return r;
  std::size_t got = 0;
  if (long r = zkdrv::answer_decrypt(payload, rec, plain, &got); r != TK_OK) return r;
  // Plaintext as long as the ciphertext is accepted, longer is not. This also keeps the copy
  // within inLen bytes of out.
  if (got > inLen) return TK_ERR_LENGTH;
  std::memcpy(out, plain, got);
  *outLen = static_cast<unsigned short>(got);
  return TK_OK;
}

// This and the TKDR_ functions below pass their arguments on unchanged, so the checks, limits and
// return codes are those of the TK_ functions.
long TKDR_SYM_EXIST(void* handle, int app, int container, int key_index) {
  return TK_SYM_EXIST(handle, app, container, key_index);
}

long TKDR_SYM_GEN(void* handle, int app, int container, int key_index, TK_SYM_TYPE type) {
  return TK_SYM_GEN(handle, app, container, key_index, type);
}

long TKDR_SYM_IMPORT(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                     const unsigned char* key) {
  return TK_SYM_IMPORT(handle, app, container, key_index, type, key);
}

long TKDR_SYM_EXPORT(void* handle, int app, int container, int key_index, unsigned char* keyOut,
                     unsigned char* typeOut) {
  return TK_SYM_EXPORT(handle, app, container, key_index, keyOut, typeOut);
}

long TKDR_SYM_DEL(void* handle, int app, int container, int key_index) {
  return TK_SYM_DEL(handle, app, container, key_index);
}

long TKDR_SYM_ENC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                  TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen,
                  unsigned char* out, unsigned short* outLen) {
  return TK_SYM_ENC(handle, app, container, key_index, type, mode, in, inLen, out, outLen);
}

long TKDR_SYM_DEC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                  TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen,
                  unsigned char* out, unsigned short* outLen) {
  return TK_SYM_DEC(handle, app, container, key_index, type, mode, in, inLen, out, outLen);
}
