// Script values as the kit hands them to a plug-in's members, and the script errors a member
// call raises.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace FB {

class JSObject;
using JSObjectPtr = std::shared_ptr<JSObject>;

struct FBVoid {
  bool operator==(const FBVoid&) const = default;
};
struct FBNull {
  bool operator==(const FBNull&) const = default;
};

// An error raised to page script as an exception.
class script_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class invalid_arguments : public script_error {
 public:
  explicit invalid_arguments(const std::string& what = "Invalid arguments") : script_error(what) {}
};

// One script value: undefined, null, boolean, integer, number, text or an object of the
// page.
class variant {
 public:
  using Value = std::variant<FBVoid, FBNull, bool, int, double, std::string, JSObjectPtr>;
  variant() = default;
  variant(FBVoid) {}
  variant(FBNull v) : v_(v) {}
  variant(bool v) : v_(v) {}
  variant(int v) : v_(v) {}
  variant(double v) : v_(v) {}
  variant(const char* v) : v_(std::string(v)) {}
  variant(std::string v) : v_(std::move(v)) {}
  // A text of size characters (NULs included), made in place: no moved-from copy is left.
  variant(const char* chars, std::size_t size) : v_(std::in_place_type<std::string>, chars, size) {}
  variant(JSObjectPtr v) : v_(std::move(v)) {}

  template <class T>
  bool is_of_type() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(v_);
  }
  bool empty() const { return is_of_type<FBVoid>(); }
  // Overwrites a text value's characters (arguments may carry PINs).
  void wipe();
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using VariantList = std::vector<variant>;

// Overwrites the characters of a text that may hold a secret.
void secure_wipe(std::string& text);

// An object of the page, held by the plug-in (an event handler, an argument).
class JSObject {
 public:
  virtual ~JSObject() = default;
  // Calls the object as a function.
  virtual variant InvokeDefault(const VariantList& args) = 0;
};

// Conversion of an argument to a member's parameter type; raises invalid_arguments when the
// value cannot be converted.
template <class T>
T convert_cast(const variant& v);

template <>
inline variant convert_cast<variant>(const variant& v) {
  return v;
}

// Text: texts as they are, numbers and booleans in their script form.
template <>
std::string convert_cast<std::string>(const variant& v);

template <>
JSObjectPtr convert_cast<JSObjectPtr>(const variant& v);

}  // namespace FB
