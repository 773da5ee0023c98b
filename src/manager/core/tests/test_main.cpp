// Main of the application-core tests: SIGUSR1 blocked before anything else, as in the
// application, then the application object on the offscreen platform.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "pin_worker.h"

int main(int argc, char** argv) {
  BlockCompletionSignal();
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
