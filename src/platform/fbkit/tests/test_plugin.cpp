// A plug-in of the kit alone: members of every callable shape, events, errors and the
// page's origin, for the kit's tests through the test browser.
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "FactoryBase.h"

namespace {

// The PINs of the kit's wipe test. Every block the plug-in frees is searched for them:
// a moved-from short text keeps all of its characters but the first.
const char* const kPins[] = {"13572468", "24681357", "1357246824681357"};
int g_leftovers = 0;

// Looks for each PIN without its first character, such as "3572468" for the first. A block counts
// once at most, since the first match returns, and one shorter than the tail is passed over by the
// loop's bound.
void search_freed(const void* block, std::size_t size) {
  const auto* bytes = static_cast<const char*>(block);
  for (const char* pin : kPins) {
    const char* tail = pin + 1;
    const std::size_t n = std::strlen(tail);
    for (std::size_t i = 0; i + n <= size; ++i) {
      if (std::memcmp(bytes + i, tail, n) == 0) {
        ++g_leftovers;
        return;
      }
    }
  }
}

// A request for 0 bytes gets 1, so that null means only that memory ran out.
void* allocate(std::size_t size) {
  return std::malloc(size ? size : 1);
}

void release(void* block) {
  if (!block) return;
  // Searches the whole usable block, which can be larger than the size asked for, and must do so
  // before free gives it up.
  search_freed(block, malloc_usable_size(block));
  std::free(block);
}

// Most members raise calls_ as their first step, which lets the tests see whether a member's code
// ran at all. The members for events, errors, the origin and the two properties leave it alone.
class TestAPI : public FB::JSAPIAuto {
 public:
  explicit TestAPI(FB::BrowserHostPtr host) : host_(std::move(host)) {
    registerMethod("same", FB::make_method(this, &TestAPI::same));
    registerMethod("nothing", FB::make_method(this, &TestAPI::nothing));
    registerMethod("count", FB::make_method(this, &TestAPI::count));
    registerMethod("isLong", FB::make_method(this, &TestAPI::is_long));
    registerMethod("text", FB::make_method(this, &TestAPI::text));
    registerMethod("equal", FB::make_method(this, &TestAPI::equal));
    registerMethod("upper", FB::make_method(this, &TestAPI::upper));
    registerMethod("fire", FB::make_method(this, &TestAPI::fire));
    registerMethod("fail", FB::make_method(this, &TestAPI::fail));
    registerMethod("origin", FB::make_method(this, &TestAPI::origin));
    // Both properties share a setter that ignores its value, so a write from the page cannot
    // disturb either count.
    registerProperty("leftovers", FB::make_property(this, &TestAPI::leftovers),
                     FB::make_property(this, &TestAPI::set_calls));
    registerProperty("calls", FB::make_property(this, &TestAPI::calls),
                     FB::make_property(this, &TestAPI::set_calls));
  }

 private:
  // Takes the value unconverted and returns it as it came, so a test sees both conversions of the
  // bridge and nothing else.
  FB::variant same(const FB::variant& v) {
    ++calls_;
    return v;
  }
  void nothing() { ++calls_; }
  // Counts itself: the first call on a new instance returns 1.
  int count() { return ++calls_; }
  bool is_long(const std::string& s) {
    ++calls_;
    return s.size() > 3;
  }
  std::string text() {
    ++calls_;
    return "text";
  }
  bool equal(const std::string& a, const std::string& b) {
    ++calls_;
    return a == b;
  }
  std::string upper(const std::string& s) {
    ++calls_;
    std::string r = s;
    for (char& c : r)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
  }
  void fire(const std::string& name) { FireEvent(name, {FB::variant("arg"), FB::variant(7)}); }
  void fail() { throw FB::script_error("failed on purpose"); }
  std::string origin() { return host_->getPageOrigin(); }
  int calls() { return calls_; }
  int leftovers() { return g_leftovers; }
  void set_calls(const FB::variant&) {}

  FB::BrowserHostPtr host_;
  int calls_ = 0;
};

class TestPlugin : public FB::PluginCore {
 public:
  ~TestPlugin() override {
    // The scripting object is dropped before the host gives back the page objects that are still
    // held, so page references end with the instance.
    m_api.reset();
    if (m_host) m_host->freeRetainedObjects();
  }
  bool HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
  // m_host must be set by now, because TestAPI keeps this pointer and origin() uses it without a
  // null test.
  FB::JSAPIPtr createJSAPI() override { return std::make_shared<TestAPI>(m_host); }
};

class TestFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override {
    return std::make_shared<TestPlugin>();
  }
};

}  // namespace

// The plug-in's own allocation functions (it binds its calls to them), so that the blocks it
// frees can be searched.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
// Returns null where the plain form throws; the bridge allocates its NPObject this way.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
// The size is not needed, as release asks the allocator for it. All forms of delete end in
// release, so no block escapes the search.
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}

// Made on the first call and kept; each caller gets a shared pointer to the same factory.
FB::FactoryBasePtr getFactoryInstance() {
  static FB::FactoryBasePtr factory = std::make_shared<TestFactory>();
  return factory;
}

namespace FB {
std::string getPluginName(const std::string&) {
  return "kit test";
}
std::string getPluginDescription(const std::string&) {
  return "kit test plug-in";
}
bool pluginGuiEnabled() {
  return false;
}
// NPAPI's form is type, file extensions and description, parted by colons; the empty middle part
// means no extensions. The tests create their instances with this same type.
const char* getMimeDescription() {
  return "application/x-fbkit-test::kit test plug-in;";
}
}  // namespace FB
