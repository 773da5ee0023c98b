#include "AppDelegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QItemSelectionModel>
#include <QSignalBlocker>
#include <QTimer>
#include <QUrl>

#include "alert.h"
#include "input_rules.h"
#include "listen_device.h"
#include "main_thread_object.h"
#include "notification_center.h"
#include "ui_AppDelegate.h"
#include "uk_operation.h"

namespace {

constexpr int kNoticeClearMs = 3000;

// Empty until setToday is called; the system date is used until then.
std::function<QDate()> todayFn;

// The delegate the device watcher's handlers reach; the watcher lives for the process.
AppDelegate* liveDelegate = nullptr;
// Never reset, so a later delegate in the same process does not start a second watcher.
bool watcherStarted = false;

// Works on its own copy, so the caller's string keeps its blanks. "12 AB 3F" becomes "12AB3F".
QString withoutBlanks(QString s) {
  return s.remove(QLatin1Char(' '));
}

// The pointer is null while that window has not been created yet.
template <class T>
void closeWindowOf(const std::unique_ptr<T>& wc) {
  if (wc) wc->performClose();
}

}  // namespace

// ---- texts ----

QString CertificateRowText(int row, const QStringList& pair,
                           const QMap<QString, QString>& details) {
  // The second entry of the pair is the key use: a nonzero number gives [SIGN]. Zero, a missing
  // entry or text that is no number gives [KEYX], since toInt then returns 0.
  const bool signing = pair.value(1).toInt() != 0;
  const QString text = details.value(QStringLiteral("cn")) +
                       (signing ? QStringLiteral("[SIGN]") : QStringLiteral("[KEYX]"));
  // The row goes in first and the name last, so a name that contains "%1" is not taken for a
  // marker. Rows count from 0: row 0 with cn "Test" and use "1" reads 证书0：Test[SIGN].
  return QStringLiteral("证书%1：%2").arg(row).arg(text);
}

QString CertificateStateLines(const QMap<QString, QString>& details, QDate today) {
  // The map's key is noteBefore, here and in CertificateDetailsText. A key that the map lacks
  // gives an empty string, not an error.
  const QString before = details.value(QStringLiteral("noteBefore"));
  const QString after = details.value(QStringLiteral("notAfter"));
  return QStringLiteral("-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-\n") +
         QStringLiteral("证书序列号：%1\n")
             .arg(withoutBlanks(details.value(QStringLiteral("sn")))) +
         (CertificateValidOn(details, today) ? QStringLiteral("证书的状态：正常\n")
                                             : QStringLiteral("证书的状态：无效\n")) +
         QStringLiteral("证书有效期：%1 -> %2\n").arg(before, after);
}

QString CertificateDetailsText(const QMap<QString, QString>& details) {
  return QStringLiteral("证书：%1\n\n").arg(withoutBlanks(details.value(QStringLiteral("sn")))) +
         QStringLiteral("颁发者：%1\n\n").arg(details.value(QStringLiteral("issuer"))) +
         QStringLiteral("颁发给：%1\n\n").arg(details.value(QStringLiteral("subject"))) +
         QStringLiteral("版本：%1\n\n").arg(details.value(QStringLiteral("version"))) +
         QStringLiteral("证书有效期：%1 -> %2\n")
             .arg(details.value(QStringLiteral("noteBefore")),
                  details.value(QStringLiteral("notAfter")));
}

// ---- table ----

int CerTableModel::rowCount(const QModelIndex& parent) const {
  // A flat table has no rows below a valid index. The count comes from the delegate's array, so
  // each change of keyCerArray must be followed by reload().
  return parent.isValid() ? 0 : static_cast<int>(owner_.keyCerArray.size());
}

int CerTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 1;
}

QVariant CerTableModel::data(const QModelIndex& index, int role) const {
  // Only the text asks the key; the other roles are asked far more often.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= owner_.keyCerArray.size())
    return QVariant();
  // Nothing is cached: each time the view wants the text, the key is asked again. The row check
  // above matters because keyCerArray is replaced before the view hears of it.
  const QStringList& pair = owner_.keyCerArray.at(index.row());
  return CertificateRowText(index.row(), pair,
                            UKOperation::getCerInfoByCapID(pair.value(0), pair.value(1)));
}

QVariant CerTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section != columnCount() - 1) return QVariant();
  if (role == Qt::DisplayRole) return header_;
  if (role == Qt::FontRole) return StandardFont();
  return QVariant();
}

void CerTableModel::setHeader(const QString& text) {
  header_ = text;
  emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
}

void CerTableModel::reload() {
  // The rows have already changed in the delegate, so the reset brackets nothing and just makes
  // the view read again. It also clears the view's selection without a selectionChanged signal, so
  // callers have to clear isSelectedCer themselves.
  beginResetModel();
  endResetModel();
}

// ---- delegate ----

AppDelegate::AppDelegate()
    : mainWindow_(std::make_unique<QWidget>(nullptr, Qt::Window)),
      model_(std::make_unique<CerTableModel>(*this)) {
  // The form object is only needed during setup: the widgets belong to the main window, and the
  // pointers copied below outlive it.
  Ui::AppDelegate ui;
  ui.setupUi(mainWindow_.get());
  window = mainWindow_.get();
  listTable = ui.listTable;
  DeviceInfo = ui.DeviceInfo;
  checkCerBtn = ui.checkCerBtn;
  upPwdBtn = ui.upPwdBtn;
  upNameBtn = ui.upNameBtn;
  checkOSBtn = ui.checkOSBtn;
  ukInitBtn = ui.ukInitBtn;
  listTable->horizontalHeader()->setStretchLastSection(true);
  connect(checkCerBtn, &QPushButton::clicked, this, &AppDelegate::checkCerInfo);
  connect(upPwdBtn, &QPushButton::clicked, this, &AppDelegate::updateKeyPwd);
  connect(upNameBtn, &QPushButton::clicked, this, &AppDelegate::updateKeyName);
  connect(checkOSBtn, &QPushButton::clicked, this, &AppDelegate::checkSystemInfo);
  connect(ukInitBtn, &QPushButton::clicked, this, &AppDelegate::initUKey);
  mainWindow_->installEventFilter(this);
  liveDelegate = this;
}

AppDelegate::~AppDelegate() {
  // Only the current delegate clears the pointer, so destroying an older one does not cut a newer
  // one off from the watcher.
  if (liveDelegate == this) liveDelegate = nullptr;
  // The service's callback uses this delegate, so it goes before the members are destroyed.
  service_.reset();
}

void AppDelegate::setToday(std::function<QDate()> today) {
  todayFn = std::move(today);
}

void AppDelegate::launch() {
  applicationWillFinishLaunching();
  applicationDidFinishLaunching();
  // Without a key the application is already hidden here. The main window was not yet visible
  // then, so hideApplication did not record it; it is added now to appear once a key is inserted.
  if (!hidden_)
    window->show();
  else if (!hiddenWindows_.contains(window))
    hiddenWindows_.prepend(window);
}

void AppDelegate::applicationWillFinishLaunching() {
  // The key has to be open before checkInitPWD asks it about the initial password.
  openDeviceAndInit();
  checkInitPWD();
}

void AppDelegate::applicationDidFinishLaunching() {
  window->setWindowTitle(ApplicationName());
  if (!watcherStarted) {
    watcherStarted = true;
    ListenDevice::startListenDeviceUKInert(
        [] {
          if (liveDelegate) liveDelegate->keyInserted();
        },
        [] {
          if (liveDelegate) liveDelegate->keyRemoved();
        });
  }
  // A failed registration leaves the application without the service.
  service_ = std::make_unique<MainThreadObject>("ZKHY_UpdateUI", "setIndexDeviceInfo",
                                                [this] { setIndexDeviceInfo(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) applicationWillBecomeActive();
  });
  configListTable();
}

void AppDelegate::applicationWillTerminate() {
  UKOperation::close_UK_Device();
}

void AppDelegate::applicationWillBecomeActive() {
  configListTable();
}

bool AppDelegate::applicationShouldHandleReopen() {
  configListTable();
  unhideApplication();
  PutWindowFront(window);
  return true;
}

// A spontaneous close comes from the window system, so a close made by the program does not quit.
// The zero timer lets this event finish first, and the event is still passed on.
bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
  // The customer closing the main window ends the application.
  if (watched == mainWindow_.get() && event->type() == QEvent::Close && event->spontaneous())
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  return QObject::eventFilter(watched, event);
}

void AppDelegate::hideApplication() {
  // A second pass would clear the list and find no visible windows, losing the ones to restore.
  if (hidden_) return;
  hidden_ = true;
  hiddenWindows_.clear();
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->isWindow()) {
      hiddenWindows_.append(w);
      w->hide();
    }
  }
}

void AppDelegate::unhideApplication() {
  if (!hidden_) return;
  hidden_ = false;
  // The main window comes back even if it was not visible when the application was hidden.
  if (!hiddenWindows_.contains(window)) hiddenWindows_.prepend(window);
  // A window deleted while hidden leaves a null pointer here and is skipped.
  for (const QPointer<QWidget>& w : hiddenWindows_)
    if (w) w->show();
  hiddenWindows_.clear();
}

void AppDelegate::openDeviceAndInit() {
  const bool present = UKOperation::open_UK_Device();
  // With a key present this enables checkCerBtn too, but configListTable below disables it again
  // until a certificate is selected.
  for (QPushButton* b :
       {checkCerBtn.data(), upPwdBtn.data(), upNameBtn.data(), checkOSBtn.data(), ukInitBtn.data()})
    b->setEnabled(present);
  if (present) {
    DeviceInfo->setReadOnly(false);
    unhideApplication();
    setIndexDeviceInfo();
    auto* c = NotificationCenter::defaultCenter();
    // This method runs again on each insertion. Without UniqueConnection, the slots would run once
    // more per notice after each of them.
    connect(c, &NotificationCenter::kUserKeyInitPwdUpNoticeSuccess, this,
            &AppDelegate::uppwdSuccessNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUserKeyInitPwdUpNoticeFailed, this,
            &AppDelegate::uppwdSuccessNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUserKeyPwdUpNoticeFailed, this,
            &AppDelegate::uppwdFailedNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUserKeyPwdUpNoticeSuccess, this,
            &AppDelegate::uppwdSuccessNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUser_key_Update_Name_Notice, this,
            &AppDelegate::updateKeyNameNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUser_key_Dev_Format_Notice, this,
            &AppDelegate::upDevFormatNotice, Qt::UniqueConnection);
    connect(c, &NotificationCenter::kUser_key_System_Check_Notice, this,
            &AppDelegate::upDevFormatNotice, Qt::UniqueConnection);
    configListTable();
  } else {
    hideApplication();
    DeviceInfo->setReadOnly(true);
    DeviceInfo->clear();
    // The array is emptied before the model reloads, so the view finds no rows and does not ask
    // the absent key for texts.
    keyCerArray.clear();
    isSelectedCer = false;
    model_->setHeader(QStringLiteral("ukey 已经拔出"));
    model_->reload();
  }
}

void AppDelegate::checkInitPWD() {
  if (!UKOperation::verify_Init_PWD()) return;
  InitPwdTip* tip = ReplaceController(upukinitWC, std::make_unique<InitPwdTip>());
  tip->showWindow();
  PutWindowFront(tip->window());
}

void AppDelegate::configListTable() {
  isSelectedCer = false;
  checkCerBtn->setEnabled(false);
  const int keptRow = selectedRow();
  const QStringList keptPair = keptRow >= 0 ? keyCerArray.at(keptRow) : QStringList();
  keyCerArray = UKOperation::getCerIDandCapid();
  if (listTable->model() != model_.get()) {
    listTable->setModel(model_.get());
    connect(listTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &AppDelegate::tableViewSelectionDidChange);
    connect(listTable, &QTableView::clicked, this, &AppDelegate::cerDidSelectAction);
    connect(listTable, &QTableView::doubleClicked, this, &AppDelegate::cerDidDoubleClickAction);
  }
  model_->setHeader(QStringLiteral("Usb Key(SN: %1)").arg(UKOperation::getUKSNcode()));
  model_->reload();
  // The reload leaves the table's own selection as it was: the certificate selected
  // before stays selected (its details are still those of cerDataDic), and the button
  // and the device text go on agreeing with it.
  const int row = keptPair.isEmpty() ? -1 : static_cast<int>(keyCerArray.indexOf(keptPair));
  if (row < 0) return;
  {
    const QSignalBlocker quiet(listTable->selectionModel());
    listTable->selectionModel()->setCurrentIndex(
        model_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  listTable->viewport()->update();
  isSelectedCer = true;
  checkCerBtn->setEnabled(true);
}

// Gives -1 when no model is set yet, when nothing is selected, or when the row lies beyond the
// current list.
int AppDelegate::selectedRow() const {
  if (!listTable || !listTable->selectionModel()) return -1;
  const QModelIndexList rows = listTable->selectionModel()->selectedRows();
  if (rows.isEmpty() || rows.first().row() >= keyCerArray.size()) return -1;
  return rows.first().row();
}

void AppDelegate::loadSelectedDetails() {
  // Needs a selected row: with -1 the index would be out of range. Both callers check first.
  const QStringList& pair = keyCerArray.at(selectedRow());
  cerDataDic = UKOperation::getCerInfoByCapID(pair.value(0), pair.value(1));
}

void AppDelegate::tableViewSelectionDidChange() {
  const int row = selectedRow();
  isSelectedCer = row >= 0;
  // The details follow the selection however it was made (click or keyboard).
  if (isSelectedCer) loadSelectedDetails();
  // Comes after the details are loaded, since the text is built from cerDataDic.
  setIndexDeviceInfo();
  checkCerBtn->setEnabled(isSelectedCer);
}

void AppDelegate::cerDidSelectAction() {
  // Clicking the row that is already selected sends no selectionChanged, so the click itself
  // rereads the details.
  if (selectedRow() < 0) return;
  loadSelectedDetails();
  setIndexDeviceInfo();
}

void AppDelegate::cerDidDoubleClickAction() {
  if (selectedRow() >= 0) checkCerInfo();
}

void AppDelegate::setIndexDeviceInfo() {
  QString text = UKOperation::get_UK_Device_Info();
  if (isSelectedCer)
    text += CertificateStateLines(cerDataDic, todayFn ? todayFn() : QDate::currentDate());
  DeviceInfo->setPlainText(text);
  DeviceInfo->setReadOnly(false);
  DeviceInfo->setFont(StandardFont());
}

void AppDelegate::showUKInsertEventNotice() {
  notices_.deliver(DesktopNotices::kInsert, QStringLiteral("Usb Key 通知"),
                   QStringLiteral("您的Usb Key 已插入电脑！"));
}

void AppDelegate::showUKRemoveEventNotice() {
  notices_.deliver(DesktopNotices::kRemove, QStringLiteral("Usb Key 通知"),
                   QStringLiteral("您的Usb Key 已拔出！"));
  // notices_ is the timer's context object, so the call is dropped if it is destroyed within the
  // 3000 ms.
  QTimer::singleShot(kNoticeClearMs, &notices_, &DesktopNotices::removeAllDelivered);
}

void AppDelegate::keyInserted() {
  openDeviceAndInit();
  // The reload has cleared the selection, so this redraws the device text without certificate
  // lines and keeps the details button disabled.
  tableViewSelectionDidChange();
  showUKInsertEventNotice();
  checkInitPWD();
  QDesktopServices::openUrl(QUrl(QStringLiteral(ZK_HOME_PAGE_URL)));
}

void AppDelegate::keyRemoved() {
  closeWindowOf(upukpwdWC);
  closeWindowOf(upuknameWC);
  closeWindowOf(checkSIWC);
  closeWindowOf(checkCWC);
  closeWindowOf(initkWC);
  closeWindowOf(upukinitWC);
  // Then every other window that is still up: the second format confirmation, the
  // replacement of the default PIN, and windows an earlier press made. Hidden with the
  // application, they would come back at the next insertion, for whatever key it is.
  AppWindowController::performCloseAll();
  UKOperation::close_UK_Device();
  showUKRemoveEventNotice();
  openDeviceAndInit();
}

// ---- buttons ----

void AppDelegate::updateKeyPwd() {
  // With no tries left, the customer gets the message and the PIN window does not open.
  if (UKOperation::get_left_up_pwd_times() == 0) {
    Alert::run(QStringLiteral("UKey密码锁定！"), QStringLiteral("UKey修改密码剩余次数为0"));
    return;
  }
  OpenPinWindow(upukpwdWC);
}

void AppDelegate::updateKeyName() {
  ReplaceController(upuknameWC, std::make_unique<UpdateUKNameWindow>())->showWindow();
}

void AppDelegate::checkSystemInfo() {
  ReplaceController(checkSIWC, std::make_unique<CheckSysteminfoWindow>())->showWindow();
}

void AppDelegate::checkCerInfo() {
  // This window is kept between calls, unlike those made with ReplaceController, so its text has
  // to be set each time or it would show the previous certificate.
  if (!checkCWC) checkCWC = std::make_unique<CheckCerWindow>();
  checkCWC->showWindow();
  checkCWC->showCerInfoInTextView(CertificateDetailsText(cerDataDic));
}

void AppDelegate::initUKey() {
  if (!initkWC) initkWC = std::make_unique<InitUKeyWindow>();
  initkWC->showWindow();
}

void AppDelegate::uppwdSuccessNotice() {
  // Several notices arrive here, kUserKeyInitPwdUpNoticeFailed among them. The device text is read
  // anew, so the slot need not know which one came.
  setIndexDeviceInfo();
}

void AppDelegate::uppwdFailedNotice() {
  setIndexDeviceInfo();
}

void AppDelegate::updateKeyNameNotice() {
  setIndexDeviceInfo();
}

void AppDelegate::upDevFormatNotice() {
  // Serves both the format notice and the system check notice.
  setIndexDeviceInfo();
}
