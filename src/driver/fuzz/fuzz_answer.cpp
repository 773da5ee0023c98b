// Arbitrary answers to the driver's answer checks: trailer, lengths, encrypted answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../platform/fuzz/asan_options.h"
#include "channel.h"
#include "dev_table.h"
#include "inproc.h"
#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool registered = zkdrv::reg_device(zk::inproc::handle(), 'a') == 0;
  (void)registered;
  void* h = zk::inproc::handle();
  std::vector<std::uint8_t> answer(data, data + size);
  zk::inproc::reset();
  zk::inproc::queue_raw_answer(answer);
  zkdrv::synchronize(h);

  zk::inproc::queue_raw_answer(answer);
  std::uint8_t frame[16];
  int len = zkdrv::frame_build(frame, 0, 0x07, 0, nullptr, 0);
  static std::uint8_t payload[6000];
  std::uint16_t expected = 5005, sw = 0;
  std::uint8_t echo = 0;
  zkdrv::usb_ssn(h, frame, static_cast<std::size_t>(len), payload, &expected, &sw, &echo);

  // Random bytes end at the MAC check, whose cost grows with the length and whose
  // branches do not: a head of the input is enough.
  static std::uint8_t out[6000];
  std::size_t out_len = 0;
  zkdrv::answer_decrypt(data, std::min<std::size_t>(size, 256), out, &out_len);
  return 0;
}
