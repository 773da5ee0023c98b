/*
 * Carries script values and calls between page script and a plug-in's scripting object over NPAPI.
 * Page calls arrive through the function table of a Bridge object, which locks its weak references
 * to the scripting object and the host, converts the arguments with to_variant and writes the
 * answer with to_npvariant. The other way round, the host wraps page objects, and a wrapper calls
 * the browser from InvokeDefault. Both directions use g_browser, which must be filled before a
 * call reaches the browser, and both stop working once the instance is invalidated.
 */
#include "npapi_bridge.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "origin.h"

namespace FB::Npapi {

NPNetscapeFuncs g_browser = {};

// Covers each table entry that this file calls without a null test of its own; with one of them
// missing, the code below would call through a null pointer.
bool browser_usable() {
  const NPNetscapeFuncs& b = g_browser;
  return b.memalloc && b.memfree && b.getvalue && b.getstringidentifier && b.utf8fromidentifier &&
         b.identifierisstring && b.createobject && b.retainobject && b.releaseobject &&
         b.invokeDefault && b.getproperty && b.releasevariantvalue && b.setexception;
}

namespace {

void set_void(NPVariant* v) {
  v->type = NPVariantType_Void;
  v->value.objectValue = nullptr;
}

// NPAPI identifiers are texts or integers; an integer one, as in obj[0], gives an empty name. The
// browser allocates the characters, so they are copied and then given back with its memfree.
std::string identifier_text(NPIdentifier id) {
  if (!g_browser.identifierisstring(id)) return {};
  NPUTF8* s = g_browser.utf8fromidentifier(id);
  if (!s) return {};
  std::string text(s);
  g_browser.memfree(s);
  return text;
}

// A property of a page object as text; empty when it is missing or not a text.
std::string text_property(NPP npp, NPObject* obj, const char* name) {
  NPVariant v;
  set_void(&v);
  if (!g_browser.getproperty(npp, obj, g_browser.getstringidentifier(name), &v)) return {};
  std::string text;
  // NPAPI texts carry a length and need not end in NUL, so the length bounds the copy, which must
  // be made before the release below.
  if (v.type == NPVariantType_String && v.value.stringValue.UTF8Characters)
    text.assign(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
  g_browser.releasevariantvalue(&v);
  return text;
}

}  // namespace

NpapiJSObject::NpapiJSObject(NPObject* obj, std::weak_ptr<NpapiBrowserHost> host)
    : obj_(g_browser.retainobject(obj)), host_(std::move(host)) {}

// Gives the one reference back once: the destructor calls this again after freeRetainedObjects,
// and the null pointer makes that second call do nothing.
void NpapiJSObject::release() {
  if (!obj_) return;
  g_browser.releaseobject(obj_);
  obj_ = nullptr;
}

// Returns undefined when the object was released, the host or instance is gone, or the browser
// reports failure, so a caller cannot tell these from a function that returned nothing.
variant NpapiJSObject::InvokeDefault(const VariantList& args) {
  auto host = host_.lock();
  if (!obj_ || !host || !host->npp()) return variant();
  std::vector<NPVariant> np(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) to_npvariant(args[i], &np[i]);
  NPVariant result;
  set_void(&result);
  const bool ok = g_browser.invokeDefault(host->npp(), obj_, np.data(),
                                          static_cast<uint32_t>(np.size()), &result);
  // Each converted argument owns its text or an object reference, so all are released whether or
  // not the call succeeded.
  for (NPVariant& v : np) g_browser.releasevariantvalue(&v);
  if (!ok) return variant();
  // Converted before the release, because the result's text is copied and its object gets a
  // reference of its own only here.
  variant out = to_variant(result, host.get());
  g_browser.releasevariantvalue(&result);
  return out;
}

JSObjectPtr NpapiBrowserHost::wrap(NPObject* obj) {
  // The entries are weak and keep no page object alive; dropping the expired ones stops the list
  // growing with each object ever seen.
  std::erase_if(retained_, [](const std::weak_ptr<NpapiJSObject>& w) { return w.expired(); });
  // One holder per page object, so that the same object compares equal when it comes again.
  for (auto& w : retained_)
    if (auto held = w.lock(); held && held->object() == obj) return held;
  // The host must itself be owned by a shared_ptr: otherwise weak_from_this is empty and
  // InvokeDefault on the new holder returns undefined.
  auto o = std::make_shared<NpapiJSObject>(obj, weak_from_this());
  retained_.push_back(o);
  return o;
}

// Takes the references back even from holders still in use; those stay valid, but their object()
// is null. The list is swapped out first, so that a wrap reached during a release adds to a fresh
// list and not to the one being walked.
void NpapiBrowserHost::freeRetainedObjects() {
  std::vector<std::weak_ptr<NpapiJSObject>> held;
  held.swap(retained_);
  for (auto& w : held)
    if (auto o = w.lock()) o->release();
}

std::string NpapiBrowserHost::getPageOrigin() {
  if (!npp_) return {};
  NPObject* window = nullptr;
  if (g_browser.getvalue(npp_, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window) return {};
  std::string origin;
  NPVariant loc;
  set_void(&loc);
  if (g_browser.getproperty(npp_, window, g_browser.getstringidentifier("location"), &loc)) {
    if (loc.type == NPVariantType_Object && loc.value.objectValue) {
      // Scheme and host as the browser parsed them; no text of the address is parsed here.
      const std::string protocol = text_property(npp_, loc.value.objectValue, "protocol");
      const std::string hostport = text_property(npp_, loc.value.objectValue, "host");
      if (!protocol.empty() && !hostport.empty())
        origin = normalise_origin(protocol + "//" + hostport);
    }
    g_browser.releasevariantvalue(&loc);
  }
  // NPN_GetValue hands out the window with a reference for the caller, which ends here whether or
  // not a location was found.
  g_browser.releaseobject(window);
  return origin;
}

variant to_variant(const NPVariant& v, NpapiBrowserHost* host) {
  switch (v.type) {
    case NPVariantType_Null:
      return variant(FBNull{});
    case NPVariantType_Bool:
      return variant(v.value.boolValue);
    case NPVariantType_Int32:
      return variant(static_cast<int>(v.value.intValue));
    case NPVariantType_Double:
      return variant(v.value.doubleValue);
    case NPVariantType_String:
      if (!v.value.stringValue.UTF8Characters) return variant(std::string());
      return variant(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
    case NPVariantType_Object:
      if (v.value.objectValue && host) return variant(host->wrap(v.value.objectValue));
      return variant(FBNull{});
    default:
      return variant();
  }
}

// Starts from undefined, which also remains when text memory runs out, the one case that returns
// false. On success the receiver owns the text or reference in out and must release it.
bool to_npvariant(const variant& v, NPVariant* out) {
  set_void(out);
  if (v.is_of_type<FBNull>()) {
    out->type = NPVariantType_Null;
  } else if (v.is_of_type<bool>()) {
    out->type = NPVariantType_Bool;
    out->value.boolValue = v.get<bool>();
  } else if (v.is_of_type<int>()) {
    out->type = NPVariantType_Int32;
    out->value.intValue = v.get<int>();
  } else if (v.is_of_type<double>()) {
    out->type = NPVariantType_Double;
    out->value.doubleValue = v.get<double>();
  } else if (v.is_of_type<std::string>()) {
    const std::string& s = v.get<std::string>();
    // The browser frees this text itself, so it must come from the browser's allocator. "abc"
    // takes 4 bytes with its NUL, but its length is given as 3.
    auto* chars = static_cast<NPUTF8*>(g_browser.memalloc(static_cast<uint32_t>(s.size() + 1)));
    if (!chars) return false;
    std::memcpy(chars, s.data(), s.size());
    chars[s.size()] = '\0';
    out->type = NPVariantType_String;
    out->value.stringValue.UTF8Characters = chars;
    out->value.stringValue.UTF8Length = static_cast<uint32_t>(s.size());
  } else if (v.is_of_type<JSObjectPtr>()) {
    // An object that is not one of this bridge's holders, or was already released, reaches the
    // page as null.
    auto* o = dynamic_cast<NpapiJSObject*>(v.get<JSObjectPtr>().get());
    if (!o || !o->object()) {
      out->type = NPVariantType_Null;
    } else {
      out->type = NPVariantType_Object;
      out->value.objectValue = g_browser.retainobject(o->object());
    }
  }
  return true;
}

namespace {

// The page may keep this object longer than the instance lives, so it refers to the scripting
// object and host weakly and does not prolong their lives.
struct Bridge : NPObject {
  JSAPIWeakPtr api;
  std::weak_ptr<NpapiBrowserHost> host;
};

Bridge* bridge(NPObject* obj) {
  return static_cast<Bridge*>(obj);
}

// Does not throw when memory runs out, as a C++ exception must not pass through the browser's C
// code; null is returned instead.
NPObject* bridge_allocate(NPP, NPClass*) {
  return new (std::nothrow) Bridge();
}

void bridge_deallocate(NPObject* obj) {
  delete bridge(obj);
}

void bridge_invalidate(NPObject* obj) {
  bridge(obj)->api.reset();
  bridge(obj)->host.reset();
}

bool fail(NPObject* obj, const char* message) {
  g_browser.setexception(obj, message);
  return false;
}

// Runs one call on the scripting object; script errors become exceptions of the page.
template <class F>
bool guarded(NPObject* obj, F f) {
  // Both locks last until f returns, so the scripting object and host survive a member that leads
  // to the instance being destroyed.
  JSAPIPtr api = bridge(obj)->api.lock();
  auto host = bridge(obj)->host.lock();
  if (!api || !host) return fail(obj, "The plug-in object is no longer available");
  try {
    return f(*api, *host);
  } catch (const script_error& e) {
    return fail(obj, e.what());
  } catch (const std::exception&) {
    return fail(obj, "The plug-in could not complete the call");
  }
}

bool bridge_has_method(NPObject* obj, NPIdentifier name) {
  JSAPIPtr api = bridge(obj)->api.lock();
  return api && api->HasMethod(identifier_text(name));
}

bool bridge_invoke(NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t count,
                   NPVariant* result) {
  set_void(result);
  return guarded(obj, [&](JSAPI& api, NpapiBrowserHost& host) {
    // The arguments may carry PINs: every copy made of them is wiped once the call is done.
    // The list is grown once, and each value copied into it (a moved one would leave its
    // characters behind).
    VariantList list;
    list.reserve(count);
    // Declared after list and so destroyed before it: the texts are overwritten while they still
    // exist, also when a conversion or the member throws.
    struct Wipe {
      VariantList& l;
      ~Wipe() {
        for (variant& v : l) v.wipe();
      }
    } wipe{list};
    for (uint32_t i = 0; i < count; ++i) {
      variant v = to_variant(args[i], &host);
      list.push_back(v);
      v.wipe();
    }
    return to_npvariant(api.Invoke(identifier_text(name), list), result);
  });
}

bool bridge_invoke_default(NPObject* obj, const NPVariant*, uint32_t, NPVariant* result) {
  set_void(result);
  return fail(obj, "The plug-in object cannot be called");
}

bool bridge_has_property(NPObject* obj, NPIdentifier name) {
  JSAPIPtr api = bridge(obj)->api.lock();
  return api && api->HasProperty(identifier_text(name));
}

bool bridge_get_property(NPObject* obj, NPIdentifier name, NPVariant* result) {
  set_void(result);
  return guarded(obj, [&](JSAPI& api, NpapiBrowserHost&) {
    return to_npvariant(api.GetProperty(identifier_text(name)), result);
  });
}

bool bridge_set_property(NPObject* obj, NPIdentifier name, const NPVariant* value) {
  return guarded(obj, [&](JSAPI& api, NpapiBrowserHost& host) {
    api.SetProperty(identifier_text(name), to_variant(*value, &host));
    return true;
  });
}

bool bridge_remove_property(NPObject*, NPIdentifier) {
  return false;
}

// The browser frees the array, hence memalloc. An object without members succeeds with a null
// array and a count of 0.
bool bridge_enumerate(NPObject* obj, NPIdentifier** ids, uint32_t* count) {
  *ids = nullptr;
  *count = 0;
  JSAPIPtr api = bridge(obj)->api.lock();
  if (!api) return false;
  const std::vector<std::string> names = api->getMemberNames();
  if (names.empty()) return true;
  auto* out = static_cast<NPIdentifier*>(
      g_browser.memalloc(static_cast<uint32_t>(names.size() * sizeof(NPIdentifier))));
  if (!out) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    out[i] = g_browser.getstringidentifier(names[i].c_str());
  *ids = out;
  *count = static_cast<uint32_t>(names.size());
  return true;
}

bool bridge_construct(NPObject* obj, const NPVariant*, uint32_t, NPVariant* result) {
  set_void(result);
  return fail(obj, "The plug-in object cannot be constructed");
}

NPClass g_bridge_class = {NP_CLASS_STRUCT_VERSION, bridge_allocate,        bridge_deallocate,
                          bridge_invalidate,       bridge_has_method,      bridge_invoke,
                          bridge_invoke_default,   bridge_has_property,    bridge_get_property,
                          bridge_set_property,     bridge_remove_property, bridge_enumerate,
                          bridge_construct};

}  // namespace

NPObject* create_bridge(NPP npp, const JSAPIPtr& api,
                        const std::shared_ptr<NpapiBrowserHost>& host) {
  NPObject* obj = g_browser.createobject(npp, &g_bridge_class);
  if (!obj) return nullptr;
  bridge(obj)->api = api;
  bridge(obj)->host = host;
  return obj;
}

// The class check comes first because the cast to Bridge is valid only for objects made from this
// table.
void invalidate_bridge(NPObject* obj) {
  if (obj && obj->_class == &g_bridge_class) bridge_invalidate(obj);
}

}  // namespace FB::Npapi
