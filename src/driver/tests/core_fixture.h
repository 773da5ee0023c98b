// Test helpers: an in-process software key registered in slot 'a', and answers built
// by hand for the transport checks.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "channel.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"
#include "key_profile.h"
#include "transport.h"

namespace zktest {

// A well-formed answer: payload, mark echo, a fresh random, a session block whose
// segments fold to their check values, status word.
inline std::vector<std::uint8_t> build_answer(const std::vector<std::uint8_t>& payload,
                                              std::uint16_t sw = 0x9000, std::uint8_t echo = 0,
                                              unsigned forced_l = 0) {
  static std::uint8_t counter = 0;
  unsigned l = forced_l ? forced_l : static_cast<unsigned>(payload.size() + 115);
  std::size_t body = payload.size() + 115;
  std::vector<std::uint8_t> a(std::max<std::size_t>(body, l) + 2, 0);
  a[0] = static_cast<std::uint8_t>(l >> 8);
  a[1] = static_cast<std::uint8_t>(l);
  if (!payload.empty()) std::memcpy(a.data() + 2, payload.data(), payload.size());
  std::size_t t = 2 + payload.size();
  if (forced_l && forced_l >= 115) t = forced_l - 113;  // trailer where L says it is
  a[t] = echo;
  ++counter;
  for (int i = 0; i < 16; ++i) a[t + 1 + i] = static_cast<std::uint8_t>(0xA0 + i + counter);
  for (int s = 0; s < 3; ++s) {
    std::uint8_t* seg = a.data() + t + 17 + 32 * s;
    for (int i = 0; i < 31; ++i) seg[i] = static_cast<std::uint8_t>(i * 7 + s + counter);
    seg[31] = 0;
    seg[31] = zk::profile::fold_segment(seg) ^ zk::profile::fold_check(s);
  }
  a[t + 113] = static_cast<std::uint8_t>(sw >> 8);
  a[t + 114] = static_cast<std::uint8_t>(sw);
  return a;
}

// A fresh software key attached to the in-process transport, its handle in slot 'a'.
class KeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::inproc::reset();
    zk::inproc::attach(&key);
    handle = zk::inproc::handle();
    std::memset(&zkdrv::g_dev_tab.handle, 0, sizeof zkdrv::g_dev_tab.handle);
    std::memset(&zkdrv::g_dev_tab.count, 0, sizeof zkdrv::g_dev_tab.count);
    zkdrv::g_dev_tab_ptr = nullptr;
    ASSERT_EQ(zkdrv::reg_device(handle, 'a'), 0);
  }
  void TearDown() override {
    zk::inproc::attach(nullptr);
    zk::inproc::reset();
  }
  std::size_t frames_sent() const { return zk::inproc::sent_count(); }

  keysim::Key key;
  void* handle = nullptr;
};

}  // namespace zktest
