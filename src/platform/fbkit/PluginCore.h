// A plug-in object: one per plug-in element on a page. The kit gives it its host and
// window and asks it once for its root scripting object.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "BrowserHost.h"
#include "JSAPI.h"
#include "PluginEvents.h"

namespace FB {

class PluginEventSink : public std::enable_shared_from_this<PluginEventSink> {
 public:
  virtual ~PluginEventSink() = default;
  // Whether the event was handled.
  virtual bool HandleEvent(PluginEvent* event, PluginEventSource* source) = 0;
};

class PluginCore : public PluginEventSink {
 public:
  PluginCore() = default;
  ~PluginCore() override = default;

  virtual void SetHost(const BrowserHostPtr& host) { m_host = host; }
  virtual PluginWindow* GetWindow() const { return m_Window; }
  virtual void setScriptingOnly(bool only) { m_scriptingOnly = only; }
  virtual bool isScriptingOnly() const { return m_scriptingOnly; }
  // Records the window and tells the object it is attached.
  virtual void SetWindow(PluginWindow* window);
  // Tells the object its window is going and forgets it.
  virtual void ClearWindow();
  virtual void setReady();
  virtual void onPluginReady() {}
  virtual void shutdown() {}
  virtual JSAPIPtr createJSAPI() = 0;
  // The root scripting object, made by createJSAPI on the first request and kept.
  virtual JSAPIPtr getRootJSAPI();
  virtual bool isWindowless() { return false; }
  virtual void setFSPath(const std::string& path) { m_filesystemPath = path; }
  virtual void setParams(const std::map<std::string, std::string>& params) { m_params = params; }
  virtual std::string getParam(const std::string& key) const;
  virtual variant getParamVariant(const std::string& key) const;
  // Streams the plug-in did not ask for: none are taken.
  virtual bool handleUnsolicitedStream() { return false; }
  virtual BrowserHostPtr getHost() const { return m_host; }

 protected:
  BrowserHostPtr m_host;
  PluginWindow* m_Window = nullptr;
  JSAPIPtr m_api;
  std::map<std::string, std::string> m_params;
  std::string m_filesystemPath;
  bool m_scriptingOnly = false;
  bool m_ready = false;
};
using PluginCorePtr = std::shared_ptr<PluginCore>;

}  // namespace FB
