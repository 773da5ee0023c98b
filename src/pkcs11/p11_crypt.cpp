// Encryption and decryption on the key: secret-key ciphers, RSA with PKCS#1 v1.5 type 2
// blocks, and SM2.
//
// Each direction has its own operation (key position, mechanism, held input), so an
// encryption and a decryption may run side by side.
//
// Secret-key ciphers: a single part is one call of the key, which chains in CBC from a zero
// start value (ECB mechanisms too: stored ciphertexts rely on it) and pads with 0x80 and
// zeros to the next whole block. Multi-part operations give the same bytes for the same data,
// however it is cut: updates hand out whole blocks and hold back the rest (decryption also
// its last whole block, which carries the padding), and only the final call pads. As the key
// starts every call afresh, the module carries the chaining from call to call:
// - encryption puts the last block it gave the cipher (plaintext XOR previous ciphertext)
//   in front of the next call, so the key's own CBC goes on from there; of the key's
//   answer the first block (the one already handed out) and, but at the final call, the
//   padding block are dropped;
// - decryption of updates runs the key's ECB on whole blocks followed by the key's ECB
//   encryption of one padding block (which the key's unpadding removes again), and XORs
//   each block with the ciphertext block before it; the final call decrypts the last block
//   in CBC behind the ciphertext block before it, so the key checks and removes the padding.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#include "p11_module.h"
#include "p11_objects.h"
#include "p11_padding.h"
#include "tk_keys.h"
#include "tk_ops.h"

namespace {

struct CipherRow {
  CK_MECHANISM_TYPE mech;
  TK_SYM_TYPE type;
  CK_KEY_TYPE keyType;
  CK_ULONG unit;   // largest single-part input
  CK_ULONG block;  // the cipher's block: the key pads to whole blocks
};
constexpr CipherRow kCiphers[] = {
    {CKM_DES_ECB, TK_SYM_DES, CKK_DES, 8, 8},      {CKM_DES_CBC, TK_SYM_DES, CKK_DES, 8, 8},
    {CKM_DES3_ECB, TK_SYM_3DES, CKK_DES3, 24, 8},  {CKM_DES3_CBC, TK_SYM_3DES, CKK_DES3, 24, 8},
    {CKM_AES_ECB, TK_SYM_AES, CKK_AES, 16, 16},    {CKM_AES_CBC, TK_SYM_AES, CKK_AES, 16, 16},
    {CKM_ZK_SM1_ECB, TK_SYM_SM1, ZKK_SM1, 32, 16}, {CKM_ZK_SM1_CBC, TK_SYM_SM1, ZKK_SM1, 32, 16},
};

constexpr std::size_t kOutMax = 1024;  // key output of one call
constexpr CK_ULONG kCipherBlockMax = 16;
// Whole blocks of data per key call of an update: with a chaining block in front and the
// key's padding block behind, the answer still fits one call's output.
constexpr CK_ULONG kChunk = kOutMax - 2 * kCipherBlockMax;
// Type 2 padding takes at least 11 bytes, so a 128-byte modulus leaves 128 - 11 = 117. The same
// limit holds for a 256-byte modulus.
constexpr CK_ULONG kRsaPadMax = 117;
constexpr CK_ULONG kRsaMax = 256;
constexpr CK_ULONG kSm2EncryptMax = 159;
constexpr CK_ULONG kSm2DecryptMax = 256;

const CipherRow* FindCipher(CK_MECHANISM_TYPE mech) {
  for (const auto& row : kCiphers) {
    if (row.mech == mech) return &row;
  }
  return nullptr;
}

// Must stay in step with the dispatch in CryptSingle: this decides what Init lets through, that
// decides what runs.
bool Accepted(CK_MECHANISM_TYPE mech) {
  return FindCipher(mech) != nullptr || mech == CKM_RSA_PKCS || mech == CKM_ZK_SM2_ENCRYPT ||
         mech == CKM_ZK_SM2;
}

// The key object an accepted mechanism needs, in the operation's direction.
CK_RV CheckKey(const ZK_OBJECT* key, CK_MECHANISM_TYPE mech, bool decrypt) {
  if (const CipherRow* row = FindCipher(mech))
    return ZK_CheckKeyUse(key, CKO_SECRET_KEY, row->keyType, decrypt ? CKA_DECRYPT : CKA_ENCRYPT);
  return ZK_CheckKeyUse(key, decrypt ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY,
                        mech == CKM_RSA_PKCS ? CKK_RSA : ZKK_SM2,
                        decrypt ? CKA_DECRYPT : CKA_ENCRYPT);
}

struct CryptOp {
  const bool decrypt;
  unsigned char active = 0;
  std::uint64_t cap_id = 0;  // container of the key
  std::uint64_t com_id = 0;  // key index
  CK_MECHANISM_TYPE g_wtype = 0;
  // Multi-part: input held back for the next call (less than a block; in decryption up to
  // one block).
  unsigned char for_update[kOutMax] = {};
  std::size_t for_update_len = 0;
  // Encryption: the last block given to the cipher; decryption: the last ciphertext block
  // consumed. Zero (the key's start value) until a block was processed.
  unsigned char chain[kCipherBlockMax] = {};
  bool chained = false;
  // Decryption: the key's ECB encryption of one padding block, once asked for.
  unsigned char pad_block[kCipherBlockMax] = {};
  bool have_pad_block = false;
};
CryptOp g_encrypt{false};
CryptOp g_decrypt{true};

void EndOp(CryptOp& op) {
  OPENSSL_cleanse(op.for_update, sizeof op.for_update);
  OPENSSL_cleanse(op.chain, sizeof op.chain);
  op.for_update_len = 0;
  op.chained = op.have_pad_block = false;
  op.active = 0;
  op.cap_id = op.com_id = 0;
  op.g_wtype = 0;
}

// Key output of one call, wiped when done (it may be plaintext).
struct OutBuf {
  // Copying is deleted so that no second copy of the bytes escapes the wipe in the destructor.
  unsigned char b[kOutMax] = {};
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { OPENSSL_cleanse(b, sizeof b); }
};

// The common end of the single and final calls. The needed length is stored before the room is
// judged, so the caller learns it from a size query and from CKR_BUFFER_TOO_SMALL alike. The old
// value must be read first, because the same variable carries the room in and the length out.
// Callers have already refused a null outLen.
CK_RV Output(const unsigned char* data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG room = *outLen;
  *outLen = len;
  if (out == nullptr) return CKR_OK;
  if (room < len) return CKR_BUFFER_TOO_SMALL;
  if (len > 0) std::memcpy(out, data, len);
  return CKR_OK;
}

// Falls back to an empty string so that the private-key calls get a valid pointer even when no PIN
// is cached.
const char* CachedPin(CK_SLOT_ID slot) {
  const char* pin = nullptr;
  int len = 0;
  return ZK_GetCachedPin(slot, &pin, &len) && pin != nullptr ? pin : "";
}

// Modulus length in bytes of the operation's RSA key.
CK_RV RsaLength(void* dev, const CryptOp& op, CK_ULONG* n) {
  // The key reports bits: 1024 becomes 128 bytes and 2048 becomes 256.
  unsigned short bits = 0;
  if (TKDR_GET_KEY_PAIR_LEN(dev, 0, static_cast<unsigned>(op.cap_id),
                            static_cast<unsigned>(op.com_id), TK_ALG_RSA, &bits) != 0x9000)
    return CKR_DEVICE_ERROR;
  *n = bits / 8;
  // The upper bound protects the kRsaMax-byte block in RsaEncrypt, which is filled by this length.
  if (*n == 0 || *n > kRsaMax) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// One call of the key's secret-key cipher.
CK_RV SymOnKey(void* dev, const CryptOp& op, bool decrypt, const CipherRow& row, TK_SYM_MODE mode,
               const unsigned char* in, CK_ULONG inLen, OutBuf& buf, unsigned short* n) {
  auto* call = decrypt ? TKDR_SYM_DEC : TKDR_SYM_ENC;
  *n = 0;
  if (call(dev, 0, static_cast<int>(op.cap_id), static_cast<int>(op.com_id), row.type, mode, in,
           static_cast<unsigned short>(inLen), buf.b, n) != 0x9000 ||
      *n > kOutMax)
    return CKR_DEVICE_ERROR;
  return CKR_OK;
}

CK_RV RsaEncrypt(CK_SLOT_ID slot, void* dev, const CryptOp& op, const unsigned char* in,
                 CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_ULONG n = 0;
  if (CK_RV rv = RsaLength(dev, op, &n); rv != CKR_OK) return rv;
  // With a 128-byte modulus, 0 to 117 bytes are padded, exactly 128 go in raw, and 118 to 127 are
  // refused.
  if (inLen > n || (inLen != n && inLen > kRsaPadMax)) return CKR_DATA_LEN_RANGE;
  unsigned char block[kRsaMax];
  CK_RV rv = CKR_OK;
  if (inLen == n) {
    std::memcpy(block, in, n);  // raw RSA
  } else if (DT_RSA_padding_add_PKCS1_type_2(slot, block, static_cast<int>(n), in,
                                             static_cast<int>(inLen)) != 1) {
    rv = CKR_FUNCTION_FAILED;
  }
  OutBuf buf;
  if (rv == CKR_OK &&
      TKDR_RSA_PUB_EXE(dev, 0, static_cast<int>(op.cap_id), static_cast<int>(op.com_id), block,
                       buf.b, static_cast<unsigned short>(n)) != 0x9000)
    rv = CKR_DEVICE_ERROR;
  // The block holds the plaintext, padded or raw, so it is wiped on the failure paths too.
  OPENSSL_cleanse(block, sizeof block);
  return rv == CKR_OK ? Output(buf.b, n, out, outLen) : rv;
}

CK_RV RsaDecrypt(CK_SLOT_ID slot, void* dev, const CryptOp& op, const unsigned char* in,
                 CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_ULONG n = 0;
  if (CK_RV rv = RsaLength(dev, op, &n); rv != CKR_OK) return rv;
  if (inLen != n) return CKR_DATA_LEN_RANGE;
  if (CK_RV rv = ZK_CheckPinKey(slot); rv != CKR_OK) return rv;
  OutBuf raw;
  const long sw = TKDR_RSA_PRI_EXE(dev, 0, static_cast<int>(op.cap_id), static_cast<int>(op.com_id),
                                   in, raw.b, static_cast<unsigned short>(n), CachedPin(slot));
  if (CK_RV rv = ZK_PinRefused(slot, sw); rv != CKR_OK) return rv;
  if (sw != 0x9000) return CKR_DEVICE_ERROR;
  OutBuf data;
  const int len =
      ZK_UnpadBlock(0x02, data.b, static_cast<int>(kRsaMax), raw.b, static_cast<int>(n));
  if (len < 0) return CKR_FUNCTION_FAILED;
  return Output(data.b, static_cast<CK_ULONG>(len), out, outLen);
}

CK_RV Sm2OnKey(CK_SLOT_ID slot, void* dev, const CryptOp& op, const unsigned char* in,
               CK_ULONG inLen, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  if (inLen > (op.decrypt ? kSm2DecryptMax : kSm2EncryptMax)) return CKR_DATA_LEN_RANGE;
  if (op.decrypt)
    if (CK_RV rv = ZK_CheckPinKey(slot); rv != CKR_OK) return rv;
  OutBuf buf;
  auto len = static_cast<unsigned short>(inLen);
  const int c = static_cast<int>(op.cap_id), k = static_cast<int>(op.com_id);
  const long sw =
      op.decrypt ? TKDR_SM2_PRI_EXE(dev, 0, c, k, TK_SM2_DECRYPT, in, buf.b, &len, CachedPin(slot))
                 : TKDR_SM2_PUB_EXE(dev, 0, c, k, TK_SM2_ENCRYPT, in, buf.b, &len);
  if (op.decrypt)
    if (CK_RV rv = ZK_PinRefused(slot, sw); rv != CKR_OK) return rv;
  if (sw != 0x9000 || len > kOutMax) return CKR_DEVICE_ERROR;
  return Output(buf.b, len, out, outLen);
}

// C_Encrypt / C_Decrypt: one call of the key.
CK_RV CryptSingle(const CryptOp& op, CK_SLOT_ID slot, const unsigned char* in, CK_ULONG inLen,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  p11::KeyHeld held;
  void* dev = ZK_SlotDevice(slot);
  if (const CipherRow* row = FindCipher(op.g_wtype)) {
    // A single part of one unit comes back from the key with its padding block added.
    if (inLen > row->unit + (op.decrypt ? row->block : 0)) return CKR_DATA_LEN_RANGE;
    OutBuf buf;
    unsigned short n = 0;
    // ECB mechanisms too run in the key's CBC mode here: stored ciphertexts rely on it.
    if (CK_RV rv = SymOnKey(dev, op, op.decrypt, *row, TK_SYM_CBC, in, inLen, buf, &n);
        rv != CKR_OK)
      return rv;
    return Output(buf.b, n, out, outLen);
  }
  if (op.g_wtype == CKM_ZK_SM2_ENCRYPT) return Sm2OnKey(slot, dev, op, in, inLen, out, outLen);
  if (op.g_wtype == CKM_RSA_PKCS) {
    return op.decrypt ? RsaDecrypt(slot, dev, op, in, inLen, out, outLen)
                      : RsaEncrypt(slot, dev, op, in, inLen, out, outLen);
  }
  return CKR_MECHANISM_INVALID;
}

// The held input followed by the caller's part, taken from the front.
class PartReader {
 public:
  PartReader(const unsigned char* held, CK_ULONG heldLen, const unsigned char* in, CK_ULONG inLen)
      : held_(held), heldLen_(heldLen), in_(in), inLen_(inLen) {}
  CK_ULONG left() const { return heldLen_ + inLen_; }
  void take(unsigned char* dst, CK_ULONG n) {
    const CK_ULONG h = n < heldLen_ ? n : heldLen_;
    if (h > 0) std::memcpy(dst, held_, h);
    held_ += h;
    heldLen_ -= h;
    if (n > h) std::memcpy(dst + h, in_, n - h);
    in_ += n - h;
    inLen_ -= n - h;
  }

 private:
  const unsigned char* held_;
  CK_ULONG heldLen_;
  const unsigned char* in_;
  CK_ULONG inLen_;
};

void XorBlock(unsigned char* dst, const unsigned char* a, const unsigned char* b, CK_ULONG n) {
  for (CK_ULONG i = 0; i < n; ++i) dst[i] = a[i] ^ b[i];
}

// Encrypts len bytes (whole blocks, at most kChunk) of src into out, going on from the
// operation's chaining block.
CK_RV EncryptBlocks(void* dev, CryptOp& op, const CipherRow& row, PartReader& src, CK_ULONG len,
                    unsigned char* out) {
  static const unsigned char kZero[kCipherBlockMax] = {};
  const CK_ULONG b = row.block;
  const CK_ULONG skip = op.chained ? b : 0;
  unsigned char in[kOutMax];
  std::memcpy(in, op.chain, skip);
  src.take(in + skip, len);
  const CK_ULONG total = skip + len;
  OutBuf buf;
  unsigned short n = 0;
  CK_RV rv = SymOnKey(dev, op, false, row, TK_SYM_CBC, in, total, buf, &n);
  // The key pads whole blocks with one more block.
  if (rv == CKR_OK && n != total + b) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) {
    std::memcpy(out, buf.b + skip, len);
    // The cipher's last input: the last plaintext block XOR the ciphertext block before it.
    XorBlock(op.chain, in + total - b, total >= 2 * b ? buf.b + total - 2 * b : kZero, b);
    op.chained = true;
  }
  OPENSSL_cleanse(in, sizeof in);
  return rv;
}

// The final ciphertext block: the held bytes padded by the key behind the chaining block.
CK_RV EncryptLast(void* dev, CryptOp& op, const CipherRow& row, OutBuf& res, CK_ULONG* resLen) {
  const CK_ULONG b = row.block;
  const CK_ULONG skip = op.chained ? b : 0;
  unsigned char in[2 * kCipherBlockMax];
  std::memcpy(in, op.chain, skip);
  std::memcpy(in + skip, op.for_update, op.for_update_len);
  OutBuf buf;
  unsigned short n = 0;
  // Nothing at all to encrypt is refused by the key's call, as for an empty single part.
  CK_RV rv = SymOnKey(dev, op, false, row, TK_SYM_CBC, in, skip + op.for_update_len, buf, &n);
  OPENSSL_cleanse(in, sizeof in);
  if (rv != CKR_OK) return rv;
  if (n != skip + b) return CKR_DEVICE_ERROR;
  std::memcpy(res.b, buf.b + skip, b);
  *resLen = b;
  return CKR_OK;
}

// Decrypts len bytes (whole blocks, at most kChunk) of src into out, going on from the
// operation's last ciphertext block.
CK_RV DecryptBlocks(void* dev, CryptOp& op, const CipherRow& row, PartReader& src, CK_ULONG len,
                    unsigned char* out) {
  const CK_ULONG b = row.block;
  unsigned short n = 0;
  if (!op.have_pad_block) {
    unsigned char pad[kCipherBlockMax] = {0x80};
    OutBuf enc;
    if (CK_RV rv = SymOnKey(dev, op, false, row, TK_SYM_ECB, pad, b, enc, &n); rv != CKR_OK)
      return rv;
    if (n != 2 * b) return CKR_DEVICE_ERROR;
    std::memcpy(op.pad_block, enc.b, b);
    op.have_pad_block = true;
  }
  unsigned char in[kOutMax];
  src.take(in, len);
  std::memcpy(in + len, op.pad_block, b);
  OutBuf buf;
  if (CK_RV rv = SymOnKey(dev, op, true, row, TK_SYM_ECB, in, len + b, buf, &n); rv != CKR_OK)
    return rv;
  if (n != len) return CKR_DEVICE_ERROR;
  for (CK_ULONG i = 0; i < len; i += b)
    XorBlock(out + i, buf.b + i, i == 0 ? op.chain : in + i - b, b);
  std::memcpy(op.chain, in + len - b, b);
  op.chained = true;
  return CKR_OK;
}

// The last plaintext bytes: the held block decrypted behind the ciphertext block before it,
// so that the key checks and removes the padding.
CK_RV DecryptLast(void* dev, CryptOp& op, const CipherRow& row, OutBuf& res, CK_ULONG* resLen) {
  const CK_ULONG b = row.block;
  if (op.for_update_len != b) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  const CK_ULONG skip = op.chained ? b : 0;
  unsigned char in[2 * kCipherBlockMax];
  std::memcpy(in, op.chain, skip);
  std::memcpy(in + skip, op.for_update, b);
  OutBuf buf;
  unsigned short n = 0;
  if (CK_RV rv = SymOnKey(dev, op, true, row, TK_SYM_CBC, in, skip + b, buf, &n); rv != CKR_OK)
    return rv;
  if (n < skip || n >= skip + b) return CKR_DEVICE_ERROR;
  if (n > skip) std::memcpy(res.b, buf.b + skip, n - skip);
  *resLen = n - skip;
  return CKR_OK;
}

// C_EncryptUpdate / C_DecryptUpdate: the whole blocks of the held input and the part; the
// rest is held for the next call. A size query and a too-small room change nothing; a
// failure of the key ends the operation, whose chaining is lost.
CK_RV CryptUpdate(CryptOp& op, CK_SLOT_ID slot, const unsigned char* in, CK_ULONG inLen,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  void* dev = ZK_SlotDevice(slot);
  if (dev == nullptr) return CKR_DEVICE_REMOVED;
  const CipherRow* row = FindCipher(op.g_wtype);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  const CK_ULONG held = op.for_update_len;
  if (inLen > ~CK_ULONG{0} - held) return CKR_DATA_LEN_RANGE;
  const CK_ULONG b = row->block;
  const CK_ULONG total = held + inLen;
  CK_ULONG keep = total % b;
  // The last whole block of a decryption carries the padding: only the final call knows.
  if (op.decrypt && keep == 0 && total > 0) keep = b;
  const CK_ULONG emit = total - keep;
  const CK_ULONG room = *outLen;
  *outLen = emit;
  if (out == nullptr) return CKR_OK;
  if (room < emit) return CKR_BUFFER_TOO_SMALL;
  p11::KeyHeld key_held;
  PartReader src(op.for_update, held, in, inLen);
  for (CK_ULONG done = 0; done < emit;) {
    const CK_ULONG len = emit - done < kChunk ? emit - done : kChunk;
    const CK_RV rv = op.decrypt ? DecryptBlocks(dev, op, *row, src, len, out + done)
                                : EncryptBlocks(dev, op, *row, src, len, out + done);
    if (rv != CKR_OK) {
      EndOp(op);
      return rv;
    }
    done += len;
  }
  unsigned char rest[kCipherBlockMax];
  src.take(rest, keep);
  std::memcpy(op.for_update, rest, keep);
  op.for_update_len = keep;
  OPENSSL_cleanse(rest, sizeof rest);
  return CKR_OK;
}

// C_EncryptFinal / C_DecryptFinal. A size query answers one block, which the output never
// exceeds (a decryption's is shorter by its padding).
CK_RV CryptFinal(CryptOp& op, CK_SLOT_ID slot, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CipherRow* row = FindCipher(op.g_wtype);
  if (row == nullptr) return Output(nullptr, 0, out, outLen);  // single-part mechanisms
  if (out == nullptr) {
    *outLen = row->block;
    return CKR_OK;
  }
  p11::KeyHeld key_held;
  void* dev = ZK_SlotDevice(slot);
  if (dev == nullptr) return CKR_DEVICE_REMOVED;
  OutBuf res;
  CK_ULONG n = 0;
  const CK_RV rv =
      op.decrypt ? DecryptLast(dev, op, *row, res, &n) : EncryptLast(dev, op, *row, res, &n);
  if (rv != CKR_OK) return rv;
  return Output(res.b, n, out, outLen);
}

// Both Init calls: the operation of this kind ends first; a failing Init leaves none.
CK_RV CryptInit(CryptOp& op, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                CK_OBJECT_HANDLE hKey) {
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  EndOp(op);
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckLogin(s); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE mech = pMechanism->mechanism;
  if (CK_RV rv = ZK_CheckMechanism(mech, nullptr); rv != CKR_OK) return rv;
  if (ZK_SlotDevice(s->slotID) == nullptr) return CKR_DEVICE_REMOVED;
  if (hKey == CK_INVALID_HANDLE) return CKR_OBJECT_HANDLE_INVALID;
  if (!Accepted(mech)) return CKR_MECHANISM_INVALID;
  const ZK_OBJECT* key = ZK_ObjectByHandle(hKey);
  if (key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (CK_RV rv = CheckKey(key, mech, op.decrypt); rv != CKR_OK) return rv;
  op.cap_id = key->container;
  op.com_id = key->keyIndex;
  op.g_wtype = mech;
  op.active = 1;
  return CKR_OK;
}

// Fills in the session, whose slot picks the device. A missing operation is reported ahead of a
// bad session handle.
CK_RV CheckActive(const CryptOp& op, CK_SESSION_HANDLE hSession, CK_SESSION_OBJECT** s) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  return ZK_CheckSession(hSession, s);
}

// C_Encrypt, C_Decrypt: the operation ends, except after a successful size query.
CK_RV SingleCall(CryptOp& op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inLen,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckActive(op, hSession, &s); rv != CKR_OK) return rv;
  // Refusals up to here leave the operation active; only the outcome of CryptSingle can end it.
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CryptSingle(op, s->slotID, in, inLen, out, outLen);
  // A too-small buffer counts as a failure and ends the operation, so a caller who needs the
  // length must ask with a null out first. That query runs the key in full and discards the
  // result.
  if (rv != CKR_OK || out != nullptr) EndOp(op);
  return rv;
}

// Never ends the operation, even on failure; that is left to the final call, a single-part call, a
// new Init or a reset.
CK_RV UpdateCall(CryptOp& op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inLen,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckActive(op, hSession, &s); rv != CKR_OK) return rv;
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  return CryptUpdate(op, s->slotID, in, inLen, out, outLen);
}

// C_EncryptFinal, C_DecryptFinal: the operation ends, except after a successful size query.
CK_RV FinalCall(CryptOp& op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckActive(op, hSession, &s); rv != CKR_OK) return rv;
  if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CryptFinal(op, s->slotID, out, outLen);
  if (rv != CKR_OK || out != nullptr) EndOp(op);
  return rv;
}

}  // namespace

// Turns the slot into its device handle for ZK_PadType2; RsaEncrypt takes a result of 1 as
// success.
int DT_RSA_padding_add_PKCS1_type_2(unsigned long slotID, unsigned char* to, int tlen,
                                    const unsigned char* from, int flen) {
  return ZK_PadType2(ZK_SlotDevice(slotID), to, tlen, from, flen);
}

// Ends both directions and wipes their held output. It takes no lock itself.
void ZK_CryptReset() {
  EndOp(g_encrypt);
  EndOp(g_decrypt);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  // Each entry point holds the lock for its whole run, because the helpers read and change the
  // shared operation state without locking.
  p11::Lock lock;
  return CryptInit(g_encrypt, hSession, pMechanism, hKey);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  p11::Lock lock;
  return SingleCall(g_encrypt, hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  p11::Lock lock;
  return UpdateCall(g_encrypt, hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  p11::Lock lock;
  return FinalCall(g_encrypt, hSession, pLastEncryptedPart, pulLastEncryptedPartLen);
}

// Ends and replaces only the decryption; a running encryption keeps its key and held piece.
CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  p11::Lock lock;
  return CryptInit(g_decrypt, hSession, pMechanism, hKey);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  p11::Lock lock;
  return SingleCall(g_decrypt, hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  p11::Lock lock;
  return UpdateCall(g_decrypt, hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
}

// Bytes beyond the last whole unit come out here, so a caller who skips this call loses them.
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
  p11::Lock lock;
  return FinalCall(g_decrypt, hSession, pLastPart, pulLastPartLen);
}
