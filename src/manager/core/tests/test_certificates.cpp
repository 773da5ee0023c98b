// Certificates on the software key through the device service: the list in key-position
// order and the details of RSA and SM2 certificates, checked against the values the
// certificates were made with.
#include <vector>

#include "ops_fixture.h"
#include "test_certs.h"

namespace opstest {
namespace {

// A certificate of key's public key, signed by an RSA issuer, valid between two instants
// at noon UTC (the same dates in every zone from UTC-11 to UTC+11).
std::vector<unsigned char> makeCert(EVP_PKEY* key, std::vector<unsigned char> serial,
                                    const char* commonName, const char* notBefore,
                                    const char* notAfter) {
  static testcerts::Pkey issuerKey = testcerts::rsa_key(2048);
  testcerts::Spec spec;
  spec.subject = {testcerts::printable("C", "CN"), testcerts::utf8("O", "秋溪银行"),
                  testcerts::utf8("CN", commonName)};
  spec.issuer = {testcerts::printable("C", "CN"), testcerts::printable("O", "Test CA"),
                 testcerts::printable("CN", "Test Root")};
  spec.serial = std::move(serial);
  spec.not_before = notBefore;
  spec.not_after = notAfter;
  return testcerts::make(spec, key, issuerKey.get());
}

class UKCertTest : public UKOperationTest {
 protected:
  void write(int container, int index, const std::vector<unsigned char>& der) {
    ASSERT_EQ(TKDR_CERT_WRITE(UKOperation::ukDevice, 0, container, index, der.data(),
                              static_cast<int>(der.size())),
              TK_OK);
  }
};

TEST_F(UKCertTest, ListComesInKeyPositionOrderAndDetailsMatchTheCertificates) {
  startKey();
  testcerts::Pkey rsa = testcerts::rsa_key(2048), sm2 = testcerts::sm2_key();
  ASSERT_TRUE(rsa && sm2);
  // Written out of order.
  write(1, 1, makeCert(rsa.get(), {0x0A, 0x1B, 0x2C}, "张三", "200101120000Z", "300630120000Z"));
  write(0, 0, makeCert(sm2.get(), {0x05}, "李四", "210315120000Z", "251231120000Z"));
  write(0, 1, makeCert(rsa.get(), {0x7F}, "王五", "220101120000Z", "230101120000Z"));

  EXPECT_EQ(UKOperation::getCerIDandCapid(),
            (QList<QStringList>{{"0", "0"}, {"0", "1"}, {"1", "1"}}));

  const QString issuer = "Country Name: CN; Organization Name: Test CA; Common Name: Test Root; ";
  EXPECT_EQ(UKOperation::getCerInfoByCapID("1", "1"),
            (QMap<QString, QString>{{"sn", "0a 1b 2c "},
                                    {"version", "3"},
                                    {"issuer", issuer},
                                    {"subject", "CN; 秋溪银行; 张三; "},
                                    {"noteBefore", "2020-01-01"},
                                    {"notAfter", "2030-06-30"},
                                    {"cn", "张三"}}));
  EXPECT_EQ(UKOperation::getCerInfoByCapID("0", "0"),
            (QMap<QString, QString>{{"sn", "05 "},
                                    {"version", "3"},
                                    {"issuer", issuer},
                                    {"subject", "CN; 秋溪银行; 李四; "},
                                    {"noteBefore", "2021-03-15"},
                                    {"notAfter", "2025-12-31"},
                                    {"cn", "李四"}}));
  // The position texts are read as numbers and cut to 8 bits: 257 is container 1.
  EXPECT_EQ(UKOperation::getCerInfoByCapID("257", "1").value("cn"), QString("张三"));
  // No certificate there: nothing to show.
  EXPECT_TRUE(UKOperation::getCerInfoByCapID("1", "0").isEmpty());
  EXPECT_TRUE(journal_.isEmpty()) << journal_.join("; ").toStdString();
}

TEST_F(UKCertTest, CertificateThatDoesNotDecodeGivesEveryKeyEmpty) {
  startKey();
  write(1, 0, std::vector<unsigned char>(300, 0x30));
  EXPECT_EQ(UKOperation::getCerInfoByCapID("1", "0"), (QMap<QString, QString>{{"sn", ""},
                                                                              {"version", "0"},
                                                                              {"issuer", ""},
                                                                              {"subject", ""},
                                                                              {"noteBefore", ""},
                                                                              {"notAfter", ""},
                                                                              {"cn", ""}}));
}

}  // namespace
}  // namespace opstest
