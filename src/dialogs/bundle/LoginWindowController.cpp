/*
 * Takes the PIN from the window's field and has the key verify it. SetDevHandle comes first,
 * because loading the window reads the tries left through that handle. OK copies the PIN into
 * caPin_; with one or two tries left the check goes to a detached thread that shares a PinJob,
 * otherwise it blocks the window's thread. Both paths leave the status in devVerifyRetValue_ and
 * close the window only on success, so a wrong PIN can be retyped.
 */
#include "LoginWindowController.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <atomic>
#include <cstring>
#include <thread>

#include "QXBankDriver.h"
#include "ui_LoginWindowController.h"

int g_mainPid = 0;

namespace {

constexpr qint64 kOk = 0x9000;
constexpr int kMaxPin = 16;

// Null and -1 both mean no key; -1 is what a failed TKDR_DEV_OPEN_BY_ID returns.
bool no_key(void* handle) {
  return handle == nullptr || handle == reinterpret_cast<void*>(static_cast<intptr_t>(-1));
}

}  // namespace

// One worker verification: what the worker needs and what it leaves. The controller and
// the worker share it, so the worker never writes into a controller that may be gone.
struct PinJob {
  void* handle = nullptr;
  std::uint8_t pinIndex = 0;
  // Zeroed and one byte longer than the longest PIN, so a copy of kMaxPin bytes still ends in a
  // terminator.
  char pin[kMaxPin + 1] = {};
  std::atomic<long> status{0};
  QPointer<LoginWindowController> controller;  // read on the window's thread only

  // Runs when the last owner lets go, which also covers a job whose thread never started.
  ~PinJob() { OPENSSL_cleanse(pin, sizeof pin); }
};

// On the window's thread: the worker is done.
void finishPinJob(const std::shared_ptr<PinJob>& job) {
  SentUpdateInfo();
  LoginWindowController* c = job->controller;
  // The QPointer is null once the window is destroyed, and a job other than job_ is stale; either
  // result is dropped.
  if (!c || c->job_ != job) return;
  c->job_.reset();
  // A result that arrives after closing is ignored, so the 0x6AD0 left by Cancel stays.
  if (!c->closed_) c->onVerifyFinish(job);
}

namespace {

void runPinJob(std::shared_ptr<PinJob> job) {
  long status = TK_USER_PIN_VERIFY(job->handle, job->pinIndex, job->pin);
  // Wiped as soon as the key has answered, because the queued call keeps the job alive longer.
  OPENSSL_cleanse(job->pin, sizeof job->pin);
  job->status = status;
  // Posted to the application rather than the controller, which may be gone by now.
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(
        app, [job] { finishPinJob(job); }, Qt::QueuedConnection);
}

}  // namespace

LoginWindowController::LoginWindowController() {
  setModalWhenShown(true);
}

LoginWindowController::~LoginWindowController() {
  wipePin();
}

bool LoginWindowController::init() {
  return true;
}

void LoginWindowController::SetDevHandle(void* handle, uint userType) {
  devHandle_ = handle;
  // Only the low byte is kept: 0x101 becomes 1.
  userType_ = static_cast<std::uint8_t>(userType & 0xFF);
}

void LoginWindowController::wipePin() {
  OPENSSL_cleanse(caPin_, sizeof caPin_);
  pcPin_ = nullptr;
}

void LoginWindowController::setupLayout(QWidget* window) {
  ui_ = std::make_unique<Ui::LoginWindowController>();
  ui_->setupUi(window);
  passwdText_ = ui_->passwdText;
  wrongPinTip_ = ui_->wrongPinTip;
  btnOk_ = ui_->btnOk;
  // At most 16 printable ASCII characters: the PIN's bytes are the same in every encoding.
  passwdText_->setEchoMode(QLineEdit::Password);
  passwdText_->setMaxLength(kMaxPin);
  passwdText_->setValidator(new QRegularExpressionValidator(
      QRegularExpression(QStringLiteral("[\\x20-\\x7e]*")), passwdText_));
  connect(btnOk_, &QPushButton::clicked, this, &LoginWindowController::onBtnOk);
  connect(ui_->btnCancel, &QPushButton::clicked, this, &LoginWindowController::onBtnCancel);
  // Return does not go through the button, so the check keeps a second verification from starting
  // while the worker runs.
  connect(passwdText_, &QLineEdit::returnPressed, this, [this] {
    if (btnOk_->isEnabled()) onBtnOk();
  });
}

void LoginWindowController::showTip(const QString& text) {
  wrongPinTip_->setText(text);
  wrongPinTip_->setVisible(true);
}

void LoginWindowController::windowDidLoad() {
  wrongPinTip_->setVisible(false);
  if (!no_key(devHandle_)) {
    TK_DEV_INFO info;
    std::memset(&info, 0, sizeof info);
    if (TK_GET_DEV_INFO(devHandle_, &info) == kOk) {
      if (info.pin_tries == 0)
        showTip(QString::fromUtf8("校验超过最大错误次数，USBKey已被锁定！请至银行柜台解锁！"));
      else if (info.pin_tries == 1 || info.pin_tries == 2)
        showTip(QString::asprintf("PIN码检验还剩%d次机会!", int(info.pin_tries)));
    }
  }
  passwdText_->clear();
}

void LoginWindowController::onBtnOk() {
  // The typed text, cut to what the field admits.
  OPENSSL_cleanse(caPin_, sizeof caPin_);
  QByteArray typed = passwdText_->text().toLatin1();
  int n = 0;
  for (char ch : typed) {
    if (n == kMaxPin) break;
    if (ch >= 0x20 && ch <= 0x7e) caPin_[n++] = ch;
  }
  OPENSSL_cleanse(typed.data(), static_cast<size_t>(typed.size()));
  // The PIN stays in caPin_ after the verification, for pcPin() to lend until wipePin() or the
  // next OK clears it.
  pcPin_ = caPin_;

  if (no_key(devHandle_)) {
    showTip(QString::fromUtf8("没有插入USBKey!"));
    passwdText_->clear();
    return;
  }

  TK_DEV_INFO info;
  std::memset(&info, 0, sizeof info);
  // With 2 tries left the worker path is taken; with 3, with 0 or after a failed query the PIN is
  // verified directly below.
  if (TK_GET_DEV_INFO(devHandle_, &info) == kOk && (info.pin_tries == 1 || info.pin_tries == 2)) {
    showTip(QString::asprintf("PIN码检验还剩%d次机会!请按USBKey的OK键确认！", int(info.pin_tries)));
    btnOk_->setEnabled(false);
    // On screen before the key waits, whatever this thread does meanwhile.
    paintNow();
    g_mainPid = static_cast<int>(getpid());
    auto job = std::make_shared<PinJob>();
    job->handle = devHandle_;
    job->pinIndex = userType_;
    // Copies 16 bytes whatever the PIN's length; caPin_ was zeroed first, so a shorter PIN arrives
    // padded with zeros.
    std::memcpy(job->pin, caPin_, sizeof job->pin - 1);
    job->controller = this;
    // finishPinJob accepts a result only from the job held here.
    job_ = job;
    try {
      std::thread(runPinJob, job).detach();
      return;
    } catch (...) {
      // No worker: verify here, the window waits with the key.
      job_.reset();
      btnOk_->setEnabled(true);
    }
  }
  verifyDirectly(caPin_);
}

void LoginWindowController::verifyDirectly(const char* pin) {
  long status = TK_USER_PIN_VERIFY(devHandle_, userType_, pin);
  SentUpdateInfo();
  devVerifyRetValue_ = status;
  if (status == kOk) {
    wrongPinTip_->setVisible(false);
    close();
  } else {
    ShowErrMsg(status);
  }
  passwdText_->clear();
}

void LoginWindowController::onVerifyFinish(const std::shared_ptr<PinJob>& job) {
  btnOk_->setEnabled(true);
  devVerifyRetValue_ = job->status;
  if (devVerifyRetValue_ == kOk) {
    wrongPinTip_->setVisible(false);
    stopModal(0);
    close();
  } else {
    ShowErrMsg(devVerifyRetValue_);
  }
}

void LoginWindowController::onBtnCancel() {
  devVerifyRetValue_ = 0x6AD0;
  close();
}

void LoginWindowController::windowWillClose() {
  closed_ = true;
  passwdText_->clear();
  stopModal(0);
}

// Statuses 0x6AB1 to 0x6AB5 carry the tries left in their offset from 0x6AB0: 0x6AB3 shows 3. A
// status without its own text is shown as its low 32 bits, so -1 reads 0xffffffff.
void LoginWindowController::ShowErrMsg(qint64 status) {
  QString text;
  if (status >= 0x6AB1 && status <= 0x6AB5)
    text = QString::asprintf("PIN码错误，还剩%ld次机会!", static_cast<long>(status - 0x6AB0));
  else if (status == 0x6AC7)
    text = QString::fromUtf8("校验超过最大错误次数，USBKey已被锁定！请至银行柜台解锁！");
  else if (status == 0x6AD0)
    text = QString::fromUtf8("已经取消操作！");
  else if (status == 0x6AD8)
    text = QString::fromUtf8("操作超时！");
  else
    text =
        QString::asprintf("校验错误!错误码：0x%x",
                          static_cast<unsigned>(static_cast<std::uint64_t>(status) & 0xFFFFFFFFu));
  showTip(text);
}
