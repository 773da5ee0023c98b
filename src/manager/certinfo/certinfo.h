// Certificate details for display and the conversion of ASN.1 times to seconds since 1970.
// Shared by the key management application and the browser plug-in.
#pragma once

#include <openssl/asn1.h>

// Length of every caller-owned text field of AnalysisCertInfo.
#define CERTINFO_FIELD_LEN 300
// Longest issuer and subject texts written into their fields.
#define CERTINFO_NAME_MAX 265

// Decodes one DER certificate, from the file at path (at most 4096 bytes) when path is not
// null, else from the first len bytes of der, into the caller's zero-filled 300-byte
// fields. 0 on success; -1 when the file cannot be opened, the certificate does not decode
// (nothing written) or the character conversion cannot be opened.
int AnalysisCertInfo(const char* path, const unsigned char* der, int len, char* serial,
                     int* version, char* issuer, char* subject, char* notBefore, char* notAfter,
                     char* commonName);

// UTCTime (type 23) or GeneralizedTime (type 24) to seconds since 1970-01-01 00:00:00 UTC,
// for every year from 0 to 9999. On failure 0 and, when err is given, *err = 1 (format) or
// 2 (out of range); *err = 0 on success. A GeneralizedTime without a zone is local time.
long ASN1_TIME_get(const ASN1_TIME* time, int* err);

// Reads exactly `digits` decimal characters at *cursor, advancing past each. A non-digit
// sets *err = 1 and gives 0 (the cursor stays on it); a value outside min..max sets
// *err = 1 and still gives the value.
int mypint(const char** cursor, int digits, int min, int max, int* err);
