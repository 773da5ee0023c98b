// The key's state file: read at start, rewritten atomically (a private temporary file
// beside it, flushed, then renamed over it) whenever the state has changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace keysim {

// The file's bytes; nothing when it does not exist; an error text in err otherwise.
std::optional<std::vector<std::uint8_t>> read_state_file(const std::string& path, std::string& err);
bool write_state_file(const std::string& path, const std::vector<std::uint8_t>& image);

}  // namespace keysim
