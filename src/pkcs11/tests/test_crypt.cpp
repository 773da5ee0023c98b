// Encryption and decryption on the software key. Ciphertexts are checked with OpenSSL:
// secret-key ones against the key's cipher run on the host with the key bytes the
// software key holds, RSA ones with the key's private half or the exported modulus.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <random>

#include "test_crypt_helpers.h"

namespace {

using zktest::Bytes;
using zktest::num;
using zktest::text;
using zktest::Tpl;

// Drives the encrypt and decrypt entry points over one logged-in session, h_, and compares the
// results with OpenSSL run on the host. Secret-key tests generate a key, start an operation with
// EncInit or DecInit, push data through Run and Final, and hold the output against KeyCipher,
// which reads the key bytes straight out of key_. RSA tests take the private half from the
// software key, or rebuild a public key from exported attributes, and use it through Rsa. An init
// has to come before the data calls, and encryption and decryption keep separate operations on the
// same session.
Bytes Data(std::size_t n, unsigned char seed = 0x21) {
  Bytes d(n);
  // The cast wraps modulo 256, and because 3 is odd the values run through 256 distinct bytes
  // before repeating. The default seed gives 0x21, 0x24, 0x27 and so on, so a swapped or lost
  // block shows up in a comparison.
  for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<unsigned char>(seed + 3 * i);
  return d;
}

// The first argument is taken by value, so the insertion grows a copy and the caller's piece stays
// as it was. Nested calls join several pieces in order.
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Cipher {
  CK_MECHANISM_TYPE ecb, cbc, gen;
  CK_KEY_TYPE type;
  std::size_t unit, block;
};
const Cipher kCiphers[] = {{CKM_DES_ECB, CKM_DES_CBC, CKM_DES_KEY_GEN, CKK_DES, 8, 8},
                           {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_KEY_GEN, CKK_DES3, 24, 8},
                           {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_KEY_GEN, CKK_AES, 16, 16},
                           {CKM_ZK_SM1_ECB, CKM_ZK_SM1_CBC, CKM_ZK_SM1_KEY_GEN, ZKK_SM1, 32, 16}};

// The software key's cipher on the host: 0x80 and zeros up to the next whole block (a
// whole block more when the data fills its last block), then the cipher from a zero
// starting value.
Bytes KeyCipher(const keysim::SecretKey& k, bool cbc, const Bytes& plain) {
  // Sized for the 24 bytes of 3DES; the 128-bit ciphers read the first 16.
  unsigned char key[24];
  const EVP_CIPHER* c = nullptr;
  std::size_t block = 16;
  switch (k.type) {
    case 2:
      // A type 2 key holds 32 bytes but SM4 takes 16, so the halves are folded with XOR: key byte
      // 0 is bytes[0] ^ bytes[16].
      for (int i = 0; i < 16; ++i) key[i] = k.bytes[i] ^ k.bytes[16 + i];
      c = cbc ? EVP_sm4_cbc() : EVP_sm4_ecb();
      break;
    case 3:
      std::memcpy(key, k.bytes.data(), 24);
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      block = 8;
      break;
    case 4:  // DES is 3DES with three equal keys
      // Encrypt, decrypt, encrypt under one repeated key cancels the first two passes and leaves a
      // single DES encryption.
      for (int i = 0; i < 3; ++i) std::memcpy(key + 8 * i, k.bytes.data(), 8);
      c = cbc ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
      block = 8;
      break;
    default:
      std::memcpy(key, k.bytes.data(), 16);
      c = cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
  }
  Bytes in = plain;
  // The marker goes in before the zeros, so even whole blocks grow. With 8-byte blocks, 7 bytes
  // become 8, 8 become 16 and 20 become 24.
  in.push_back(0x80);
  while (in.size() % block) in.push_back(0);
  // Sixteen zeros serve both block sizes, since the DES modes read just the first 8.
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, c, nullptr, key, cbc ? iv : nullptr), 1);
  // The input is already padded, so OpenSSL's own padding is switched off. With whole blocks and
  // no padding the update returns the complete ciphertext, and no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Wraps the C calls for the session h_ that CryptTest opens and logs in.
class Crypt : public zktest::CryptTest {
 protected:
  // A secret key of the cipher at container 0, key index 1.
  CK_OBJECT_HANDLE SecretKey(const Cipher& c, const char* id = "sym#1", std::uint64_t k = 1) {
    CK_OBJECT_HANDLE h = 0;
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. If generation
    // fails the test goes on with whatever handle h holds, initially 0, and its later checks
    // report the follow-up errors.
    EXPECT_EQ(GenKey(c.gen, SecretTpl(c.type, id, k), &h), CKR_OK);
    return h;
  }
  // Returns a reference into the key's live state, so a call after a new generation sees the new
  // key. The defaults, container 0 and index 1, match those of SecretKey.
  const keysim::SecretKey& OnKey(int c = 0, int k = 1) { return key_->sym.pos[c][k]; }

  // The mechanism carries no parameter, so a CBC init passes no starting value; the expected
  // results come from KeyCipher's zero one.
  CK_RV EncInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_EncryptInit(h_, &m, key);
  }
  CK_RV DecInit(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    CK_MECHANISM m{mech, nullptr, 0};
    return C_DecryptInit(h_, &m, key);
  }
  // One call of the kind; out is sized to the room on entry and to the answer after.
  using Call = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR);
  // room is both the size of the buffer and the length announced to the call, so a small value
  // exercises the short-buffer path. On failure out is emptied, which keeps bytes of a failed call
  // out of later comparisons. The const_cast is needed because the PKCS #11 prototypes take
  // non-const input.
  CK_RV Run(Call call, const Bytes& in, Bytes& out, std::size_t room = 1024) {
    out.assign(room, 0);
    CK_ULONG len = room;
    CK_RV rv = call(h_, const_cast<unsigned char*>(in.data()), in.size(), out.data(), &len);
    out.resize(rv == CKR_OK ? len : 0);
    return rv;
  }
  using FinalFn = CK_RV (*)(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR);
  // Works like Run for the calls that take no input: a length of 0 with CKR_OK also leaves out
  // empty, so check the return value to tell this from a failure.
  CK_RV Final(FinalFn call, Bytes& out) {
    out.assign(1024, 0);
    CK_ULONG len = out.size();
    CK_RV rv = call(h_, out.data(), &len);
    out.resize(rv == CKR_OK ? len : 0);
    return rv;
  }
};

TEST_F(Crypt, SinglePartOfEachCipherRunsCbcOnTheKey) {
  for (const Cipher& c : kCiphers) {
    SCOPED_TRACE(c.ecb);
    key_->sym.pos[0][1].clear();  // each cipher's key at the same position
    CK_OBJECT_HANDLE key = SecretKey(c);
    // Every plaintext up to one unit comes back from its own ciphertext in one call; a
    // whole unit encrypts to one unit and the key's padding block.
    for (const Bytes& plain : {Data(1), Data(c.unit - 1), Data(c.unit)}) {
      for (CK_MECHANISM_TYPE mech : {c.ecb, c.cbc}) {
        SCOPED_TRACE(testing::Message() << mech << " " << plain.size());
        Bytes ct, back;
        ASSERT_EQ(EncInit(mech, key), CKR_OK);
        ASSERT_EQ(Run(C_Encrypt, plain, ct), CKR_OK);
        EXPECT_EQ(ct, KeyCipher(OnKey(), true, plain)) << "the key's CBC mode for ECB as well";
        ASSERT_EQ(DecInit(mech, key), CKR_OK);
        ASSERT_EQ(Run(C_Decrypt, ct, back), CKR_OK);
        EXPECT_EQ(back, plain);
      }
    }
    // Longer than any single-part ciphertext: refused before the key is asked.
    Bytes ct = KeyCipher(OnKey(), true, Data(c.unit + c.block)), back;
    ASSERT_EQ(ct.size(), c.unit + 2 * c.block);
    ASSERT_EQ(DecInit(c.cbc, key), CKR_OK);
    const std::size_t sent = frames_sent();
    EXPECT_EQ(Run(C_Decrypt, ct, back), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(frames_sent(), sent);
    ASSERT_EQ(EncInit(c.cbc, key), CKR_OK);
    EXPECT_EQ(Run(C_Encrypt, Data(c.unit + 1), ct), CKR_DATA_LEN_RANGE);
    const Bytes plain = Data(c.unit - 1);
    EXPECT_EQ(Run(C_Encrypt, plain, ct), CKR_OPERATION_NOT_INITIALIZED);
  }
}

TEST_F(Crypt, SizeQueryRunsTheOperationAndKeepsIt) {
  CK_OBJECT_HANDLE key = SecretKey(kCiphers[2]);
  const Bytes plain = Data(16);
  ASSERT_EQ(EncInit(CKM_AES_CBC, key), CKR_OK);
  CK_ULONG len = 0;
  const std::size_t frames = frames_sent();
  ASSERT_EQ(C_Encrypt(h_, const_cast<unsigned char*>(plain.data()), 16, nullptr, &len), CKR_OK);
  // 16 bytes fill the AES block, so padding adds another and the answer is 32.
  EXPECT_EQ(len, 32u);
  EXPECT_GT(frames_sent(), frames) << "the key did the work";
  Bytes ct;
  // One byte less than the 32 needed. Getting this error, and not a missing operation, shows that
  // the size query left the operation active.
  EXPECT_EQ(Run(C_Encrypt, plain, ct, 31), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Run(C_Encrypt, plain, ct), CKR_OPERATION_NOT_INITIALIZED)
      << "a too-small room ends the operation";
  ASSERT_EQ(EncInit(CKM_AES_CBC, key), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, plain, ct), CKR_OK);
  EXPECT_EQ(ct, KeyCipher(OnKey(), true, plain));
}

// Multi-part: the parts joined give what the key's CBC from a zero start value gives over the
// whole data padded once, for ECB mechanisms too (so single-part ciphertexts decrypt either
// way), however the data is cut; parts pass one call's output buffer as well.
TEST_F(Crypt, MultiPartIsSinglePartWhateverTheCutting) {
  std::mt19937 rng(36);
  auto cut = [&](std::size_t n) {
    std::vector<std::size_t> parts;
    while (n > 0) {
      std::size_t p = std::uniform_int_distribution<std::size_t>(0, rng() % 4 == 0 ? n : 40)(rng);
      parts.push_back(p < n ? p : n);
      n -= parts.back();
    }
    parts.push_back(0);  // an empty part is taken too
    return parts;
  };
  auto run = [&](bool dec, const Bytes& in) {
    Bytes all, out;
    std::size_t at = 0;
    for (std::size_t p : cut(in.size())) {
      EXPECT_EQ(Run(dec ? C_DecryptUpdate : C_EncryptUpdate,
                    Bytes(in.begin() + at, in.begin() + at + p), out, p + 32),
                CKR_OK);
      all = Cat(all, out);
      at += p;
    }
    EXPECT_EQ(Final(dec ? C_DecryptFinal : C_EncryptFinal, out), CKR_OK);
    return Cat(all, out);
  };
  for (const Cipher& c : kCiphers) {
    key_->sym.pos[0][1].clear();
    CK_OBJECT_HANDLE key = SecretKey(c);
    for (int round = 0; round < 24; ++round) {
      const std::size_t len = round < 4 ? c.unit - 1 + round % 2
                                        : std::uniform_int_distribution<std::size_t>(1, 2100)(rng);
      const Bytes plain = Data(len, static_cast<unsigned char>(round));
      const CK_MECHANISM_TYPE mech = round % 2 ? c.ecb : c.cbc;
      SCOPED_TRACE(testing::Message() << mech << " " << len);
      ASSERT_EQ(EncInit(mech, key), CKR_OK);
      const Bytes ct = run(false, plain);
      EXPECT_EQ(ct, KeyCipher(OnKey(), true, plain));
      if (len <= c.unit) {  // single-part takes it whole
        Bytes single;
        ASSERT_EQ(EncInit(mech, key), CKR_OK);
        ASSERT_EQ(Run(C_Encrypt, plain, single), CKR_OK);
        EXPECT_EQ(single, ct);
      }
      ASSERT_EQ(DecInit(mech, key), CKR_OK);
      EXPECT_EQ(run(true, ct), plain);
    }
  }
}

TEST_F(Crypt, MultiPartLengthsAndRefusals) {
  CK_OBJECT_HANDLE key = SecretKey(kCiphers[2]);
  Bytes out, fin;
  // Size queries and a too-small room answer the whole blocks and change nothing.
  ASSERT_EQ(EncInit(CKM_AES_CBC, key), CKR_OK);
  const Bytes p = Data(20);
  CK_ULONG len = 0;
  const std::size_t frames = frames_sent();
  ASSERT_EQ(C_EncryptUpdate(h_, const_cast<unsigned char*>(p.data()), 20, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(Run(C_EncryptUpdate, p, out, 15), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(frames_sent(), frames);
  ASSERT_EQ(Run(C_EncryptUpdate, p, out), CKR_OK);
  EXPECT_EQ(out.size(), 16u);
  ASSERT_EQ(C_EncryptFinal(h_, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 16u);
  ASSERT_EQ(Final(C_EncryptFinal, fin), CKR_OK);
  EXPECT_EQ(Cat(out, fin), KeyCipher(OnKey(), true, p));

  // A ciphertext that is no whole number of blocks, or nothing at all, ends with an error.
  const Bytes d40 = Data(40);
  const Bytes ct = KeyCipher(OnKey(), true, d40);
  for (std::size_t n : {ct.size() - 1, std::size_t(0)}) {
    ASSERT_EQ(DecInit(CKM_AES_CBC, key), CKR_OK);
    ASSERT_EQ(Run(C_DecryptUpdate, Bytes(ct.begin(), ct.begin() + static_cast<long>(n)), out),
              CKR_OK);
    EXPECT_EQ(Final(C_DecryptFinal, fin), CKR_ENCRYPTED_DATA_LEN_RANGE) << n;
  }
  // A last block without the key's padding: the key refuses it, no bytes come out.
  Bytes bad = ct;
  bad[bad.size() - 20] ^= 0x01;  // the second block: a padding zero of the last turns 0x01
  ASSERT_EQ(DecInit(CKM_AES_ECB, key), CKR_OK);
  ASSERT_EQ(Run(C_DecryptUpdate, bad, out), CKR_OK);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(d40.begin(), d40.begin() + 16));
  EXPECT_EQ(Final(C_DecryptFinal, fin), CKR_DEVICE_ERROR);
  EXPECT_EQ(Final(C_DecryptFinal, fin), CKR_OPERATION_NOT_INITIALIZED);

  // The key failing within an update ends the operation: its chaining is lost.
  ASSERT_EQ(EncInit(CKM_AES_CBC, key), CKR_OK);
  ASSERT_EQ(Run(C_EncryptUpdate, Data(5), out), CKR_OK);
  key_->sym.pos[0][1].clear();
  EXPECT_EQ(Run(C_EncryptUpdate, Data(40), out), CKR_DEVICE_ERROR);
  EXPECT_EQ(Run(C_EncryptUpdate, Data(40), out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Final(C_EncryptFinal, fin), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Crypt, EncryptionAndDecryptionKeepTheirOwnOperations) {
  CK_OBJECT_HANDLE a = SecretKey(kCiphers[2], "sym#1", 1);
  CK_OBJECT_HANDLE b = SecretKey(kCiphers[0], "sym#2", 0);
  ASSERT_EQ(EncInit(CKM_AES_CBC, a), CKR_OK);
  Bytes out;
  ASSERT_EQ(Run(C_EncryptUpdate, Data(20), out), CKR_OK);  // 4 held
  ASSERT_EQ(DecInit(CKM_DES_CBC, b), CKR_OK);
  Bytes fin;
  EXPECT_EQ(Final(C_DecryptFinal, fin), CKR_ENCRYPTED_DATA_LEN_RANGE)
      << "the decryption never sees the encryption's held input";
  ASSERT_EQ(Final(C_EncryptFinal, fin), CKR_OK);
  EXPECT_EQ(Cat(out, fin), KeyCipher(OnKey(0, 1), true, Data(20)));
  ASSERT_EQ(EncInit(CKM_AES_CBC, a), CKR_OK);
  ASSERT_EQ(DecInit(CKM_DES_CBC, b), CKR_OK);
  Bytes ct;
  ASSERT_EQ(Run(C_Encrypt, Data(16), ct), CKR_OK);
  EXPECT_EQ(ct, KeyCipher(OnKey(0, 1), true, Data(16))) << "still key A and AES";
  Bytes plain;
  ASSERT_EQ(Run(C_Decrypt, KeyCipher(OnKey(0, 0), true, Data(7)), plain), CKR_OK);
  EXPECT_EQ(plain, Data(7));
}

TEST_F(Crypt, FailingInitLeavesNoOperation) {
  CK_OBJECT_HANDLE key = SecretKey(kCiphers[2]);
  const struct {
    const char* what;
    CK_MECHANISM_TYPE mech;
    CK_OBJECT_HANDLE key;
    CK_RV want;
  } cases[] = {
      {"zero handle", CKM_AES_CBC, CK_INVALID_HANDLE, CKR_OBJECT_HANDLE_INVALID},
      {"no such record", CKM_AES_CBC, key + 1, CKR_OBJECT_HANDLE_INVALID},
      {"digest mechanism", CKM_SHA_1, key, CKR_MECHANISM_INVALID},
      {"unknown mechanism", 0x12345, key, CKR_MECHANISM_INVALID},
      {"another cipher's key", CKM_DES_CBC, key, CKR_KEY_TYPE_INCONSISTENT},
      {"RSA with a secret key", CKM_RSA_PKCS, key, CKR_KEY_TYPE_INCONSISTENT},
  };
  for (const auto& c : cases) {
    for (bool dec : {false, true}) {
      SCOPED_TRACE(dec ? "decrypt" : "encrypt");
      ASSERT_EQ(dec ? DecInit(CKM_AES_CBC, key) : EncInit(CKM_AES_CBC, key), CKR_OK);
      const std::size_t frames = frames_sent();
      EXPECT_EQ(dec ? DecInit(c.mech, c.key) : EncInit(c.mech, c.key), c.want) << c.what;
      EXPECT_EQ(frames_sent(), frames) << c.what;
      Bytes out;
      EXPECT_EQ(Run(dec ? C_Decrypt : C_Encrypt, Data(16), out), CKR_OPERATION_NOT_INITIALIZED)
          << c.what;
    }
  }
  CK_MECHANISM m{CKM_AES_CBC, nullptr, 0};
  ASSERT_EQ(C_Logout(h_), CKR_OK);
  EXPECT_EQ(C_EncryptInit(h_, &m, key), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_DecryptInit(h_, &m, key), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(Crypt, MechanismsRefusedAfterInit) {
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(GenPair(CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("sm#1", 1), &pub, &pri), CKR_OK);
  Bytes out;
  ASSERT_EQ(EncInit(CKM_ZK_SM2, pub), CKR_OK);
  EXPECT_EQ(Run(C_Encrypt, Data(16), out), CKR_MECHANISM_INVALID);
  ASSERT_EQ(EncInit(CKM_ZK_SM2_ENCRYPT, pub), CKR_OK);
  EXPECT_EQ(Run(C_EncryptUpdate, Data(16), out), CKR_MECHANISM_INVALID);
  EXPECT_EQ(Final(C_DecryptFinal, out), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(Crypt, NoOperationSurvivesFinalize) {
  CK_OBJECT_HANDLE key = SecretKey(kCiphers[2]);
  ASSERT_EQ(EncInit(CKM_AES_CBC, key), CKR_OK);
  ASSERT_EQ(DecInit(CKM_AES_CBC, key), CKR_OK);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The new session and login make sure that the errors below come from the missing operation, not
  // from an old handle or a lost login.
  h_ = open_session();
  ASSERT_EQ(login(h_), CKR_OK);
  Bytes out;
  EXPECT_EQ(Run(C_Encrypt, Data(16), out), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(Run(C_Decrypt, Data(16), out), CKR_OPERATION_NOT_INITIALIZED);
}

// RSA and SM2 ----------------------------------------------------------------------

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// OpenSSL encryption (pub) or decryption with the given padding.
Bytes Rsa(EVP_PKEY* k, bool encrypt, int padding, const Bytes& in) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(k, nullptr));
  // 512 bytes is room for a 4096-bit key; the tests use up to 2048 bits. len goes in as the room
  // and comes back as the length written.
  Bytes out(512);
  size_t len = out.size();
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get())) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1 &&
            (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size())
                     : EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size())) == 1;
  // Failure yields an empty vector, so a comparison with non-empty data fails without a separate
  // check.
  out.resize(ok ? len : 0);
  return out;
}

// A public key made from the modulus and exponent a record hands out.
zktest::Pkey PublicFrom(const Bytes& n, const Bytes& e) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  // The builder keeps pointers to the two numbers until this call copies them, so bn and be must
  // not be freed earlier; params in turn has to outlive the import.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* k = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params), 1);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return zktest::Pkey(k);
}

class CryptRsa : public Crypt {
 protected:
  // A failing ASSERT returns from Generate but not from the calling test. The pair lands in
  // container 0, position 0, and onKey_ is taken from there.
  void Generate(CK_ULONG bits) {
    ASSERT_EQ(GenPair(CKM_RSA_PKCS_KEY_PAIR_GEN, RsaTpl("rsa#2", bits), &pub_, &pri_), CKR_OK);
    onKey_ = key_->pairs.pos[0][0].rsa.get();
    ASSERT_NE(onKey_, nullptr);
  }
  CK_OBJECT_HANDLE pub_ = 0, pri_ = 0;
  // Borrowed from key_, which owns the pair; do not free it here.
  EVP_PKEY* onKey_ = nullptr;
};

TEST_F(CryptRsa, RoundTripsCheckedWithOpenSsl) {
  Generate(1024);
  // The key's ciphertext opens with the private half the software key holds.
  const Bytes plain = Data(117);
  Bytes ct, ct2, out;
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, plain, ct), CKR_OK);
  // 1024 bits make a 128-byte block, and 128 - 11 bytes of type 2 padding leave the 117 used
  // above.
  ASSERT_EQ(ct.size(), 128u);
  EXPECT_EQ(Rsa(onKey_, false, RSA_PKCS1_PADDING, ct), plain);
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, plain, ct2), CKR_OK);
  EXPECT_NE(ct, ct2) << "fresh filler bytes every time";

  // OpenSSL's ciphertext under the exported modulus opens with C_Decrypt.
  zktest::Pkey exported = PublicFrom(Attr(pub_, CKA_MODULUS), Attr(pub_, CKA_PUBLIC_EXPONENT));
  // Covers the empty message, the shortest non-empty one and the longest.
  for (std::size_t len : {0, 1, 117}) {
    const Bytes p = Data(len, 0x40);
    ASSERT_EQ(DecInit(CKM_RSA_PKCS, pri_), CKR_OK);
    ASSERT_EQ(Run(C_Decrypt, Rsa(exported.get(), true, RSA_PKCS1_PADDING, p), out), CKR_OK);
    EXPECT_EQ(out, p) << len;
  }
}

TEST_F(CryptRsa, LengthRulesAndRawBlocks) {
  Generate(2048);
  Bytes ct, out;
  // 117 bytes is the limit for both key sizes, not n - 11.
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  // The modulus is 256 bytes, so the padding alone would allow 245; 118 is refused all the same.
  EXPECT_EQ(Run(C_Encrypt, Data(118), ct), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  EXPECT_EQ(Run(C_Encrypt, Data(257), ct), CKR_DATA_LEN_RANGE);
  // n bytes go raw.
  Bytes raw = Data(256);
  // A zero top byte keeps the block, read as a number, below the modulus, as raw RSA requires.
  raw[0] = 0x00;
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, raw, ct), CKR_OK);
  EXPECT_EQ(Rsa(onKey_, false, RSA_NO_PADDING, ct), raw);
  // A raw block is no type 2 block.
  ASSERT_EQ(DecInit(CKM_RSA_PKCS, pri_), CKR_OK);
  // The recovered block starts 0x00 0x24, where type 2 padding needs 0x00 0x02, so removing the
  // padding fails.
  EXPECT_EQ(Run(C_Decrypt, ct, out), CKR_FUNCTION_FAILED);
  ASSERT_EQ(DecInit(CKM_RSA_PKCS, pri_), CKR_OK);
  EXPECT_EQ(Run(C_Decrypt, Data(255), out), CKR_DATA_LEN_RANGE);
  // The room is checked after the key has worked.
  ASSERT_EQ(EncInit(CKM_RSA_PKCS, pub_), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, Data(10), ct), CKR_OK);
  ASSERT_EQ(DecInit(CKM_RSA_PKCS, pri_), CKR_OK);
  // The plaintext is 10 bytes, one more than the room offered.
  EXPECT_EQ(Run(C_Decrypt, ct, out, 9), CKR_BUFFER_TOO_SMALL);
}

// A type 2 block must begin with 0x00, as OpenSSL checks it: the same block with 0x01
// in front decrypts to nothing.
TEST_F(CryptRsa, DecryptedBlockMustStartWithZero) {
  Generate(1024);
  const Bytes data = Data(20);
  Bytes block(128, 0x33);
  block[1] = 0x02;
  block[128 - data.size() - 1] = 0x00;
  std::copy(data.begin(), data.end(), block.end() - static_cast<long>(data.size()));
  Bytes out;
  for (unsigned char lead : {0x00, 0x01}) {
    block[0] = lead;
    ASSERT_EQ(DecInit(CKM_RSA_PKCS, pri_), CKR_OK);
    const Bytes ct = Rsa(onKey_, true, RSA_NO_PADDING, block);
    ASSERT_EQ(ct.size(), 128u);
    EXPECT_EQ(Run(C_Decrypt, ct, out), lead == 0 ? CKR_OK : CKR_FUNCTION_FAILED) << int(lead);
    if (lead == 0) {
      EXPECT_EQ(out, data);
    }
  }
}

TEST_F(Crypt, Sm2RoundTripAndLengths) {
  CK_OBJECT_HANDLE pub = 0, pri = 0;
  ASSERT_EQ(GenPair(CKM_ZK_SM2_KEY_PAIR_GEN, Sm2Tpl("sm#1", 1), &pub, &pri), CKR_OK);
  const Bytes plain = Data(159);
  Bytes ct, out;
  ASSERT_EQ(EncInit(CKM_ZK_SM2_ENCRYPT, pub), CKR_OK);
  ASSERT_EQ(Run(C_Encrypt, plain, ct), CKR_OK);
  // The point C1 takes 65 bytes (a prefix and two 32-byte coordinates) and the hash C3 takes 32,
  // so 159 bytes give 256. One plaintext byte more would give 257, the length decryption refuses
  // below.
  EXPECT_EQ(ct.size(), 65u + 32u + plain.size());  // C1 || C3 || C2
  ASSERT_EQ(EncInit(CKM_ZK_SM2_ENCRYPT, pub), CKR_OK);
  EXPECT_EQ(Run(C_Encrypt, Data(160), out), CKR_DATA_LEN_RANGE);
  ASSERT_EQ(DecInit(CKM_ZK_SM2_ENCRYPT, pri), CKR_OK);
  EXPECT_EQ(Run(C_Decrypt, Data(257), out), CKR_DATA_LEN_RANGE);
  // The longest plaintext gives the longest ciphertext the decryption takes.
  ASSERT_EQ(ct.size(), 256u);
  ASSERT_EQ(DecInit(CKM_ZK_SM2_ENCRYPT, pri), CKR_OK);
  ASSERT_EQ(Run(C_Decrypt, ct, out), CKR_OK);
  EXPECT_EQ(out, plain);
}

}  // namespace
