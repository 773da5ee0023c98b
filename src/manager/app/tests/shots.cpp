// Renders the application's windows in their main states to PNG files, against the
// software key through the device service: zk-app-shots OUTPUT_DIR.
#include <stdio.h>

#include <QApplication>
#include <QDir>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>

#include "AppDelegate.h"
#include "QXBankDriver.h"
#include "alert.h"
#include "pin_worker.h"
#include "processes.h"
#include "test_certs.h"
#include "uk_operation.h"

namespace {

QDir out;
int failures = 0;
// The name of the next alert's picture; the alerts are answered once shot.
const char* alertShot = nullptr;

// The 50 ms wait keeps the event loop running, so that a window just opened can paint before it is
// grabbed. A null window counts as a failure, just like an image that cannot be saved.
void shot(QWidget* w, const char* name) {
  QTest::qWait(50);
  const QString path = out.filePath(QString::fromLatin1(name) + ".png");
  if (w == nullptr || !w->grab().save(path)) {
    fprintf(stderr, "shots: %s not written\n", name);
    ++failures;
    return;
  }
  printf("%s\n", path.toLocal8Bit().constData());
}

std::vector<unsigned char> cert(const char* cn) {
  // Static, so that the slow RSA key generation happens on the first call only and both
  // certificates are made with the same key.
  static testcerts::Pkey key = testcerts::rsa_key(2048);
  testcerts::Spec spec;
  spec.subject = {testcerts::printable("C", "CN"), testcerts::utf8("O", "秋溪银行"),
                  testcerts::utf8("CN", cn)};
  spec.issuer = {testcerts::printable("C", "CN"), testcerts::printable("CN", "QXBank Test CA")};
  spec.serial = {0x12, 0x34, 0x56, 0x78};
  return testcerts::make(spec, key.get());
}

}  // namespace

int main(int argc, char** argv) {
  BlockCompletionSignal();
  QApplication app(argc, argv);
  if (argc != 2 || !QDir().mkpath(argv[1])) {
    fprintf(stderr, "usage: zk-app-shots OUTPUT_DIR\n");
    return 2;
  }
  out = QDir(argv[1]);
  Alert::setAnswerer([](QMessageBox& box) {
    if (alertShot != nullptr) shot(&box, alertShot);
    alertShot = nullptr;
    Alert::clickOk(box);
  });
  e2e::Runtime rt;
  if (rt.start_daemon() <= 0) return 3;
  {
    AppDelegate noKey;
    noKey.launch();
    shot(noKey.window, "app-main-no-key");
  }
  if (rt.start_key("shots") <= 0 || !UKOperation::open_UK_Device()) return 3;
  for (auto [container, index, cn] : {std::tuple{0, 0, "张三"}, std::tuple{1, 1, "张三"}}) {
    const auto der = cert(cn);
    TKDR_CERT_WRITE(UKOperation::ukDevice, 0, container, index, der.data(),
                    static_cast<int>(der.size()));
  }
  TKDR_USER_PIN_VERIFY(UKOperation::ukDevice, 0, "000000");  // five tries left
  UKOperation::close_UK_Device();

  AppDelegate d;
  d.launch();
  shot(d.upukinitWC ? d.upukinitWC->window() : nullptr, "app-init-pin-tip");
  d.upukinitWC->confirmChangePWDAction();
  shot(d.upukinitWC->upukinitWC->window(), "app-default-pin");
  d.upukinitWC->upukinitWC->performClose();
  shot(d.window, "app-main-key");
  d.listTable->selectionModel()->setCurrentIndex(
      d.tableModel()->index(1, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  shot(d.window, "app-main-certificate-selected");
  d.checkCerInfo();
  shot(d.checkCWC->window(), "app-certificate");
  d.updateKeyPwd();
  shot(d.upukpwdWC->window(), "app-change-pin");
  d.upukpwdWC->oldPWD->setText(QStringLiteral("11112222"));
  d.upukpwdWC->inputNewPWD->setText(QStringLiteral(ZK_DEFAULT_USER_PIN));
  d.upukpwdWC->inputNewPWD2->setText(QStringLiteral(ZK_DEFAULT_USER_PIN));
  alertShot = "app-alert-default-pin";
  d.upukpwdWC->confirmChangePWDAction();
  d.updateKeyName();
  d.upuknameWC->InputName->insert(QStringLiteral("我的UKey"));
  shot(d.upuknameWC->window(), "app-rename");
  d.upuknameWC->InputName->setText(QStringLiteral("一二三四五六七八九十"));
  alertShot = "app-alert-renamed";
  d.upuknameWC->confirmChangeNameAction();
  d.checkSystemInfo();
  shot(d.checkSIWC->window(), "app-system-info");
  d.initUKey();
  shot(d.initkWC->window(), "app-format");
  d.initkWC->confirmToNext();
  shot(d.initkWC->nextWC->window(), "app-format-confirm");
  alertShot = "app-alert-formatted";
  d.initkWC->nextWC->confirmAction();
  return failures == 0 ? 0 : 1;
}
