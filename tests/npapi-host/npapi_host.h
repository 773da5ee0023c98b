// A test browser: loads an NPAPI plug-in library with dlopen and plays the browser's side of
// the interface (memory, identifiers, objects with reference counts, calls, properties,
// exceptions, the page's window object with its location), one page at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "npapi.h"

namespace npapi_host {

// A script value on the browser's side.
struct Value {
  enum Kind { Void, Null, Bool, Int, Double, String, Object } kind = Void;
  bool b = false;
  std::int32_t i = 0;
  double d = 0;
  std::string s;
  NPObject* o = nullptr;  // not retained by the Value

  static Value text(std::string v) {
    Value r;
    r.kind = String;
    r.s = std::move(v);
    return r;
  }
  static Value integer(std::int32_t v) {
    Value r;
    r.kind = Int;
    r.i = v;
    return r;
  }
  static Value number(double v) {
    Value r;
    r.kind = Double;
    r.d = v;
    return r;
  }
  static Value boolean(bool v) {
    Value r;
    r.kind = Bool;
    r.b = v;
    return r;
  }
  static Value object(NPObject* v) {
    Value r;
    r.kind = Object;
    r.o = v;
    return r;
  }
  static Value null() {
    Value r;
    r.kind = Null;
    return r;
  }
  // Script form for printing: texts quoted.
  std::string show() const;
};

// The result of a script call: ok and its value, or the exception the plug-in raised.
struct Result {
  bool ok = false;
  Value value;
  std::string exception;
};

// The loaded plug-in library (one per process).
class Plugin {
 public:
  // dlopen, MIME description, name and description, NP_Initialize. False with error set.
  bool load(const std::string& path);
  // NP_Shutdown; the library stays loaded.
  void shutdown();
  const std::string& error() const { return error_; }
  const std::string& mime_description() const { return mime_; }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  const NPPluginFuncs& funcs() const { return funcs_; }
  void* symbol(const char* name) const;

 private:
  void* lib_ = nullptr;
  std::string error_, mime_, name_, description_;
  NPPluginFuncs funcs_{};
};

// A page that embeds the plug-in; its window has a location with the given address.
class Page {
 public:
  Page(Plugin& plugin, const std::string& href);
  ~Page();
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // NPP_New with the MIME type and an element window; NPERR_NO_ERROR on success.
  NPError create(const std::string& mime);
  // The scriptable object (the page keeps one reference until destroy); null on failure.
  NPObject* scriptable();
  Result call(const std::string& method, const std::vector<Value>& args = {});
  Result get(const std::string& property);
  Result set(const std::string& property, const Value& value);
  bool has_method(const std::string& method);
  // NPP_Destroy. The page keeps its reference to the scriptable object until close().
  NPError destroy();
  // Lets go of the page's own objects (the scriptable object, the window, its location).
  void close();
  NPP npp() { return &npp_; }

 private:
  Plugin& plugin_;
  NPP_t npp_{};
  NPWindow window_{};
  NPObject* window_object_ = nullptr;
  NPObject* location_ = nullptr;
  NPObject* scriptable_ = nullptr;
  bool created_ = false;
};

// A function object of the page: counts and keeps the argument lists it was called with.
NPObject* new_function();
const std::vector<std::vector<Value>>& calls_of(NPObject* function);

// Browser-side bookkeeping, for checks that every object and allocation was given back.
struct Counters {
  long live_objects;      // objects created and not yet deallocated
  long live_allocations;  // memalloc blocks not yet freed
  long plugin_objects;    // live objects of classes the browser did not make
};
Counters counters();
std::uint32_t reference_count(NPObject* obj);
NPObject* retain(NPObject* obj);
void release(NPObject* obj);

}  // namespace npapi_host
