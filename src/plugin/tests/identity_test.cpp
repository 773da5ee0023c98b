// The plug-in's identity, object chain, properties, events and page allow-list.
#include <gtest/gtest.h>

#include <map>

#include "QXBank.h"
#include "page_access.h"

namespace qxbank {
// Must keep the signature of the definition in identity.cpp: with other parameter types this would
// declare a different overload and the test would not link.
void parse_mime_description(const std::string& text, std::map<std::string, std::string>& map);
}

namespace {

// The name does not depend on the MIME type, while the description is looked up by it, and an
// unknown type gives an empty text. In the description string the extensions field between the two
// colons is empty, so the readable text is still the third field.
TEST(Identity, NameAndDescription) {
  for (const char* mime : {"application/x-zk-qx-bank-plugin", "text/plain", ""})
    EXPECT_EQ(FB::getPluginName(mime), "QXBank_x86_64") << mime;
  EXPECT_EQ(FB::getPluginDescription("text/plain"), "");
  EXPECT_EQ(FB::getPluginDescription("application/x-zk-qx-bank-plugin"), "qiuxi bank plugin");
  EXPECT_TRUE(FB::pluginGuiEnabled());
  EXPECT_STREQ(FB::getMimeDescription(), "application/x-zk-qx-bank-plugin::qiuxi bank plugin;");
}

// "a/one" has one field and "b/two:x" two, so both are passed over, as is the empty entry after
// the last semicolon. "c/three" appears twice and the later text wins; "d:e:f:g" gives its third
// field, and the fourth is ignored.
TEST(Identity, EntriesWithFewerThanThreeFieldsAddNothing) {
  std::map<std::string, std::string> map;
  qxbank::parse_mime_description("a/one;b/two:x;c/three::C;c/three::later;d:e:f:g;", map);
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"c/three", "later"}, {"d", "f"}}));
}

// Both plug-ins are held at once, so different addresses prove two objects; the factory, by
// contrast, is the same on every request.
TEST(ObjectChain, EveryCreatePluginMakesANewObject) {
  auto factory = getFactoryInstance();
  EXPECT_EQ(factory, getFactoryInstance());
  auto a = factory->createPlugin("application/x-zk-qx-bank-plugin");
  auto b = factory->createPlugin("other/type");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->isWindowless());
}

TEST(ObjectChain, ScriptingObjectDoesNotKeepThePluginAlive) {
  auto plugin = getFactoryInstance()->createPlugin("");
  std::weak_ptr<FB::PluginCore> weak_plugin = plugin;
  // The returned shared pointer ends with this statement, so the object outlives it only because
  // the plug-in holds it.
  std::weak_ptr<FB::JSAPI> weak_api = plugin->getRootJSAPI();
  ASSERT_FALSE(weak_api.expired());
  EXPECT_EQ(plugin->getRootJSAPI(), weak_api.lock());  // made once and kept
  // Drops the last outside owner. If the scripting object owned the plug-in in turn, the two would
  // keep each other alive and neither weak pointer would expire.
  plugin.reset();
  EXPECT_TRUE(weak_plugin.expired());
  EXPECT_TRUE(weak_api.expired());
}

TEST(ObjectChain, NoScriptingObjectWithoutASharedOwner) {
  // Lives on the stack with no shared_ptr owning it, so a shared pointer to it cannot be obtained
  // and the call must throw.
  QXBank plain;
  EXPECT_THROW(plain.createJSAPI(), std::bad_weak_ptr);
}

TEST(ObjectChain, EveryEventIsReportedNotHandled) {
  auto plugin = getFactoryInstance()->createPlugin("");
  FB::PluginWindow window(7);
  FB::PluginEventSource other;
  FB::MouseDownEvent down;
  FB::MouseUpEvent up;
  FB::MouseMoveEvent move;
  FB::AttachedEvent attached;
  FB::DetachedEvent detached;
  for (FB::PluginEvent* e :
       std::initializer_list<FB::PluginEvent*>{&down, &up, &move, &attached, &detached}) {
    EXPECT_FALSE(plugin->HandleEvent(e, &window));
    EXPECT_FALSE(plugin->HandleEvent(e, &other));
  }
}

// A page handler that records what it was called with.
struct Recorder : FB::JSObject {
  std::vector<FB::VariantList> calls;
  FB::variant InvokeDefault(const FB::VariantList& args) override {
    calls.push_back(args);
    return {};
  }
};

TEST(Scripting, PropertiesAndEvents) {
  auto plugin = getFactoryInstance()->createPlugin("");
  FB::JSAPIPtr api = plugin->getRootJSAPI();
  EXPECT_EQ(api->GetProperty("testString").get<std::string>(), "");
  api->SetProperty("testString", FB::variant("hello"));
  EXPECT_EQ(api->GetProperty("testString").get<std::string>(), "hello");
  // Writing the version neither throws nor changes it: the next read still gives the built-in
  // value.
  api->SetProperty("version", FB::variant("9.9"));
  EXPECT_EQ(api->GetProperty("version").get<std::string>(), "1.0.0.0");
  EXPECT_EQ(api->Invoke("GetCtrlVersion", {}).get<std::string>(), "1,0,0,2");
  EXPECT_EQ(api->Invoke("UninstallApp", {}).get<int>(), 1);

  auto echo = std::make_shared<Recorder>();
  auto test = std::make_shared<Recorder>();
  api->registerEventHandler("onecho", echo);
  api->registerEventHandler("ontest", test);
  // Has no handlers of its own, so its echo adds to the shared count without adding to the
  // recorded calls.
  auto other = getFactoryInstance()->createPlugin("")->getRootJSAPI();
  // The count is shared by every scripting object and reported before it grows.
  EXPECT_EQ(api->Invoke("echo", {FB::variant(42)}).get<int>(), 42);
  EXPECT_EQ(other->Invoke("echo", {FB::variant("x")}).get<std::string>(), "x");
  EXPECT_TRUE(api->Invoke("echo", {FB::variant(FB::FBNull{})}).is_of_type<FB::FBNull>());
  ASSERT_EQ(echo->calls.size(), 2u);
  EXPECT_EQ(echo->calls[0][0].get<std::string>(), "So far, you clicked this many times: ");
  // If the first echo reports n, the other object's reports n + 1 and the third n + 2. Only the
  // difference is checked, since the count may already have grown elsewhere in the process.
  EXPECT_EQ(echo->calls[1][1].get<int>() - echo->calls[0][1].get<int>(), 2);
  EXPECT_TRUE(api->Invoke("testEvent", {}).empty());
  ASSERT_EQ(test->calls.size(), 1u);
  EXPECT_TRUE(test->calls[0].empty());
}

// 443 is the default https port, so writing it out, even with a leading zero, names the same
// origin as leaving it off.
TEST(PageAccess, OnlyTheAllowedHttpsOrigins) {
  // The page's origin in any form a browser may give it.
  for (const char* o : {PLUGIN_TEST_ORIGIN, PLUGIN_TEST_ORIGIN ":443", PLUGIN_TEST_ORIGIN ":0443"})
    EXPECT_TRUE(qxbank::origin_allowed(o)) << o;
  // Begins with the allowed origin but names another host, so a comparison by prefix would wrongly
  // accept it.
  EXPECT_FALSE(qxbank::origin_allowed(PLUGIN_TEST_ORIGIN ".evil.example"));
  EXPECT_FALSE(qxbank::origin_allowed(PLUGIN_TEST_ORIGIN ":8443"));
  // Covers a wrong scheme, which port 443 does not make up for, an unlisted host, an unlisted
  // port, and texts with no host at all.
  for (const char* o : {"http://www.example.com", "http://www.example.com:443",
                        "https://evil.example", "https://www.example.com:444", "", "https://"})
    EXPECT_FALSE(qxbank::origin_allowed(o)) << o;
}

}  // namespace
