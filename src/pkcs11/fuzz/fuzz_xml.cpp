// Confirmation text scanner over arbitrary messages, and over well-formed "<d>" envelopes whose
// items carry the fuzzed bytes (so that the item, accumulator and cut paths are reached).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "p11_xml.h"

namespace {

void check_text(const std::vector<char>& text) {
  if (std::strlen(text.data()) > kXmlTextSize - 1) std::abort();
}

void scan_exact(const std::string& msg) {
  std::vector<unsigned char> copy(msg.begin(), msg.end());
  std::vector<char> text(kXmlTextSize, 0);
  xml_parser(copy.data(), static_cast<unsigned int>(copy.size()), text.data());
  check_text(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> text(kXmlTextSize, 0);
  std::vector<std::uint8_t> msg(data, data + size);
  xml_confirm_text(msg.data(), msg.size(), text.data());
  check_text(text);
  if (std::memcmp(msg.data(), data, size) != 0) std::abort();

  if (size > 16384) return 0;
  scan_exact(std::string(reinterpret_cast<const char*>(data), size));

  // Pieces separated by 0xFF become key and value texts; the first byte repeats the items so that
  // long texts come from short inputs.
  std::vector<std::string> pieces(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0xFF)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  std::string items;
  for (std::size_t i = 0; i + 1 < pieces.size() || i == 0; i += 2) {
    const std::string& v = i + 1 < pieces.size() ? pieces[i + 1] : std::string();
    items += "<M><k>" + pieces[i] + "</K><v>" + v + "</v></m>";
  }
  unsigned repeat = size ? 1u + data[0] % 64 : 1u;
  std::string env = "<d>";
  for (unsigned r = 0; r < repeat && env.size() < 8192; ++r) env += items;
  if (size && (data[0] & 0x80)) env += "</D>";  // sometimes left open
  scan_exact(env);
  return 0;
}
