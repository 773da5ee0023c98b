#include "alert.h"

#include <QAbstractButton>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <utility>

#include "main_thread.h"

namespace {

std::function<void(QMessageBox&)> answerer;

// Wide enough for the label's longest line, up to a share of the screen; a text longer
// than that is wrapped into lines of about equal length. Chinese text wraps between any
// two characters: at the box's own width a last character or two ends up alone.
void fitWidth(QLabel* label, int limit) {
  const QFontMetrics fm(label->font());
  int longest = 0;
  for (const QString& line : label->text().split(QLatin1Char('\n')))
    longest = qMax(longest, fm.horizontalAdvance(line));
  const int lines = (longest + limit - 1) / qMax(limit, 1);
  // A little beyond the advance: the layout rounds glyph positions.
  const int width = (lines <= 1 ? longest : (longest + lines - 1) / lines) + fm.averageCharWidth();
  label->setMinimumWidth(qMin(width, limit + fm.averageCharWidth()));
}

// Wide enough for the window manager to show the whole title beside the frame's icon and
// buttons: the title in a bold face a little larger than the box's, and room for four
// controls of the title bar's height. Frames draw their titles themselves, in a font the
// application cannot know; this holds for the common ones.
void fitTitle(QMessageBox& box, int limit) {
  QFont font = box.font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.2);
  const QFontMetrics fm(font);
  const int width = qMin(fm.horizontalAdvance(box.windowTitle()) + 6 * fm.height(), limit);
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

void styleTexts(QMessageBox& box) {
  QScreen* screen = box.screen() ? box.screen() : QGuiApplication::primaryScreen();
  const int limit = screen ? qMax(300, screen->availableGeometry().width() * 3 / 5) : 600;
  fitTitle(box, limit);
  if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    fitWidth(label, limit);
  }
  if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
    // A name the customer typed is shown as typed, never as markup or a link.
    info->setTextFormat(Qt::PlainText);
    fitWidth(info, limit);
  }
}

}  // namespace

QString ApplicationName() {
  return QStringLiteral("秋溪银行网上银行二代灵钥管理工具");
}

void Alert::run(const QString& message, const QString& informative) {
  HoldHandOvers hold;
  QMessageBox box;
  box.setWindowTitle(ApplicationName());
  box.setTextFormat(Qt::PlainText);
  box.setText(message);
  box.setInformativeText(informative);
  box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  styleTexts(box);
  if (answerer) {
    auto answer = answerer;
    QTimer::singleShot(0, &box, [&box, answer] { answer(box); });
  }
  box.exec();
}

void Alert::setAnswerer(std::function<void(QMessageBox&)> a) {
  answerer = std::move(a);
}

void Alert::clickOk(QMessageBox& box) {
  const auto buttons = box.buttons();
  if (!buttons.isEmpty()) buttons.first()->click();
}
