// Scripting objects: JSAPI is what the kit publishes to page script; JSAPIAuto keeps
// members registered by name and converts their arguments and results.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "variant.h"

namespace FB {

class JSAPI : public std::enable_shared_from_this<JSAPI> {
 public:
  virtual ~JSAPI() = default;
  virtual bool HasMethod(const std::string& name) const = 0;
  virtual bool HasProperty(const std::string& name) const = 0;
  virtual variant GetProperty(const std::string& name) = 0;
  virtual void SetProperty(const std::string& name, const variant& value) = 0;
  // Raises script_error for an unknown member or bad arguments, before the member runs.
  virtual variant Invoke(const std::string& name, const VariantList& args) = 0;
  virtual std::vector<std::string> getMemberNames() const = 0;

  // Events: handlers of the page, called in the order they were added.
  virtual void FireEvent(const std::string& name, const VariantList& args);
  void registerEventHandler(const std::string& name, const JSObjectPtr& handler);
  void unregisterEventHandler(const std::string& name, const JSObjectPtr& handler);

 private:
  std::map<std::string, std::vector<JSObjectPtr>> handlers_;
};
using JSAPIPtr = std::shared_ptr<JSAPI>;
using JSAPIWeakPtr = std::weak_ptr<JSAPI>;

using CallMethodFunctor = std::function<variant(const VariantList&)>;
using GetPropFunctor = std::function<variant()>;
using SetPropFunctor = std::function<void(const variant&)>;

namespace detail {

template <class R, class F>
variant result_of(F&& f) {
  if constexpr (std::is_void_v<R>) {
    f();
    return variant();
  } else {
    return variant(f());
  }
}

inline void wipe_one(std::string& s) {
  secure_wipe(s);
}
template <class T>
void wipe_one(T&) {}

template <class T>
void convert_into(const variant& v, T& out) {
  out = convert_cast<T>(v);
}
// A text is copied into out and the converted one wiped: a moved text would leave its
// characters in the one it was moved from.
inline void convert_into(const variant& v, std::string& out) {
  std::string text = convert_cast<std::string>(v);
  out = text;
  secure_wipe(text);
}

template <class C, class R, class... A, std::size_t... I>
variant call(C* obj, R (C::*m)(A...), const VariantList& args, std::index_sequence<I...>) {
  // Every argument is converted before the member runs; texts are wiped after it, the
  // member's failures and the conversion's included.
  std::tuple<std::decay_t<A>...> converted;
  auto wipe = [&] { (wipe_one(std::get<I>(converted)), ...); };
  struct Guard {
    decltype(wipe)& f;
    ~Guard() { f(); }
  } guard{wipe};
  (convert_into(args[I], std::get<I>(converted)), ...);
  return result_of<R>([&] { return (obj->*m)(std::get<I>(converted)...); });
}

}  // namespace detail

// A member bound to obj: checks the argument count, converts each argument to its
// parameter type and the result to a script value.
template <class C, class R, class... A>
CallMethodFunctor make_method(C* obj, R (C::*m)(A...)) {
  return [obj, m](const VariantList& args) -> variant {
    if (args.size() != sizeof...(A))
      throw invalid_arguments("Wrong number of arguments: " + std::to_string(sizeof...(A)) +
                              " expected, " + std::to_string(args.size()) + " given");
    return detail::call(obj, m, args, std::index_sequence_for<A...>{});
  };
}

template <class C, class R>
GetPropFunctor make_property(C* obj, R (C::*get)()) {
  return [obj, get]() -> variant { return variant((obj->*get)()); };
}

template <class C, class A>
SetPropFunctor make_property(C* obj, void (C::*set)(A)) {
  return [obj, set](const variant& v) { (obj->*set)(convert_cast<std::decay_t<A>>(v)); };
}

class JSAPIAuto : public JSAPI {
 public:
  explicit JSAPIAuto(const std::string& description = "<JSAPI-Auto Javascript Object>");
  bool HasMethod(const std::string& name) const override;
  bool HasProperty(const std::string& name) const override;
  variant GetProperty(const std::string& name) override;
  void SetProperty(const std::string& name, const variant& value) override;
  variant Invoke(const std::string& name, const VariantList& args) override;
  std::vector<std::string> getMemberNames() const override;

  void registerMethod(const std::string& name, CallMethodFunctor method);
  void registerProperty(const std::string& name, GetPropFunctor get, SetPropFunctor set);

  std::string toString() { return description_; }

 private:
  struct Property {
    GetPropFunctor get;
    SetPropFunctor set;
  };
  std::string description_;
  std::map<std::string, CallMethodFunctor> methods_;
  std::map<std::string, Property> properties_;
  std::vector<std::string> order_;
};

}  // namespace FB
