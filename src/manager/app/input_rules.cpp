/*
 * Trims key names and PINs as they are typed and decides whether a certificate's dates cover a
 * given day.
 */
#include "input_rules.h"

unsigned getChineseStrLength(const QString& s) {
  unsigned count = 0;
  for (QChar c : s)
    if (c.unicode() > 0x4E00 && c.unicode() < 0x9FFF) ++count;
  return count;
}

namespace {

QString firstUnits(const QString& text, qsizetype n) {
  if (n <= 0) return QString();
  if (n >= text.size()) return text;
  // A cut between the halves of a pair drops the whole character.
  if (text.at(n - 1).isHighSurrogate() && text.at(n).isLowSurrogate()) --n;
  return text.left(n);
}

}  // namespace

QString CutKeyName(const QString& text) {
  const qsizetype length = text.size();
  const qsizetype chinese = getChineseStrLength(text);
  // Eleven Chinese characters alone give 21 - 11 = 10 units kept; below, 21 ASCII units have an
  // odd length and keep 20 - 0 = 20.
  if (chinese > 10) return firstUnits(text, 21 - chinese);
  if (length + chinese > 20) return firstUnits(text, (length % 2 == 0 ? 21 : 20) - chinese);
  return text;
}

QString CutPinText(const QString& text) {
  QString out;
  for (QChar c : text) {
    // Skipped characters do not use up the limit, so valid ones after them still get in.
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) continue;
    if (out.size() == kMaxPinLength) break;
    out.append(c);
  }
  return out;
}

bool CertificateValidOn(const QMap<QString, QString>& details, QDate today) {
  // Without its dashes "2024-03-01" becomes 20240301, so numeric order is date order. A missing
  // end date gives 0 and makes the certificate invalid on any real day.
  auto day = [](QString s) { return s.remove(QLatin1Char('-')).toLongLong(); };
  const long long start = day(details.value(QStringLiteral("noteBefore")));
  const long long end = day(details.value(QStringLiteral("notAfter")));
  const long long now = today.toString(QStringLiteral("yyyyMMdd")).toLongLong();
  return !(now > end || now < start);
}
