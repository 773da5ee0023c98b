// Key operations on pairs the key generated, opened with device authentication: the
// public keys come from the key's export, signatures are verified with OpenSSL.
#include "open_fixture.h"
#include "test_ops_fixture.h"

namespace {

using namespace zkops;

class OpsFlow : public zktest::OpenKeyTest {};

TEST_F(OpsFlow, GeneratedPairsSignAndOpenSslVerifies) {
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(h, 0, 0, 0, 2048, TK_ALG_RSA), TK_OK);
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(h, 0, 0, 0, 256, TK_ALG_SM2), TK_OK);
  Bytes msg = bytes("pay 42.00 to 6222 0000 1111 2222");

  // RSA: modulus length from the key, PKCS#1 v1.5 block, signature on the key.
  unsigned short bits = 0;
  ASSERT_EQ(TKDR_GET_KEY_PAIR_LEN(h, 0, 0, 0, TK_ALG_RSA, &bits), TK_OK);
  ASSERT_EQ(bits, 2048);
  TK_RSA_PUB_KEY rpub{};
  ASSERT_EQ(TKDR_PUB_KEY_EXPORT(h, 0, 0, 0, TK_ALG_RSA, &rpub), TK_OK);
  keysim::Pkey rsa = rsa_public(rpub.n, 256, rpub.e, 256);
  ASSERT_TRUE(rsa);
  Bytes block = pkcs1_sign_block(msg, bits / 8);
  Bytes sig(bits / 8);
  ASSERT_EQ(TKDR_RSA_PRI_EXE(h, 0, 0, 0, block.data(), sig.data(), bits / 8, zktest::kPin), TK_OK);
  EXPECT_TRUE(rsa_verify_sha256(rsa.get(), msg, sig));

  // SM2: e over the exported point, signature r || s, OpenSSL's standard verification.
  TK_SM2_PUB_KEY spub{};
  ASSERT_EQ(TKDR_PUB_KEY_EXPORT(h, 0, 0, 0, TK_ALG_SM2, &spub), TK_OK);
  keysim::Pkey sm2 = sm2_public(spub.x, spub.y);
  ASSERT_TRUE(sm2);
  Bytes e = sm2_e(sm2.get(), msg);
  Bytes rs(64);
  unsigned short len = 32;
  ASSERT_EQ(TKDR_SM2_PRI_EXE(h, 0, 0, 0, TK_SM2_SIGN, e.data(), rs.data(), &len, zktest::kPin),
            TK_OK);
  ASSERT_EQ(len, 64);
  EXPECT_TRUE(sm2_verify_msg(sm2.get(), msg, rs));
}

TEST_F(OpsFlow, PublicKeyAloneServesOnlyThePublicOperations) {
  keysim::Pkey full = ref(shared_rsa(1024));
  TK_RSA_PUB_KEY pub{};
  pub.len = 1024;
  BIGNUM *n = nullptr, *e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(full.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(full.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  BN_bn2binpad(n, pub.n, 128);
  BN_bn2binpad(e, pub.e, 128);
  BN_free(n);
  BN_free(e);
  ASSERT_EQ(TKDR_PUB_KEY_IMPORT(h, 0, 1, 1, TK_ALG_RSA, &pub), TK_OK);

  Bytes block = pkcs1_sign_block(bytes("m"), 128);
  Bytes out(128, 0xEE);
  EXPECT_EQ(TKDR_RSA_PRI_EXE(h, 0, 1, 1, block.data(), out.data(), 128, zktest::kPin), 0x6A82);
  Bytes sig = pkey_crypt(shared_rsa(1024), false, block, RSA_NO_PADDING);
  ASSERT_EQ(TKDR_RSA_PUB_EXE(h, 0, 1, 1, sig.data(), out.data(), 128), TK_OK);
  EXPECT_EQ(out, block);
}

class ConfirmedFlow : public zktest::OpenKeyTest {
  void configure(keysim::KeyConfig& c) override { c.confirm = keysim::Confirm::kCancel; }
};

// A digest whose flag byte asks for confirmation makes the next signature wait for the
// button; cancelled on the key, the signature is refused, and the one after it is not
// asked again.
TEST_F(ConfirmedFlow, DigestFlagMakesTheNextSignatureWait) {
  ASSERT_EQ(TKDR_KEY_PAIR_GEN(h, 0, 0, 0, 256, TK_ALG_SM2), TK_OK);
  key().pairs.set_confirm_hashes(keysim::hash_bit(keysim::kHashSm3));
  Bytes data(64, 0x61);
  unsigned int dlen = 32;
  unsigned char flag = 0xFF;
  ASSERT_EQ(TKDR_HASH(h, TK_HASH_SM3, data.data(), &dlen, &flag), TK_OK);
  EXPECT_EQ(flag, 0);
  Bytes rs(64, 0xEE);
  unsigned short len = 32;
  EXPECT_EQ(TKDR_SM2_PRI_EXE(h, 0, 0, 0, TK_SM2_SIGN, data.data(), rs.data(), &len, zktest::kPin),
            0x6AD0);
  EXPECT_EQ(rs, Bytes(64, 0xEE));
  EXPECT_EQ(TKDR_SM2_PRI_EXE(h, 0, 0, 0, TK_SM2_SIGN, data.data(), rs.data(), &len, zktest::kPin),
            TK_OK);
}

}  // namespace
