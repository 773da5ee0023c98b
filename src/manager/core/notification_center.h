// The application's notification centre: one object with a signal per notification.
// Operations emit on the main thread, so the observers run there too.
#pragma once

#include <QObject>

class NotificationCenter : public QObject {
  Q_OBJECT

 public:
  // The process's one centre; made on first use, lives as long as the process.
  static NotificationCenter* defaultCenter();

 signals:
  void kUserKeyPwdUpNoticeSuccess();
  void kUserKeyPwdUpNoticeFailed();
  void kUserKeyInitPwdUpNoticeSuccess();
  void kUserKeyInitPwdUpNoticeFailed();
  void kUser_key_Update_Name_Notice();
  void kUser_key_System_Check_Notice();
  void kUser_key_Dev_Format_Notice();

 private:
  NotificationCenter() = default;
};
