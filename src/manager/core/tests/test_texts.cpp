// Texts the operations build from bytes: os-release names, device and certificate
// fields, the stored form of a new device name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <cstring>
#include <fstream>

#include "field_text.h"
#include "system_version.h"
#include "uk_operation.h"

namespace {

TEST(OsRelease, PrettyNameInEveryQuoting) {
  struct Case {
    const char* line;
    const char* name;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Single quoted'", "Single quoted"},
      {"PRETTY_NAME=Bare", "Bare"},
      {"PRETTY_NAME=\"A \\\"quoted\\\" \\\\ name\"", "A \"quoted\" \\ name"},
      {"PRETTY_NAME=\"银河麒麟 V10\"", "银河麒麟 V10"},
  };
  QTemporaryDir dir;
  for (const Case& c : cases) {
    QString path = dir.filePath("os-release");
    std::ofstream(path.toStdString()) << "NAME=\"Other\"\n#PRETTY_NAME=\"comment\"\n"
                                      << c.line << "\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(PrettyNameFromOsRelease(path), QString::fromUtf8(c.name)) << c.line;
  }
}

TEST(OsRelease, MissingFileOrNameGivesEmpty) {
  QTemporaryDir dir;
  EXPECT_TRUE(PrettyNameFromOsRelease(dir.filePath("none")).isEmpty());
  QString path = dir.filePath("os-release");
  std::ofstream(path.toStdString()) << "NAME=Debian\nID=debian\n";
  EXPECT_TRUE(PrettyNameFromOsRelease(path).isEmpty());
}

TEST(OsRelease, ThisSystemHasItsName) {
  // The machine's own file names the system; "Mac OS X" is never made up.
  QString name = SystemPrettyName();
  EXPECT_FALSE(name.isEmpty());
  EXPECT_FALSE(name.contains("Mac OS X"));
  if (::access("/etc/os-release", R_OK) == 0) {
    EXPECT_EQ(name, PrettyNameFromOsRelease("/etc/os-release"));
  }
}

TEST(FieldText, FieldWithoutZeroStopsAtItsEnd) {
  // A field the key filled to its last byte is read to there, never into the next one.
  char record[8 + 4];
  std::memcpy(record, "ABCDEFGH", 8);
  std::memcpy(record + 8, "XYZ", 4);
  EXPECT_EQ(Utf8Field(record, 8), QString("ABCDEFGH"));
  EXPECT_EQ(GbkField(record, 8), QString("ABCDEFGH"));
}

TEST(FieldText, CertificateTextsAreGbkDeviceTextsUtf8) {
  const char gbk[] = "\xD5\xC5\xC8\xFD; CN";       // 张三 in GBK
  const char utf8[] = "\xE5\xBC\xA0\xE4\xB8\x89";  // 张三 in UTF-8
  EXPECT_EQ(GbkField(gbk, 300), QString::fromUtf8("张三; CN"));
  EXPECT_EQ(Utf8Field(utf8, 64), QString::fromUtf8("张三"));
  // A GBK character cut by the field's end and a stray byte do not take the rest along.
  EXPECT_EQ(GbkField("\xD5\xC5\xC8", 3), QString::fromUtf8("张\uFFFD"));
  EXPECT_EQ(GbkField("a\xFF"
                     "b",
                     3),
            QString::fromUtf8("a\uFFFDb"));
}

TEST(DeviceName, StoredNameIsCutBetweenCharacters) {
  struct Case {
    const char* name;
    const char* stored;
  } cases[] = {
      {"Short", "Short"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", "12345678901234567890"},
      // Seven characters of three bytes: the seventh would end at byte 21.
      {"一二三四五六七", "一二三四五六"},
      // Byte 20 would split the second character of four bytes.
      {"abcdefghijklmn😀😀", "abcdefghijklmn😀"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UKOperation::nameAsStored(QString::fromUtf8(c.name)), QString::fromUtf8(c.stored))
        << c.name;
}

}  // namespace
