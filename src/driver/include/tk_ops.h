// Private- and public-key operations, secret keys and symmetric operations.
//
// Key position arguments (application, container, key index) are cut to their low
// 8 bits. Every call returns 0x9000, another key status word or a TK_RESULT; outputs
// are written only on success.
#pragma once

#include "tk_base.h"

// Operation byte of the SM2 commands, passed to the key unchanged.
typedef unsigned char TK_SM2_OP;
enum {
  TK_SM2_SIGN = 0,     // private operation
  TK_SM2_VERIFY = 0,   // public operation
  TK_SM2_DECRYPT = 1,  // private operation
  TK_SM2_ENCRYPT = 1   // public operation
};

// Type byte of a secret key.
typedef unsigned char TK_SYM_TYPE;
enum {
  TK_SYM_SM1 = 2,   // 32-byte key
  TK_SYM_3DES = 3,  // three-key 3DES, 24-byte key
  TK_SYM_DES = 4,   // 8-byte key
  TK_SYM_AES = 5    // AES-128, 16-byte key
};

// Mode byte of the cipher commands; the key chains CBC from its own starting value.
typedef unsigned char TK_SYM_MODE;
enum { TK_SYM_ECB = 1, TK_SYM_CBC = 2 };

// Longest inputs of the operations (each request must fit under its MAC).
#define TK_SM2_PRI_MAX_IN 3948
#define TK_SM2_PUB_MAX_IN 3964
#define TK_SYM_ENC_MAX_IN 4076
#define TK_SYM_DEC_MAX_IN 4089

// Raw RSA private-key operation on one block of len bytes (128 or 256), with the user
// PIN (6 to 16 characters) checked by the key in the same command. out receives len
// bytes. May wait on the key for its OK button. mode != 0 tags the input "SSL" in place
// of "SGN".
TK_API long TK_RSA_PRI_EXE(void* handle, int app, int container, int key_index,
                           const unsigned char* in, unsigned char* out, unsigned short len,
                           const char* pin, int mode);
TK_API long TKDR_RSA_PRI_EXE(void* handle, int app, int container, int key_index,
                             const unsigned char* in, unsigned char* out, unsigned short len,
                             const char* pin);

// Raw RSA public-key operation; out receives exactly len bytes.
TK_API long TK_RSA_PUB_EXE(void* handle, int app, int container, int key_index,
                           const unsigned char* in, unsigned char* out, unsigned short len);
TK_API long TKDR_RSA_PUB_EXE(void* handle, int app, int container, int key_index,
                             const unsigned char* in, unsigned char* out, unsigned short len);

// SM2 private-key operation: op 0 signs the 32-byte digest e (*len = 32 in; out
// receives r || s and *len = 64), op 1 decrypts. *len is the input length on entry
// (at most TK_SM2_PRI_MAX_IN) and the result length on success; other than a signature,
// the result is at most as long as the input, so out needs room for max(*len, 64).
TK_API long TK_SM2_PRI_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                           const unsigned char* in, unsigned char* out, unsigned short* len,
                           const char* pin);
TK_API long TKDR_SM2_PRI_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                             const unsigned char* in, unsigned char* out, unsigned short* len,
                             const char* pin);

// SM2 public-key operation: op 1 encrypts (out receives the ciphertext C1 || C3 || C2,
// exactly *len + 97 bytes, and *len its length); any other op
// verifies e || r || s (96 bytes): 0x9000 means the key accepted the signature, *len
// receives the answer payload length and out is left alone. *len on entry is the input
// length, at most TK_SM2_PUB_MAX_IN.
TK_API long TK_SM2_PUB_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                           const unsigned char* in, unsigned char* out, unsigned short* len);
TK_API long TKDR_SM2_PUB_EXE(void* handle, int app, int container, int key_index, TK_SM2_OP op,
                             const unsigned char* in, unsigned char* out, unsigned short* len);

// 1 when a secret key is present at the position, 0 when none; otherwise a failure.
TK_API long TKDR_SYM_EXIST(void* handle, int app, int container, int key_index);
// Generates a secret key of the type on the key (the type goes to the key unchecked).
TK_API long TKDR_SYM_GEN(void* handle, int app, int container, int key_index, TK_SYM_TYPE type);
// Imports a secret key: key holds the type's key length of bytes; types 2..5.
TK_API long TKDR_SYM_IMPORT(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                            const unsigned char* key);
// Exports a secret key: keyOut (room for 32 bytes) receives the key, typeOut its type.
TK_API long TKDR_SYM_EXPORT(void* handle, int app, int container, int key_index,
                            unsigned char* keyOut, unsigned char* typeOut);
TK_API long TKDR_SYM_DEL(void* handle, int app, int container, int key_index);
// Encryption on the key of 1..TK_SYM_ENC_MAX_IN bytes. out receives the ciphertext, a
// whole number of cipher blocks and at most inLen rounded up to the next whole block
// (a whole block more when inLen is one already); *outLen its length (outLen may be
// null).
TK_API long TKDR_SYM_ENC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                         TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen,
                         unsigned char* out, unsigned short* outLen);
// Decryption on the key of 1..TK_SYM_DEC_MAX_IN bytes. out receives the plaintext (at
// most inLen bytes), *outLen its length; outLen is required.
TK_API long TKDR_SYM_DEC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                         TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen,
                         unsigned char* out, unsigned short* outLen);

#ifdef __cplusplus
// Type byte of a three-letter type name ("3DS" 3, "DES" 4, "AES" 5, "SM1" 2), 0 for
// any other name; case-sensitive.
TK_API_CXX int get_sym_key_type(const char* name);
// Key length of a type byte (32, 24, 8, 16 for 2, 3, 4, 5), 0 for any other.
TK_API_CXX int get_sym_key_len(unsigned char type);
#endif
