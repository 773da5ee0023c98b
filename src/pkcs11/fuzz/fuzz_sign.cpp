// Signature checks of C_Verify over the in-process software key. The fuzzed bytes become
// the block that the key's public-key operation gives back (made into a signature with the
// private key, so that the block reaches the padding and DigestInfo checks), either whole or
// as the DigestInfo inside a sound type 1 block; or an SM2 signature of any length.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/fuzz/asan_options.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "p11_module.h"
#include "p11_objects.h"

namespace {

constexpr std::size_t kN = 128;

struct Setup {
  keysim::Key key;
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  CK_SESSION_HANDLE h = 0;
  CK_OBJECT_HANDLE rsaKey = 0, sm2Key = 0;

  Setup() {
    key.pairs.at(0, 0)->rsa = keysim::Pkey(EVP_PKEY_dup(rsa));
    key.pairs.at(0, 1)->sm2 = keysim::pk::sm2_generate();
    const std::string name = "fuzz";
    std::copy(name.begin(), name.end(), key.dev.cap_area.begin() + ZK_CapNameOff(0));
    key.dev.cap_area[ZK_CapLenOff(0)] = static_cast<unsigned char>(name.size());
    key.dev.cap_area[ZK_CapLenOff(0) + 1] = 0;
    zk::inproc::attach(&key);
    if (C_Initialize(nullptr) != CKR_OK) std::abort();
    if (C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK)
      std::abort();
    std::string pin = ZK_DEFAULT_USER_PIN;
    if (C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pin.size()) != CKR_OK)
      std::abort();
    rsaKey = find(CKK_RSA, "fuzz#2");
    sm2Key = find(ZKK_SM2, "fuzz#1");
    if (!rsaKey || !sm2Key) std::abort();
  }

  CK_OBJECT_HANDLE find(CK_KEY_TYPE type, std::string id) {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE tpl[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_KEY_TYPE, &type, sizeof type},
                          {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE o = 0;
    CK_ULONG n = 0;
    C_FindObjectsInit(h, tpl, 3);
    C_FindObjects(h, &o, 1, &n);
    C_FindObjectsFinal(h);
    return n == 1 ? o : 0;
  }

  // The signature whose public-key operation gives block (kN bytes, below the modulus).
  std::vector<unsigned char> sign_raw(const unsigned char* block) {
    std::vector<unsigned char> sig(kN);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(rsa, nullptr);
    std::size_t len = sig.size();
    if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx, sig.data(), &len, block, kN) != 1)
      sig.clear();
    EVP_PKEY_CTX_free(ctx);
    return sig;
  }

  CK_RV verify(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE k, std::vector<unsigned char> msg,
               std::vector<unsigned char> sig) {
    CK_MECHANISM m{mech, nullptr, 0};
    if (C_VerifyInit(h, &m, k) != CKR_OK) std::abort();
    return C_Verify(h, msg.data(), msg.size(), sig.data(), sig.size());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup* s = new Setup();
  if (size < 1) return 0;
  zk::inproc::reset();  // the transport records every frame; a long run would fill memory
  const std::uint8_t mode = data[0] % 4;
  const CK_MECHANISM_TYPE mech = (data[0] & 0x10) ? CKM_ZK_SHA256_RSA_PKCS : CKM_SHA1_RSA_PKCS;
  ++data;
  --size;
  std::vector<unsigned char> msg = {'m'};
  unsigned char block[kN] = {};
  switch (mode) {
    case 0: {  // the whole block after its leading zero
      std::memcpy(block + 1, data, size < kN - 1 ? size : kN - 1);
      break;
    }
    case 1: {  // a sound type 1 block around a fuzzed DigestInfo
      std::size_t l = size < kN - 11 ? size : kN - 11;
      block[1] = 0x01;
      std::memset(block + 2, 0xFF, kN - 3 - l);
      std::memcpy(block + kN - l, data, l);
      break;
    }
    case 2: {  // an SM2 signature of any length
      std::vector<unsigned char> sig(data, data + (size < 100 ? size : 100));
      CK_RV rv = s->verify(CKM_ZK_SM2_SM3_SIGN, s->sm2Key, msg, sig);
      if (rv == CKR_OK) std::abort();  // no fuzzed signature can be good
      return 0;
    }
    default: {  // an RSA signature of any length and content
      std::vector<unsigned char> sig(data, data + (size < 300 ? size : 300));
      s->verify(mech, s->rsaKey, msg, sig);
      return 0;
    }
  }
  std::vector<unsigned char> sig = s->sign_raw(block);
  if (sig.empty()) return 0;
  s->verify(mech, s->rsaKey, msg, sig);
  return 0;
}
