// Demo on an in-process software key: session refresh and random bytes through the driver.
#include <cstdio>

#include "QXBankDriver.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "transport.h"

int main() {
  keysim::Key key;
  zk::inproc::attach(&key);
  void* h = zk::inproc::handle();
  zkdrv::reg_device(h, 'a');
  long r = zkdrv::synchronize(h);
  std::printf("session refresh: 0x%lX\n", static_cast<unsigned long>(r));
  return r == TK_OK ? 0 : 1;
}
