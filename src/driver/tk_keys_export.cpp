// Public-key export and public- and private-key import. Every command is MAC-protected
// and every key byte travels encrypted under the data key.
#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

#include "channel.h"
#include "command.h"
#include "tk_keys_cmd.h"

namespace {

using zkdrv::DeviceCommand;
using zkdrv::put16;
using zkdrv::put_position;

// The instructions with Rsa in their names serve the TK_RSA_ functions, whose requests carry no
// algorithm byte. The other three serve the forms that send one.
constexpr std::uint8_t kInsRsaPubExport = 0x2A, kInsPubExport = 0x76, kInsRsaPubImport = 0x6D,
                       kInsRsaPriImport = 0x2B, kInsPubImport = 0x78, kInsPriImport = 0x77;
// Size of the raw answer buffer and of the callers' data buffers. export_cmd is given no capacity
// for data, so a caller must supply this many bytes.
constexpr std::uint16_t kExportMax = 1000;
constexpr std::size_t kSm2Len = 32;

// Largest import plaintext: "DAT" + 5.5 x 256, with room for the padding.
constexpr std::size_t kPlainMax = 3 + 1408 + 16;

// Export: refresh, frame, exchange, mark, status word, then the encrypted answer.
// On 0x9000 data holds the answer data and *data_len its length.
long export_cmd(void* handle, std::uint8_t ins, const std::uint8_t* req, std::uint16_t n,
                std::uint8_t* data, std::size_t* data_len) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  std::uint8_t payload[kExportMax];
  // Goes in as the room in payload and comes back as the received length.
  std::uint16_t got = kExportMax;
  if (long r = cmd.transact(1, ins, 0, req, n, payload, &got); r != TK_OK) return r;
  if (got < 4) return TK_ERR_MAC;  // too short to carry its MAC
  return zkdrv::answer_decrypt(payload, got, data, data_len);
}

// Import: refresh, then the plaintext padded and encrypted behind the clear request
// bytes, MAC-protected frame, exchange, mark, status word.
long import_cmd(void* handle, std::uint8_t ins, const std::uint8_t* head, std::uint16_t head_len,
                const std::uint8_t* plain, std::uint16_t plain_len) {
  DeviceCommand cmd(handle);
  if (long r = cmd.begin(); r != TK_OK) return r;
  // Room for the clear head, at most 6 bytes here, the largest padded plaintext and 16 bytes to
  // spare.
  std::uint8_t body[8 + kPlainMax + 16];
  std::memcpy(body, head, head_len);
  std::uint16_t enc_len = 0;
  // Encrypts straight into place behind the head, so the key position and length stay readable
  // while the key bytes don't. enc_len comes back with the padding included.
  if (!zkdrv::pad_enc(plain, plain_len, body + head_len, &enc_len, zkdrv::kKeyData))
    return TK_ERR_ENCRYPT;
  const long r = cmd.transact(1, ins, 0, body, head_len + enc_len);
  OPENSSL_cleanse(body, sizeof body);
  return r;
}

// Copies the first len bytes of a field behind the plaintext built so far.
void put(std::uint8_t* plain, std::size_t& at, const std::uint8_t* field, std::size_t len) {
  // Makes no bounds check: the caller's buffer must have room for everything it appends. at moves
  // on, so the order of calls is the order on the wire.
  std::memcpy(plain + at, field, len);
  at += len;
}

// The answer is the modulus followed by the exponent in two equal halves. 256 bytes give a half of
// 128, stored as len 128, or as 1024 when bits is set. Any other key size is refused before the
// record is touched.
long fill_rsa_pub(std::uint8_t* data, std::size_t len, TK_RSA_PUB_KEY* record, bool bits) {
  const std::size_t half = len / 2;  // an odd last byte is ignored
  if (half != 128 && half != 256) return TK_ERR_RANGE;
  // A 128-byte key fills only part of n and e; the zeroing keeps old bytes out of the rest.
  std::memset(record, 0, sizeof *record);
  record->len = static_cast<uint16_t>(bits ? half * 8 : half);
  std::memcpy(record->n, data, half);
  std::memcpy(record->e, data + half, half);
  return TK_OK;
}

// Sends "DAT", then n and e at L bytes each: 259 bytes for L = 128, 515 for L = 256. L must
// already have passed rsa_len_ok, since it sizes the copies out of the record.
long rsa_pub_import(void* handle, std::uint8_t ins, const std::uint8_t* head,
                    std::uint16_t head_len, const TK_RSA_PUB_KEY* rec, std::size_t L) {
  std::uint8_t plain[kPlainMax];
  std::size_t at = 0;
  put(plain, at, reinterpret_cast<const std::uint8_t*>("DAT"), 3);
  put(plain, at, rec->n, L);
  put(plain, at, rec->e, L);
  const long r = import_cmd(handle, ins, head, head_len, plain, static_cast<std::uint16_t>(at));
  OPENSSL_cleanse(plain, sizeof plain);
  return r;
}

// n, e and d take L bytes each and the five CRT values half of that. With L = 256 this is 3 + 768
// + 640 = 1411 bytes, the most kPlainMax has to hold besides padding. The field order is the
// layout sent to the key, so it must not change.
long rsa_pri_import(void* handle, std::uint8_t ins, const std::uint8_t* head,
                    std::uint16_t head_len, const TK_RSA_PRI_KEY* rec, std::size_t L) {
  std::uint8_t plain[kPlainMax];
  std::size_t at = 0;
  put(plain, at, reinterpret_cast<const std::uint8_t*>("DAT"), 3);
  for (const std::uint8_t* f : {rec->n, rec->e, rec->d}) put(plain, at, f, L);
  for (const std::uint8_t* f : {rec->p, rec->q, rec->dp, rec->dq, rec->qinv})
    put(plain, at, f, L / 2);
  const long r = import_cmd(handle, ins, head, head_len, plain, static_cast<std::uint16_t>(at));
  // The plaintext holds the whole private key, so it is wiped whatever the import returned.
  OPENSSL_cleanse(plain, sizeof plain);
  return r;
}

// Takes bytes, not bits. Callers holding a length in bits must divide by 8 first.
bool rsa_len_ok(std::size_t L) {
  return L == 128 || L == 256;
}

// Import head of the alg forms: position, algorithm byte, length in bits.
void put_alg_head(std::uint8_t head[6], unsigned char app, unsigned char container,
                  unsigned char key_index, unsigned char alg, unsigned bits) {
  // Bytes 0 to 2 are the position, byte 3 the algorithm and bytes 4 and 5 the length in bits.
  put_position(head, app, container, key_index);
  head[3] = alg;
  put16(head + 4, bits);
}

}  // namespace

long TK_RSA_PUB_EXPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, TK_RSA_PUB_KEY* record) {
  if (!record) return TK_ERR_ARG;
  std::uint8_t req[3];
  put_position(req, app, container, key_index);
  std::uint8_t data[kExportMax];
  std::size_t len = 0;
  long r = export_cmd(handle, kInsRsaPubExport, req, sizeof req, data, &len);
  // The record is written only after a successful command, and fill_rsa_pub itself leaves it alone
  // on a bad length. A failed export therefore keeps the caller's contents.
  if (r == TK_OK) r = fill_rsa_pub(data, len, record, false);
  OPENSSL_cleanse(data, sizeof data);
  return r;
}

// alg decides both what the key is asked for and which type record must point to. A mismatch
// between the two can't be noticed here, because record is untyped.
long TK_PUB_KEY_EXPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, void* record) {
  if (!record) return TK_ERR_ARG;
  std::uint8_t req[4];
  put_position(req, app, container, key_index);
  req[3] = alg;
  std::uint8_t data[kExportMax];
  std::size_t len = 0;
  long r = export_cmd(handle, kInsPubExport, req, sizeof req, data, &len);
  if (r == TK_OK) {
    if (alg == TK_ALG_RSA) {
      r = fill_rsa_pub(data, len, static_cast<TK_RSA_PUB_KEY*>(record), true);
    } else if (len / 2 != kSm2Len) {
      r = TK_ERR_RANGE;
    } else {
      auto* rec = static_cast<TK_SM2_PUB_KEY*>(record);
      // Comes after the length test, so a refused answer leaves the record unchanged.
      std::memset(rec, 0, sizeof *rec);
      rec->kind = 2;
      rec->bits = kSm2Len * 8;
      std::memcpy(rec->x, data, kSm2Len);
      std::memcpy(rec->y, data + kSm2Len, kSm2Len);
    }
  }
  OPENSSL_cleanse(data, sizeof data);
  return r;
}

long TK_RSA_PUB_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, const TK_RSA_PUB_KEY* record) {
  // The length is in bytes here and is checked before it sizes any copy. The null test has to come
  // first, as the second one reads the record.
  if (!record || !rsa_len_ok(record->len)) return TK_ERR_ARG;
  const std::size_t L = record->len;
  std::uint8_t head[5];
  put_position(head, app, container, key_index);
  // The key expects bits: a len of 128 is sent as 1024.
  put16(head + 3, static_cast<unsigned>(L * 8));
  return rsa_pub_import(handle, kInsRsaPubImport, head, sizeof head, record, L);
}

// Same five-byte head as the public import: three position bytes and the length in bits. The
// plaintext is built and wiped in rsa_pri_import.
long TK_RSA_PRI_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, const TK_RSA_PRI_KEY* record) {
  if (!record || !rsa_len_ok(record->len)) return TK_ERR_ARG;
  const std::size_t L = record->len;
  std::uint8_t head[5];
  put_position(head, app, container, key_index);
  put16(head + 3, static_cast<unsigned>(L * 8));
  return rsa_pri_import(handle, kInsRsaPriImport, head, sizeof head, record, L);
}

long TK_PUB_KEY_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, const void* record) {
  if (!record) return TK_ERR_ARG;
  if (alg == TK_ALG_RSA) {
    const auto* rec = static_cast<const TK_RSA_PUB_KEY*>(record);
    // Both tests are needed: 1028 / 8 rounds down to 128 and would pass, but its remainder of 4
    // gives it away.
    if (!rsa_len_ok(rec->len / 8u) || rec->len % 8) return TK_ERR_ARG;
    std::uint8_t head[6];
    put_alg_head(head, app, container, key_index, alg, rec->len);
    // The head carries the length in bits, while the copies are sized in bytes, hence the
    // division.
    return rsa_pub_import(handle, kInsPubImport, head, sizeof head, rec, rec->len / 8u);
  }
  const auto* rec = static_cast<const TK_SM2_PUB_KEY*>(record);
  // The SM2 copies have a fixed size of 32 bytes, so 256 is the one length accepted.
  if (rec->bits != 256) return TK_ERR_ARG;
  std::uint8_t head[6];
  put_alg_head(head, app, container, key_index, alg, 256);
  // Exactly 67 bytes: the three of "DAT" and two coordinates. The three put calls below fill it
  // completely, which is why its full size is sent.
  std::uint8_t plain[3 + 2 * kSm2Len];
  std::size_t at = 0;
  put(plain, at, reinterpret_cast<const std::uint8_t*>("DAT"), 3);
  put(plain, at, rec->x, kSm2Len);
  put(plain, at, rec->y, kSm2Len);
  return import_cmd(handle, kInsPubImport, head, sizeof head, plain, sizeof plain);
}

// Mirrors TK_PUB_KEY_IMPORT with the private record types. alg again picks the type behind record,
// and the RSA length is in bits.
long TK_PRI_KEY_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, const void* record) {
  if (!record) return TK_ERR_ARG;
  if (alg == TK_ALG_RSA) {
    const auto* rec = static_cast<const TK_RSA_PRI_KEY*>(record);
    if (!rsa_len_ok(rec->len / 8u) || rec->len % 8) return TK_ERR_ARG;
    std::uint8_t head[6];
    put_alg_head(head, app, container, key_index, alg, rec->len);
    return rsa_pri_import(handle, kInsPriImport, head, sizeof head, rec, rec->len / 8u);
  }
  const auto* rec = static_cast<const TK_SM2_PRI_KEY*>(record);
  if (rec->bits != 256) return TK_ERR_ARG;
  std::uint8_t head[6];
  put_alg_head(head, app, container, key_index, alg, 256);
  // For SM2 only the private value d is sent, 35 bytes with its "DAT" prefix; no public point goes
  // with it.
  std::uint8_t plain[3 + kSm2Len];
  std::size_t at = 0;
  put(plain, at, reinterpret_cast<const std::uint8_t*>("DAT"), 3);
  put(plain, at, rec->d, kSm2Len);
  const long r = import_cmd(handle, kInsPriImport, head, sizeof head, plain, sizeof plain);
  // d is wiped from the stack before returning, after failures as well.
  OPENSSL_cleanse(plain, sizeof plain);
  return r;
}

long TKDR_PUB_KEY_EXPORT(void* handle, unsigned int app, unsigned int container,
                         unsigned int key_index, TK_KEY_ALG alg, void* record) {
  if (!record) return TK_ERR_ARG;
  // Each argument is cut to its low byte, as the request has one byte for each. An app of 256
  // would become 0.
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  // Other algorithms go straight to the general form. RSA takes the TK_RSA_ command instead, whose
  // record length is in bytes, so the code below converts it.
  if (g != TK_ALG_RSA) return TK_PUB_KEY_EXPORT(handle, a, c, k, g, record);
  // Works on a copy, so a failed export leaves the caller's record as it was.
  TK_RSA_PUB_KEY copy;
  std::memcpy(&copy, record, sizeof copy);
  copy.len = static_cast<uint16_t>(copy.len / 8);
  const long r = TK_RSA_PUB_EXPORT(handle, a, c, k, &copy);
  if (r == TK_OK) {
    // Back from bytes to the bits that callers of this interface use: 256 becomes 2048.
    copy.len = static_cast<uint16_t>(copy.len * 8);
    std::memcpy(record, &copy, sizeof copy);
  }
  return r;
}

// RSA goes to the TK_RSA_ command and everything else to the form with an algorithm byte. The
// caller gives the RSA length in bits.
long TKDR_PUB_KEY_IMPORT(void* handle, unsigned int app, unsigned int container,
                         unsigned int key_index, TK_KEY_ALG alg, const void* record) {
  if (!record) return TK_ERR_ARG;
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  if (g != TK_ALG_RSA) return TK_PUB_KEY_IMPORT(handle, a, c, k, g, record);
  TK_RSA_PUB_KEY copy;
  std::memcpy(&copy, record, sizeof copy);
  // TK_RSA_PUB_IMPORT wants bytes, so 1024 becomes 128. The change is made on the copy because the
  // caller's record is const.
  copy.len = static_cast<uint16_t>(copy.len / 8);
  return TK_RSA_PUB_IMPORT(handle, a, c, k, &copy);
}

// Same split as the public import: RSA through a copy with its length in bytes, other algorithms
// passed on with the record as it is.
long TKDR_PRI_KEY_IMPORT(void* handle, unsigned int app, unsigned int container,
                         unsigned int key_index, TK_KEY_ALG alg, const void* record) {
  if (!record) return TK_ERR_ARG;
  const auto a = static_cast<unsigned char>(app), c = static_cast<unsigned char>(container),
             k = static_cast<unsigned char>(key_index), g = static_cast<unsigned char>(alg);
  if (g != TK_ALG_RSA) return TK_PRI_KEY_IMPORT(handle, a, c, k, g, record);
  TK_RSA_PRI_KEY copy;
  std::memcpy(&copy, record, sizeof copy);
  copy.len = static_cast<uint16_t>(copy.len / 8);
  const long r = TK_RSA_PRI_IMPORT(handle, a, c, k, &copy);
  // The copy holds a complete RSA private key, so it is wiped before returning. The caller's own
  // record is left for the caller to clear.
  OPENSSL_cleanse(&copy, sizeof copy);
  return r;
}
