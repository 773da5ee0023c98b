// The plug-in's certificate reader: every certificate on the key, summarised into four
// slots by the kind of its key.
#pragma once

#include <stdint.h>

#define ZK_CERT_SLOTS 4
#define ZK_CERT_SERIAL_LEN 256
#define ZK_CERT_TEXT_LEN 1024
#define ZK_CERT_DATE_LEN 16
#define ZK_CERT_READ_LEN 5000

// Slots: 0 SM2 signing (and unknown key kinds), 1 RSA 2048, 2 RSA 1024, 3 SM2 encryption.
typedef struct st_ZK_CERT_INFO {
  uint8_t present;
  int32_t slotIndex;
  char serialHex[ZK_CERT_SERIAL_LEN];  // lower-case hex of the value bytes
  char commonName[ZK_CERT_TEXT_LEN];   // last common name, bytes as stored
  char subjectDn[ZK_CERT_TEXT_LEN];    // "cn=..,ou=..,o=..,c=.." with UTF8String values in GBK
  char beginDate[ZK_CERT_DATE_LEN];    // yyyyMMddHHmmss, local time
  char endDate[ZK_CERT_DATE_LEN];
} st_ZK_CERT_INFO;

// Reads the four key positions of the first key into records (four, zeroed by the caller).
// 0 unless a certificate that was read cannot be decoded (-1, at once).
int GetCertInfo(st_ZK_CERT_INFO* records);

// Decodes one certificate (at most length bytes of der) into its slot of records; certIndex
// is the key index it was read from. 0, or -1 when it cannot be decoded or the character
// conversion cannot be opened.
int AnalysCert(const unsigned char* der, uint16_t length, st_ZK_CERT_INFO* records, int certIndex);
