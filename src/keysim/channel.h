// The key's side of the secure channel: its own MAC, padding, payload and PIN-block
// code, written apart from the driver's so that a driver fault is not mirrored here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "key.h"

namespace keysim::chan {

inline constexpr int kKeyMac = 6, kKeyData = 7, kKeyIAuth = 8, kKeyEAuth = 9, kKeyPin = 16;

// Channel key k under the session.
std::array<std::uint8_t, 24> channel_key(const Session& s, int k);
// 3DES under key k: ECB when ecb, else CBC with zero IV. in.size() must be a multiple of 8.
std::vector<std::uint8_t> des3(const Session& s, int k, bool encrypt, bool ecb,
                               const std::uint8_t* in, std::size_t len);
// 4-byte MAC of data chained from the session random.
std::array<std::uint8_t, 4> mac(const Session& s, const std::uint8_t* data, std::size_t len);

// Decrypts an encrypted request payload under key k and checks its tag and padding;
// returns the data after the tag, or nothing.
std::optional<std::vector<std::uint8_t>> open_payload(const Session& s, int k,
                                                      const std::uint8_t* in, std::size_t len,
                                                      const char tag[3]);
// Encrypted answer: "DAT" + data, padded, under the data key, then its MAC. Applies the
// tag and padding faults of the key.
std::vector<std::uint8_t> seal_answer(const Session& s, const std::vector<std::uint8_t>& data,
                                      bool missing_tag = false, bool bad_padding = false);
// Plain answer data followed by its MAC.
std::vector<std::uint8_t> with_mac(const Session& s, std::vector<std::uint8_t> data);

// The PIN digests carried in a 128-byte PIN block: the PIN's and, for a change, the new
// PIN's. Nothing when the block is malformed (tag, filler).
struct PinDigests {
  std::array<std::uint8_t, 16> pin{};
  std::array<std::uint8_t, 16> new_pin{};
};
std::optional<PinDigests> open_pin_block(const Session& s, const std::uint8_t block[128],
                                         bool change);
// The PIN digest of a PIN text, as the key stores it.
std::array<std::uint8_t, 16> pin_digest(const std::string& pin);

// Wipes a buffer.
void wipe(void* p, std::size_t n);

}  // namespace keysim::chan
