/*
 * Shows a modal box while hand-overs are held, and lets a stored answerer press its button in
 * place of the user.
 */
#include "alert.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <utility>

#include "main_thread.h"

namespace {
std::function<void(QMessageBox&)> answerer;
}

void Alert::run(const QString& message, const QString& informative) {
  HoldHandOvers hold;
  QMessageBox box;
  box.setTextFormat(Qt::PlainText);
  box.setText(message);
  box.setInformativeText(informative);
  box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  if (answerer) {
    auto answer = answerer;
    // Queued before exec blocks, so it fires inside the box's own event loop; the box as context
    // cancels it if destroyed first.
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
