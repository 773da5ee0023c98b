// Signing and verification state and internal layer (the C_ entry points are in
// p11_sign.cpp). Callers hold the module lock.
#pragma once

#include <pthread.h>

#include "p11_module.h"

// Parts C_SignUpdate can hold for one operation.
constexpr int ZK_SIGN_PARTS = 1024;

struct ZK_DATA_BLOCK {
  unsigned char* data;  // heap copy of one part, owned by the module
  CK_ULONG len;
};

// A signing / verification operation is active.
extern unsigned char CK_SignInit;
extern unsigned char CK_VerifyInit;

// Key context of the signing operation: container, key index and recorded mechanism (0
// after a successful signature).
ZK_P11_EXPORT CK_ULONG capid;
ZK_P11_EXPORT CK_ULONG rsaid;
ZK_P11_EXPORT CK_ULONG rsa_hash_id;

// Key context of the verification operation, the same three (mech 0 after a successful
// verification).
struct KeyContext {
  CK_ULONG container;
  CK_ULONG keyIndex;
  CK_ULONG mech;
};
extern KeyContext g_verifyKey;

// Parts collected by C_SignUpdate, in order.
ZK_P11_EXPORT ZK_DATA_BLOCK g_DataBlockArr[ZK_SIGN_PARTS];
ZK_P11_EXPORT int g_DataBlockId;
ZK_P11_EXPORT unsigned long long g_DataTotalSize;

// Process id recorded before a signing worker starts.
ZK_P11_EXPORT int g_mainPid;

CK_RV ZK_SignInit(CK_SLOT_ID slotID, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey);
CK_RV ZK_VerifyInit(CK_SLOT_ID slotID, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE hKey);
CK_RV ZK_Sign(CK_SLOT_ID slotID, const unsigned char* data, CK_ULONG dataLen, CK_BYTE_PTR signature,
              CK_ULONG_PTR signatureLen);
CK_RV ZK_Verify(CK_SLOT_ID slotID, const unsigned char* data, CK_ULONG dataLen,
                const unsigned char* signature, CK_ULONG signatureLen);

// Starts the signing worker (pthread_create; tests replace it).
extern int (*g_signThreadStart)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The private-key operation of a confirmed signature: the worker thread runs it while the
// calling thread shows the signing window (type from the key's model) with text, and is
// joined. The key's status (0x9000 on success), 0x30 when the device information cannot be
// read, -1 when the worker cannot be started (no window then). *length: in, the input
// length; out, the result length.
long GUISign(void* dev, unsigned char app, unsigned char container, unsigned char keyIndex,
             const unsigned char* input, unsigned char* output, unsigned short* length,
             const char* pin, char* text);
