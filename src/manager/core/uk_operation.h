// UKOperation: the application's one way to the token driver. Static operations only,
// over one process-wide device handle, all called on the main thread. The PIN change
// and the replacement of the default user PIN run their driver call on a PIN worker
// (pin_worker.h) while the main thread shows the confirm-on-key tip and waits.
// Outcomes are told through the return values, the notification centre
// (notification_center.h) and modal alerts (alert.h).
#pragma once

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QWidget;

class UKOperation {
 public:
  UKOperation() = delete;

  // The key in use: null at start, -1 after a failed open.
  static void* ukDevice;

  // YES when a key is present (the handle is then stored unchecked, -1 included).
  static bool open_UK_Device();
  // Drops the reference; the handle is forgotten whatever the driver answers.
  static void close_UK_Device();
  static void update_UK_Password(const QString& oldPwd, const QString& newPwd);
  static void update_UK_Init_Password(const QString& newPwd);
  static bool verify_Init_PWD();
  static int get_left_up_pwd_times();
  static bool update_UK_Name(const QString& name);
  // The name as update_UK_Name stores it: its first 20 UTF-8 bytes, cut between
  // characters.
  static QString nameAsStored(const QString& name);
  static QString get_UK_Device_Info();
  static QString check_System_Info();
  static void format_UK_Device();
  static QString getUKSNcode();
  // Pairs [container, certificate index] of decimal texts, in key-position order.
  static QList<QStringList> getCerIDandCapid();
  static bool checkCerExist(int capId, int cerId);
  // Keys sn, version, issuer, subject, noteBefore, notAfter, cn; empty when the
  // certificate cannot be read.
  static QMap<QString, QString> getCerInfoByCapID(const QString& capId, const QString& cerId);
  static void alertMessage(const QString& text);
};

// Brings a window (and first its parent) to the front; null does nothing.
void PutWindowFront(QWidget* window);
