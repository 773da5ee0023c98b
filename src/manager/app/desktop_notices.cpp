/*
 * Sends notices to the desktop over D-Bus and remembers the id the service gave for each kind, so
 * the next delivery replaces the earlier notice. Ids arrive asynchronously, after deliver has
 * returned; a generation counter tells an answer that is still wanted from one whose notice was
 * removed in the meantime.
 */
#include "desktop_notices.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include "app_identity.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int kNoKind = -1;

// The session bus, when the environment names one; never started on demand.
bool haveSessionBus() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) return false;
  return QDBusConnection::sessionBus().isConnected();
}

}  // namespace

void DesktopNotices::deliver(Kind kind, const QString& title, const QString& body) {
  QVariantMap hints;
  hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
  hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("QXBank_key"));
  // Id 0 asks for a new notice, an earlier id replaces that one; the final -1 leaves the expiry to
  // the service.
  call(QStringLiteral("Notify"),
       {QStringLiteral("QXBank_key"), ids_[kind], ApplicationIconUri(), title, body, QStringList(),
        hints, -1},
       kind);
}

void DesktopNotices::removeAllDelivered() {
  for (quint32& id : ids_) {
    if (id != 0) call(QStringLiteral("CloseNotification"), {id}, kNoKind);
    id = 0;
  }
  // Answers to deliveries made before now no longer name a shown notice of ours.
  ++generation_;
}

void DesktopNotices::call(const QString& method, const QVariantList& args, int kind) {
  if (!haveSessionBus()) return;
  QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kService, method);
  msg.setArguments(args);
  QDBusPendingCall pending = QDBusConnection::sessionBus().asyncCall(msg);
  // Closing passes kNoKind: there is no id to keep, so no watcher is made and idle() does not wait
  // for it.
  if (kind == kNoKind) return;
  auto* watcher = new QDBusPendingCallWatcher(pending, this);
  // Example: a delivery at generation 0, a removal that raises it to 1, then an answer with id 7:
  // 0 differs from 1, so notice 7 is closed rather than stored.
  const quint64 generation = generation_;
  ++pending_;
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, kind, generation](QDBusPendingCallWatcher* w) {
            QDBusPendingReply<quint32> reply = *w;
            if (!reply.isError()) {
              if (generation == generation_)
                ids_[kind] = reply.value();
              else  // removed before its answer came
                call(QStringLiteral("CloseNotification"), {reply.value()}, kNoKind);
            }
            --pending_;
            w->deleteLater();
          });
}
