/*
 * Carries out token operations by passing one shared handle to the driver and turning each answer
 * into a return value, a modal alert or a notification-centre signal. The handle is set on opening
 * and cleared on closing, and the calls in between read it. Device facts such as the tries left
 * are read afresh from the key on every request, so nothing is cached. A PIN change runs its
 * driver call on a worker while the caller waits, so both PIN methods return only once the outcome
 * is known or no worker could be started.
 */
#include "uk_operation.h"

#include <openssl/crypto.h>

#include <QByteArray>
#include <QWidget>
#include <cstring>
#include <memory>

#include "QXBankDriver.h"
#include "alert.h"
#include "confirm_tip_run.h"
#include "field_text.h"
#include "notification_center.h"
#include "pin_worker.h"
#include "system_version.h"

void* UKOperation::ukDevice = nullptr;

namespace {

constexpr std::size_t kNameField = 20;
// One byte more than the 16 that getUKSNcode turns into text.
constexpr std::size_t kSerialBuf = 17;

NotificationCenter* center() {
  return NotificationCenter::defaultCenter();
}

// The device information record, zero-filled before the read.
bool readDevInfo(TK_DEV_INFO& info) {
  std::memset(&info, 0, sizeof info);
  return TKDR_GET_DEV_INFO(UKOperation::ukDevice, &info) == TK_OK;
}

// The first bytes of the name's UTF-8 form that fit the field without cutting a
// character.
std::size_t nameCut(const QByteArray& utf8) {
  if (static_cast<std::size_t>(utf8.size()) <= kNameField) return utf8.size();
  // The loop looks at the first byte left out, which exists because the text is longer than the
  // field. While that byte continues a character, the cut moves back to the character's start.
  // Seven three-byte characters make 21 bytes: byte 20 and byte 19 are continuations, byte 18
  // starts the seventh character, so 18 bytes and six whole characters are kept.
  std::size_t cut = kNameField;
  while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// Overwrites a PIN's bytes on every way out of the scope, early returns included. It holds a
// reference only, so it must be declared after the array it wipes, to be destroyed before it.
class WipeOnExit {
 public:
  explicit WipeOnExit(QByteArray& b) : b_(b) {}
  ~WipeOnExit() { OPENSSL_cleanse(b_.data(), b_.size()); }

 private:
  QByteArray& b_;
};

// Steps shared by both PIN changes: record, tip, worker, wait, tip closed. The tip is
// on screen before the worker starts: painting it also paints the other windows, whose
// table asks the key, and that must not run beside the worker's call. True when the
// key answered the change with 0x9000; false also when no worker could start.
bool changePinOnWorker(const char* oldPin, const char* newPin) {
  auto job = std::make_shared<PinJob>(oldPin, newPin);
  ConfirmTipRun tip;
  if (!StartPinWorker(job)) return false;
  WaitPinWorker(*job);
  tip.close();
  // Read only after the wait, when the worker has left its result.
  return job->result.load() == 1;
}

void alertChangeFailed() {
  Alert::run(QStringLiteral("操作提示"), QStringLiteral("密码修改失败！"));
}

}  // namespace

bool UKOperation::open_UK_Device() {
  // Starts at 0 because the enumeration's own status is not looked at: if the driver writes
  // nothing, no key is reported and the stored handle stays as it was.
  int count = 0;
  TKDR_DEV_ENUM(&count, nullptr);
  if (count < 1) return false;
  ukDevice = reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 0, 1));
  return true;
}

void UKOperation::close_UK_Device() {
  TKDR_DEV_CLOSE(ukDevice);
  // Also after the close that dropped the last reference: the handle is gone then.
  ukDevice = nullptr;
}

void UKOperation::update_UK_Password(const QString& oldPwd, const QString& newPwd) {
  if (ukDevice == nullptr) return;
  QByteArray oldPin = oldPwd.toUtf8();
  QByteArray newPin = newPwd.toUtf8();
  WipeOnExit wipeOld(oldPin), wipeNew(newPin);
  // The old PIN is checked first so that a wrong one gets its own message and no worker or tip is
  // started.
  if (TKDR_USER_PIN_VERIFY(ukDevice, 0, oldPin.constData()) != TK_OK) {
    Alert::run(QStringLiteral("操作提示"), QStringLiteral("原密码输入错误，请重新输入！"));
    emit center()->kUserKeyPwdUpNoticeFailed();
    return;
  }
  if (changePinOnWorker(oldPin.constData(), newPin.constData())) {
    emit center()->kUserKeyPwdUpNoticeSuccess();
    return;
  }
  alertChangeFailed();
  emit center()->kUserKeyPwdUpNoticeFailed();
}

void UKOperation::update_UK_Init_Password(const QString& newPwd) {
  if (ukDevice == nullptr) return;
  QByteArray newPin = newPwd.toUtf8();
  WipeOnExit wipeNew(newPin);
  if (changePinOnWorker(ZK_DEFAULT_USER_PIN, newPin.constData())) {
    Alert::run(QStringLiteral("密码修改提示"),
               QStringLiteral("密码修改成功，请妥善保管好你的新密码！"));
    return;
  }
  alertChangeFailed();
  emit center()->kUserKeyInitPwdUpNoticeFailed();
}

bool UKOperation::verify_Init_PWD() {
  TK_DEV_INFO info;
  return readDevInfo(info) && info.init_pin != 0;
}

// Gives 0 for a failed read as well as for no tries left.
int UKOperation::get_left_up_pwd_times() {
  TK_DEV_INFO info;
  return readDevInfo(info) ? info.pin_tries : 0;
}

QString UKOperation::nameAsStored(const QString& name) {
  QByteArray utf8 = name.toUtf8();
  return QString::fromUtf8(utf8.constData(), static_cast<qsizetype>(nameCut(utf8)));
}

bool UKOperation::update_UK_Name(const QString& name) {
  if (ukDevice == nullptr) return false;
  QByteArray utf8 = name.toUtf8();
  // One byte longer than the longest cut and zero-filled, so the name stays terminated even at the
  // full 20 bytes.
  char field[kNameField + 1] = {};
  std::memcpy(field, utf8.constData(), nameCut(utf8));
  if (TKDR_SET_DEV_NAME(ukDevice, field) != TK_OK) return false;
  emit center()->kUser_key_Update_Name_Notice();
  return true;
}

QString UKOperation::get_UK_Device_Info() {
  TK_DEV_INFO info;
  if (!readDevInfo(info)) return QStringLiteral("设备信息获取失败\n");
  // The three texts go into a single arg call, which replaces all markers in one pass; with
  // chained calls, a device name containing "%2" would itself be filled in.
  return QStringLiteral("设备名称：%1 \n设备序列号：%2 \n剩余尝试次数：%3 \n")
      .arg(Utf8Field(info.dev_name, sizeof info.dev_name),
           Utf8Field(info.serial, sizeof info.serial), QString::number(info.pin_tries));
}

QString UKOperation::check_System_Info() {
  QString text = QStringLiteral("\n操作系统：%1\n").arg(SystemPrettyName());
  TK_DEV_INFO info;
  if (!readDevInfo(info)) return QStringLiteral("设备信息获取失败，请拔掉UKey重新打开尝试！");
  text += QStringLiteral("设备名称：%1\n").arg(Utf8Field(info.dev_name, sizeof info.dev_name));
  text +=
      QStringLiteral("驱动版本：%1\n").arg(Utf8Field(info.drv_version, sizeof info.drv_version));
  text += QStringLiteral("内核版本：%1\n").arg(Utf8Field(info.fw_version, sizeof info.fw_version));
  text += QStringLiteral("生产厂商：%1\n").arg(Utf8Field(info.maker, sizeof info.maker));
  text += QStringLiteral("设备序号：%1\n").arg(Utf8Field(info.serial, sizeof info.serial));
  text += QStringLiteral("尝试次数：%1\n").arg(get_left_up_pwd_times());
  text += get_left_up_pwd_times() <= 0 ? QStringLiteral("密码锁定：Y \n")
                                       : QStringLiteral("密码锁定：N \n");
  emit center()->kUser_key_System_Check_Notice();
  return text;
}

void UKOperation::format_UK_Device() {
  if (TKDR_DEV_FORMAT(ukDevice) != TK_OK) {
    alertMessage(QStringLiteral("设备格式化错误！"));
    return;
  }
  if (TKDR_APP_EAUTH(ukDevice, 0) != TK_OK) return;
  Alert::run(QStringLiteral("UKey格式化成功"),
             QStringLiteral("您的UKey格式化成功，请去银行柜台更换！"));
  emit center()->kUser_key_Dev_Format_Notice();
}

// On failure the result is a message for the user, not a serial number.
QString UKOperation::getUKSNcode() {
  unsigned char sn[kSerialBuf] = {};
  if (TKDR_GET_DEV_SN(ukDevice, sn) != TK_OK) return QStringLiteral("请先插入U Key");
  return Utf8Field(reinterpret_cast<const char*>(sn), kSerialBuf - 1);
}

QList<QStringList> UKOperation::getCerIDandCapid() {
  QList<QStringList> list;
  // The container is the outer loop, so certificates at (1,0) and (0,1) are listed as ["0","1"],
  // then ["1","0"].
  for (int cap = 0; cap < 2; ++cap)
    for (int cer = 0; cer < 2; ++cer)
      if (checkCerExist(cap, cer)) list.append({QString::number(cap), QString::number(cer)});
  return list;
}

bool UKOperation::checkCerExist(int capId, int cerId) {
  // Only an answer of exactly 1 counts as present; any other value reads as no certificate.
  return TKDR_CERT_EXIST(ukDevice, 0, capId, cerId) == 1;
}

void UKOperation::alertMessage(const QString& text) {
  Alert::run(QStringLiteral("设备发生错误"), text);
}

void PutWindowFront(QWidget* window) {
  if (window == nullptr) return;
  if (QWidget* parent = window->parentWidget()) {
    // The parent may be a nested widget, so its top-level window is the one raised. It goes first
    // so that the window itself ends up above it.
    parent->window()->show();
    parent->window()->raise();
  }
  window->show();
  window->raise();
  window->activateWindow();
}
