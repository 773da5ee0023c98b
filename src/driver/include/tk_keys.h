// Digests, random numbers, key pairs and key export and import.
#pragma once

#include "tk_base.h"

// Digest algorithm (low byte used).
typedef unsigned int TK_HASH_ALG;
enum {
  TK_HASH_MD5 = 0,     // 16 bytes
  TK_HASH_SHA1 = 1,    // 20 bytes
  TK_HASH_SHA256 = 3,  // 32 bytes
  TK_HASH_SM3 = 4      // 32 bytes, computed by the key only
};

// Stage of a digest frame.
typedef unsigned char TK_HASH_STAGE;
enum {
  TK_HASH_WHOLE = 7,   // whole message in one frame
  TK_HASH_FIRST = 3,   // first segment
  TK_HASH_MIDDLE = 2,  // middle segment
  TK_HASH_LAST = 6     // last segment
};

// Key-pair algorithm selector: 0 selects the RSA commands, any other value the SM2
// commands, which carry it as their algorithm byte (low byte used).
typedef unsigned int TK_KEY_ALG;
enum { TK_ALG_RSA = 0, TK_ALG_SM2 = 1 };

// Key records. Numbers are big-endian byte strings at the start of their fields,
// followed by zeros; integer fields are in host byte order. The RSA length is in bits
// at the TKDR_ interface and in bytes at the TK_RSA_ commands.
typedef struct TK_RSA_PUB_KEY {
  uint16_t len;
  uint8_t n[256];
  uint8_t e[256];
} TK_RSA_PUB_KEY;

typedef struct TK_RSA_PRI_KEY {
  uint16_t len;
  uint8_t n[256];
  uint8_t e[256];
  uint8_t d[256];
  uint8_t p[256];  // first len/2 bytes used, as for q, dp, dq and qinv
  uint8_t q[256];
  uint8_t dp[256];    // d mod (p - 1)
  uint8_t dq[256];    // d mod (q - 1)
  uint8_t qinv[256];  // q^-1 mod p
} TK_RSA_PRI_KEY;

typedef struct TK_SM2_PUB_KEY {
  uint32_t kind;  // 2 on export; not read on import
  uint32_t bits;  // 256
  uint8_t x[32];
  uint8_t y[32];
} TK_SM2_PUB_KEY;

typedef struct TK_SM2_PRI_KEY {
  uint32_t kind;  // not read
  uint32_t bits;  // must be 256
  uint8_t d[32];
} TK_SM2_PRI_KEY;

#ifdef __cplusplus
static_assert(sizeof(TK_RSA_PUB_KEY) == 514, "TK_RSA_PUB_KEY is 514 bytes");
static_assert(sizeof(TK_RSA_PRI_KEY) == 2050, "TK_RSA_PRI_KEY is 2050 bytes");
static_assert(sizeof(TK_SM2_PUB_KEY) == 72, "TK_SM2_PUB_KEY is 72 bytes");
static_assert(sizeof(TK_SM2_PRI_KEY) == 40, "TK_SM2_PRI_KEY is 40 bytes");
#endif

// Digest of len bytes of data on the key (on the computer for MD5, SHA-1 and SHA-256
// when the key answers with its flag byte alone). data holds the message and room for
// at least 32 bytes; on 0x9000 the digest is at its start, *len its length and *flag
// (may be null) the flag byte of the key's first answer: 0 means the customer confirms
// the next signature on the key. Any failure is -299.
TK_API long TKDR_HASH(void* handle, unsigned int alg, unsigned char* data, unsigned int* len,
                      unsigned char* flag);
// len (low byte) random bytes from the key into out.
TK_API long TKDR_RANDOM_GEN(void* handle, int len, unsigned char* out);

// Key pairs at a position (application, container, key index).
// The presence byte (1 present, 0 absent) or a failure; a key status word is returned
// as it is, so only 0 and 1 are presence answers.
TK_API long TKDR_KEY_PAIR_EXIST(void* handle, unsigned int app, unsigned int container,
                                unsigned int key_index, TK_KEY_ALG alg);
// RSA: bits 1024 or 2048; SM2: the bit length the key takes (256).
TK_API long TKDR_KEY_PAIR_GEN(void* handle, unsigned int app, unsigned int container,
                              unsigned int key_index, unsigned short bits, TK_KEY_ALG alg);
TK_API long TKDR_KEY_PAIR_DEL(void* handle, unsigned int app, unsigned int container,
                              unsigned int key_index, TK_KEY_ALG alg);
// Key length in bits into *bits; *bits is unchanged on failure.
TK_API long TKDR_GET_KEY_PAIR_LEN(void* handle, unsigned int app, unsigned int container,
                                  unsigned int key_index, TK_KEY_ALG alg, unsigned short* bits);

// Command layer of the key pairs (the RSA commands count in bytes).
TK_API long TK_RSA_EXIST(void* handle, unsigned char app, unsigned char container,
                         unsigned char key_index);
TK_API long TK_RSA_GEN(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned short bytes);
TK_API long TK_RSA_DEL(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index);
// 128 or 256 into *out.
TK_API long TK_GET_RSA_MLEN(void* handle, unsigned char app, unsigned char container,
                            unsigned char key_index, unsigned short* out);
TK_API long TK_KEY_PAIR_EXIST(void* handle, unsigned char app, unsigned char container,
                              unsigned char key_index, unsigned char alg);
TK_API long TK_KEY_PAIR_GEN(void* handle, unsigned char app, unsigned char container,
                            unsigned char key_index, unsigned short bits, unsigned char alg);
TK_API long TK_KEY_PAIR_DEL(void* handle, unsigned char app, unsigned char container,
                            unsigned char key_index, unsigned char alg);
TK_API long TK_GET_KEY_PAIR_LEN(void* handle, unsigned char app, unsigned char container,
                                unsigned char key_index, unsigned char alg, unsigned short* out);

// Public-key export and key import. record is a TK_RSA_PUB_KEY / TK_RSA_PRI_KEY for
// alg 0 (length in bits) and a TK_SM2_PUB_KEY / TK_SM2_PRI_KEY otherwise.
// On failure the export leaves the record as it was.
TK_API long TKDR_PUB_KEY_EXPORT(void* handle, unsigned int app, unsigned int container,
                                unsigned int key_index, TK_KEY_ALG alg, void* record);
// The caller's record is never changed.
TK_API long TKDR_PUB_KEY_IMPORT(void* handle, unsigned int app, unsigned int container,
                                unsigned int key_index, TK_KEY_ALG alg, const void* record);
TK_API long TKDR_PRI_KEY_IMPORT(void* handle, unsigned int app, unsigned int container,
                                unsigned int key_index, TK_KEY_ALG alg, const void* record);
