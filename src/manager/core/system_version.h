// The operating system's name for the system information: PRETTY_NAME of os-release
// (/etc/os-release, else /usr/lib/os-release), "Linux" when neither names one.
#pragma once

#include <QByteArray>
#include <QString>

QString SystemPrettyName();
// The same from one file; empty when the file has no PRETTY_NAME.
QString PrettyNameFromOsRelease(const QString& path);
// The same from the file's bytes.
QString PrettyNameFromOsReleaseText(const QByteArray& text);
