// The live cuts of the name and PIN fields and the certificate's days of validity.
#include "input_rules.h"

#include <gtest/gtest.h>

#include <QString>
#include <ostream>

// Checks the text rules without a window or a key: how many characters count as Chinese, where a
// key name and a PIN are cut, and on which days a certificate is valid. The cases sit on both
// sides of each limit. PrintTo makes googletest show a QString as text when a comparison fails.
void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

QString repeat(const char* utf8, int n) {
  return QString::fromUtf8(utf8).repeated(n);
}

TEST(ChineseCount, CountsOnlyTheInnerRange) {
  EXPECT_EQ(getChineseStrLength(QString(QChar(0x4E00)) + QChar(0x9FFF)), 0u);
  EXPECT_EQ(getChineseStrLength(QString(QChar(0x4E01)) + QChar(0x9FFE)), 2u);
  EXPECT_EQ(getChineseStrLength(QStringLiteral("ab中文c")), 2u);
}

struct NameCut {
  const char* what;
  QString typed;
  QString kept;
};

TEST(KeyNameCut, Table) {
  const QString nine = repeat("中", 9);
  // A Chinese character counts two: nine and three letters make 21 and stay, a fourth letter makes
  // 22 and the cut leaves 20. Yet 21 letters are cut to 20, so the total alone does not decide.
  // The emoji takes two UTF-16 units; a cut at 20 would split it, so 19 letters remain.
  const NameCut cases[] = {
      {"eleventh Chinese character", repeat("中", 11), repeat("中", 10)},
      {"ten Chinese characters stay", repeat("中", 10), repeat("中", 10)},
      {"21st ASCII character", repeat("a", 21), repeat("a", 20)},
      {"20 ASCII characters stay", repeat("a", 20), repeat("a", 20)},
      {"nine Chinese and three ASCII stay (N = 21)", nine + "abc", nine + "abc"},
      {"nine Chinese and four ASCII", nine + "abcd", nine + "ab"},
      {"22 units pasted keep 21 (even length)", repeat("a", 22), repeat("a", 21)},
      {"the bounds of the range count single", repeat("\xe4\xb8\x80", 21),
       repeat("\xe4\xb8\x80", 20)},
      {"a cut between surrogate halves drops the character",
       repeat("a", 19) + QString::fromUtf8("\xf0\x9f\x98\x80"), repeat("a", 19)},
  };
  for (const NameCut& c : cases) EXPECT_EQ(CutKeyName(c.typed), c.kept) << c.what;
}

TEST(PinCut, PrintableAsciiUpToSixteen) {
  EXPECT_EQ(CutPinText(repeat("1", 17)), repeat("1", 16));
  EXPECT_EQ(CutPinText(QStringLiteral("12 ab~!")), QStringLiteral("12 ab~!"));
  // Characters the key would count as several bytes never reach it.
  EXPECT_EQ(CutPinText(QString::fromUtf8("12中34\xf0\x9f\x98\x80") + QChar(0x7F) + "\t5"),
            QStringLiteral("12345"));
  // Filtering comes before counting: cutting first would leave only 15 nines.
  EXPECT_EQ(CutPinText(QString::fromUtf8("中") + repeat("9", 17)), repeat("9", 16));
}

TEST(CertificateValidity, BothEndsCount) {
  // The rule reads the dates under exactly these keys, "noteBefore" included.
  const QMap<QString, QString> cert{{"noteBefore", "2020-01-01"}, {"notAfter", "2022-12-31"}};
  EXPECT_FALSE(CertificateValidOn(cert, QDate(2019, 12, 31)));
  EXPECT_TRUE(CertificateValidOn(cert, QDate(2020, 1, 1)));
  EXPECT_TRUE(CertificateValidOn(cert, QDate(2022, 12, 31)));
  EXPECT_FALSE(CertificateValidOn(cert, QDate(2023, 1, 1)));
  // Details that were not read have no dates: never valid after year 0.
  EXPECT_FALSE(CertificateValidOn({}, QDate(2024, 6, 1)));
}

}  // namespace
