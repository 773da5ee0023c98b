// PKCS#1 v1.5 block types 1 and 2 and the DigestInfo of RSA signatures.
#include "p11_padding.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

namespace {

// AddBlock enforces the same minimum through its 11, which is three fixed bytes plus these eight.
// Change both together, or blocks built here may fail CheckBlock.
constexpr int kMinPad = 8;

// Shared check of both block types: from[0] is the type byte, the padding runs up to
// the first 0x00 and each of its bytes must pass isPad.
template <typename IsPad>
int CheckBlock(unsigned char type, IsPad isPad, unsigned char* to, int tlen,
               const unsigned char* from, int flen, int num) {
  // The caller has dropped the leading 0x00, so a 128-byte modulus means flen 127 and num 128.
  if (from == nullptr || flen < 2 || num != flen + 1 || tlen < 0 || from[0] != type) return -1;
  int j = 1;
  while (j < flen && from[j] != 0x00) {
    if (!isPad(from[j])) return -1;
    ++j;
  }
  if (j >= flen) return -1;  // no 0x00 separator
  if (j - 1 < kMinPad) return -1;
  // Example with flen 127 and 51 data bytes: the padding fills from[1..74], the separator sits at
  // j = 75, and len = 127 - 76 = 51.
  const int len = flen - (j + 1);
  if (len > tlen) return -1;
  // Empty data is valid: the result is then 0, even with a null to, so callers must test for a
  // negative value rather than for zero.
  if (len > 0) {
    if (to == nullptr) return -1;
    std::memcpy(to, from + j + 1, static_cast<size_t>(len));
  }
  return len;
}

// Shared layout of both block types: 0x00, type, tlen - 3 - flen bytes from fill, 0x00,
// the data.
template <typename Fill>
int AddBlock(unsigned char type, Fill fill, unsigned char* to, int tlen, const unsigned char* from,
             int flen) {
  // Testing tlen < 11 first keeps tlen - 11 from going negative, and subtracting there avoids the
  // overflow that flen + 11 could cause. What passes leaves pad at 8 or more.
  if (to == nullptr || flen < 0 || tlen < 11 || flen > tlen - 11) return 0;
  if (from == nullptr && flen != 0) return 0;
  const int pad = tlen - 3 - flen;
  to[0] = 0x00;
  to[1] = type;
  // When fill fails, to already holds the header and perhaps some filler, so its content means
  // nothing after a 0.
  if (!fill(to + 2, pad)) return 0;
  to[2 + pad] = 0x00;
  if (flen > 0) std::memcpy(to + 3 + pad, from, static_cast<size_t>(flen));
  return 1;
}

}  // namespace

long EncodeHash(int nid, unsigned char* digest, unsigned long digestLen, unsigned char* out,
                unsigned long* outLen) {
  if (outLen == nullptr || (digest == nullptr && digestLen != 0) || digestLen > INT_MAX) return -1;
  // For a known nid this is OpenSSL's own static object. X509_ALGOR_set0 takes it over without a
  // copy, and freeing sig leaves it intact.
  ASN1_OBJECT* obj = OBJ_nid2obj(nid);
  if (obj == nullptr || OBJ_length(obj) == 0) return -1;
  X509_SIG* sig = X509_SIG_new();
  if (sig == nullptr) return -1;
  long rv = -1;
  X509_ALGOR* alg = nullptr;
  ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_getm(sig, &alg, &octets);
  if (X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr) == 1 &&
      ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(digestLen)) == 1) {
    // The first pass, without a buffer, only measures the encoding, so nothing is written to out
    // before the room is known to suffice.
    const int need = i2d_X509_SIG(sig, nullptr);
    if (need > 0) {
      if (static_cast<unsigned long>(need) > *outLen || out == nullptr) {
        *outLen = static_cast<unsigned long>(need);
      } else {
        // i2d moves the pointer it is given past the written bytes, hence the copy of out.
        unsigned char* p = out;
        if (i2d_X509_SIG(sig, &p) == need) {
          *outLen = static_cast<unsigned long>(need);
          rv = 0;
        }
      }
    }
  }
  X509_SIG_free(sig);
  return rv;
}

long DecodeHash(int nid, unsigned char* in, unsigned long inLen, unsigned char* digest,
                unsigned long* digestLen) {
  if (in == nullptr || digestLen == nullptr || inLen == 0 || inLen > 1024) return -1;
  const EVP_MD* md = EVP_get_digestbynid(nid);
  if (md == nullptr) return -1;
  const unsigned char* p = in;
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(inLen));
  if (sig == nullptr) return -1;
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* octets = nullptr;
  X509_SIG_get0(sig, &alg, &octets);
  const ASN1_OBJECT* obj = nullptr;
  X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
  long rv = -1;
  // The length must match before the copy below, since dig holds just EVP_MAX_MD_SIZE bytes.
  if (OBJ_obj2nid(obj) == nid && ASN1_STRING_length(octets) == EVP_MD_get_size(md)) {
    // Only the exact encoding of this DigestInfo counts: re-encode and compare it whole.
    unsigned char expect[128];
    unsigned long expectLen = sizeof expect;
    const auto len = static_cast<unsigned long>(ASN1_STRING_length(octets));
    unsigned char dig[EVP_MAX_MD_SIZE];
    std::memcpy(dig, ASN1_STRING_get0_data(octets), len);
    // d2i stops at the end of the structure and ignores what follows. A 51-byte DigestInfo with
    // one extra byte parses, but fails here because 51 != 52. Comparing lengths first also keeps
    // memcmp inside expect.
    if (EncodeHash(nid, dig, len, expect, &expectLen) == 0 && expectLen == inLen &&
        std::memcmp(expect, in, inLen) == 0) {
      // *digestLen carries the room in and the length out, so the room is saved before it is
      // overwritten.
      const unsigned long room = *digestLen;
      *digestLen = len;
      if (room >= len && digest != nullptr) {
        std::memcpy(digest, dig, len);
        rv = 0;
      }
    }
  }
  X509_SIG_free(sig);
  return rv;
}

int DT_RSA_padding_add_PKCS1_type_1(unsigned char* to, int tlen, const unsigned char* from,
                                    int flen) {
  return AddBlock(
      0x01,
      [](unsigned char* pad, int n) {
        std::memset(pad, 0xFF, static_cast<size_t>(n));
        return true;
      },
      to, tlen, from, flen);
}

int DT_RSA_padding_check_PKCS1_type_1(unsigned char* to, int tlen, const unsigned char* from,
                                      int flen, int num) {
  return CheckBlock(
      0x01, [](unsigned char b) { return b == 0xFF; }, to, tlen, from, flen, num);
}

int ZK_PadType2(void* deviceHandle, unsigned char* to, int tlen, const unsigned char* from,
                int flen) {
  auto fill = [deviceHandle](unsigned char* pad, int n) {
    if (!gen_random(deviceHandle, static_cast<unsigned long>(n), pad)) return false;
    // A zero in the filler would be read as the separator by CheckBlock and shift the start of the
    // data. Each one is redrawn until it is non-zero, and the other bytes stay as drawn.
    for (int i = 0; i < n; ++i) {
      while (pad[i] == 0x00) {
        if (!gen_random(deviceHandle, 1, pad + i)) return false;
      }
    }
    return true;
  };
  return AddBlock(0x02, fill, to, tlen, from, flen);
}

int DT_RSA_padding_check_PKCS1_type_2(unsigned char* to, int tlen, const unsigned char* from,
                                      int flen, int num) {
  // The padding ends at the first 0x00, so every byte before it is non-zero.
  return CheckBlock(
      0x02, [](unsigned char) { return true; }, to, tlen, from, flen, num);
}

int ZK_UnpadBlock(unsigned char type, unsigned char* to, int tlen, const unsigned char* block,
                  int k) {
  if (block == nullptr || k < 1 || block[0] != 0x00) return -1;
  if (type == 0x01) return DT_RSA_padding_check_PKCS1_type_1(to, tlen, block + 1, k - 1, k);
  if (type == 0x02) return DT_RSA_padding_check_PKCS1_type_2(to, tlen, block + 1, k - 1, k);
  return -1;
}

bool gen_random(void* deviceHandle, unsigned long len, unsigned char* buf) {
  // The handle is only tested for null; the bytes come from OpenSSL. The limit keeps the cast to
  // int below from changing len.
  if (deviceHandle == nullptr || buf == nullptr || len > INT_MAX) return false;
  if (len == 0) return true;
  return RAND_bytes(buf, static_cast<int>(len)) == 1;
}
