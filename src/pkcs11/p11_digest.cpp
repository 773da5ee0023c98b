// Message digests on the key: C_DigestInit, C_Digest, C_DigestUpdate, C_DigestFinal.
//
// C_Digest takes a message of at most 64 bytes. Longer messages come in update parts of
// 65 to 10240 bytes; the parts of one operation are collected (up to kMaxMessage bytes)
// and C_DigestFinal digests them on the key as one message.

#include <cstring>
#include <vector>

#include "p11_module.h"
#include "tk_keys.h"

namespace {

constexpr CK_MECHANISM_TYPE kNoDigest = 0x80000001;
constexpr CK_MECHANISM_TYPE kDigestBits = 0x80011235;
constexpr CK_ULONG kMaxSingle = 64;
constexpr CK_ULONG kMinPart = 65;
constexpr CK_ULONG kMaxPart = 10240;
constexpr std::size_t kMaxMessage = 1 << 20;

// The active digest operation.
CK_MECHANISM_TYPE g_mtype = kNoDigest;
unsigned char inithash = 0;
std::vector<unsigned char> g_parts;  // the update parts so far

void EndDigest() {
  g_mtype = kNoDigest;
  inithash = 0;
  g_parts.clear();
  g_parts.shrink_to_fit();
}

struct DigestRow {
  CK_MECHANISM_TYPE mech;
  TK_HASH_ALG alg;
  CK_ULONG len;
};
constexpr DigestRow kDigests[] = {{CKM_MD5, TK_HASH_MD5, 16},
                                  {CKM_SHA_1, TK_HASH_SHA1, 20},
                                  {CKM_ZK_SHA256, TK_HASH_SHA256, 32},
                                  {CKM_ZK_SM3, TK_HASH_SM3, 32}};

// The driver's algorithm and digest length of a mechanism; false for any other.
bool HashAlg(CK_MECHANISM_TYPE mech, TK_HASH_ALG* alg, CK_ULONG* len) {
  for (const auto& row : kDigests) {
    if (row.mech == mech) {
      *alg = row.alg;
      *len = row.len;
      return true;
    }
  }
  return false;
}

// Digest of msg on the key, written to out (room for 32 bytes).
CK_RV HashOnKey(CK_SLOT_ID slot, TK_HASH_ALG alg, CK_ULONG want, const unsigned char* msg,
                std::size_t len, unsigned char* digest) {
  // The driver writes the digest over the start of the message buffer.
  std::vector<unsigned char> buf(len < 1024 ? 1024 : len, 0);
  if (len > 0) std::memcpy(buf.data(), msg, len);
  unsigned int n = static_cast<unsigned int>(len);
  const long sw = TKDR_HASH(ZK_SlotDevice(slot), alg, buf.data(), &n, nullptr);
  if (sw != 0x9000 || n != want) return CKR_DEVICE_ERROR;
  std::memcpy(digest, buf.data(), n);
  return CKR_OK;
}

// Hands a digest of len bytes to the caller: a size query keeps the operation, a
// delivery or a too-small room ends it.
CK_RV Deliver(const unsigned char* digest, CK_ULONG len, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  const CK_ULONG room = *outLen;
  *outLen = len;
  if (out == nullptr) return CKR_OK;
  EndDigest();
  if (room < len) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(out, digest, len);
  return CKR_OK;
}

CK_RV ZK_Hash_Init(CK_SLOT_ID slotID, CK_MECHANISM_TYPE mechanism) {
  if (ZK_SlotDevice(slotID) == nullptr) return CKR_DEVICE_REMOVED;
  if ((mechanism & ~kDigestBits) != 0) return CKR_MECHANISM_INVALID;
  EndDigest();
  g_mtype = mechanism;
  inithash = 1;
  return CKR_OK;
}

CK_RV ZK_Hash(CK_SLOT_ID slotID, const unsigned char* in, CK_ULONG inLen, CK_BYTE_PTR out,
              CK_ULONG_PTR outLen) {
  if (!inithash) return CKR_OPERATION_NOT_INITIALIZED;
  if (inLen > kMaxSingle) return CKR_DATA_LEN_RANGE;
  TK_HASH_ALG alg;
  CK_ULONG len;
  if (!HashAlg(g_mtype, &alg, &len)) {
    EndDigest();
    return CKR_MECHANISM_INVALID;
  }
  unsigned char digest[32];
  if (CK_RV rv = HashOnKey(slotID, alg, len, in, inLen, digest); rv != CKR_OK) return rv;
  return Deliver(digest, len, out, outLen);
}

CK_RV ZK_Hash_Update(const unsigned char* in, CK_ULONG inLen) {
  if (!inithash) return CKR_OPERATION_NOT_INITIALIZED;
  if (inLen < kMinPart || inLen > kMaxPart) return CKR_DATA_LEN_RANGE;
  TK_HASH_ALG alg;
  CK_ULONG len;
  if (!HashAlg(g_mtype, &alg, &len)) {
    EndDigest();
    return CKR_MECHANISM_INVALID;
  }
  if (g_parts.size() + inLen > kMaxMessage) return CKR_DATA_LEN_RANGE;
  g_parts.insert(g_parts.end(), in, in + inLen);
  return CKR_OK;
}

CK_RV ZK_Hash_Final(CK_SLOT_ID slotID, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
  TK_HASH_ALG alg;
  CK_ULONG len;
  if (!HashAlg(g_mtype, &alg, &len)) {
    EndDigest();
    return CKR_MECHANISM_INVALID;
  }
  // No part: the key refuses an empty message, and no earlier digest stands in for it.
  if (g_parts.empty()) return CKR_DEVICE_ERROR;
  // A size query or a too-small room needs no digest yet.
  unsigned char digest[32] = {};
  if (out != nullptr && *outLen >= len) {
    CK_RV rv = HashOnKey(slotID, alg, len, g_parts.data(), g_parts.size(), digest);
    if (rv != CKR_OK) return rv;
  }
  return Deliver(digest, len, out, outLen);
}

// Common checks of C_Digest, C_DigestUpdate and C_DigestFinal.
CK_RV CheckDigestCall(CK_SESSION_HANDLE hSession, bool device, CK_SESSION_OBJECT** s) {
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckSession(hSession, s); rv != CKR_OK) return rv;
  if (!inithash) return CKR_OPERATION_NOT_INITIALIZED;
  return device ? ZK_CheckDevice(*s) : CKR_OK;
}

}  // namespace

void ZK_DigestReset() {
  EndDigest();
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  p11::Lock lock;
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckLogin(s); rv != CKR_OK) return rv;
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CK_MECHANISM_INFO info{};
  if (CK_RV rv = ZK_CheckMechanism(pMechanism->mechanism, &info); rv != CKR_OK) return rv;
  if ((info.flags & CKF_DIGEST) == 0) return CKR_MECHANISM_PARAM_INVALID;
  return ZK_Hash_Init(s->slotID, pMechanism->mechanism);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  p11::Lock lock;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckDigestCall(hSession, true, &s); rv != CKR_OK) return rv;
  if (pulDigestLen == nullptr || (pData == nullptr && ulDataLen != 0)) return CKR_ARGUMENTS_BAD;
  return ZK_Hash(s->slotID, pData, ulDataLen, pDigest, pulDigestLen);
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  p11::Lock lock;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckDigestCall(hSession, true, &s); rv != CKR_OK) return rv;
  if (pPart == nullptr && ulPartLen != 0) return CKR_ARGUMENTS_BAD;
  return ZK_Hash_Update(pPart, ulPartLen);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  p11::Lock lock;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = CheckDigestCall(hSession, false, &s); rv != CKR_OK) return rv;
  if (pulDigestLen == nullptr) return CKR_ARGUMENTS_BAD;
  return ZK_Hash_Final(s->slotID, pDigest, pulDigestLen);
}
