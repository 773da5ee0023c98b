// Key pairs at a key position: presence, generation, deletion and length, in the RSA
// family (no algorithm byte, lengths in bytes) and the SM2 family (algorithm byte).
#include <cstring>

#include "channel.h"
#include "command.h"
#include "tk_keys_cmd.h"

namespace {

using zkdrv::DeviceCommand;
using zkdrv::put_position;

// Builds short commands about the key pair at one position and turns the answers into a result
// code or a length. The TK_ functions put the position bytes first, add the algorithm or size
// where the command takes one, and send the buffer through run or, for presence, through
// zkdrv::presence_query. The TKDR_ functions narrow their arguments to bytes and pick the RSA
// commands for TK_ALG_RSA and the commands with an algorithm byte for other values. They give and
// take sizes in bits, so they convert for the RSA commands, which count in bytes.
constexpr std::uint8_t kInsRsaExist = 0x0D, kInsRsaGen = 0x0C, kInsRsaDel = 0x62,
                       kInsRsaMlen = 0x1A, kInsPairExist = 0x72, kInsPairGen = 0x70,
                       kInsPairDel = 0x71, kInsPairLen = 0x73;

// One command after the session refresh. With payload null the answer's payload is
// neither stored nor checked.
long run(void* handle, int mac, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n,
         std::uint8_t* payload = nullptr, std::uint16_t* got = nullptr) {
  DeviceCommand cmd(handle);
  // A failed begin goes back unchanged and the command is not sent. The DeviceCommand lives for
  // this one call, so nothing carries over to the next.
  if (long r = cmd.begin(); r != TK_OK) return r;
  return cmd.transact(mac, ins, 0, data, n, payload, got);
}

}  // namespace

// The three position bytes are the entire request; the result of presence_query is returned as it
// is.
long TK_RSA_EXIST(void* handle, unsigned char app, unsigned char container,
                  unsigned char key_index) {
  std::uint8_t d[3];
  put_position(d, app, container, key_index);
  return zkdrv::presence_query(handle, kInsRsaExist, d, sizeof d);
}

// The size is the modulus length in bytes and follows the position, so a 2048-bit pair is
// requested with 256.
long TK_RSA_GEN(void* handle, unsigned char app, unsigned char container, unsigned char key_index,
                unsigned short bytes) {
  std::uint8_t d[5];
  put_position(d, app, container, key_index);
  zkdrv::put16(d + 3, bytes);
  return run(handle, 1, kInsRsaGen, d, sizeof d);
}

// Generation and deletion pass mac as 1 to run, while the two length queries pass 0.
long TK_RSA_DEL(void* handle, unsigned char app, unsigned char container, unsigned char key_index) {
  std::uint8_t d[3];
  put_position(d, app, container, key_index);
  return run(handle, 1, kInsRsaDel, d, sizeof d);
}

// The key answers with a one-byte size code, not a length: 1 stands for 128 bytes and 2 for 256.
// Another code, or an answer of another size, gives TK_ERR_RANGE and leaves *out unchanged.
long TK_GET_RSA_MLEN(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned short* out) {
  if (!out) return TK_ERR_ARG;
  std::uint8_t d[3];
  put_position(d, app, container, key_index);
  std::uint8_t b[1] = {0};
  // In and out: the room in b on the way in, the received count on the way back.
  std::uint16_t got = 1;
  if (long r = run(handle, 0, kInsRsaMlen, d, sizeof d, b, &got); r != TK_OK) return r;
  if (got != 1 || (b[0] != 1 && b[0] != 2)) return TK_ERR_RANGE;
  *out = b[0] == 1 ? 128 : 256;
  return TK_OK;
}

// The algorithm byte stands directly behind the position, at d[3], as in the other commands of
// this family.
long TK_KEY_PAIR_EXIST(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg) {
  std::uint8_t d[4];
  put_position(d, app, container, key_index);
  d[3] = alg;
  return zkdrv::presence_query(handle, kInsPairExist, d, sizeof d);
}

// Here the size is sent in bits, behind the algorithm byte, unlike the byte count in TK_RSA_GEN.
long TK_KEY_PAIR_GEN(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned short bits, unsigned char alg) {
  std::uint8_t d[6];
  put_position(d, app, container, key_index);
  d[3] = alg;
  zkdrv::put16(d + 4, bits);
  return run(handle, 1, kInsPairGen, d, sizeof d);
}

long TK_KEY_PAIR_DEL(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned char alg) {
  std::uint8_t d[4];
  put_position(d, app, container, key_index);
  d[3] = alg;
  return run(handle, 1, kInsPairDel, d, sizeof d);
}

// The answer is the length in bits as two bytes, high byte first, so 0x01 0x00 means 256.
long TK_GET_KEY_PAIR_LEN(void* handle, unsigned char app, unsigned char container,
                         unsigned char key_index, unsigned char alg, unsigned short* out) {
  if (!out) return TK_ERR_ARG;
  std::uint8_t d[4];
  put_position(d, app, container, key_index);
  d[3] = alg;
  std::uint8_t b[2] = {0, 0};
  std::uint16_t got = 2;
  if (long r = run(handle, 0, kInsPairLen, d, sizeof d, b, &got); r != TK_OK) return r;
  // A shorter answer would leave part of b at its initial zero and produce a false length.
  if (got < 2) return TK_ERR_RANGE;
  *out = static_cast<unsigned short>(b[0] << 8 | b[1]);
  return TK_OK;
}

long TKDR_KEY_PAIR_EXIST(void* handle, unsigned int app, unsigned int container,
                         unsigned int key_index, TK_KEY_ALG alg) {
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  // The RSA commands have no place for an algorithm byte, so g only selects the function here and
  // is dropped on that path.
  return g == TK_ALG_RSA ? TK_RSA_EXIST(handle, a, c, k) : TK_KEY_PAIR_EXIST(handle, a, c, k, g);
}

long TKDR_KEY_PAIR_GEN(void* handle, unsigned int app, unsigned int container,
                       unsigned int key_index, unsigned short bits, TK_KEY_ALG alg) {
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  // 2048 bits become 256 bytes. The division drops a remainder, so bits should be a multiple of 8.
  return g == TK_ALG_RSA ? TK_RSA_GEN(handle, a, c, k, static_cast<unsigned short>(bits / 8))
                         : TK_KEY_PAIR_GEN(handle, a, c, k, bits, g);
}

long TKDR_KEY_PAIR_DEL(void* handle, unsigned int app, unsigned int container,
                       unsigned int key_index, TK_KEY_ALG alg) {
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  return g == TK_ALG_RSA ? TK_RSA_DEL(handle, a, c, k) : TK_KEY_PAIR_DEL(handle, a, c, k, g);
}

long TKDR_GET_KEY_PAIR_LEN(void* handle, unsigned int app, unsigned int container,
                           unsigned int key_index, TK_KEY_ALG alg, unsigned short* bits) {
  if (!bits) return TK_ERR_ARG;
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  // This family already reports bits, so the caller's pointer is passed straight through.
  if (g != TK_ALG_RSA) return TK_GET_KEY_PAIR_LEN(handle, a, c, k, g, bits);
  // Holds the byte count until it is converted. The largest value is 256, and 256 * 8 = 2048 fits
  // an unsigned short.
  unsigned short bytes = 0;
  const long r = TK_GET_RSA_MLEN(handle, a, c, k, &bytes);
  if (r == TK_OK) *bits = static_cast<unsigned short>(bytes * 8);  // only on success
  return r;
}
