/*
 * Accepts an origin only when it equals, as a whole string, one whitespace-separated entry of the
 * build's list.
 */
#include "page_access.h"

#include <sstream>

namespace qxbank {

bool origin_allowed(const std::string& origin) {
  if (origin.rfind("https://", 0) != 0) return false;
  std::istringstream allowed(ZK_PLUGIN_ALLOWED_ORIGINS);
  for (std::string entry; allowed >> entry;)
    if (entry == origin) return true;
  return false;
}

}  // namespace qxbank
