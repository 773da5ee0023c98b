// Fuzzes the checks of PKCS#1 v1.5 blocks and DigestInfo that read what the key
// returns. The first byte picks the block type, the modulus length and the digest
// algorithm; blocks start with the right leading bytes so that the scan is reached, and
// every block the add functions make must check back to its data.
#include <openssl/obj_mac.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "p11_padding.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

const int kNids[] = {NID_md5, NID_sha1, NID_sha256, NID_sha384};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  ++data;
  --size;
  const int type = (sel & 1) ? 2 : 1;
  const int k = (sel & 2) ? 256 : 128;
  const int nid = kNids[(sel >> 2) & 3];

  // A block of the chosen type whose remaining bytes come from the input.
  unsigned char block[256];
  std::memset(block, (sel & 0x10) ? 0xFF : 0x00, sizeof block);
  block[0] = 0x00;
  block[1] = static_cast<unsigned char>((sel & 0x20) ? (sel >> 6) : type);
  std::memcpy(block + 2, data, size < static_cast<size_t>(k - 2) ? size : k - 2);
  unsigned char out[256];
  const int room = (sel & 0x80) ? 36 : 256;
  auto* check = type == 1 ? DT_RSA_padding_check_PKCS1_type_1 : DT_RSA_padding_check_PKCS1_type_2;
  const int len = check(out, room, block + 1, k - 1, k);
  Require(len >= -1 && len <= room && len <= k - 11);

  // The recovered data, as a signature check reads it.
  unsigned char digest[64];
  unsigned long digestLen = sizeof digest;
  if (len > 0) DecodeHash(nid, out, static_cast<unsigned long>(len), digest, &digestLen);
  digestLen = sizeof digest;
  if (size > 0) DecodeHash(nid, const_cast<unsigned char*>(data), size, digest, &digestLen);

  // Round trips over the input as data.
  const int flen = size > static_cast<size_t>(k - 11) ? k - 11 : static_cast<int>(size);
  int made = type == 1 ? DT_RSA_padding_add_PKCS1_type_1(block, k, data, flen)
                       : ZK_PadType2(reinterpret_cast<void*>(1), block, k, data, flen);
  Require(made == 1);
  Require(check(out, 256, block + 1, k - 1, k) == flen);
  Require(std::memcmp(out, data, static_cast<size_t>(flen)) == 0);

  unsigned char info[128];
  unsigned long infoLen = sizeof info;
  const unsigned long dlen = size > 64 ? 64 : size;
  if (EncodeHash(nid, const_cast<unsigned char*>(data), dlen, info, &infoLen) == 0) {
    digestLen = sizeof digest;
    const long rv = DecodeHash(nid, info, infoLen, digest, &digestLen);
    const bool fullLength = (nid == NID_md5 && dlen == 16) || (nid == NID_sha1 && dlen == 20) ||
                            (nid == NID_sha256 && dlen == 32) || (nid == NID_sha384 && dlen == 48);
    Require((rv == 0) == fullLength);
    if (rv == 0) Require(digestLen == dlen && std::memcmp(digest, data, dlen) == 0);
  }
  return 0;
}
