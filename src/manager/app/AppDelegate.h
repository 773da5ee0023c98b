// The application delegate and controller of the main window: starts the application,
// follows the key's arrival and removal, keeps the certificate table and the device
// text current and opens the other windows from the main window's buttons.
//
// "Hidden" is the application's windows hidden (the application goes on running and
// waits for a key); unhiding shows them again, the main window first.
#pragma once

#include <QAbstractTableModel>
#include <QDate>
#include <QMap>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTableView>
#include <QTextEdit>
#include <functional>
#include <memory>

#include "desktop_notices.h"
#include "device_windows.h"
#include "pin_windows.h"

class AppDelegate;
class MainThreadObject;

// The certificate table's data source: a row per pair of the certificate list; the row
// text is read from the key whenever a cell is drawn.
class CerTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit CerTableModel(AppDelegate& owner) : owner_(owner) {}
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  void setHeader(const QString& text);
  void reload();

 private:
  AppDelegate& owner_;
  QString header_;
};

class AppDelegate : public QObject {
  Q_OBJECT

 public:
  AppDelegate();
  ~AppDelegate() override;

  // Outlets of the main window.
  QPointer<QWidget> window;
  QPointer<QTableView> listTable;
  QPointer<QTextEdit> DeviceInfo;
  QPointer<QPushButton> checkCerBtn;
  QPointer<QPushButton> upPwdBtn;
  QPointer<QPushButton> upNameBtn;
  QPointer<QPushButton> checkOSBtn;
  QPointer<QPushButton> ukInitBtn;

  // Windows opened from here.
  std::unique_ptr<InitPwdTip> upukinitWC;
  std::unique_ptr<UpdateUKPWDwindow> upukpwdWC;
  std::unique_ptr<UpdateUKNameWindow> upuknameWC;
  std::unique_ptr<CheckSysteminfoWindow> checkSIWC;
  std::unique_ptr<CheckCerWindow> checkCWC;
  std::unique_ptr<InitUKeyWindow> initkWC;

  QList<QStringList> keyCerArray;
  QMap<QString, QString> cerDataDic;
  bool isSelectedCer = false;

  // The launch: key, default-PIN tip, watcher, update service, table; then the main
  // window is shown unless the application is hidden.
  void launch();
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  void applicationWillBecomeActive();
  // A later launch of the application in this session: table, main window to the front
  // (the application unhidden).
  bool applicationShouldHandleReopen();

  void openDeviceAndInit();
  void checkInitPWD();
  void configListTable();
  void showUKInsertEventNotice();
  void showUKRemoveEventNotice();
  // The device watcher's handlers.
  void keyInserted();
  void keyRemoved();

  bool isApplicationHidden() const { return hidden_; }
  void hideApplication();
  void unhideApplication();

  // Tests: today's date for the certificate state, and the service made at launch.
  static void setToday(std::function<QDate()> today);
  MainThreadObject* updateService() const { return service_.get(); }
  CerTableModel* tableModel() const { return model_.get(); }
  const DesktopNotices& notices() const { return notices_; }

 public slots:
  void setIndexDeviceInfo();
  void tableViewSelectionDidChange();
  void cerDidSelectAction();
  void cerDidDoubleClickAction();
  void updateKeyPwd();
  void updateKeyName();
  void checkSystemInfo();
  void checkCerInfo();
  void initUKey();
  void uppwdSuccessNotice();
  void uppwdFailedNotice();
  void updateKeyNameNotice();
  void upDevFormatNotice();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class CerTableModel;
  int selectedRow() const;
  void loadSelectedDetails();

  std::unique_ptr<QWidget> mainWindow_;
  std::unique_ptr<CerTableModel> model_;
  std::unique_ptr<MainThreadObject> service_;
  DesktopNotices notices_;
  bool hidden_ = false;
  QList<QPointer<QWidget>> hiddenWindows_;
};

// Texts of the main window, from the certificate details of UKOperation.
QString CertificateRowText(int row, const QStringList& pair, const QMap<QString, QString>& details);
QString CertificateStateLines(const QMap<QString, QString>& details, QDate today);
QString CertificateDetailsText(const QMap<QString, QString>& details);
