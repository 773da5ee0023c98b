/*
 * Plays the browser's half of the plug-in interface inside the test process. Plugin::load hands
 * the plug-in the function table g_browser and receives the plug-in's own table; Page then drives
 * one instance through both. A script call turns each Value into an NPVariant, enters the object's
 * NPClass, and comes back through finish, which also picks up a raised exception. The sets of
 * blocks and objects, the pending exception and the current window are process-wide and unlocked,
 * so the code expects one thread at a time. The order is load, create, calls, destroy, close,
 * shutdown; after that, counters shows what the plug-in still owes.
 */
#include "npapi_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

namespace npapi_host {
namespace {

// Memory handed to the plug-in, by address.
std::set<void*> g_blocks;
// Objects between create_object and their last release. Lookups go by address alone, so a stale
// pointer can be tested without reading through it.
std::set<NPObject*> g_objects;
// The text and the flag are separate because an exception with an empty message is still an
// exception.
std::string g_exception;
bool g_exception_set = false;

// A request for zero bytes still gets a one-byte block, so a null return means only that memory
// ran out.
void* mem_alloc(uint32_t size) {
  void* p = std::malloc(size ? size : 1);
  if (p) g_blocks.insert(p);
  return p;
}

void mem_free(void* p) {
  if (!p) return;
  // Nothing erased means a second free or a pointer from another allocator. Stopping here, before
  // std::free sees it, leaves the faulty caller on the stack.
  if (g_blocks.erase(p) == 0) {
    std::fprintf(stderr, "npapi-host: memfree of a block the browser did not allocate\n");
    std::abort();
  }
  std::free(p);
}

// Identifiers: one stable entry per name or number.
struct Identifier {
  // Tells which of the two fields below counts; the other stays empty or zero.
  bool is_string;
  std::string name;
  int32_t number;
};
// A deque, because push_back leaves existing elements where they are. Their addresses are the
// NPIdentifiers given out and are also kept in the two maps, so a container that moves its
// elements would break them. Entries are not removed.
std::deque<Identifier> g_ids;
std::map<std::string, Identifier*> g_string_ids;
std::map<int32_t, Identifier*> g_int_ids;

// The same name gives the same pointer each time, so identifiers can be compared as pointers. A
// null name gives a null identifier.
NPIdentifier string_id(const NPUTF8* name) {
  if (!name) return nullptr;
  auto it = g_string_ids.find(name);
  if (it != g_string_ids.end()) return it->second;
  g_ids.push_back({true, name, 0});
  return g_string_ids[name] = &g_ids.back();
}

void string_ids(const NPUTF8** names, int32_t count, NPIdentifier* ids) {
  for (int32_t i = 0; i < count; ++i) ids[i] = string_id(names[i]);
}

// Numbers have a map of their own: the number 5 and the text "5" are two different identifiers.
NPIdentifier int_id(int32_t n) {
  auto it = g_int_ids.find(n);
  if (it != g_int_ids.end()) return it->second;
  g_ids.push_back({false, {}, n});
  return g_int_ids[n] = &g_ids.back();
}

// A bare cast: the identifier must come from string_id or int_id, and callers test for null before
// they read through it.
Identifier* ident(NPIdentifier id) {
  return static_cast<Identifier*>(id);
}
bool id_is_string(NPIdentifier id) {
  return id && ident(id)->is_string;
}

// The copy is a mem_alloc block that the plug-in has to return with memfree; until then it counts
// as a live allocation. "href" takes 5 bytes with its terminator. A number or a null identifier
// gives null.
NPUTF8* utf8_from_id(NPIdentifier id) {
  if (!id_is_string(id)) return nullptr;
  const std::string& s = ident(id)->name;
  auto* out = static_cast<NPUTF8*>(mem_alloc(static_cast<uint32_t>(s.size() + 1)));
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// Zero is also the answer for a null or text identifier, so only id_is_string tells those from the
// number 0.
int32_t int_from_id(NPIdentifier id) {
  return id && !ident(id)->is_string ? ident(id)->number : 0;
}

// Objects.
NPObject* create_object(NPP npp, NPClass* cls) {
  if (!cls) return nullptr;
  // A class without allocate gets a plain NPObject, which release_object matches with a plain
  // delete.
  NPObject* obj = cls->allocate ? cls->allocate(npp, cls) : new NPObject();
  if (!obj) return nullptr;
  // Class and count are set after allocate returns, so an allocator need not fill them in. The
  // first reference belongs to the caller.
  obj->_class = cls;
  obj->referenceCount = 1;
  g_objects.insert(obj);
  return obj;
}

// Aborts at the moment of misuse, before the count of a dead object is touched.
void check_live(NPObject* obj, const char* what) {
  if (!g_objects.count(obj)) {
    std::fprintf(stderr, "npapi-host: %s of an object that is not alive\n", what);
    std::abort();
  }
}

NPObject* retain_object(NPObject* obj) {
  if (!obj) return nullptr;
  check_live(obj, "retain");
  ++obj->referenceCount;
  return obj;
}

void release_object(NPObject* obj) {
  if (!obj) return;
  check_live(obj, "release");
  if (--obj->referenceCount > 0) return;
  // Taken off the set before deallocate runs, because deallocate may itself release other objects,
  // as bag_deallocate does, and a further release of this one must already count as misuse.
  g_objects.erase(obj);
  if (obj->_class->deallocate)
    obj->_class->deallocate(obj);
  else
    delete obj;
}

// Gives back what the variant owns and leaves it void, so a second call on it does nothing. A text
// must be a mem_alloc block, otherwise mem_free aborts; this holds for texts the plug-in returns
// as results too.
void release_variant(NPVariant* v) {
  if (v->type == NPVariantType_String)
    mem_free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
  if (v->type == NPVariantType_Object) release_object(v->value.objectValue);
  v->type = NPVariantType_Void;
  v->value.objectValue = nullptr;
}

// Only records the message for finish or Page::set to read once the plug-in has returned. A later
// message replaces an earlier one.
void set_exception(NPObject*, const NPUTF8* message) {
  g_exception = message ? message : "";
  g_exception_set = true;
}

// This and the wrappers below go straight to the object's class. A null object or an empty class
// entry gives false, the same answer as a refusal by the method itself.
bool invoke(NPP, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t n,
            NPVariant* result) {
  return obj && obj->_class->invoke && obj->_class->invoke(obj, name, args, n, result);
}
bool invoke_default(NPP, NPObject* obj, const NPVariant* args, uint32_t n, NPVariant* result) {
  return obj && obj->_class->invokeDefault && obj->_class->invokeDefault(obj, args, n, result);
}
bool get_property(NPP, NPObject* obj, NPIdentifier name, NPVariant* result) {
  return obj && obj->_class->getProperty && obj->_class->getProperty(obj, name, result);
}
bool set_property(NPP, NPObject* obj, NPIdentifier name, const NPVariant* value) {
  return obj && obj->_class->setProperty && obj->_class->setProperty(obj, name, value);
}
bool remove_property(NPP, NPObject* obj, NPIdentifier name) {
  return obj && obj->_class->removeProperty && obj->_class->removeProperty(obj, name);
}
bool has_property(NPP, NPObject* obj, NPIdentifier name) {
  return obj && obj->_class->hasProperty && obj->_class->hasProperty(obj, name);
}
bool has_method(NPP, NPObject* obj, NPIdentifier name) {
  return obj && obj->_class->hasMethod && obj->_class->hasMethod(obj, name);
}
bool enumerate(NPP, NPObject* obj, NPIdentifier** ids, uint32_t* count) {
  return obj && obj->_class->enumerate && obj->_class->enumerate(obj, ids, count);
}
// There is no script engine here, so evaluation fails and the result variant is left as it was.
bool evaluate(NPP, NPObject*, NPString*, NPVariant*) {
  return false;
}
bool construct(NPP, NPObject*, const NPVariant*, uint32_t, NPVariant*) {
  return false;
}
const char* user_agent(NPP) {
  return "npapi-host/1.0";
}
NPError set_value(NPP, NPPVariable, void*) {
  return NPERR_NO_ERROR;
}
// Runs the function at once on the calling thread, before the plug-in's own call returns; nothing
// is queued.
void async_call(NPP, void (*func)(void*), void* data) {
  func(data);
}

// The page's window object of the instance being called (one page at a time).
NPObject* g_window = nullptr;

// The window is handed out with a reference of its own, which the plug-in must release or the
// object count will not return to zero. Without a current page the request fails. For a variable
// not listed, the output is left unwritten.
NPError get_value(NPP, NPNVariable variable, void* value) {
  switch (variable) {
    case NPNVWindowNPObject:
      if (!g_window) return NPERR_GENERIC_ERROR;
      *static_cast<NPObject**>(value) = retain_object(g_window);
      return NPERR_NO_ERROR;
    case NPNVjavascriptEnabledBool:
    case NPNVSupportsXEmbedBool:
      *static_cast<NPBool*>(value) = 1;
      return NPERR_NO_ERROR;
    case NPNVprivateModeBool:
    case NPNVSupportsWindowless:
      *static_cast<NPBool*>(value) = 0;
      return NPERR_NO_ERROR;
    case NPNVToolkit:
      *static_cast<int*>(value) = 2;  // GTK 2
      return NPERR_NO_ERROR;
    default:
      return NPERR_GENERIC_ERROR;
  }
}

// Entries not assigned here stay null from the initialiser; size and version let the plug-in judge
// what the table offers.
NPNetscapeFuncs browser_funcs() {
  NPNetscapeFuncs f{};
  f.size = sizeof f;
  // The major version sits above the low byte: major 1 and minor 2 would give 258.
  f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
  f.uagent = user_agent;
  f.memalloc = mem_alloc;
  f.memfree = mem_free;
  f.getvalue = get_value;
  f.setvalue = set_value;
  f.getstringidentifier = string_id;
  f.getstringidentifiers = string_ids;
  f.getintidentifier = int_id;
  f.identifierisstring = id_is_string;
  f.utf8fromidentifier = utf8_from_id;
  f.intfromidentifier = int_from_id;
  f.createobject = create_object;
  f.retainobject = retain_object;
  f.releaseobject = release_object;
  f.invoke = invoke;
  f.invokeDefault = invoke_default;
  f.evaluate = evaluate;
  f.getproperty = get_property;
  f.setproperty = set_property;
  f.removeproperty = remove_property;
  f.hasproperty = has_property;
  f.hasmethod = has_method;
  f.releasevariantvalue = release_variant;
  f.setexception = set_exception;
  f.enumerate = enumerate;
  f.pluginthreadasynccall = async_call;
  f.construct = construct;
  return f;
}
// Lives as long as the process, so a plug-in may keep the pointer it gets in NP_Initialize. Page
// makes its own calls through this table too.
NPNetscapeFuncs g_browser = browser_funcs();

// Conversions between the host's values and NPVariants (texts in browser memory).
NPVariant to_np(const Value& v) {
  // The variant owns what it carries, a text block or an object reference, so each one built here
  // needs a release_variant or a receiver that takes it over.
  NPVariant r{};
  switch (v.kind) {
    case Value::Void:
      r.type = NPVariantType_Void;
      break;
    case Value::Null:
      r.type = NPVariantType_Null;
      break;
    case Value::Bool:
      r.type = NPVariantType_Bool;
      r.value.boolValue = v.b;
      break;
    case Value::Int:
      r.type = NPVariantType_Int32;
      r.value.intValue = v.i;
      break;
    case Value::Double:
      r.type = NPVariantType_Double;
      r.value.doubleValue = v.d;
      break;
    case Value::String: {
      // The length leaves out the terminator: "abc" takes a 4-byte block and reports length 3.
      auto* chars = static_cast<NPUTF8*>(mem_alloc(static_cast<uint32_t>(v.s.size() + 1)));
      std::memcpy(chars, v.s.data(), v.s.size());
      chars[v.s.size()] = '\0';
      r.type = NPVariantType_String;
      r.value.stringValue.UTF8Characters = chars;
      r.value.stringValue.UTF8Length = static_cast<uint32_t>(v.s.size());
      break;
    }
    case Value::Object:
      r.type = NPVariantType_Object;
      r.value.objectValue = retain_object(v.o);
      break;
  }
  return r;
}

// Texts are copied, so the variant may be released afterwards. An object is only borrowed: the
// Value gets the pointer without a reference.
Value from_np(const NPVariant& v) {
  Value r;
  switch (v.type) {
    case NPVariantType_Null:
      r.kind = Value::Null;
      break;
    case NPVariantType_Bool:
      r = Value::boolean(v.value.boolValue);
      break;
    case NPVariantType_Int32:
      r = Value::integer(v.value.intValue);
      break;
    case NPVariantType_Double:
      r = Value::number(v.value.doubleValue);
      break;
    case NPVariantType_String:
      r = Value::text(
          std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length));
      break;
    case NPVariantType_Object:
      r = Value::object(v.value.objectValue);
      break;
    // Void ends up here and keeps the kind a new Value starts with.
    default:
      break;
  }
  return r;
}

// Page objects: a bag of properties (the window, its location) and function objects.
struct BagObject : NPObject {
  std::map<std::string, Value> props;  // object values are retained by the bag
};
struct FunctionObject : NPObject {
  // One inner list per call, in the order the calls came.
  std::vector<std::vector<Value>> calls;
};

NPObject* bag_allocate(NPP, NPClass*) {
  return new BagObject();
}
// Drops the references the bag holds on its object values; for a window this is the one on its
// location. The delete goes through BagObject so that the map is destroyed with it.
void bag_deallocate(NPObject* obj) {
  auto* bag = static_cast<BagObject*>(obj);
  for (auto& [name, v] : bag->props)
    if (v.kind == Value::Object) release_object(v.o);
  delete bag;
}
bool bag_has_property(NPObject* obj, NPIdentifier name) {
  return id_is_string(name) && static_cast<BagObject*>(obj)->props.count(ident(name)->name);
}
// Tests for the name first, since operator[] on the map would add a missing one. The plug-in gets
// its own copy of a text or its own reference to an object.
bool bag_get_property(NPObject* obj, NPIdentifier name, NPVariant* result) {
  if (!bag_has_property(obj, name)) return false;
  *result = to_np(static_cast<BagObject*>(obj)->props[ident(name)->name]);
  return true;
}
// Entries go by position in NPClass. Only the test for a property and its reading are filled in,
// so a plug-in that tries to set, remove or enumerate gets false.
NPClass g_bag_class = {
    NP_CLASS_STRUCT_VERSION, bag_allocate,     bag_deallocate, nullptr, nullptr, nullptr, nullptr,
    bag_has_property,        bag_get_property, nullptr,        nullptr, nullptr, nullptr};

NPObject* function_allocate(NPP, NPClass*) {
  return new FunctionObject();
}
void function_deallocate(NPObject* obj) {
  delete static_cast<FunctionObject*>(obj);
}
// Reached through invokeDefault, as when a script calls the function itself. Texts are copied into
// the record, while an object argument leaves only its kind behind.
bool function_call(NPObject* obj, const NPVariant* args, uint32_t n, NPVariant* result) {
  std::vector<Value> list;
  for (uint32_t i = 0; i < n; ++i) {
    Value v = from_np(args[i]);
    if (v.kind == Value::Object) v.o = nullptr;  // not kept past the call
    list.push_back(v);
  }
  static_cast<FunctionObject*>(obj)->calls.push_back(list);
  result->type = NPVariantType_Void;
  return true;
}
// The one call entry stands in the invokeDefault position; invoking a named method on a function
// object fails.
NPClass g_function_class = {NP_CLASS_STRUCT_VERSION,
                            function_allocate,
                            function_deallocate,
                            nullptr,
                            nullptr,
                            nullptr,
                            function_call,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};

// Copies the values without retaining objects: the caller passes in a reference for each, and
// bag_deallocate gives it back.
NPObject* new_bag(const std::map<std::string, Value>& props) {
  auto* bag = static_cast<BagObject*>(create_object(nullptr, &g_bag_class));
  bag->props = props;
  return bag;
}

// Scheme "https:" and host[:port] of an address, as a browser's location reports them.
void split_location(const std::string& href, std::string* protocol, std::string* host) {
  // After the scheme, "//a@b:81/x" is cut to "a@b:81" and then to "b:81". Without a colon both
  // results are empty.
  const std::size_t colon = href.find(':');
  *protocol = colon == std::string::npos ? "" : href.substr(0, colon + 1);
  std::string rest = colon == std::string::npos ? "" : href.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  // The path goes before the search for '@', so an '@' in the path is not taken for the end of a
  // user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  *host = at == std::string::npos ? rest : rest.substr(at + 1);
}

Result finish(bool ok, NPVariant* result) {
  Result r;
  // A call that returned true but raised an exception still counts as failed.
  r.ok = ok && !g_exception_set;
  r.exception = g_exception_set ? g_exception : "";
  // After a failed call the variant is not looked at, since the plug-in may not have filled it in.
  if (ok) {
    r.value = from_np(*result);
    if (r.value.kind == Value::Object) {
      // The caller gets the object without a reference of its own: the page keeps it.
      r.value.o = result->value.objectValue;
      // Gives up the reference that came with the result. The variant is then made void, or
      // release_variant below would release the object a second time.
      release_object(result->value.objectValue);
      result->type = NPVariantType_Void;
    }
    release_variant(result);
  }
  return r;
}

// Has to run before each call whose outcome is judged, or the exception of an earlier call would
// be reported again.
void clear_exception() {
  g_exception.clear();
  g_exception_set = false;
}

}  // namespace

std::string Value::show() const {
  switch (kind) {
    case Void:
      return "undefined";
    case Null:
      return "null";
    case Bool:
      return b ? "true" : "false";
    case Int:
      return std::to_string(i);
    case Double: {
      char t[32];
      // Six significant digits: 3.0 prints as 3, and 1234567.0 as 1.23457e+06.
      std::snprintf(t, sizeof t, "%g", d);
      return t;
    }
    case String:
      return "\"" + s + "\"";
    case Object:
      return "[object]";
  }
  return "?";
}

bool Plugin::load(const std::string& path) {
  // Local binding keeps the library's symbols to itself, so several plug-ins with the same entry
  // point names can be loaded side by side.
  lib_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    error_ = ::dlerror();
    return false;
  }
  auto mime = reinterpret_cast<NP_GetMIMEDescriptionFunc>(symbol("NP_GetMIMEDescription"));
  auto get_value = reinterpret_cast<NP_GetValueFunc>(symbol("NP_GetValue"));
  auto init = reinterpret_cast<NP_InitializeFunc>(symbol("NP_Initialize"));
  // All five entry points must exist before any is called, though NP_GetEntryPoints is only looked
  // up: NP_Initialize fills the plug-in's table here.
  if (!mime || !get_value || !init || !symbol("NP_Shutdown") || !symbol("NP_GetEntryPoints")) {
    error_ = "entry points missing";
    return false;
  }
  mime_ = mime() ? mime() : "";
  const char* text = nullptr;
  if (get_value(nullptr, NPPVpluginNameString, &text) == NPERR_NO_ERROR && text) name_ = text;
  // Reset, so that a name left from the first query cannot pass for the description.
  text = nullptr;
  if (get_value(nullptr, NPPVpluginDescriptionString, &text) == NPERR_NO_ERROR && text)
    description_ = text;
  funcs_ = NPPluginFuncs{};
  funcs_.size = sizeof funcs_;
  const NPError e = init(&g_browser, &funcs_);
  if (e != NPERR_NO_ERROR) {
    error_ = "NP_Initialize: " + std::to_string(e);
    return false;
  }
  return true;
}

void Plugin::shutdown() {
  if (auto f = reinterpret_cast<NP_ShutdownFunc>(symbol("NP_Shutdown"))) f();
}

// With no library the answer is null; a null handle given to dlsym could search the whole process
// instead.
void* Plugin::symbol(const char* name) const {
  return lib_ ? ::dlsym(lib_, name) : nullptr;
}

Page::Page(Plugin& plugin, const std::string& href) : plugin_(plugin) {
  std::string protocol, host;
  split_location(href, &protocol, &host);
  // The location ends up with two references, one for this member and one for the window's
  // property. For the host "b:81" the hostname is "b".
  location_ = new_bag({{"href", Value::text(href)},
                       {"protocol", Value::text(protocol)},
                       {"host", Value::text(host)},
                       {"hostname", Value::text(host.substr(0, host.find(':')))}});
  window_object_ = new_bag({{"location", Value::object(retain_object(location_))}});
  g_window = window_object_;
}

// Both steps do nothing if they were already taken, so a test may call them itself beforehand.
Page::~Page() {
  destroy();
  close();
}

NPError Page::create(const std::string& mime) {
  // The plug-in interface takes non-const char pointers, hence the writable copies of the type and
  // the attribute name.
  std::vector<char> type(mime.begin(), mime.end());
  type.push_back('\0');
  char n0[] = "type";
  char* argn[] = {n0};
  char* argv[] = {type.data()};
  // Set before the plug-in is entered, because it may ask for the window while the instance is
  // being made.
  g_window = window_object_;
  NPError e = plugin_.funcs().newp(type.data(), &npp_, NP_EMBED, 1, argn, argv, nullptr);
  if (e != NPERR_NO_ERROR) return e;
  // Set only once the instance exists. If setwindow fails afterwards, destroy still has an
  // instance to end.
  created_ = true;
  window_.window = reinterpret_cast<void*>(0x4200001);
  window_.width = 1;
  window_.height = 1;
  window_.type = NPWindowTypeWindow;
  return plugin_.funcs().setwindow(&npp_, &window_);
}

// Asks the plug-in once and keeps the reference that comes with the object until close. A failure
// is not remembered, so the next call asks again.
NPObject* Page::scriptable() {
  if (scriptable_) return scriptable_;
  NPObject* obj = nullptr;
  if (plugin_.funcs().getvalue(&npp_, NPPVpluginScriptableNPObject, &obj) != NPERR_NO_ERROR)
    return nullptr;
  return scriptable_ = obj;
}

Result Page::call(const std::string& method, const std::vector<Value>& args) {
  NPObject* obj = scriptable_ ? scriptable_ : scriptable();
  // Not ok with an empty exception text: no object was there to call.
  if (!obj) return Result{};
  g_window = window_object_;
  std::vector<NPVariant> np;
  for (const Value& v : args) np.push_back(to_np(v));
  clear_exception();
  NPVariant result{};
  const bool ok = g_browser.invoke(&npp_, obj, string_id(method.c_str()), np.data(),
                                   static_cast<uint32_t>(np.size()), &result);
  // The arguments are given back whether or not the call succeeded; a plug-in that wants to keep
  // an object must have retained it.
  for (NPVariant& v : np) release_variant(&v);
  return finish(ok, &result);
}

Result Page::get(const std::string& property) {
  NPObject* obj = scriptable_ ? scriptable_ : scriptable();
  if (!obj) return Result{};
  g_window = window_object_;
  clear_exception();
  NPVariant result{};
  const bool ok = g_browser.getproperty(&npp_, obj, string_id(property.c_str()), &result);
  return finish(ok, &result);
}

Result Page::set(const std::string& property, const Value& value) {
  NPObject* obj = scriptable_ ? scriptable_ : scriptable();
  if (!obj) return Result{};
  g_window = window_object_;
  clear_exception();
  NPVariant v = to_np(value);
  const bool ok = g_browser.setproperty(&npp_, obj, string_id(property.c_str()), &v);
  release_variant(&v);
  // There is no result variant to convert, so the outcome is put together here and not in finish.
  Result r;
  r.ok = ok && !g_exception_set;
  r.exception = g_exception_set ? g_exception : "";
  return r;
}

bool Page::has_method(const std::string& method) {
  NPObject* obj = scriptable_ ? scriptable_ : scriptable();
  return obj && g_browser.hasmethod(&npp_, obj, string_id(method.c_str()));
}

NPError Page::destroy() {
  if (!created_) return NPERR_NO_ERROR;
  // Cleared before the plug-in is entered, so the instance cannot be ended twice.
  created_ = false;
  g_window = window_object_;
  NPSavedData* saved = nullptr;
  const NPError e = plugin_.funcs().destroy(&npp_, &saved);
  if (saved) {
    // The buffer goes first, since its address is read out of the structure. Both must be
    // mem_alloc blocks.
    mem_free(saved->buf);
    mem_free(saved);
  }
  return e;
}

void Page::close() {
  release_object(scriptable_);
  scriptable_ = nullptr;
  release_object(window_object_);
  release_object(location_);
  // Compared while window_object_ still holds its address; otherwise g_window could go on pointing
  // at a released window. Another page's window is left alone.
  if (g_window == window_object_) g_window = nullptr;
  window_object_ = location_ = nullptr;
}

// The caller owns the first reference and ends it with release.
NPObject* new_function() {
  return create_object(nullptr, &g_function_class);
}

// Only for objects from new_function, as the cast is not checked. The list is the live one: it
// grows with later calls and goes away with the object.
const std::vector<std::vector<Value>>& calls_of(NPObject* function) {
  return static_cast<FunctionObject*>(function)->calls;
}

// With one page open and its scriptable object fetched, the window, the location and that object
// make at least 3 live objects, of which at least 1 is the plug-in's.
Counters counters() {
  long plugin = 0;
  for (NPObject* o : g_objects)
    if (o->_class != &g_bag_class && o->_class != &g_function_class) ++plugin;
  return Counters{static_cast<long>(g_objects.size()), static_cast<long>(g_blocks.size()), plugin};
}

// Reads through the pointer without the check that retain and release make, so the object must
// still be alive.
std::uint32_t reference_count(NPObject* obj) {
  return obj ? obj->referenceCount : 0;
}
NPObject* retain(NPObject* obj) {
  return retain_object(obj);
}
void release(NPObject* obj) {
  release_object(obj);
}

}  // namespace npapi_host
