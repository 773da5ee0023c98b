// Answers written in advance for one driver call: the session refresh, then the command's
// answers in turn, each with the mark echo the driver expects under the random of the
// answer before it (the refresh's for the first command frame, the previous part's for
// certificate parts).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core_fixture.h"
#include "inproc.h"
#include "key_profile.h"

namespace zktest {

class Script {
 public:
  Script() { add(std::vector<std::uint8_t>(16, 0x11), 0x9000, false); }
  // The next answer; with bad_mark its mark echo is wrong.
  Script& then(const std::vector<std::uint8_t>& payload, std::uint16_t sw = 0x9000,
               bool bad_mark = false) {
    add(payload, sw, bad_mark);
    return *this;
  }
  // Hands the answers to the transport.
  void queue() const {
    for (const auto& a : answers_) zk::inproc::queue_raw_answer(a);
  }

 private:
  void add(const std::vector<std::uint8_t>& payload, std::uint16_t sw, bool bad_mark) {
    std::uint8_t echo = 0;
    if (!answers_.empty()) {
      echo =
          zk::profile::mark_echo(zk::profile::frame_mark(last_fresh_.data()), last_fresh_.data());
      if (bad_mark) echo ^= 0x01;
    }
    std::vector<std::uint8_t> a = build_answer(payload, sw, echo);
    std::size_t t = 2 + payload.size();
    for (std::size_t i = 0; i < 16; ++i) last_fresh_[i] = a[t + 1 + i];
    answers_.push_back(std::move(a));
  }

  std::vector<std::vector<std::uint8_t>> answers_;
  std::array<std::uint8_t, 16> last_fresh_{};
};

}  // namespace zktest
