// The kit's NPAPI side: the browser's function table, the browser host of one instance,
// page objects held by the plug-in and the NPObject that publishes a scripting object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BrowserHost.h"
#include "JSAPI.h"
#include "npapi.h"

namespace FB::Npapi {

// The browser's table, copied at NP_Initialize; null entries where it has none.
extern NPNetscapeFuncs g_browser;
bool browser_usable();

class NpapiBrowserHost;

// A page object the plug-in holds: retained while held, released when dropped or when the
// instance frees its retained objects.
class NpapiJSObject : public JSObject {
 public:
  NpapiJSObject(NPObject* obj, std::weak_ptr<NpapiBrowserHost> host);
  ~NpapiJSObject() override { release(); }
  variant InvokeDefault(const VariantList& args) override;
  // The object, or null once released.
  NPObject* object() const { return obj_; }
  void release();

 private:
  NPObject* obj_;
  std::weak_ptr<NpapiBrowserHost> host_;
};

class NpapiBrowserHost : public BrowserHost, public std::enable_shared_from_this<NpapiBrowserHost> {
 public:
  explicit NpapiBrowserHost(NPP npp) : npp_(npp) {}
  void freeRetainedObjects() override;
  std::string getPageOrigin() override;
  NPP npp() const { return npp_; }
  // Wraps a page object, retaining it.
  JSObjectPtr wrap(NPObject* obj);
  // The instance is gone: no further calls into the browser for it.
  void invalidate() {
    freeRetainedObjects();
    npp_ = nullptr;
  }

 private:
  NPP npp_;
  std::vector<std::weak_ptr<NpapiJSObject>> retained_;
};

// Script value conversion. A result's text is allocated with the browser's allocator.
variant to_variant(const NPVariant& v, NpapiBrowserHost* host);
bool to_npvariant(const variant& v, NPVariant* out);

// The NPObject of a scripting object: made once per instance; after invalidate (the
// instance is destroyed) every call raises a script exception.
NPObject* create_bridge(NPP npp, const JSAPIPtr& api,
                        const std::shared_ptr<NpapiBrowserHost>& host);
void invalidate_bridge(NPObject* obj);

}  // namespace FB::Npapi
