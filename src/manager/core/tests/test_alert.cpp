// The alerts as the customer sees them: the application's name as title, the message in
// bold, plain texts laid out without a last line of one or two characters.
#include <gtest/gtest.h>

#include <QLabel>
#include <QMessageBox>
#include <QTextLayout>
#include <QTextOption>
#include <ostream>

#include "alert.h"

void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace {

// The label's text in lines, as it wraps at the label's width.
QStringList laidOut(const QLabel* label) {
  QTextLayout layout(label->text(), label->font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(label->contentsRect().width());
    lines << label->text().mid(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return lines;
}

struct Seen {
  QString title;
  bool bold = false;
  Qt::TextFormat format = Qt::AutoText;
  QString informative;
  QStringList messageLines;
  QStringList informativeLines;
};

Seen show(const QString& message, const QString& informative) {
  Seen seen;
  Alert::setAnswerer([&seen](QMessageBox& box) {
    const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    const auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    seen.title = box.windowTitle();
    if (label != nullptr) {
      seen.bold = label->font().bold();
      seen.messageLines = laidOut(label);
    }
    if (info != nullptr) {
      seen.format = info->textFormat();
      seen.informative = info->text();
      seen.informativeLines = laidOut(info);
    }
    Alert::clickOk(box);
  });
  Alert::run(message, informative);
  Alert::setAnswerer(nullptr);
  return seen;
}

TEST(Alert, TitleBoldMessageAndEachTextOnOneLine) {
  const struct {
    const char* message;
    const char* informative;
  } alerts[] = {
      {"UKey格式化成功", "您的UKey格式化成功，请去银行柜台更换！"},
      {"提示信息", "新USBKey口令不能与初始USBKey口令相同，请重新输入!"},
      {"输入错误", "(UKey名称最大为20个字符或数字(10个汉字))"},
      {"密码修改提示", "密码修改成功，请妥善保管好你的新密码！"},
      {"修改成功", "UKey名称修改成功，一二三四五六七八九十"},
      {"操作提示", "原密码输入错误，请重新输入！"},
      {"UKey密码锁定！", "UKey修改密码剩余次数为0"},
  };
  for (const auto& a : alerts) {
    SCOPED_TRACE(a.informative);
    const Seen seen = show(QString::fromUtf8(a.message), QString::fromUtf8(a.informative));
    EXPECT_EQ(seen.title, ApplicationName());
    EXPECT_TRUE(seen.bold);
    EXPECT_EQ(seen.messageLines, QStringList{QString::fromUtf8(a.message)});
    EXPECT_EQ(seen.informativeLines, QStringList{QString::fromUtf8(a.informative)});
  }
}

TEST(Alert, TextWiderThanTheScreenWrapsIntoEvenLines) {
  const QString text = QString::fromUtf8("密码修改成功，请妥善保管好你的新密码！").repeated(12);
  const Seen seen = show(QStringLiteral("密码修改提示"), text);
  ASSERT_GT(seen.informativeLines.size(), 1);
  EXPECT_EQ(seen.informativeLines.join(QString()), text);
  // The last line is about as long as the others, never a character or two.
  EXPECT_GE(seen.informativeLines.last().size() * 3, seen.informativeLines.first().size() * 2)
      << seen.informativeLines.join(QLatin1Char('|')).toStdString();
}

TEST(Alert, TextsAreShownAsGivenNeverAsMarkup) {
  const QString name = QStringLiteral("<b>我的</b><a href=\"https://example.org\">key</a>");
  const Seen seen = show(QStringLiteral("修改成功"), name);
  EXPECT_EQ(seen.format, Qt::PlainText);
  EXPECT_EQ(seen.informative, name);
}

}  // namespace
