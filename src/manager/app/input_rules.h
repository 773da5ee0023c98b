// What the application's text fields admit while they are typed in, and the validity
// of a certificate on a given day.
#pragma once

#include <QDate>
#include <QMap>
#include <QString>

// UTF-16 units of s in U+4E01 to U+9FFE: the Chinese characters that count double in
// a key name.
unsigned getChineseStrLength(const QString& s);

// The name field after a change: at most 10 Chinese characters, or about 20 units with
// Chinese characters counted double. Keeps the first units and never splits a
// surrogate pair.
QString CutKeyName(const QString& text);

// A PIN field after a change: printable ASCII only (the key counts bytes), at most 16.
inline constexpr int kMaxPinLength = 16;
QString CutPinText(const QString& text);

// The certificate's dates ("yyyy-MM-dd", missing ones count as 0) around today: valid
// from the first to the last day inclusive.
bool CertificateValidOn(const QMap<QString, QString>& details, QDate today);
