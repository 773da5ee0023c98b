// The kit through NPAPI: a test browser loads the kit's test plug-in and calls it as page
// script would.
#include <gtest/gtest.h>

#include "npapi_host.h"

namespace {

using npapi_host::Value;

// Loads the plug-in on first use and shares it between all tests; it is never deleted. A failed
// load is recorded as a test failure, but the object is still returned.
npapi_host::Plugin& plugin() {
  static npapi_host::Plugin* p = [] {
    auto* loaded = new npapi_host::Plugin();
    if (!loaded->load(FBKIT_TEST_PLUGIN)) ADD_FAILURE() << loaded->error();
    return loaded;
  }();
  return *p;
}

// Each test gets its own page and plug-in instance, so the call counter starts at 0 for each of
// them. A test must release the functions it creates, or TearDown finds them still alive.
class Kit : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = std::make_unique<npapi_host::Page>(plugin(), "https://bank.example/pay");
    ASSERT_EQ(page_->create("application/x-fbkit-test"), NPERR_NO_ERROR);
    ASSERT_NE(page_->scriptable(), nullptr);
  }
  void TearDown() override {
    // The page goes before the counters are read, since it holds the window, the location and the
    // scriptable object.
    page_.reset();
    // Every object the page or the plug-in made, and every block, is given back.
    const auto n = npapi_host::counters();
    EXPECT_EQ(n.live_objects, 0);
    EXPECT_EQ(n.live_allocations, 0);
  }
  // Reading this property does not raise the counter, so a test can compare values taken before
  // and after its calls.
  int calls() { return page_->get("calls").value.i; }
  std::unique_ptr<npapi_host::Page> page_;
};

TEST_F(Kit, AnnouncesItsIdentity) {
  EXPECT_EQ(plugin().mime_description(), "application/x-fbkit-test::kit test plug-in;");
  EXPECT_EQ(plugin().name(), "kit test");
  EXPECT_EQ(plugin().description(), "kit test plug-in");
}

// The order of the cases matters: four calls of "same" and one of "nothing" come before "count",
// which therefore returns 6. A case added above it changes that number. The last case shows that
// "upper" changes ASCII letters only and leaves the two bytes of the accented letter alone.
TEST_F(Kit, ConvertsArgumentsAndResultsOfEveryShape) {
  NPObject* obj = npapi_host::new_function();
  struct Case {
    const char* method;
    std::vector<Value> args;
    Value::Kind kind;
    std::string show;
  } cases[] = {
      {"same", {Value::integer(5)}, Value::Int, "5"},
      {"same", {Value::text("abc")}, Value::String, "\"abc\""},
      {"same", {Value::object(obj)}, Value::Object, "[object]"},
      {"same", {Value::null()}, Value::Null, "null"},
      {"nothing", {}, Value::Void, "undefined"},
      {"count", {}, Value::Int, "6"},  // the sixth call
      {"isLong", {Value::text("abcd")}, Value::Bool, "true"},
      {"isLong", {Value::integer(12)}, Value::Bool, "false"},  // a number as its text "12"
      {"text", {}, Value::String, "\"text\""},
      {"equal", {Value::text("1.5"), Value::number(1.5)}, Value::Bool, "true"},
      {"equal", {Value::text("2"), Value::number(2.0)}, Value::Bool, "true"},
      {"upper", {Value::text("ab\xC3\xA9")}, Value::String, "\"AB\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    npapi_host::Result r = page_->call(c.method, c.args);
    ASSERT_TRUE(r.ok) << c.method << ": " << r.exception;
    EXPECT_EQ(r.value.kind, c.kind) << c.method;
    EXPECT_EQ(r.value.show(), c.show) << c.method;
  }
  // The page must get back the very object it passed: it is wrapped on the way in and unwrapped on
  // the way out, so the pointers are equal.
  EXPECT_EQ(page_->call("same", {Value::object(obj)}).value.o, obj);
  npapi_host::release(obj);
}

// Covers too few and too many arguments, objects, null and undefined where a text is needed, and
// an unknown name. The unchanged counter shows that conversion stopped each call before the
// member's own code ran.
TEST_F(Kit, ArgumentErrorsRaiseBeforeTheMemberRuns) {
  NPObject* obj = npapi_host::new_function();
  const int before = calls();
  struct Case {
    const char* method;
    std::vector<Value> args;
  } cases[] = {
      {"isLong", {}},
      {"isLong", {Value::text("a"), Value::text("b")}},
      {"equal", {Value::text("a")}},
      {"isLong", {Value::object(obj)}},
      {"isLong", {Value::null()}},
      {"isLong", {Value{}}},
      {"upper", {Value::text("a"), Value::null()}},
      {"nothing", {Value::integer(1)}},
      {"noSuchMethod", {}},
  };
  for (const Case& c : cases) {
    npapi_host::Result r = page_->call(c.method, c.args);
    EXPECT_FALSE(r.ok) << c.method;
    EXPECT_FALSE(r.exception.empty()) << c.method;
  }
  EXPECT_EQ(calls(), before);
  EXPECT_FALSE(page_->has_method("noSuchMethod"));
  EXPECT_TRUE(page_->has_method("upper"));
  npapi_host::release(obj);
}

// The message thrown by the member reaches the page unchanged because it is a script_error; other
// standard exceptions get a fixed text from the bridge.
TEST_F(Kit, MemberErrorsBecomeExceptions) {
  npapi_host::Result r = page_->call("fail");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exception, "failed on purpose");
  // The next call runs normally.
  EXPECT_TRUE(page_->call("text").ok);
}

// "ping" and "onping" name the same event, whichever form is used to listen, fire or remove. The
// first event reaches both a and b; after a is removed the second reaches b alone, leaving their
// counts at 1 and 2.
TEST_F(Kit, DeliversEventsToTheHandlersOfThePage) {
  NPObject* a = npapi_host::new_function();
  NPObject* b = npapi_host::new_function();
  ASSERT_TRUE(page_->call("addEventListener", {Value::text("ping"), Value::object(a)}).ok);
  ASSERT_TRUE(page_->call("addEventListener", {Value::text("onping"), Value::object(b)}).ok);
  ASSERT_TRUE(page_->call("fire", {Value::text("onping")}).ok);
  ASSERT_EQ(npapi_host::calls_of(a).size(), 1u);
  ASSERT_EQ(npapi_host::calls_of(b).size(), 1u);
  ASSERT_EQ(npapi_host::calls_of(a)[0].size(), 2u);
  EXPECT_EQ(npapi_host::calls_of(a)[0][0].show(), "\"arg\"");
  EXPECT_EQ(npapi_host::calls_of(a)[0][1].show(), "7");
  ASSERT_TRUE(page_->call("removeEventListener", {Value::text("ping"), Value::object(a)}).ok);
  ASSERT_TRUE(page_->call("fire", {Value::text("ping")}).ok);
  EXPECT_EQ(npapi_host::calls_of(a).size(), 1u);
  EXPECT_EQ(npapi_host::calls_of(b).size(), 2u);
  // An event nobody listens to is fine.
  EXPECT_TRUE(page_->call("fire", {Value::text("other")}).ok);
  // The plug-in holds b until the instance is destroyed.
  npapi_host::release(a);
  // a is no longer a listener, so the test held its last reference and it is gone, while b lives
  // on through the plug-in's reference. Neither may be used from here on.
  npapi_host::release(b);
  EXPECT_EQ(npapi_host::counters().live_objects, 4);  // window, location, scriptable, b
}

// The page still holds the scriptable object after the instance is destroyed. Its weak references
// are then empty, so calls and reads raise an exception and has_method answers false.
TEST_F(Kit, CallsAfterDestroyFailCleanly) {
  NPObject* handler = npapi_host::new_function();
  ASSERT_TRUE(page_->call("addEventListener", {Value::text("x"), Value::object(handler)}).ok);
  ASSERT_EQ(page_->destroy(), NPERR_NO_ERROR);
  // The handler was given back at destruction: only the page's reference remains.
  EXPECT_EQ(npapi_host::reference_count(handler), 1u);
  npapi_host::release(handler);
  npapi_host::Result r = page_->call("text");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.exception.empty());
  EXPECT_FALSE(page_->get("calls").ok);
  EXPECT_FALSE(page_->has_method("text"));
  NPObject* obj = nullptr;
  EXPECT_NE(plugin().funcs().getvalue(page_->npp(), NPPVpluginScriptableNPObject, &obj),
            NPERR_NO_ERROR);
  // A second destroy of the same instance is refused, not carried out again.
  EXPECT_EQ(plugin().funcs().destroy(page_->npp(), nullptr), NPERR_INVALID_INSTANCE_ERROR);
}

// Arguments may carry PINs: the kit's copies of a page's texts are wiped before the kit
// frees them, also when the call fails. The test plug-in searches every block it frees.
TEST_F(Kit, FreesNoCopyOfTextArguments) {
  // The lengths matter: libstdc++ keeps up to 15 characters inside the string object, so the
  // 8-character texts stay there and the 16-character one gets a block of its own. The failing
  // cases stop at a null second argument and at one argument too many, after the texts have
  // already been copied.
  struct Case {
    const char* method;
    std::vector<Value> args;
    bool ok;
  } cases[] = {
      {"equal", {Value::text("13572468"), Value::text("24681357")}, true},
      {"equal", {Value::text("1357246824681357"), Value::integer(7)}, true},
      {"isLong", {Value::text("24681357")}, true},
      {"equal", {Value::text("13572468"), Value::null()}, false},
      {"isLong", {Value::text("13572468"), Value::text("24681357")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_->call(c.method, c.args).ok, c.ok) << c.method;
    // The count covers the whole life of the plug-in and is never reset, so one leftover also
    // fails the cases after it.
    EXPECT_EQ(page_->get("leftovers").value.i, 0) << c.method << " " << c.args[0].show();
  }
}

// Needs no fixture, as each case opens a page at its own address. In the third case the part
// before '@' is user information, so the host is the one after it.
TEST(KitOrigin, ReadsTheOriginFromThePageLocation) {
  struct Case {
    const char* href;
    const char* origin;
  } cases[] = {
      {"https://bank.example/pay?x=1", "https://bank.example"},
      {"https://Bank.Example:8443/a", "https://bank.example:8443"},
      {"https://bank.example@evil.example/", "https://evil.example"},
      {"http://bank.example/", "http://bank.example"},
      // The default port, which browsers leave out, as some hosts may still give it.
      {"HTTPS://BANK.example:443/", "https://bank.example"},
      {"https://bank.example:0443/", "https://bank.example"},
      {"https://bank.example:/", "https://bank.example"},
      {"http://bank.example:80/", "http://bank.example"},
      {"http://bank.example:443/", "http://bank.example:443"},
      {"https://bank.example:80/", "https://bank.example:80"},
      {"https://[::1]:443/", "https://[::1]"},
      {"https://[::1]/", "https://[::1]"},
      {"https://bank.example:44x3/", "https://bank.example:44x3"},
  };
  for (const Case& c : cases) {
    // Destroyed at the end of each round, which is why no object may be left after the loop.
    npapi_host::Page page(plugin(), c.href);
    ASSERT_EQ(page.create("application/x-fbkit-test"), NPERR_NO_ERROR);
    EXPECT_EQ(page.call("origin").value.s, c.origin) << c.href;
  }
  EXPECT_EQ(npapi_host::counters().live_objects, 0);
}

}  // namespace
