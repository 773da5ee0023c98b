#include "inproc.h"

#include <gtest/gtest.h>

#include <vector>

#include "ZkTransServiceCom.h"

namespace {

class InprocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zk::inproc::attach(&key_);
    zk::inproc::reset();
  }
  void TearDown() override {
    zk::inproc::reset();
    zk::inproc::attach(nullptr);
  }
  keysim::Key key_;
};

// A receive with no answer to give (none yet, or an empty one) fills the wanted length with
// zeros and copies nothing.
TEST_F(InprocTest, ReceiveOfAnEmptyAnswerGivesZeros) {
  void* h = nullptr;
  ASSERT_EQ(SCSI_Open(0, &h), 0);
  for (bool raw_empty : {false, true}) {
    if (raw_empty) {
      zk::inproc::queue_raw_answer({});
      unsigned char frame[512] = {};
      ASSERT_EQ(SCSI_Send(h, frame, sizeof frame), 0);
    }
    std::vector<unsigned char> buf(512, 0xAA);
    unsigned long len = buf.size();
    EXPECT_EQ(SCSI_Recieve(h, buf.data(), &len), 0) << raw_empty;
    EXPECT_EQ(len, 512u);
    EXPECT_EQ(buf, std::vector<unsigned char>(512, 0)) << raw_empty;
  }
}

}  // namespace
