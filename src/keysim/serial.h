// Byte image of key state for the state file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace keysim {

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(const std::uint8_t* p, std::size_t n) {
    u32(static_cast<std::uint32_t>(n));
    out_.insert(out_.end(), p, p + n);
  }
  void bytes(const std::vector<std::uint8_t>& v) { bytes(v.data(), v.size()); }
  void str(const std::string& s) {
    bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t> out_;
};

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  bool u8(std::uint8_t& v) {
    if (p_ == end_) return ok_ = false;
    v = *p_++;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (end_ - p_ < 4) return ok_ = false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | *p_++;
    return true;
  }
  bool bytes(std::vector<std::uint8_t>& v, std::size_t max = 1u << 20) {
    std::uint32_t n = 0;
    if (!u32(n) || n > max || static_cast<std::size_t>(end_ - p_) < n) return ok_ = false;
    v.assign(p_, p_ + n);
    p_ += n;
    return true;
  }
  bool str(std::string& s, std::size_t max = 1u << 16) {
    std::vector<std::uint8_t> v;
    if (!bytes(v, max)) return false;
    s.assign(v.begin(), v.end());
    return true;
  }
  bool ok() const { return ok_; }
  bool at_end() const { return p_ == end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  bool ok_ = true;
};

}  // namespace keysim
