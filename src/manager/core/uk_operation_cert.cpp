// Certificate details of UKOperation, decoded by the shared certificate routines.
#include <cstdlib>
#include <cstring>

#include "QXBankDriver.h"
#include "certinfo.h"
#include "field_text.h"
#include "uk_operation.h"

namespace {

// The leading decimal number of a text, 0 when it has none.
int intValue(const QString& text) {
  QByteArray latin = text.toLatin1();
  return static_cast<int>(std::strtol(latin.constData(), nullptr, 10));
}

}  // namespace

QMap<QString, QString> UKOperation::getCerInfoByCapID(const QString& capId, const QString& cerId) {
  const unsigned char cap = static_cast<unsigned char>(intValue(capId));
  const unsigned char cer = static_cast<unsigned char>(intValue(cerId));
  unsigned char cert[TK_CERT_BUF_LEN] = {};
  unsigned short len = 0;
  if (TKDR_CERT_READ(ukDevice, 0, cap, cer, cert, &len) != TK_OK) return {};
  char serial[CERTINFO_FIELD_LEN] = {}, issuer[CERTINFO_FIELD_LEN] = {},
       subject[CERTINFO_FIELD_LEN] = {}, notBefore[CERTINFO_FIELD_LEN] = {},
       notAfter[CERTINFO_FIELD_LEN] = {}, commonName[CERTINFO_FIELD_LEN] = {};
  int version = 0;
  // A certificate that does not decode leaves the fields empty and the version 0.
  AnalysisCertInfo(nullptr, cert, len, serial, &version, issuer, subject, notBefore, notAfter,
                   commonName);
  return {{QStringLiteral("sn"), GbkField(serial, sizeof serial)},
          {QStringLiteral("version"), QString::number(version)},
          {QStringLiteral("issuer"), GbkField(issuer, sizeof issuer)},
          {QStringLiteral("subject"), GbkField(subject, sizeof subject)},
          {QStringLiteral("noteBefore"), GbkField(notBefore, sizeof notBefore)},
          {QStringLiteral("notAfter"), GbkField(notAfter, sizeof notAfter)},
          {QStringLiteral("cn"), GbkField(commonName, sizeof commonName)}};
}
