// The plug-in object, its factory and its scripting object.
#pragma once

#include <memory>
#include <string>

#include "FactoryBase.h"

class QXBank;

// Entry point for the framework, reached through getFactoryInstance; the global hooks forward to
// QXBank's static functions.
class PluginFactory : public FB::FactoryBase {
 public:
  FB::PluginCorePtr createPlugin(const std::string& mimetype) override;
  void globalPluginInitialize() override;
  void globalPluginDeinitialize() override;
};

// One plug-in instance. The virtual mouse and window handlers below return false, meaning not
// handled, so a subclass overrides just those it needs.
class QXBank : public FB::PluginCore {
 public:
  static void StaticInitialize() {}
  static void StaticDeinitialize() {}

  QXBank() = default;
  ~QXBank() override;

  bool HandleEvent(FB::PluginEvent* event, FB::PluginEventSource* source) override;
  void onPluginReady() override {}
  void shutdown() override {}
  FB::JSAPIPtr createJSAPI() override;
  // Asks for a real window, the source that HandleEvent requires.
  bool isWindowless() override { return false; }

  virtual bool onMouseDown(FB::MouseDownEvent*, FB::PluginWindow*) { return false; }
  virtual bool onMouseUp(FB::MouseUpEvent*, FB::PluginWindow*) { return false; }
  virtual bool onMouseMove(FB::MouseMoveEvent*, FB::PluginWindow*) { return false; }
  virtual bool onWindowAttached(FB::AttachedEvent*, FB::PluginWindow*) { return false; }
  virtual bool onWindowDetached(FB::DetachedEvent*, FB::PluginWindow*) { return false; }
};

// The object a page's script talks to. A member becomes visible to scripts only once the
// constructor registers it by name, so adding one means changing both places.
class QXBankAPI : public FB::JSAPIAuto {
 public:
  QXBankAPI(const std::shared_ptr<QXBank>& plugin, const FB::BrowserHostPtr& host);
  ~QXBankAPI() override = default;

  FB::variant echo(const FB::variant& value);
  void testEvent();
  int GetUsbkeyState();
  bool KeyInit(const std::string& newPin);
  int UninstallApp();
  std::string GetCertSn();
  std::string GetUsbkeySN();
  std::string GetCertDN();
  std::string GetCertBeginDate();
  std::string GetCertEndDate();
  std::string GetCertCN();
  bool VeryfyUserPin(const std::string& pin);
  bool ChangeUserPin(const std::string& oldPin, const std::string& newPin);
  std::string GetCertSnNew(const std::string& certType);
  std::string GetCtrlVersion();

  std::string get_testString() { return m_testString; }
  void set_testString(const std::string& value) { m_testString = value; }
  std::string get_version() { return "1.0.0.0"; }
  // Accepts and ignores the value, so a script's assignment leaves the version unchanged.
  void set_version(const FB::variant&) {}

 private:
  // Members that reach the key answer only pages of the allowed origins.
  void require_allowed_page();

  // Weak, because the plug-in keeps its scripting object: a strong reference back would form a
  // cycle and neither would be freed.
  std::weak_ptr<QXBank> m_plugin;
  FB::BrowserHostPtr m_host;
  std::string m_testString;
};
