// The software key and the device service as programs in a fresh runtime directory,
// UKOperation on the key, and one journal of what the customer would see: the alerts
// (answered by the alert seam), the notifications and the confirm-on-key tip.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QWidget>
#include <string>
#include <vector>

#include "QXBankDriver.h"
#include "alert.h"
#include "notification_center.h"
#include "processes.h"
#include "uk_operation.h"

namespace opstest {

constexpr char kDefaultPin[] = ZK_DEFAULT_USER_PIN;
constexpr char kTipTitle[] = "确认键提示";

// Records the tip's window being shown and closed.
class TipWatch : public QObject {
 public:
  explicit TipWatch(QStringList& journal) : journal_(journal) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if ((e->type() == QEvent::Show || e->type() == QEvent::Hide) && o->isWidgetType()) {
      auto* w = static_cast<QWidget*>(o);
      if (w->isWindow() && w->windowTitle() == QString::fromUtf8(kTipTitle))
        journal_ << (e->type() == QEvent::Show ? "tip shown" : "tip closed");
    }
    return false;
  }

 private:
  QStringList& journal_;
};

class UKOperationTest : public ::testing::Test {
 protected:
  // The key with its extra options, then the service; the key is opened.
  void startKey(const std::vector<std::string>& options = {}, bool open = true) {
    ASSERT_GT(rt_.start_key("ops", options), 0);
    ASSERT_GT(rt_.start_daemon(), 0);
    if (open) {
      ASSERT_TRUE(UKOperation::open_UK_Device());
      ASSERT_NE(UKOperation::ukDevice, reinterpret_cast<void*>(-1));
    }
  }

  void SetUp() override {
    Alert::setAnswerer([this](QMessageBox& box) {
      journal_ << "alert " + box.text() + " / " + box.informativeText();
      buttons_.push_back(box.buttons().size() == 1 ? box.buttons().first()->text() : "?");
      Alert::clickOk(box);
    });
    auto* c = NotificationCenter::defaultCenter();
    for (auto [signal, name] :
         {std::pair{&NotificationCenter::kUserKeyPwdUpNoticeSuccess, "PwdUpSuccess"},
          std::pair{&NotificationCenter::kUserKeyPwdUpNoticeFailed, "PwdUpFailed"},
          std::pair{&NotificationCenter::kUserKeyInitPwdUpNoticeSuccess, "InitPwdUpSuccess"},
          std::pair{&NotificationCenter::kUserKeyInitPwdUpNoticeFailed, "InitPwdUpFailed"},
          std::pair{&NotificationCenter::kUser_key_Update_Name_Notice, "UpdateName"},
          std::pair{&NotificationCenter::kUser_key_System_Check_Notice, "SystemCheck"},
          std::pair{&NotificationCenter::kUser_key_Dev_Format_Notice, "DevFormat"}}) {
      QString n = name;
      connections_.push_back(QObject::connect(c, signal, [this, n] { journal_ << "notice " + n; }));
    }
    qApp->installEventFilter(&tipWatch_);
  }

  void TearDown() override {
    qApp->removeEventFilter(&tipWatch_);
    for (const auto& c : connections_) QObject::disconnect(c);
    Alert::setAnswerer(nullptr);
    if (UKOperation::ukDevice != nullptr) UKOperation::close_UK_Device();
    for (QWidget* w : QApplication::topLevelWidgets())
      EXPECT_FALSE(w->isVisible()) << w->windowTitle().toStdString();
  }

  // The PIN the key holds, tried directly (a wrong try costs one of the tries).
  bool keyTakesPin(const char* pin) {
    return TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, pin) == TK_OK;
  }

  e2e::Runtime rt_;
  QStringList journal_;
  std::vector<QString> buttons_;

 private:
  TipWatch tipWatch_{journal_};
  std::vector<QMetaObject::Connection> connections_;
};

inline QStringList J(std::initializer_list<const char*> items) {
  QStringList l;
  for (const char* i : items) l << QString::fromUtf8(i);
  return l;
}

}  // namespace opstest
