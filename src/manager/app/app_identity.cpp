/*
 * Sets the icon and desktop file name shared by the application's windows and gives notices a URI
 * for the installed icon.
 */
#include "app_identity.h"

#include <QApplication>
#include <QIcon>

void ApplyApplicationIdentity() {
  QIcon icon;
  for (int size : {16, 32, 48, 64, 128})
    icon.addFile(QStringLiteral(":/icons/%1/QXBank_key.png").arg(size), QSize(size, size));
  QApplication::setWindowIcon(icon);
  QGuiApplication::setDesktopFileName(QStringLiteral("QXBank_key"));
}

QString ApplicationIconUri() {
  return QStringLiteral("file://" ZK_APP_ICON_FILE);
}
