// User notices through the desktop's notification service (org.freedesktop.Notifications
// on the session bus). Every call is asynchronous: without a session bus or without the
// service nothing is shown and nothing waits.
#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

class DesktopNotices : public QObject {
  Q_OBJECT

 public:
  enum Kind { kInsert, kRemove };

  // Delivers the notice of this kind again, in place of its last delivery.
  void deliver(Kind kind, const QString& title, const QString& body);
  // Removes every notice delivered so far.
  void removeAllDelivered();
  // No answer of the service is outstanding.
  bool idle() const { return pending_ == 0; }

 private:
  void call(const QString& method, const QVariantList& args, int kind);
  quint32 ids_[2] = {0, 0};
  quint64 generation_ = 0;
  int pending_ = 0;
};
