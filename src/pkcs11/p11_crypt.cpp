// Encryption and decryption on the key: secret-key ciphers, RSA with PKCS#1 v1.5 type 2
// blocks, and SM2.
//
// Each direction has its own operation (key position, mechanism, held output), so an
// encryption and a decryption may run side by side. Multi-part calls (secret-key
// mechanisms only) are independent calls of the key; each holds back the trailing piece
// of its output, which the next update or the final call hands out first.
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
  TK_SYM_MODE mode;  // of the update calls; single-part calls always run CBC
  CK_ULONG unit;     // largest single-part input, smallest update part
  CK_ULONG block;    // the cipher's block: the key pads a single part to whole blocks
};
constexpr CipherRow kCiphers[] = {
    {CKM_DES_ECB, TK_SYM_DES, TK_SYM_ECB, 8, 8},
    {CKM_DES_CBC, TK_SYM_DES, TK_SYM_CBC, 8, 8},
    {CKM_DES3_ECB, TK_SYM_3DES, TK_SYM_ECB, 24, 8},
    {CKM_DES3_CBC, TK_SYM_3DES, TK_SYM_CBC, 24, 8},
    {CKM_AES_ECB, TK_SYM_AES, TK_SYM_ECB, 16, 16},
    {CKM_AES_CBC, TK_SYM_AES, TK_SYM_CBC, 16, 16},
    {CKM_ZK_SM1_ECB, TK_SYM_SM1, TK_SYM_ECB, 32, 16},
    {CKM_ZK_SM1_CBC, TK_SYM_SM1, TK_SYM_CBC, 32, 16},
};

constexpr std::size_t kOutMax = 1024;  // key output of one call
constexpr CK_ULONG kCipherBlockMax = 16;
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

bool Accepted(CK_MECHANISM_TYPE mech) {
  return FindCipher(mech) != nullptr || mech == CKM_RSA_PKCS || mech == CKM_ZK_SM2_ENCRYPT ||
         mech == CKM_ZK_SM2;
}

struct CryptOp {
  const bool decrypt;
  unsigned char active = 0;
  std::uint64_t cap_id = 0;  // container of the key
  std::uint64_t com_id = 0;  // key index
  CK_MECHANISM_TYPE g_wtype = 0;
  unsigned char for_update[kOutMax] = {};
  std::size_t for_update_len = 0;
};
CryptOp g_encrypt{false};
CryptOp g_decrypt{true};

void DropHeld(CryptOp& op) {
  OPENSSL_cleanse(op.for_update, sizeof op.for_update);
  op.for_update_len = 0;
}

void EndOp(CryptOp& op) {
  DropHeld(op);
  op.active = 0;
  op.cap_id = op.com_id = 0;
  op.g_wtype = 0;
}

// Key output of one call, wiped when done (it may be plaintext).
struct OutBuf {
  unsigned char b[kOutMax] = {};
  OutBuf() = default;
  OutBuf(const OutBuf&) = delete;
  OutBuf& operator=(const OutBuf&) = delete;
  ~OutBuf() { OPENSSL_cleanse(b, sizeof b); }
};

CK_RV Output(const unsigned char* data, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG room = *outLen;
  *outLen = len;
  if (out == nullptr) return CKR_OK;
  if (room < len) return CKR_BUFFER_TOO_SMALL;
  if (len > 0) std::memcpy(out, data, len);
  return CKR_OK;
}

const char* CachedPin(CK_SLOT_ID slot) {
  const char* pin = nullptr;
  int len = 0;
  return ZK_GetCachedPin(slot, &pin, &len) && pin != nullptr ? pin : "";
}

// Modulus length in bytes of the operation's RSA key.
CK_RV RsaLength(void* dev, const CryptOp& op, CK_ULONG* n) {
  unsigned short bits = 0;
  if (TKDR_GET_KEY_PAIR_LEN(dev, 0, static_cast<unsigned>(op.cap_id),
                            static_cast<unsigned>(op.com_id), TK_ALG_RSA, &bits) != 0x9000)
    return CKR_DEVICE_ERROR;
  *n = bits / 8;
  if (*n == 0 || *n > kRsaMax) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

// One call of the key's secret-key cipher.
CK_RV SymOnKey(void* dev, const CryptOp& op, const CipherRow& row, TK_SYM_MODE mode,
               const unsigned char* in, CK_ULONG inLen, OutBuf& buf, unsigned short* n) {
  auto* call = op.decrypt ? TKDR_SYM_DEC : TKDR_SYM_ENC;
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
    if (CK_RV rv = SymOnKey(dev, op, *row, TK_SYM_CBC, in, inLen, buf, &n); rv != CKR_OK) return rv;
    return Output(buf.b, n, out, outLen);
  }
  if (op.g_wtype == CKM_ZK_SM2_ENCRYPT) return Sm2OnKey(slot, dev, op, in, inLen, out, outLen);
  if (op.g_wtype == CKM_RSA_PKCS) {
    return op.decrypt ? RsaDecrypt(slot, dev, op, in, inLen, out, outLen)
                      : RsaEncrypt(slot, dev, op, in, inLen, out, outLen);
  }
  return CKR_MECHANISM_INVALID;
}

// C_EncryptUpdate / C_DecryptUpdate. The output is the piece held by the previous
// update followed by the key's output less its new trailing piece. A size query and a
// too-small room change nothing; any other failure drops the held piece.
CK_RV CryptUpdate(CryptOp& op, CK_SLOT_ID slot, const unsigned char* in, CK_ULONG inLen,
                  CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  p11::KeyHeld key_held;
  void* dev = ZK_SlotDevice(slot);
  const CipherRow* row = FindCipher(op.g_wtype);
  CK_RV rv = CKR_OK;
  if (dev == nullptr) {
    rv = CKR_DEVICE_REMOVED;
  } else if (row == nullptr) {
    rv = CKR_MECHANISM_INVALID;
  } else if (inLen < row->unit || inLen > kOutMax - (op.decrypt ? 0 : kCipherBlockMax)) {
    // The key's output of a longer part might not fit one call's output buffer.
    rv = CKR_DATA_LEN_RANGE;
  }
  OutBuf buf;
  unsigned short n = 0;
  if (rv == CKR_OK) rv = SymOnKey(dev, op, *row, row->mode, in, inLen, buf, &n);
  if (rv != CKR_OK) {
    DropHeld(op);
    return rv;
  }
  std::size_t hold = op.decrypt ? n % row->unit : (inLen % row->unit != 0 ? row->unit : 0);
  if (hold > n) hold = n;
  const std::size_t held = op.for_update_len;
  if (out == nullptr) {
    *outLen = held + n;
    return CKR_OK;
  }
  const CK_ULONG emit = held + n - hold;
  const CK_ULONG room = *outLen;
  *outLen = emit;
  if (room < emit) return CKR_BUFFER_TOO_SMALL;
  if (held > 0) std::memcpy(out, op.for_update, held);
  if (n > hold) std::memcpy(out + held, buf.b, n - hold);
  DropHeld(op);
  if (hold > 0) std::memcpy(op.for_update, buf.b + (n - hold), hold);
  op.for_update_len = hold;
  return CKR_OK;
}

CK_RV CryptFinal(const CryptOp& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  return Output(op.for_update, op.for_update_len, out, outLen);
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
  op.cap_id = key->container;
  op.com_id = key->keyIndex;
  op.g_wtype = mech;
  op.active = 1;
  return CKR_OK;
}

CK_RV CheckActive(const CryptOp& op, CK_SESSION_HANDLE hSession, CK_SESSION_OBJECT** s) {
  if (!op.active) return CKR_OPERATION_NOT_INITIALIZED;
  return ZK_CheckSession(hSession, s);
}

// C_Encrypt, C_Decrypt: the operation ends, except after a successful size query.
CK_RV SingleCall(CryptOp& op, CK_SESSION_HANDLE hSession, CK_BYTE_PTR in, CK_ULONG inLen,
                 CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckActive(op, hSession, &s); rv != CKR_OK) return rv;
  if (outLen == nullptr || (in == nullptr && inLen != 0)) return CKR_ARGUMENTS_BAD;
  const CK_RV rv = CryptSingle(op, s->slotID, in, inLen, out, outLen);
  if (rv != CKR_OK || out != nullptr) EndOp(op);
  return rv;
}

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
  const CK_RV rv = CryptFinal(op, out, outLen);
  if (rv != CKR_OK || out != nullptr) EndOp(op);
  return rv;
}

}  // namespace

int DT_RSA_padding_add_PKCS1_type_2(unsigned long slotID, unsigned char* to, int tlen,
                                    const unsigned char* from, int flen) {
  return ZK_PadType2(ZK_SlotDevice(slotID), to, tlen, from, flen);
}

void ZK_CryptReset() {
  EndOp(g_encrypt);
  EndOp(g_decrypt);
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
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

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                     CK_ULONG_PTR pulLastPartLen) {
  p11::Lock lock;
  return FinalCall(g_decrypt, hSession, pLastPart, pulLastPartLen);
}
