#include "JSAPI.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "PluginCore.h"

namespace FB {

void secure_wipe(std::string& text) {
  // OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
  // optimised away. The length stays the same; the characters become zero bytes.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

void variant::wipe() {
  if (auto* s = std::get_if<std::string>(&v_)) secure_wipe(*s);
}

template <>
std::string convert_cast<std::string>(const variant& v) {
  if (v.is_of_type<std::string>()) return v.get<std::string>();
  if (v.is_of_type<bool>()) return v.get<bool>() ? "true" : "false";
  if (v.is_of_type<int>()) return std::to_string(v.get<int>());
  if (v.is_of_type<double>()) {
    const double d = v.get<double>();
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", d);
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      std::snprintf(text, sizeof text, "%.0f", d);
    // A number may be a PIN the page gave as a number.
    std::string out(text);
    OPENSSL_cleanse(text, sizeof text);
    return out;
  }
  throw invalid_arguments("Argument cannot be converted to text");
}

template <>
JSObjectPtr convert_cast<JSObjectPtr>(const variant& v) {
  // An object variant that holds a null pointer is refused too, because FireEvent calls its
  // handlers without a null check.
  if (v.is_of_type<JSObjectPtr>() && v.get<JSObjectPtr>()) return v.get<JSObjectPtr>();
  throw invalid_arguments("Argument is not an object");
}

namespace {

// "echo" and "onecho" name the same event.
std::string event_name(const std::string& name) {
  return name.rfind("on", 0) == 0 ? name : "on" + name;
}

}  // namespace

void JSAPI::FireEvent(const std::string& name, const VariantList& args) {
  auto it = handlers_.find(event_name(name));
  if (it == handlers_.end()) return;
  // A handler may add or remove handlers: call a copy of the list.
  const std::vector<JSObjectPtr> handlers = it->second;
  for (const JSObjectPtr& h : handlers) h->InvokeDefault(args);
}

void JSAPI::registerEventHandler(const std::string& name, const JSObjectPtr& handler) {
  // Adding a handler twice stores it twice, so it is called twice per event;
  // unregisterEventHandler removes every copy at once.
  handlers_[event_name(name)].push_back(handler);
}

void JSAPI::unregisterEventHandler(const std::string& name, const JSObjectPtr& handler) {
  auto it = handlers_.find(event_name(name));
  if (it == handlers_.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

JSAPIAuto::JSAPIAuto(const std::string& description) : description_(description) {
  registerMethod("toString", [this](const VariantList&) { return variant(toString()); });
  // addEventListener(name, handler[, capture]) and removeEventListener likewise.
  auto listener = [this](bool add) {
    return [this, add](const VariantList& args) {
      // The optional third argument is accepted for the sake of the usual DOM call form, but its
      // value is not used.
      if (args.size() < 2 || args.size() > 3) throw invalid_arguments();
      const std::string name = convert_cast<std::string>(args[0]);
      const JSObjectPtr handler = convert_cast<JSObjectPtr>(args[1]);
      if (add)
        registerEventHandler(name, handler);
      else
        unregisterEventHandler(name, handler);
      return variant();
    };
  };
  registerMethod("addEventListener", listener(true));
  registerMethod("removeEventListener", listener(false));
}

bool JSAPIAuto::HasMethod(const std::string& name) const {
  return methods_.count(name) != 0;
}

bool JSAPIAuto::HasProperty(const std::string& name) const {
  return properties_.count(name) != 0;
}

variant JSAPIAuto::GetProperty(const std::string& name) {
  auto it = properties_.find(name);
  if (it == properties_.end()) throw script_error("No such property: " + name);
  return it->second.get();
}

void JSAPIAuto::SetProperty(const std::string& name, const variant& value) {
  auto it = properties_.find(name);
  if (it == properties_.end()) throw script_error("No such property: " + name);
  it->second.set(value);
}

variant JSAPIAuto::Invoke(const std::string& name, const VariantList& args) {
  auto it = methods_.find(name);
  if (it == methods_.end()) throw script_error("No such method: " + name);
  return it->second(args);
}

std::vector<std::string> JSAPIAuto::getMemberNames() const {
  return order_;
}

void JSAPIAuto::registerMethod(const std::string& name, CallMethodFunctor method) {
  // Registering a known name again replaces the functor but keeps its first place in the member
  // list, so names are not listed twice.
  if (!methods_.count(name)) order_.push_back(name);
  methods_[name] = std::move(method);
}

void JSAPIAuto::registerProperty(const std::string& name, GetPropFunctor get, SetPropFunctor set) {
  if (!properties_.count(name)) order_.push_back(name);
  properties_[name] = Property{std::move(get), std::move(set)};
}

void PluginCore::SetWindow(PluginWindow* window) {
  // The pointer is stored before the event goes out, so a handler can already use GetWindow. The
  // window is not owned here.
  m_Window = window;
  AttachedEvent attached;
  HandleEvent(&attached, window);
}

void PluginCore::ClearWindow() {
  if (!m_Window) return;
  DetachedEvent detached;
  // The reverse order of SetWindow: the handler still sees the window, and only then is it
  // forgotten. A second call returns early and sends nothing.
  HandleEvent(&detached, m_Window);
  m_Window = nullptr;
}

void PluginCore::setReady() {
  if (m_ready) return;
  // Set before the callback, so a nested setReady call cannot run onPluginReady twice.
  m_ready = true;
  onPluginReady();
}

JSAPIPtr PluginCore::getRootJSAPI() {
  if (!m_api) m_api = createJSAPI();
  return m_api;
}

std::string PluginCore::getParam(const std::string& key) const {
  auto it = m_params.find(key);
  return it == m_params.end() ? std::string() : it->second;
}

variant PluginCore::getParamVariant(const std::string& key) const {
  auto it = m_params.find(key);
  // A missing key gives an empty variant, so a caller can tell it from a parameter with empty
  // text; getParam cannot.
  return it == m_params.end() ? variant() : variant(it->second);
}

}  // namespace FB
