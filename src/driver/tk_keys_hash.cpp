// Digests on the key, in stages of at most 4000 bytes cut at XML element boundaries,
// with the computer's digest as fallback; random numbers from the key.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <initializer_list>

#include "channel.h"
#include "command.h"
#include "tk_keys_cmd.h"
#include "transport.h"

namespace zkdrv {

// Digests a message on the key and falls back to a local digest when the key sends none. TK_HASH
// sends a short message as one whole stage and a longer one as a first stage, any middle stages
// and a last one, with hash_segement choosing the cuts. Those stages go through hash_stage on one
// DeviceCommand. The caller's buffer is both message and result, so it keeps the message until a
// final stage succeeds. TKDR_HASH relies on this: when the key reports success but no digest, it
// passes the same buffer to aid_HashData.
unsigned hash_digest_len(unsigned char alg) {
  switch (alg) {
    case TK_HASH_MD5:
      return 16;
    case TK_HASH_SHA1:
      return 20;
    case TK_HASH_SHA256:
    case TK_HASH_SM3:
      return 32;
    default:
      return 0;
  }
}

// The search is bounded by n, so the message needs no terminator and may contain zero bytes. An
// empty needle is refused because memmem would report a match for it.
bool xml_find_str(const std::uint8_t* hay, std::size_t n, const char* needle) {
  const std::size_t m = std::strlen(needle);
  if (m == 0 || n < m) return false;
  return memmem(hay, n, needle, m) != nullptr;
}

// One hit anywhere counts as XML. TK_HASH asks once over the entire message, so its stages all
// follow the same cutting rule.
bool hash_xml_check(const std::uint8_t* msg, std::size_t n) {
  for (const char* s : {"xml", "version", "encoding", "utf-8", "UTF-8"})
    if (xml_find_str(msg, n, s)) return true;
  return false;
}

// Gives the size of the next stage, or 0 when there is no usable cut. For XML it scans backwards
// from the segment limit, so the largest possible stage wins. With "<m" at offset 3000 it returns
// 3000; with "</m>" at 3000 the m is at 3002 and it returns 3004.
std::size_t hash_segement(const std::uint8_t* msg, std::size_t n, bool xml) {
  if (n < kHashSegment) return 0;
  if (!xml) return kHashSegment;
  for (std::size_t p = kHashSegment - 1; p >= 1; --p) {
    if (msg[p] != 'm' && msg[p] != 'M') continue;
    // A "<m" at offset 0 gives 0, the same as no cut, since an empty stage would not advance the
    // caller.
    if (msg[p - 1] == '<') return p - 1;  // segment ends before "<m"
    // The upper bound on p keeps msg[p + 1], and so the complete closing tag, inside the segment.
    if (p >= 2 && p <= kHashSegment - 2 && msg[p - 2] == '<' && msg[p - 1] == '/' &&
        msg[p + 1] == '>')
      return p + 2;  // segment ends after "</m>"
  }
  return 0;
}

namespace {

// One stage: session refresh, frame, exchange, status word, mark. A digest in the
// answer reaches data only for a final stage.
long hash_stage(DeviceCommand& cmd, unsigned char alg, TK_HASH_STAGE stage, const std::uint8_t* msg,
                std::size_t n, unsigned char* data, unsigned int* len, unsigned char* flag) {
  if (long r = synchronize(cmd.handle()); r != TK_OK) return r;

  // The head is algorithm, stage and a big-endian length, so 4000 bytes are announced as 0x0F
  // 0xA0. n must not exceed kHashSegment.
  std::uint8_t body[4 + kHashSegment];
  body[0] = alg;
  body[1] = stage;
  body[2] = static_cast<std::uint8_t>(n >> 8);
  body[3] = static_cast<std::uint8_t>(n);
  if (n) std::memcpy(body + 4, msg, n);
  std::uint8_t frame[kMaxFrame + 16];
  const int flen = frame_build(frame, 1, kInsHash, 0, body, static_cast<std::uint16_t>(4 + n));
  OPENSSL_cleanse(body, sizeof body);

  std::uint8_t answer[1024];
  std::uint16_t got = sizeof answer;
  long r = cmd.exchange(frame, static_cast<std::size_t>(flen), answer, &got);
  // Wiped before the result is looked at, so a failed exchange leaves no message copy in the frame
  // either.
  OPENSSL_cleanse(frame, sizeof frame);
  if (r != TK_OK) return r;
  if (cmd.sw() != TK_OK) return cmd.sw();
  if (!cmd.mark_ok()) return TK_ERR_MARK;

  // The flag byte alone, or the flag byte and exactly the algorithm's digest.
  const unsigned dlen = hash_digest_len(alg);
  // For SHA-256 this admits 1 or 33 bytes, which also bounds the copy into data.
  if (got != 1 && got != 1 + dlen) return TK_ERR_LENGTH;
  if (flag) *flag = answer[0];
  const bool final_stage = stage == TK_HASH_WHOLE || stage == TK_HASH_LAST;
  // First and middle stages leave data and *len alone. A final stage with the flag byte alone sets
  // *len to 0, the sign that no digest came.
  if (final_stage) {
    if (got > 1) std::memcpy(data, answer + 1, got - 1u);
    *len = got - 1u;
  }
  return TK_OK;
}

}  // namespace
}  // namespace zkdrv

using namespace zkdrv;

// data needs room for the digest even when the message is shorter, up to 32 bytes. On an error
// data and *len are unchanged. The flag is taken from the first or whole stage.
long TK_HASH(void* handle, unsigned char alg, unsigned char* data, unsigned int* len,
             unsigned char* flag) {
  if (!data || !len || *len == 0) return TK_ERR_ARG;
  if (hash_digest_len(alg) == 0) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(false); r != TK_OK) return r;

  const std::size_t total = *len;
  if (total <= kHashOneStage)
    return hash_stage(cmd, alg, TK_HASH_WHOLE, data, total, data, len, flag);

  // The segments are taken from their places in the message; only the last stage
  // writes its digest over the start of data, after every byte was sent.
  const bool xml = hash_xml_check(data, total);
  std::size_t seg = hash_segement(data, total, xml);
  if (seg == 0) return TK_ERR_NO_SPLIT;
  unsigned int dummy = 0;
  if (long r = hash_stage(cmd, alg, TK_HASH_FIRST, data, seg, data, &dummy, flag); r != TK_OK)
    return r;
  std::size_t off = seg;
  // The last stage may be a full segment. Without XML, 9000 bytes go as 4000, 4000 and 1000, while
  // a remainder of exactly 4000 skips the loop.
  while (total - off > kHashSegment) {
    seg = hash_segement(data + off, total - off, xml);
    if (seg == 0) return TK_ERR_NO_SPLIT;
    if (long r = hash_stage(cmd, alg, TK_HASH_MIDDLE, data + off, seg, data, &dummy, nullptr);
        r != TK_OK)
      return r;
    off += seg;
  }
  return hash_stage(cmd, alg, TK_HASH_LAST, data + off, total - off, data, len, nullptr);
}

// Replaces the message by its digest in place. The result is built in a separate buffer, so a
// failure leaves data and *len as they were.
int aid_OpenSSL_Hash(unsigned int alg, unsigned char* data, unsigned int* len) {
  if (!data || !len) return -1;
  const EVP_MD* md = alg == TK_HASH_SHA1     ? EVP_sha1()
                     : alg == TK_HASH_SHA256 ? EVP_sha256()
                                             : nullptr;
  if (!md) return -1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return -1;
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (unsigned int off = 0; ok && off < *len; off += 1024) {
    const unsigned int chunk = *len - off < 1024 ? *len - off : 1024;
    ok = EVP_DigestUpdate(ctx, data + off, chunk) == 1;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &out_len) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return -1;
  std::memcpy(data, out, out_len);
  *len = out_len;
  return 0;
}

// SM3 has no local digest and gives -1, so TKDR_HASH fails for it if the key returns no digest.
int aid_HashData(unsigned int alg, unsigned char* data, unsigned int* len) {
  if (!data || !len) return -1;
  if (alg == TK_HASH_SHA1 || alg == TK_HASH_SHA256) return aid_OpenSSL_Hash(alg, data, len);
  if (alg != TK_HASH_MD5) return -1;
  std::uint8_t out[16];
  if (_md5(data, *len, out) != 0) return -1;
  std::memcpy(data, out, sizeof out);
  *len = sizeof out;
  return 0;
}

long TKDR_HASH(void* handle, unsigned int alg, unsigned char* data, unsigned int* len,
               unsigned char* flag) {
  if (!len) return TK_ERR_HASH;
  const unsigned char a = static_cast<unsigned char>(alg);
  // Kept because TK_HASH sets *len to 0 in the very case where the fallback needs the message
  // length.
  unsigned int msg_len = *len;
  if (TK_HASH(handle, a, data, len, flag) != TK_OK) return TK_ERR_HASH;
  if (*len == 0 && aid_HashData(a, data, &msg_len) != 0) return TK_ERR_HASH;
  *len = hash_digest_len(a);
  return TK_OK;
}

// got goes in as the room in out and comes back as the received count, which must match. The bytes
// in out count only when TK_OK is returned.
long TK_RANDOM_GEN(void* handle, unsigned char len, unsigned char* out) {
  if (!out) return TK_ERR_ARG;
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(false); r != TK_OK) return r;
  std::uint8_t frame[32];
  const int flen = frame_build(frame, 0, kInsRandom, 0, &len, 1);
  std::uint16_t got = len;
  if (long r = cmd.exchange(frame, static_cast<std::size_t>(flen), out, &got); r != TK_OK) return r;
  if (cmd.sw() != TK_OK) return cmd.sw();
  if (got != len) return TK_ERR_LENGTH;
  return TK_OK;
}

// len must lie in 0 to 255, since the command carries the count in one byte.
long TKDR_RANDOM_GEN(void* handle, int len, unsigned char* out) {
  return TK_RANDOM_GEN(handle, static_cast<unsigned char>(len), out);
}
