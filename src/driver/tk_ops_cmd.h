// Command layer of the secret-key commands (internal to the driver library).
#pragma once

#include "include/tk_ops.h"

// Declares the commands for secret keys addressed by app, container and key_index, from presence
// and generation to encryption and decryption; they return TK_OK or an error code.
long TK_SYM_EXIST(void* handle, int app, int container, int key_index);
long TK_SYM_GEN(void* handle, int app, int container, int key_index, TK_SYM_TYPE type);
// key must hold as many bytes as get_sym_key_len gives for type.
long TK_SYM_IMPORT(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                   const unsigned char* key);
// keyOut needs room for 32 bytes, the longest key, because the type is known only afterwards.
long TK_SYM_EXPORT(void* handle, int app, int container, int key_index, unsigned char* keyOut,
                   unsigned char* typeOut);
long TK_SYM_DEL(void* handle, int app, int container, int key_index);
long TK_SYM_ENC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen, unsigned char* out,
                unsigned short* outLen);
// outLen is required here, while TK_SYM_ENC accepts null for it.
long TK_SYM_DEC(void* handle, int app, int container, int key_index, TK_SYM_TYPE type,
                TK_SYM_MODE mode, const unsigned char* in, unsigned short inLen, unsigned char* out,
                unsigned short* outLen);
