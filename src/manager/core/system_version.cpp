#include "system_version.h"

#include <QFile>

namespace {

// A value as os-release writes it: bare, or in single or double quotes, where a
// backslash takes the next character as it stands.
QString unquote(const QString& raw) {
  QString v = raw.trimmed();
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    QString out;
    for (qsizetype i = 1; i + 1 < v.size(); ++i) {
      if (v[i] == u'\\' && i + 2 < v.size()) ++i;
      out += v[i];
    }
    return out;
  }
  return v;
}

}  // namespace

QString PrettyNameFromOsRelease(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  // The file is small; a larger one is not an os-release.
  return PrettyNameFromOsReleaseText(f.read(64 * 1024));
}

QString PrettyNameFromOsReleaseText(const QByteArray& all) {
  for (const QByteArray& line : all.split('\n')) {
    QString l = QString::fromUtf8(line).trimmed();
    if (!l.startsWith(QLatin1String("PRETTY_NAME="))) continue;
    return unquote(l.mid(12));
  }
  return {};
}

QString SystemPrettyName() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    QString name = PrettyNameFromOsRelease(QString::fromLatin1(path));
    if (!name.isEmpty()) return name;
  }
  return QStringLiteral("Linux");
}
