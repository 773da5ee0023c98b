// Signing and verification: C_SignInit/C_Sign/C_SignUpdate/C_SignFinal and
// C_VerifyInit/C_Verify over the key. The key digests the message; RSA signatures get their
// DigestInfo and PKCS#1 v1.5 type 1 block here, SM2 signatures their e = SM3(Z || M). When the
// key's digest answer carries flag byte 0 the private-key operation waits for the key's OK
// button: it runs on a worker thread while the calling thread shows the signing window with
// the text taken from the message.
//
// One signing and one verification operation exist for the whole module, each with its own
// key context: signing in capid, rsaid, rsa_hash_id, verification in g_verifyKey.
#include "p11_sign.h"

#include <openssl/obj_mac.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "QXBankDriver.h"
#include "gui_stuff.h"
#include "p11_module.h"
#include "p11_objects.h"
#include "p11_padding.h"
#include "p11_xml.h"

// ---- state ----

unsigned char CK_SignInit = 0;
unsigned char CK_VerifyInit = 0;

extern "C" {
ZK_P11_VISIBLE CK_ULONG capid = 0;
ZK_P11_VISIBLE CK_ULONG rsaid = 0;
ZK_P11_VISIBLE CK_ULONG rsa_hash_id = 0;

ZK_P11_VISIBLE ZK_DATA_BLOCK g_DataBlockArr[ZK_SIGN_PARTS] = {};
ZK_P11_VISIBLE int g_DataBlockId = 0;
ZK_P11_VISIBLE unsigned long long g_DataTotalSize = 0;

ZK_P11_VISIBLE int g_mainPid = 0;
}

KeyContext g_verifyKey;

int (*g_signThreadStart)(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                         void*) = pthread_create;

namespace {

constexpr CK_ULONG kMessageMax = 10240;      // longest message signed or verified (RSA)
constexpr CK_ULONG kSm2VerifyMax = 11968;    // Z || M in 12000 bytes
constexpr CK_ULONG kSm2SigLen = 64;          // r || s
constexpr unsigned kSm2ZInputLen = 210;      // ENTL, ID, a, b, G, public key
constexpr unsigned kRsaOutSize = 1024;       // output of the private-key operation
constexpr unsigned kSm2OutSize = 3992;       // largest result of the SM2 private-key operation
constexpr unsigned kRsaVerifyOutSize = 268;  // largest result of the public-key operation
constexpr long kSwOk = 0x9000;
constexpr long kGuiNoDevInfo = 0x30;  // GUISign: the device information cannot be read
constexpr long kGuiNoWorker = -1;     // GUISign: the worker thread cannot be started

// Default signer identity and the recommended 256-bit curve (a, b, Gx, Gy), big-endian.
const unsigned char kSm2Id[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                  '1', '2', '3', '4', '5', '6', '7', '8'};
const unsigned char kSm2Curve[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

bool is_sm2(CK_ULONG mech) {
  return mech == CKM_ZK_SM2_SM3_SIGN;
}

// Frees every collected part.
void parts_clear() {
  for (int i = 0; i < g_DataBlockId && i < ZK_SIGN_PARTS; ++i) {
    std::free(g_DataBlockArr[i].data);
    g_DataBlockArr[i] = {};
  }
  g_DataBlockId = 0;
  g_DataTotalSize = 0;
}

// The slot's cached PIN, or an empty text (which the key refuses).
const char* slot_pin(CK_SLOT_ID slot) {
  const char* pin = nullptr;
  int len = 0;
  return ZK_GetCachedPin(slot, &pin, &len) && pin ? pin : "";
}

// Records the mechanism; 0 for one outside the family.
CK_ULONG sign_mechanism(CK_MECHANISM_TYPE m, bool verify) {
  switch (m) {
    case CKM_RSA_PKCS:
      return verify ? 0 : CKM_RSA_PKCS;
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_ZK_SHA256_RSA_PKCS:
      return m;
    case CKM_ZK_SM2_SIGN:
    case CKM_ZK_SM2_SM3_SIGN:
      return CKM_ZK_SM2_SM3_SIGN;
    default:
      return 0;
  }
}

// The key context of the signing operation.
KeyContext sign_key() {
  return {capid, rsaid, rsa_hash_id};
}

CK_RV key_init(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey, bool verify) {
  if (!ZK_SlotDevice(slot)) return CKR_DEVICE_REMOVED;
  if (hKey == 0) return CKR_OBJECT_HANDLE_INVALID;
  const ZK_OBJECT* o = ZK_ObjectByHandle(hKey);
  if (!o) return CKR_OBJECT_HANDLE_INVALID;
  // Validate the mechanism before the key context changes.
  CK_ULONG mech = sign_mechanism(mechanism, verify);
  if (mech == 0) return CKR_MECHANISM_INVALID;
  if (CK_RV rv = ZK_CheckKeyUse(o, verify ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY,
                                is_sm2(mech) ? ZKK_SM2 : CKK_RSA, verify ? CKA_VERIFY : CKA_SIGN);
      rv != CKR_OK)
    return rv;
  if (verify) {
    g_verifyKey = {o->container, o->keyIndex, mech};
  } else {
    capid = o->container;
    rsaid = o->keyIndex;
    rsa_hash_id = mech;
  }
  return CKR_OK;
}

// Modulus length n in bytes of the context's RSA key: 128 or 256, else 0.
CK_ULONG rsa_modulus_len(void* dev, const KeyContext& key) {
  unsigned short bits = 0;
  long r =
      TKDR_GET_KEY_PAIR_LEN(dev, 0, static_cast<unsigned>(key.container),
                            static_cast<unsigned>(key.keyIndex), static_cast<TK_KEY_ALG>(0), &bits);
  if (r != kSwOk) return 0;
  CK_ULONG n = bits / 8;
  return n == 128 || n == 256 ? n : 0;
}

// e = SM3(Z || M) of the context's SM2 key into e (32 bytes), with the flag byte of the
// second digest. Z || M must fit the 12000-byte input.
CK_RV sm2_digest(void* dev, const KeyContext& key, const unsigned char* msg, CK_ULONG len,
                 unsigned char* e, unsigned char* flag) {
  TK_SM2_PUB_KEY pub;
  std::memset(&pub, 0, sizeof pub);
  if (TKDR_PUB_KEY_EXPORT(dev, 0, static_cast<unsigned>(key.container),
                          static_cast<unsigned>(key.keyIndex), static_cast<TK_KEY_ALG>(1),
                          &pub) != kSwOk)
    return CKR_DEVICE_ERROR;

  unsigned char zin[kSm2ZInputLen] = {0x00, 0x80};
  std::memcpy(zin + 2, kSm2Id, sizeof kSm2Id);
  std::memcpy(zin + 18, kSm2Curve, sizeof kSm2Curve);
  std::memcpy(zin + 146, pub.x, 32);
  std::memcpy(zin + 178, pub.y, 32);
  unsigned int zlen = kSm2ZInputLen;
  if (TKDR_HASH(dev, TK_HASH_SM3, zin, &zlen, nullptr) != kSwOk || zlen != 32)
    return CKR_DEVICE_ERROR;

  static_assert(32 + kSm2VerifyMax == 12000);
  unsigned char zm[12000] = {};
  std::memcpy(zm, zin, zlen);
  if (len) std::memcpy(zm + zlen, msg, len);
  unsigned int elen = static_cast<unsigned int>(zlen + len);
  if (TKDR_HASH(dev, TK_HASH_SM3, zm, &elen, flag) != kSwOk || elen != 32) return CKR_DEVICE_ERROR;
  std::memcpy(e, zm, 32);
  return CKR_OK;
}

struct DigestOf {
  unsigned int alg;
  int nid;
};
// Digest algorithm of an RSA mechanism with a digest; alg 0xFF for none.
DigestOf rsa_digest_of(CK_ULONG mech) {
  switch (mech) {
    case CKM_MD5_RSA_PKCS:
      return {TK_HASH_MD5, NID_md5};
    case CKM_SHA1_RSA_PKCS:
      return {TK_HASH_SHA1, NID_sha1};
    case CKM_ZK_SHA256_RSA_PKCS:
      return {TK_HASH_SHA256, NID_sha256};
    default:
      return {0xFF, 0};
  }
}

// The signing job the worker runs; it lives in the frame of GUISign, which joins the worker.
struct SignJob {
  void* dev;
  unsigned char app;
  unsigned char container;
  unsigned char keyIndex;
  bool sm2;
  const unsigned char* input;
  unsigned char* output;
  unsigned short length;
  const char* pin;
  long status;
};

void* PosixThreadMainRoutine(void* arg) {
  SignJob* job = static_cast<SignJob*>(arg);
  p11::KeyHeld held;  // waits its turn beside other threads' driver calls
  if (job->sm2)
    job->status = TKDR_SM2_PRI_EXE(job->dev, job->app, job->container, job->keyIndex, TK_SM2_SIGN,
                                   job->input, job->output, &job->length, job->pin);
  else
    job->status = TKDR_RSA_PRI_EXE(job->dev, job->app, job->container, job->keyIndex, job->input,
                                   job->output, job->length, job->pin);
  held.release();
  CloseSignTip();
  return nullptr;
}

// The private-key operation of one signature: directly when flag is non-zero, else under the
// signing window with the text of the message.
long private_op(p11::KeyHeld& held, CK_SLOT_ID slot, void* dev, unsigned char flag,
                const unsigned char* msg, CK_ULONG msgLen, const unsigned char* input,
                unsigned char* output, unsigned short* length) {
  const char* pin = slot_pin(slot);
  const bool sm2 = is_sm2(rsa_hash_id);
  const int c = static_cast<int>(capid), k = static_cast<int>(rsaid);
  if (flag != 0) {
    if (sm2) return TKDR_SM2_PRI_EXE(dev, 0, c, k, TK_SM2_SIGN, input, output, length, pin);
    return TKDR_RSA_PRI_EXE(dev, 0, c, k, input, output, *length, pin);
  }
  held.release();  // the worker runs the operation
  char text[kXmlTextSize];
  xml_confirm_text(msg, msgLen, text);
  return GUISign(dev, 0, static_cast<unsigned char>(c), static_cast<unsigned char>(k), input,
                 output, length, pin, text);
}

CK_RV sign_sm2(p11::KeyHeld& held, CK_SLOT_ID slot, void* dev, const unsigned char* data,
               CK_ULONG dataLen, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
  if (!signature) {
    *signatureLen = kSm2SigLen;
    return CKR_OK;
  }
  if (*signatureLen < kSm2SigLen) {
    *signatureLen = kSm2SigLen;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (dataLen > kMessageMax) return CKR_DATA_LEN_RANGE;
  unsigned char e[32];
  unsigned char flag = 1;
  if (CK_RV rv = sm2_digest(dev, sign_key(), data, dataLen, e, &flag); rv != CKR_OK) return rv;

  unsigned char out[kSm2OutSize] = {};
  unsigned short len = 32;
  if (CK_RV rv = ZK_CheckPinKey(slot); rv != CKR_OK) return rv;
  long r = private_op(held, slot, dev, flag, data, dataLen, e, out, &len);
  if (CK_RV rv = ZK_PinRefused(slot, r); rv != CKR_OK) return rv;
  if (r != kSwOk || len != kSm2SigLen) return CKR_DEVICE_ERROR;
  *signatureLen = kSm2SigLen;
  std::memcpy(signature, out, kSm2SigLen);
  capid = rsaid = rsa_hash_id = 0;
  return CKR_OK;
}

CK_RV sign_rsa(p11::KeyHeld& held, CK_SLOT_ID slot, void* dev, const unsigned char* data,
               CK_ULONG dataLen, CK_BYTE_PTR signature, CK_ULONG_PTR signatureLen) {
  const CK_ULONG n = rsa_modulus_len(dev, sign_key());
  if (n == 0) return CKR_DEVICE_ERROR;
  if (!signature) {
    *signatureLen = n;
    return CKR_OK;
  }
  if (*signatureLen < n) {
    *signatureLen = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (dataLen > kMessageMax) return CKR_DATA_LEN_RANGE;
  unsigned char msg[kMessageMax] = {};
  if (dataLen) std::memcpy(msg, data, dataLen);

  // T: the caller's data for CKM_RSA_PKCS, else the DigestInfo of the key's digest.
  const unsigned char* t = msg;
  CK_ULONG tlen = dataLen;
  unsigned char flag = 1;
  unsigned char info[256] = {};
  if (rsa_hash_id != CKM_RSA_PKCS) {
    DigestOf d = rsa_digest_of(rsa_hash_id);
    if (d.alg == 0xFF) return CKR_MECHANISM_INVALID;
    unsigned int len = static_cast<unsigned int>(dataLen);
    if (TKDR_HASH(dev, d.alg, msg, &len, &flag) != kSwOk) return CKR_DEVICE_ERROR;
    unsigned long infoLen = sizeof info;
    if (EncodeHash(d.nid, msg, len, info, &infoLen) != 0) return CKR_FUNCTION_FAILED;
    t = info;
    tlen = infoLen;
  }

  unsigned char block[256] = {};
  if (tlen == n) {
    std::memcpy(block, t, n);
  } else if (DT_RSA_padding_add_PKCS1_type_1(block, static_cast<int>(n), t,
                                             static_cast<int>(tlen)) != 1) {
    return CKR_FUNCTION_FAILED;
  }

  unsigned char out[kRsaOutSize] = {};
  unsigned short len = static_cast<unsigned short>(n);
  if (CK_RV rv = ZK_CheckPinKey(slot); rv != CKR_OK) return rv;
  long r = private_op(held, slot, dev, flag, data, dataLen, block, out, &len);
  if (CK_RV rv = ZK_PinRefused(slot, r); rv != CKR_OK) return rv;
  if (r != kSwOk) return CKR_DEVICE_ERROR;
  *signatureLen = n;
  std::memcpy(signature, out, n);
  capid = rsaid = rsa_hash_id = 0;
  return CKR_OK;
}

CK_RV verify_sm2(void* dev, const unsigned char* data, CK_ULONG dataLen,
                 const unsigned char* signature, CK_ULONG signatureLen) {
  const KeyContext& key = g_verifyKey;
  if (dataLen > kSm2VerifyMax) return CKR_DATA_LEN_RANGE;
  unsigned char in[96];
  if (CK_RV rv = sm2_digest(dev, key, data, dataLen, in, nullptr); rv != CKR_OK) return rv;
  if (signatureLen != kSm2SigLen) return CKR_FUNCTION_FAILED;
  std::memcpy(in + 32, signature, kSm2SigLen);
  unsigned char out[100] = {};
  unsigned short len = sizeof in;
  if (TKDR_SM2_PUB_EXE(dev, 0, static_cast<int>(key.container), static_cast<int>(key.keyIndex),
                       TK_SM2_VERIFY, in, out, &len) != kSwOk)
    return CKR_DEVICE_ERROR;
  g_verifyKey.mech = 0;
  return CKR_OK;
}

CK_RV verify_rsa(void* dev, const unsigned char* data, CK_ULONG dataLen,
                 const unsigned char* signature, CK_ULONG signatureLen) {
  const KeyContext& key = g_verifyKey;
  const CK_ULONG n = rsa_modulus_len(dev, key);
  if (n == 0) return CKR_DEVICE_ERROR;
  if (signatureLen != n) return CKR_DATA_LEN_RANGE;
  unsigned char raw[kRsaVerifyOutSize] = {};
  if (TKDR_RSA_PUB_EXE(dev, 0, static_cast<int>(key.container), static_cast<int>(key.keyIndex),
                       signature, raw, static_cast<unsigned short>(n)) != kSwOk)
    return CKR_DEVICE_ERROR;
  unsigned char info[256] = {};
  int infoLen = ZK_UnpadBlock(0x01, info, sizeof info, raw, static_cast<int>(n));
  if (infoLen < 0) return CKR_FUNCTION_FAILED;

  if (dataLen > kMessageMax) return CKR_DATA_LEN_RANGE;
  unsigned char msg[kMessageMax] = {};
  if (dataLen) std::memcpy(msg, data, dataLen);
  DigestOf d = rsa_digest_of(key.mech);
  if (d.alg == 0xFF) return CKR_MECHANISM_INVALID;
  unsigned char expected[256] = {};
  unsigned long expectedLen = sizeof expected;
  if (DecodeHash(d.nid, info, static_cast<unsigned long>(infoLen), expected, &expectedLen) != 0)
    return CKR_FUNCTION_FAILED;
  unsigned int len = static_cast<unsigned int>(dataLen);
  if (TKDR_HASH(dev, d.alg, msg, &len, nullptr) != kSwOk) return CKR_DEVICE_ERROR;
  if (expectedLen != len) return CKR_DATA_LEN_RANGE;
  if (std::memcmp(expected, msg, len) != 0) return CKR_DATA_INVALID;
  g_verifyKey.mech = 0;
  return CKR_OK;
}

// Arguments that would be read or written through a null pointer.
bool bad_input(const void* p, CK_ULONG len) {
  return !p && len != 0;
}

}  // namespace

// ---- internal layer ----

long GUISign(void* dev, unsigned char app, unsigned char container, unsigned char keyIndex,
             const unsigned char* input, unsigned char* output, unsigned short* length,
             const char* pin, char* text) {
  TK_DEV_INFO info;
  std::memset(&info, 0, sizeof info);
  p11::KeyHeld held;
  if (TKDR_GET_DEV_INFO(dev, &info) != kSwOk) return kGuiNoDevInfo;
  held.release();  // the worker holds the key for its operation
  const std::size_t mlen = strnlen(info.model, sizeof info.model);
  unsigned int type = 0;
  if (mlen == 7 && std::memcmp(info.model, "ZKM350C", 7) == 0)
    type = 2;
  else if (mlen == 7 && std::memcmp(info.model, "ZKM350E", 7) == 0)
    type = 1;

  SignJob job{dev, app, container, keyIndex, is_sm2(rsa_hash_id), input, output, *length, pin, 0};
  g_mainPid = static_cast<int>(getpid());
  pthread_t worker;
  if (g_signThreadStart(&worker, nullptr, PosixThreadMainRoutine, &job) != 0) return kGuiNoWorker;
  // The window runs until the worker closes it or the customer does; the key still decides.
  PopSignTip(type, text);
  pthread_join(worker, nullptr);
  *length = job.length;
  return job.status;
}

CK_RV ZK_SignInit(CK_SLOT_ID slotID, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey) {
  return key_init(slotID, mechanism, hKey, false);
}

CK_RV ZK_VerifyInit(CK_SLOT_ID slotID, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey) {
  return key_init(slotID, mechanism, hKey, true);
}

CK_RV ZK_Sign(CK_SLOT_ID slotID, const unsigned char* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
              CK_ULONG_PTR signatureLen) {
  void* dev = ZK_SlotDevice(slotID);
  if (!dev) return CKR_DEVICE_REMOVED;
  p11::KeyHeld held;
  if (is_sm2(rsa_hash_id))
    return sign_sm2(held, slotID, dev, data, dataLen, signature, signatureLen);
  return sign_rsa(held, slotID, dev, data, dataLen, signature, signatureLen);
}

CK_RV ZK_Verify(CK_SLOT_ID slotID, const unsigned char* data, CK_ULONG dataLen,
                const unsigned char* signature, CK_ULONG signatureLen) {
  void* dev = ZK_SlotDevice(slotID);
  if (!dev) return CKR_DEVICE_REMOVED;
  if (is_sm2(g_verifyKey.mech)) return verify_sm2(dev, data, dataLen, signature, signatureLen);
  return verify_rsa(dev, data, dataLen, signature, signatureLen);
}

void ZK_SignReset() {
  parts_clear();
  CK_SignInit = 0;
  CK_VerifyInit = 0;
  capid = rsaid = rsa_hash_id = 0;
  g_verifyKey = {};
}

// ---- entry points ----

namespace {

// Common start of C_SignInit and C_VerifyInit.
CK_RV op_init(unsigned char& flag, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
              CK_OBJECT_HANDLE hKey, bool verify) {
  if (CK_RV rv = ZK_CheckInit(); rv != CKR_OK) return rv;
  if (!pMechanism) return CKR_ARGUMENTS_BAD;
  flag = 0;
  if (!verify) parts_clear();  // parts of an abandoned operation are not signed later
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = ZK_CheckSession(hSession, &s); rv != CKR_OK) return rv;
  if (CK_RV rv = ZK_CheckLogin(s); rv != CKR_OK) return rv;
  CK_MECHANISM_INFO info;
  if (CK_RV rv = ZK_CheckMechanism(pMechanism->mechanism, &info); rv != CKR_OK) return rv;
  CK_RV rv = verify ? ZK_VerifyInit(s->slotID, pMechanism->mechanism, hKey)
                    : ZK_SignInit(s->slotID, pMechanism->mechanism, hKey);
  if (rv == CKR_OK) flag = 1;
  return rv;
}

// Operation check and session lookup of the continuation calls.
CK_RV op_session(unsigned char flag, CK_SESSION_HANDLE hSession, CK_SESSION_OBJECT** s) {
  if (!flag) return CKR_OPERATION_NOT_INITIALIZED;
  return ZK_CheckSession(hSession, s);
}

}  // namespace

extern "C" {

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  p11::Lock lock;
  return op_init(CK_SignInit, hSession, pMechanism, hKey, false);
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  p11::Lock lock;
  if (bad_input(pData, ulDataLen) || !pulSignatureLen) return CKR_ARGUMENTS_BAD;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = op_session(CK_SignInit, hSession, &s); rv != CKR_OK) return rv;
  parts_clear();
  CK_RV rv = ZK_Sign(s->slotID, pData, ulDataLen, pSignature, pulSignatureLen);
  if (!(rv == CKR_OK && !pSignature)) CK_SignInit = 0;
  return rv;
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  p11::Lock lock;
  if (bad_input(pPart, ulPartLen)) return CKR_ARGUMENTS_BAD;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = op_session(CK_SignInit, hSession, &s); rv != CKR_OK) return rv;
  if (g_DataBlockId >= ZK_SIGN_PARTS) {
    // No more parts can be held: the operation ends rather than sign a part of the message.
    parts_clear();
    CK_SignInit = 0;
    return CKR_DATA_LEN_RANGE;
  }
  unsigned char* copy = static_cast<unsigned char*>(std::malloc(ulPartLen ? ulPartLen : 1));
  if (!copy) return CKR_HOST_MEMORY;
  if (ulPartLen) std::memcpy(copy, pPart, ulPartLen);
  g_DataBlockArr[g_DataBlockId++] = {copy, ulPartLen};
  g_DataTotalSize += ulPartLen;
  return CKR_OK;
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                  CK_ULONG_PTR pulSignatureLen) {
  p11::Lock lock;
  if (!pulSignatureLen) return CKR_ARGUMENTS_BAD;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = op_session(CK_SignInit, hSession, &s); rv != CKR_OK) return rv;
  const CK_ULONG total = static_cast<CK_ULONG>(g_DataTotalSize);
  if (!pSignature) return ZK_Sign(s->slotID, nullptr, total, nullptr, pulSignatureLen);

  unsigned char* joined = static_cast<unsigned char*>(std::malloc(total ? total : 1));
  CK_RV rv = CKR_HOST_MEMORY;
  if (joined) {
    CK_ULONG off = 0;
    for (int i = 0; i < g_DataBlockId; ++i) {
      if (g_DataBlockArr[i].len)
        std::memcpy(joined + off, g_DataBlockArr[i].data, g_DataBlockArr[i].len);
      off += g_DataBlockArr[i].len;
    }
    parts_clear();
    rv = ZK_Sign(s->slotID, joined, total, pSignature, pulSignatureLen);
    std::free(joined);
  }
  parts_clear();
  CK_SignInit = 0;
  return rv;
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  p11::Lock lock;
  return op_init(CK_VerifyInit, hSession, pMechanism, hKey, true);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  p11::Lock lock;
  if (bad_input(pData, ulDataLen) || bad_input(pSignature, ulSignatureLen))
    return CKR_ARGUMENTS_BAD;
  CK_SESSION_OBJECT* s = nullptr;
  if (CK_RV rv = op_session(CK_VerifyInit, hSession, &s); rv != CKR_OK) return rv;
  CK_RV rv = ZK_Verify(s->slotID, pData, ulDataLen, pSignature, ulSignatureLen);
  CK_VerifyInit = 0;
  return rv;
}

}  // extern "C"
