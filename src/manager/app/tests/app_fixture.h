// The application against the software key and the device service as programs in a
// fresh runtime directory: the delegate launched as main() does, the alerts answered
// and journalled, the addresses opened in the browser recorded.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QUrl>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "QXBankDriver.h"
#include "alert.h"
#include "processes.h"
#include "uk_operation.h"

void PrintTo(const QString& s, std::ostream* os);

namespace apptest {

constexpr char kDefaultPin[] = ZK_DEFAULT_USER_PIN;
constexpr int kWaitMs = 20000;

class UrlSink : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> opened;

 public slots:
  void open(const QUrl& url) { opened << url; }
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Alert::setAnswerer([this](QMessageBox& box) {
      alerts_ << box.text() + " / " + box.informativeText();
      Alert::clickOk(box);
    });
    QDesktopServices::setUrlHandler("https", &urls_, "open");
  }

  void TearDown() override {
    app_.reset();
    QDesktopServices::unsetUrlHandler("https");
    Alert::setAnswerer(nullptr);
    if (UKOperation::ukDevice != nullptr) UKOperation::close_UK_Device();
  }

  // The key with its options, then the service.
  pid_t startKey(const std::vector<std::string>& options = {}) {
    pid_t key = rt_.start_key("app", options);
    EXPECT_GT(key, 0);
    startDaemon();
    return key;
  }

  void startDaemon() {
    if (daemonStarted_) return;
    EXPECT_GT(rt_.start_daemon(), 0);
    daemonStarted_ = true;
  }

  AppDelegate& launch() {
    startDaemon();
    app_ = std::make_unique<AppDelegate>();
    app_->launch();
    return *app_;
  }

  static bool shown(AppWindowController* wc) {
    return wc != nullptr && wc->isWindowLoaded() && wc->window()->isVisible();
  }
  QString header() const {
    return app_->tableModel()->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString();
  }
  QString deviceText() const { return app_->DeviceInfo->toPlainText(); }
  QString lastAlert() const { return alerts_.isEmpty() ? QString() : alerts_.last(); }

  // Wrong PINs through the driver until the key has that many tries left (from six).
  void spendTries(int left) {
    for (int now = UKOperation::get_left_up_pwd_times(); now > left; --now)
      TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, "000000");
    ASSERT_EQ(UKOperation::get_left_up_pwd_times(), left);
  }

  e2e::Runtime rt_;
  std::unique_ptr<AppDelegate> app_;
  QStringList alerts_;
  UrlSink urls_;
  bool daemonStarted_ = false;
};

}  // namespace apptest
