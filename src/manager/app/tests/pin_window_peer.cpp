// Another program's PIN window over the key the application holds: opens the key, runs
// the dialog bundle's PIN window, types the PIN given as argument, presses OK and, once
// the window shows its tip, Cancel. Prints the window's result; exits 0 when it ran.
#include <stdio.h>

#include <future>

#include "gui_stuff.h"
#include "gui_test_util.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* h = reinterpret_cast<void*>(TKDR_DEV_OPEN_BY_ID(0, 0, 1));
  if (h == nullptr || h == reinterpret_cast<void*>(-1L)) return 3;
  auto done = std::async(std::launch::async, [h] { return PopPinDlg(h, 0); });
  QWidget* w = guitest::wait_window("LoginWindowController");
  if (w == nullptr) return 4;
  guitest::on_gui([&] {
    guitest::PinWindow p{w};
    QTest::keyClicks(p.field(), QString::fromLatin1(argv[1]));
    QTest::mouseClick(p.ok(), Qt::LeftButton);
  });
  guitest::on_gui([&] { QTest::mouseClick(guitest::PinWindow{w}.cancel(), Qt::LeftButton); });
  if (!guitest::ready(done)) return 5;
  printf("PopPinDlg 0x%lx\n", done.get());
  TKDR_DEV_CLOSE(h);
  return 0;
}
