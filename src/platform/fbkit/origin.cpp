/*
 * Brings an origin to one comparable spelling: it lowers the case, cuts off a numeric or empty
 * port and puts the number back only where it differs from the scheme's default.
 */
#include "origin.h"

#include <algorithm>
#include <cctype>

namespace FB {

namespace {

const char* default_port(const std::string& scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return nullptr;
}

}  // namespace

std::string normalise_origin(const std::string& origin) {
  std::string o = origin;
  std::transform(o.begin(), o.end(), o.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t sep = o.find("://");
  if (sep == std::string::npos) return o;
  // The port follows the last ':' after the host (and after an IPv6 literal's ']').
  const std::size_t host = sep + 3;
  const std::size_t bracket = o.rfind(']');
  const std::size_t colon = o.rfind(':');
  if (colon == std::string::npos || colon < host ||
      (bracket != std::string::npos && colon < bracket))
    return o;
  const std::string port = o.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return o;
  // "0443" gives digit 1 and so "443"; "000" has no other digit, so the minimum picks index 2 and
  // keeps one "0". For an empty port digit is not used.
  const std::size_t digit = std::min(port.find_first_not_of('0'), port.size() - 1);
  const std::string number = port.empty() ? port : port.substr(digit);
  const char* fallback = default_port(o.substr(0, sep));
  o.erase(colon);
  if (!number.empty() && !(fallback && number == fallback)) o += ":" + number;
  return o;
}

}  // namespace FB
