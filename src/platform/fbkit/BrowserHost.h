// What a plug-in object knows of the browser that hosts its instance.
#pragma once

#include <memory>
#include <string>

namespace FB {

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // Lets go of every page object the kit still holds for this instance.
  virtual void freeRetainedObjects() = 0;
  // Origin of the page that holds the instance ("https://host[:port]", scheme and host in
  // lower case, no default port), or the empty text when it cannot be read.
  virtual std::string getPageOrigin() = 0;
};
using BrowserHostPtr = std::shared_ptr<BrowserHost>;

}  // namespace FB
