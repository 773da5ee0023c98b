// A web origin in the form browsers compare: "scheme://host[:port]" with scheme and host in
// lower case and no port where it is the scheme's default.
#pragma once

#include <string>

namespace FB {

// The same origin in that form. A port that is not a decimal number is kept as it is
// (such an origin matches no other); leading zeros of a port are dropped, as is an empty one.
std::string normalise_origin(const std::string& origin);

}  // namespace FB
