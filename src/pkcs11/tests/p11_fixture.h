// Test fixture: the module's entry points over an in-process software key. Each test
// gets a fresh key with a serial number of its own (so the module sees a new key in
// slot 0), an empty driver device table and an initialised module; the module is
// finalised after the test.
//
//   class MyTest : public zktest::P11Test {};
//   TEST_F(MyTest, X) { CK_SESSION_HANDLE h = open_session(); login(h); ... }
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "QXBankDriver.h"
#include "inproc.h"
#include "key.h"
#include "p11_module.h"

namespace zktest {

inline constexpr const char* kPin = ZK_DEFAULT_USER_PIN;

inline CK_UTF8CHAR_PTR utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

class P11Test : public ::testing::Test {
 protected:
  // Settings of the key for this test, before it is created.
  virtual void configure(keysim::KeyConfig&) {}

  void SetUp() override {
    // Through the driver's own interface: the module may reach a driver other than the
    // static copy linked into this program.
    TK_DEV_TABLE* table = TKDR_GET_DEV_TABLE_ADDR();
    std::memset(&table->handle, 0, sizeof table->handle);
    std::memset(&table->count, 0, sizeof table->count);
    TKDR_SET_DEV_TABLE_ADDR(nullptr);
    zk::inproc::reset();
    key_ = new_key();
    zk::inproc::attach(key_.get());
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }

  void TearDown() override {
    C_Finalize(nullptr);
    zk::inproc::attach(nullptr);
    zk::inproc::reset();
  }

  // A fresh key with a serial number no earlier key of this process had.
  std::unique_ptr<keysim::Key> new_key() {
    static unsigned counter = 0;
    keysim::KeyConfig cfg;
    configure(cfg);
    auto key = std::make_unique<keysim::Key>(std::move(cfg));
    char sn[17];
    std::snprintf(sn, sizeof sn, "TS%014u", ++counter);
    std::memcpy(key->dev.serial.data(), sn, 16);
    return key;
  }

  // Another key in place of the current one, under the same handle (as the service does).
  void swap_key() {
    key_ = new_key();
    zk::inproc::attach(key_.get());
  }
  void remove_key() { zk::inproc::attach(nullptr); }

  CK_SESSION_HANDLE open_session(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(0, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV login(CK_SESSION_HANDLE h, const char* pin = kPin, CK_USER_TYPE user = CKU_USER) {
    return C_Login(h, user, utf8(pin), std::strlen(pin));
  }
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  std::size_t frames_sent() const { return zk::inproc::record().sent_lengths.size(); }

  std::unique_ptr<keysim::Key> key_;
};

}  // namespace zktest
