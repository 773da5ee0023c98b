// Test fixture: a fresh software key on the in-process transport, opened through the
// driver with device authentication (TKDR_DEV_OPEN_BY_ID(0, 0, 1)); the device table is
// emptied before and the handle closed after each test.
//
//   class MyTest : public zktest::OpenKeyTest {
//     void configure(keysim::KeyConfig& c) override { c.confirm = keysim::Confirm::kCancel; }
//   };
//   TEST_F(MyTest, X) { EXPECT_EQ(TKDR_USER_PIN_VERIFY(h, 0, kPin), 0x9000); }
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "QXBankDriver.h"
#include "dev_table.h"
#include "inproc.h"
#include "key.h"

namespace zktest {

// The user PIN the software key starts with and returns to at format.
inline constexpr const char* kPin = ZK_DEFAULT_USER_PIN;

// Empties the driver's device table; no table in use.
inline void clear_dev_table() {
  std::memset(&zkdrv::g_dev_tab.handle, 0, sizeof zkdrv::g_dev_tab.handle);
  std::memset(&zkdrv::g_dev_tab.count, 0, sizeof zkdrv::g_dev_tab.count);
  zkdrv::g_dev_tab_ptr = nullptr;
}

class OpenKeyTest : public ::testing::Test {
 protected:
  // Settings of the key for this test, before it is created.
  virtual void configure(keysim::KeyConfig&) {}

  void SetUp() override {
    keysim::KeyConfig cfg;
    configure(cfg);
    key_ = std::make_unique<keysim::Key>(std::move(cfg));
    clear_dev_table();
    zk::inproc::reset();
    zk::inproc::attach(key_.get());
    long r = TKDR_DEV_OPEN_BY_ID(0, 0, 1);
    ASSERT_NE(r, -1) << "open with authentication failed";
    h = reinterpret_cast<void*>(r);
  }

  void TearDown() override {
    zk::inproc::attach(nullptr);
    zk::inproc::reset();
    clear_dev_table();
    key_.reset();
  }

  keysim::Key& key() { return *key_; }
  std::size_t frames_sent() const { return zk::inproc::sent_count(); }

  void* h = nullptr;

 private:
  std::unique_ptr<keysim::Key> key_;
};

}  // namespace zktest
