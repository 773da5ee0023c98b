// Which pages may use the members that reach the key: those whose origin is one of the
// build's allowed https origins, both compared in the form browsers compare origins.
#pragma once

#include <string>

namespace qxbank {

// origin as the kit reads it from the page ("https://host[:port]").
bool origin_allowed(const std::string& origin);

}  // namespace qxbank
