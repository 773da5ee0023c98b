// QXBank_key, the key management application.
#include <QApplication>

#include "AppDelegate.h"
#include "app_identity.h"
#include "pin_worker.h"
#include "session_instance.h"

int main(int argc, char** argv) {
  // Before any thread exists: every thread started later keeps the completion signal
  // blocked, and only the waiting main thread takes it.
  BlockCompletionSignal();
  QApplication app(argc, argv);
  // Hidden means no window shown: closing a window then must not end the application.
  app.setQuitOnLastWindowClosed(false);
  ApplyApplicationIdentity();
  int status = 0;
  {
    AppDelegate delegate;
    // One application per session: a later launch hands over to the first and ends.
    SessionInstance instance([&delegate] { delegate.applicationShouldHandleReopen(); });
    if (instance.handedOver()) return 0;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate,
                     &AppDelegate::applicationWillTerminate);
    delegate.launch();
    status = app.exec();
  }
  return status;
}
