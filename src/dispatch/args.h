// How a handler declares its arguments, once, in its signature:
//
//   ActionResult scan_path(Arg<"path", std::string> path);
//   ScanJobStatus scan_mode_job_status(OptArg<"limit", std::uint32_t> limit);
//   void main_ready(App app, State<"gate", StartupGate> gate);
//
// Arg and OptArg are read from the argument object under their camelCase key
// and decoded with the record codec; State takes the instance registered in
// the application's managed states; App is the application handle of the
// call. Decoding happens in declared order and stops at the first failure.
// The command table keeps each handler's page arguments (ParamInfo) so that
// they can be checked against the command data file (lib/commands.table).
#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "dispatch/app_handle.h"
#include "dispatch/call.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::dispatch {

// A string literal usable as a template argument.
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, chars); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// A required JSON argument.
template <FixedString Key, class T>
struct Arg {
  static constexpr std::string_view key = Key.view();
  T value;

  T& operator*() { return value; }
  const T& operator*() const { return value; }
  T* operator->() { return &value; }
  const T* operator->() const { return &value; }
};

// An optional JSON argument: absent and null both mean "not given".
template <FixedString Key, class T>
struct OptArg {
  static constexpr std::string_view key = Key.view();
  std::optional<T> value;

  bool has_value() const { return value.has_value(); }
  explicit operator bool() const { return value.has_value(); }
  T& operator*() { return *value; }
  const T& operator*() const { return *value; }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }
  template <class U>
  T value_or(U&& fallback) const {
    return value.value_or(std::forward<U>(fallback));
  }
};

// A managed-state argument: the instance of T registered at start-up.
template <FixedString Key, class T>
struct State {
  static constexpr std::string_view key = Key.view();
  T* ptr = nullptr;

  T& get() const { return *ptr; }
  T& operator*() const { return *ptr; }
  T* operator->() const { return ptr; }
};

// The application handle of the call.
struct App {
  std::shared_ptr<AppHandle> handle;

  AppHandle& get() const { return *handle; }
  AppHandle& operator*() const { return *handle; }
  AppHandle* operator->() const { return handle.get(); }
};

// A page argument as its handler declares it: the key, whether it is required
// (Arg) or optional (OptArg), and the type word of its value as the command
// data file writes it: string, bool, u8 … u64, i8 … i64, f32, f64, json,
// list<T>, map<T>, nullable<T>, or a record's, enumeration's or variant's name.
struct ParamInfo {
  std::string key;
  bool required = true;
  std::string type;

  bool operator==(const ParamInfo&) const = default;
};

// As the command data file writes it: "key: type", or "key?: type" when optional.
std::ostream& operator<<(std::ostream& out, const ParamInfo& p);

// "invalid args `key` for command `name`: reason"
std::string bad_args_text(std::string_view key, std::string_view command, std::string_view reason);
// The reason for a required key that is absent.
std::string missing_key_reason(std::string_view command, std::string_view key);
// The reason for a JSON argument when the page sent a raw byte body.
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// The text when a managed state a command declares was never registered.
std::string unmanaged_state_text(std::string_view key, std::string_view command);

namespace detail {

// The value under `key`, nullptr when absent; fails for a raw byte body.
Result<const json::Value*> lookup(const Call& call, std::string_view key);

template <class P>
struct ParamCodec;

template <FixedString Key, class T>
struct ParamCodec<Arg<Key, T>> {
  static Result<Arg<Key, T>> decode(const Call& call) {
    constexpr std::string_view key = Key.view();
    auto found = lookup(call, key);
    if (!found) return err(std::move(found).error());
    if (*found == nullptr) return err(bad_args_text(key, call.name, missing_key_reason(call.name, key)));
    auto v = json::decode<T>(**found);
    if (!v) return err(bad_args_text(key, call.name, v.error()));
    return Arg<Key, T>{std::move(*v)};
  }
};

template <FixedString Key, class T>
struct ParamCodec<OptArg<Key, T>> {
  static Result<OptArg<Key, T>> decode(const Call& call) {
    constexpr std::string_view key = Key.view();
    auto found = lookup(call, key);
    if (!found) return err(std::move(found).error());
    if (*found == nullptr || (*found)->is_null()) return OptArg<Key, T>{};
    auto v = json::decode<T>(**found);
    if (!v) return err(bad_args_text(key, call.name, v.error()));
    return OptArg<Key, T>{std::optional<T>(std::move(*v))};
  }
};

template <FixedString Key, class T>
struct ParamCodec<State<Key, T>> {
  static Result<State<Key, T>> decode(const Call& call) {
    T* p = call.app ? call.app->states().template get<T>() : nullptr;
    if (!p) return err(unmanaged_state_text(Key.view(), call.name));
    return State<Key, T>{p};
  }
};

template <>
struct ParamCodec<App> {
  static Result<App> decode(const Call& call);
};

template <class P>
concept Param = requires(const Call& c) { ParamCodec<P>::decode(c); };

// The type word of a value decoded by the record codec.
template <class T>
std::string type_word() {
  if constexpr (std::is_same_v<T, json::Value>) {
    return "json";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    return std::string(json::detail::int_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) == 4 ? "f32" : "f64";
  } else if constexpr (json::detail::is_optional<T>::value) {
    return "nullable<" + type_word<typename T::value_type>() + ">";
  } else if constexpr (json::detail::is_vector<T>::value) {
    return "list<" + type_word<typename T::value_type>() + ">";
  } else if constexpr (json::detail::is_string_map<T>::value) {
    return "map<" + type_word<typename T::mapped_type>() + ">";
  } else if constexpr (json::Words<T>) {
    static_assert(requires { json::EnumWords<T>::name; }, "an enumeration argument needs an EnumWords name");
    return std::string(json::EnumWords<T>::name);
  } else if constexpr (json::TaggedVariant<T>) {
    return std::string(json::VariantShape<T>::name);
  } else if constexpr (json::Record<T>) {
    return std::string(json::RecordShape<T>::name);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

// What a parameter adds to its handler's page arguments: Arg and OptArg one
// entry each, State and App none.
template <class P>
struct ParamDecl;

template <FixedString Key, class T>
struct ParamDecl<Arg<Key, T>> {
  static void add_to(std::vector<ParamInfo>& out) { out.push_back({std::string(Key.view()), true, type_word<T>()}); }
};

template <FixedString Key, class T>
struct ParamDecl<OptArg<Key, T>> {
  static void add_to(std::vector<ParamInfo>& out) { out.push_back({std::string(Key.view()), false, type_word<T>()}); }
};

template <FixedString Key, class T>
struct ParamDecl<State<Key, T>> {
  static void add_to(std::vector<ParamInfo>&) {}
};

template <>
struct ParamDecl<App> {
  static void add_to(std::vector<ParamInfo>&) {}
};

// The page arguments of a handler with parameters P..., in declared order.
template <class... P>
std::vector<ParamInfo> page_arguments() {
  std::vector<ParamInfo> out;
  (ParamDecl<std::remove_cvref_t<P>>::add_to(out), ...);
  return out;
}

}  // namespace detail
}  // namespace velk::dispatch
