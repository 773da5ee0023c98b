// Internal command layer of the digests, random numbers and key export and import
// (not exported from the library; the tests link the static driver).
#pragma once

#include <cstddef>
#include <cstdint>

#include "include/tk_keys.h"

// Digest on the key. 0x9000 with *len := the digest length the key returned (0 when it
// answered its flag byte alone), -2, -22, -8 or the skeleton's results.
long TK_HASH(void* handle, unsigned char alg, unsigned char* data, unsigned int* len,
             unsigned char* flag);
// len random bytes into out (no session refresh, no mark check).
long TK_RANDOM_GEN(void* handle, unsigned char len, unsigned char* out);
// Digest on the computer over *len bytes of data, written over its start: 0, or -1 for
// algorithms other than MD5, SHA-1 and SHA-256.
int aid_HashData(unsigned int alg, unsigned char* data, unsigned int* len);
// SHA-1 (1) or SHA-256 (3) through the EVP digest interface: 0 or -1.
int aid_OpenSSL_Hash(unsigned int alg, unsigned char* data, unsigned int* len);

namespace zkdrv {

inline constexpr std::size_t kHashSegment = 4000;   // largest stage
inline constexpr std::size_t kHashOneStage = 3999;  // longest message sent whole
inline constexpr std::uint8_t kInsHash = 0x66;
inline constexpr std::uint8_t kInsRandom = 0x11;

// Digest length of an algorithm; 0 for an unknown one.
unsigned hash_digest_len(unsigned char alg);
// True when the needle occurs in the n bytes at hay.
bool xml_find_str(const std::uint8_t* hay, std::size_t n, const char* needle);
// True when the message looks like XML text.
bool hash_xml_check(const std::uint8_t* msg, std::size_t n);
// Length of the next segment of a message (or remainder) of at least 4000 bytes:
// 4000, or for XML the last element boundary in its first 4000 bytes; 0 for none.
std::size_t hash_segement(const std::uint8_t* msg, std::size_t n, bool xml);

}  // namespace zkdrv

// Public-key export: the record is zeroed and filled on 0x9000, untouched otherwise.
// TK_RSA_PUB_EXPORT gives the length in bytes; TK_PUB_KEY_EXPORT fills a TK_SM2_PUB_KEY,
// or for alg 0 a TK_RSA_PUB_KEY with the length in bits.
long TK_RSA_PUB_EXPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, TK_RSA_PUB_KEY* record);
long TK_PUB_KEY_EXPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, void* record);
// Key import. The TK_RSA_ forms take the length in bytes (128, 256), the alg-0 forms of
// TK_PUB_KEY_IMPORT and TK_PRI_KEY_IMPORT in bits (1024, 2048); SM2 records need 256.
long TK_RSA_PUB_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, const TK_RSA_PUB_KEY* record);
long TK_RSA_PRI_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, const TK_RSA_PRI_KEY* record);
long TK_PUB_KEY_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, const void* record);
long TK_PRI_KEY_IMPORT(void* handle, unsigned char app, unsigned char container,
                       unsigned char key_index, unsigned char alg, const void* record);
