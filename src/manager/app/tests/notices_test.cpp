// The insertion and removal notices through a notification service of the test's own on
// the private session bus that dbus-run-session gives this program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>
#include <QVariantMap>

#include "AppDelegate.h"

namespace {

// Plays the desktop's notification service on a private session bus and checks what the delegate
// sends to it when a key is inserted or removed. FakeNotifications records each call, and
// NoticeTest puts it on the bus only for the test that asks for it. The other two tests run
// without the service and without the bus, where the notices must simply come to nothing.
constexpr int kWaitMs = 20000;

struct Shown {
  uint id;
  uint replaces;
  QString summary;
  QString body;
  QString sound;
  QString icon;
  QString entry;  // the desktop entry the service shows the notice under
};

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QList<Shown> shown;
  QList<uint> closed;

 public slots:
  uint Notify(const QString&, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList&, const QVariantMap& hints, int) {
    const uint id = replaces != 0 ? replaces : ++last_;
    shown << Shown{id,
                   replaces,
                   summary,
                   body,
                   hints.value("sound-name").toString(),
                   icon,
                   hints.value("desktop-entry").toString()};
    return id;
  }
  void CloseNotification(uint id) { closed << id; }

 private:
  uint last_ = 40;
};

class NoticeTest : public ::testing::Test {
 protected:
  // The service on a connection of its own, as another program would offer it.
  void offerService() {
    bus_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications"));
    ASSERT_TRUE(bus_->isConnected()) << "no private session bus";
    // The object is in place before the name is taken, so a caller that sees the name finds it.
    ASSERT_TRUE(bus_->registerObject("/org/freedesktop/Notifications", &service_,
                                     QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus_->registerService("org.freedesktop.Notifications"));
  }
  void TearDown() override {
    // Leaving the bus frees the name, so a later test can start without a service.
    if (bus_) QDBusConnection::disconnectFromBus("fake-notifications");
  }

  FakeNotifications service_;
  std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(NoticeTest, InsertionAndRemovalAreShownThenClearedTogether) {
  offerService();
  AppDelegate app;
  app.showUKInsertEventNotice();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return service_.shown.size() == 1 && app.notices().idle(); }, kWaitMs));
  const Shown insert = service_.shown.at(0);
  EXPECT_EQ(insert.summary, QStringLiteral("Usb Key 通知"));
  EXPECT_EQ(insert.body, QStringLiteral("您的Usb Key 已插入电脑！"));
  EXPECT_FALSE(insert.sound.isEmpty());
  EXPECT_EQ(insert.replaces, 0u);
  // The application's icon, as installed, and its desktop entry.
  EXPECT_TRUE(insert.icon.startsWith("file:///")) << insert.icon.toStdString();
  EXPECT_TRUE(insert.icon.endsWith("/icons/hicolor/48x48/apps/QXBank_key.png"))
      << insert.icon.toStdString();
  EXPECT_EQ(insert.entry, QStringLiteral("QXBank_key"));

  // The same notice delivered again takes the place of the first.
  app.showUKInsertEventNotice();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service_.shown.size() == 2; }, kWaitMs));
  EXPECT_EQ(service_.shown.at(1).replaces, insert.id);

  app.showUKRemoveEventNotice();
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return service_.shown.size() == 3 && app.notices().idle(); }, kWaitMs));
  const Shown remove = service_.shown.at(2);
  EXPECT_EQ(remove.body, QStringLiteral("您的Usb Key 已拔出！"));
  EXPECT_NE(remove.id, insert.id);
  EXPECT_TRUE(service_.closed.isEmpty());

  // Both notices go, the insertion notice as well.
  ASSERT_TRUE(QTest::qWaitFor([&] { return service_.closed.size() == 2; }, kWaitMs));
  EXPECT_TRUE(service_.closed.contains(insert.id));
  EXPECT_TRUE(service_.closed.contains(remove.id));

  // A later removal shows a fresh notice.
  app.showUKRemoveEventNotice();
  ASSERT_TRUE(QTest::qWaitFor([&] { return service_.shown.size() == 4; }, kWaitMs));
  EXPECT_EQ(service_.shown.at(3).replaces, 0u);
}

TEST_F(NoticeTest, WithoutServiceNothingWaits) {
  ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
  ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(
      "org.freedesktop.Notifications"));
  AppDelegate app;
  app.showUKInsertEventNotice();
  app.showUKRemoveEventNotice();
  QTest::qWait(3500);  // the clearing runs too
  SUCCEED();
}

TEST_F(NoticeTest, WithoutSessionBusNothingHappens) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Made only after the variable is gone, because Qt sets up the shared session connection at its
  // first use.
  AppDelegate app;
  app.showUKInsertEventNotice();
  app.showUKRemoveEventNotice();
  QTest::qWait(3500);
  EXPECT_FALSE(QDBusConnection::sessionBus().isConnected());
}

}  // namespace

#include "notices_test.moc"
