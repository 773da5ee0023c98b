/*
 * Normalises the page's origin, refuses it unless it is https, then looks for an equal entry in
 * the build's whitespace-separated list; no match means refusal.
 */
#include "page_access.h"

#include <sstream>

#include "origin.h"

namespace qxbank {

bool origin_allowed(const std::string& origin) {
  const std::string page = FB::normalise_origin(origin);
  if (page.rfind("https://", 0) != 0) return false;
  std::istringstream allowed(ZK_PLUGIN_ALLOWED_ORIGINS);
  for (std::string entry; allowed >> entry;)
    if (FB::normalise_origin(entry) == page) return true;
  return false;
}

}  // namespace qxbank
