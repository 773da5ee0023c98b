// A plug-in of the kit alone: members of every callable shape, events, errors and the
// page's origin, for the kit's tests through the test browser.
#include <string>

#include "FactoryBase.h"

namespace {

// same, nothing, count, isLong, text, equal and upper raise calls_ before doing anything else,
// which lets a test see whether a rejected call got as far as the body. The other members leave it
// alone.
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
    registerProperty("calls", FB::make_property(this, &TestAPI::calls),
                     FB::make_property(this, &TestAPI::set_calls));
  }

 private:
  // A variant parameter takes the value without conversion, so whatever kind the page passes comes
  // back as it was.
  FB::variant same(const FB::variant& v) {
    ++calls_;
    return v;
  }
  void nothing() { ++calls_; }
  int count() { return ++calls_; }
  // Counts bytes: "abcd" has 4 and gives true, while the integer 12 arrives as the text "12" and
  // gives false.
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
    // Only ASCII letters change. Bytes of multi-byte UTF-8 characters lie outside a to z and are
    // kept.
    for (char& c : r)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
  }
  void fire(const std::string& name) { FireEvent(name, {FB::variant("arg"), FB::variant(7)}); }
  void fail() { throw FB::script_error("failed on purpose"); }
  std::string origin() { return host_->getPageOrigin(); }
  int calls() { return calls_; }
  // Accepts a write from the page and ignores it, so script cannot disturb the counter.
  void set_calls(const FB::variant&) {}

  FB::BrowserHostPtr host_;
  int calls_ = 0;
};

class TestPlugin : public FB::PluginCore {
 public:
  // Runs from npp_destroy while the host can still call the browser. The plug-in's reference to
  // the scripting object is dropped before the host's retained page objects are freed.
  ~TestPlugin() override {
    m_api.reset();
    if (m_host) m_host->freeRetainedObjects();
  }
  bool HandleEvent(FB::PluginEvent*, FB::PluginEventSource*) override { return false; }
  // Passes m_host on, so the host must be set before the scripting object is first asked for.
  FB::JSAPIPtr createJSAPI() override { return std::make_shared<TestAPI>(m_host); }
};

class TestFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string&) override {
    return std::make_shared<TestPlugin>();
  }
};

}  // namespace

// One factory serves the whole library: global start and stop and the creation of each plug-in go
// through the same object.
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
// The fields are type, file extensions and description, separated by colons; the extensions are
// left empty here.
const char* getMimeDescription() {
  return "application/x-fbkit-test::kit test plug-in;";
}
}  // namespace FB
