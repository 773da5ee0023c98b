// Key pairs at a key position: presence, generation, deletion and length, in the RSA
// family (no algorithm byte, lengths in bytes) and the SM2 family (algorithm byte).
#include <cstring>

#include "channel.h"
#include "command.h"
#include "tk_keys_cmd.h"

namespace {

using zkdrv::DeviceCommand;

constexpr std::uint8_t kInsRsaExist = 0x0D, kInsRsaGen = 0x0C, kInsRsaDel = 0x62,
                       kInsRsaMlen = 0x1A, kInsPairExist = 0x72, kInsPairGen = 0x70,
                       kInsPairDel = 0x71, kInsPairLen = 0x73;

// Skeleton of one command: refresh, frame, exchange, mark, status word. With payload
// null the answer's payload is neither stored nor checked.
long run(void* handle, int mac, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n,
         std::uint8_t* payload = nullptr, std::uint16_t* got = nullptr) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t frame[64];
  const int flen = zkdrv::frame_build(frame, mac, ins, 0, data, n);
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(flen), payload, got); r != TK_OK)
    return r;
  return cmd.verdict();
}

long presence(void* handle, std::uint8_t ins, const std::uint8_t* data, std::uint16_t n) {
  std::uint8_t b[1] = {0};
  std::uint16_t got = 1;
  if (long r = run(handle, 0, ins, data, n, b, &got); r != TK_OK) return r;
  if (got != 1) return TK_ERR_LENGTH;
  return b[0];
}

}  // namespace

long TK_RSA_EXIST(void* handle, unsigned char app, unsigned char container,
                  unsigned char key_index) {
  const std::uint8_t d[] = {app, key_index, container};
  return presence(handle, kInsRsaExist, d, sizeof d);
}

long TK_RSA_GEN(void* handle, unsigned char app, unsigned char container, unsigned char key_index,
                unsigned short bytes) {
  const std::uint8_t d[] = {app, key_index, container, static_cast<std::uint8_t>(bytes >> 8),
                            static_cast<std::uint8_t>(bytes)};
  return run(handle, 1, kInsRsaGen, d, sizeof d);
}

long TK_RSA_DEL(void* handle, unsigned char app, unsigned char container, unsigned char key_index) {
  const std::uint8_t d[] = {app, key_index, container};
  return run(handle, 1, kInsRsaDel, d, sizeof d);
}

long TK_GET_RSA_MLEN(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned short* out) {
  if (!out) return TK_ERR_ARG;
  const std::uint8_t d[] = {app, key_index, container};
  std::uint8_t b[1] = {0};
  std::uint16_t got = 1;
  if (long r = run(handle, 0, kInsRsaMlen, d, sizeof d, b, &got); r != TK_OK) return r;
  if (got != 1 || (b[0] != 1 && b[0] != 2)) return TK_ERR_RANGE;
  *out = b[0] == 1 ? 128 : 256;
  return TK_OK;
}

long TK_KEY_PAIR_EXIST(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg) {
  const std::uint8_t d[] = {app, key_index, container, alg};
  return presence(handle, kInsPairExist, d, sizeof d);
}

long TK_KEY_PAIR_GEN(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned short bits, unsigned char alg) {
  const std::uint8_t d[] = {app,
                            key_index,
                            container,
                            alg,
                            static_cast<std::uint8_t>(bits >> 8),
                            static_cast<std::uint8_t>(bits)};
  return run(handle, 1, kInsPairGen, d, sizeof d);
}

long TK_KEY_PAIR_DEL(void* handle, unsigned char app, unsigned char container,
                     unsigned char key_index, unsigned char alg) {
  const std::uint8_t d[] = {app, key_index, container, alg};
  return run(handle, 1, kInsPairDel, d, sizeof d);
}

long TK_GET_KEY_PAIR_LEN(void* handle, unsigned char app, unsigned char container,
                         unsigned char key_index, unsigned char alg, unsigned short* out) {
  if (!out) return TK_ERR_ARG;
  const std::uint8_t d[] = {app, key_index, container, alg};
  std::uint8_t b[2] = {0, 0};
  std::uint16_t got = 2;
  if (long r = run(handle, 0, kInsPairLen, d, sizeof d, b, &got); r != TK_OK) return r;
  if (got < 2) return TK_ERR_RANGE;
  *out = static_cast<unsigned short>(b[0] << 8 | b[1]);
  return TK_OK;
}

long TKDR_KEY_PAIR_EXIST(void* handle, unsigned int app, unsigned int container,
                         unsigned int key_index, TK_KEY_ALG alg) {
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  return g == TK_ALG_RSA ? TK_RSA_EXIST(handle, a, c, k) : TK_KEY_PAIR_EXIST(handle, a, c, k, g);
}

long TKDR_KEY_PAIR_GEN(void* handle, unsigned int app, unsigned int container,
                       unsigned int key_index, unsigned short bits, TK_KEY_ALG alg) {
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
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
  if (g != TK_ALG_RSA) return TK_GET_KEY_PAIR_LEN(handle, a, c, k, g, bits);
  unsigned short bytes = 0;
  const long r = TK_GET_RSA_MLEN(handle, a, c, k, &bytes);
  if (r == TK_OK) *bits = static_cast<unsigned short>(bytes * 8);  // only on success
  return r;
}
