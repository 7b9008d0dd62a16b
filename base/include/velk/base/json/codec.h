// The record codec: every record declares its fields once, and reading (with
// the strict reader's error texts) and writing (keys in declared order) both
// come from that declaration.
//
//   struct ManifestEntry { std::string originalPath, quarantinedName, movedAt; };
//   template <> struct velk::json::RecordShape<ManifestEntry> {
//     static constexpr std::string_view name = "ManifestEntry";
//     static constexpr auto fields = std::tuple{
//         field("originalPath", &ManifestEntry::originalPath),
//         field("quarantinedName", &ManifestEntry::quarantinedName),
//         field("movedAt", &ManifestEntry::movedAt)};
//     // static constexpr bool accepts_array = true;  // also read [a, b, c] by position
//     // static constexpr bool array_needs_every_value = true;  // ... and only with all N values
//     // static constexpr bool deny_unknown_fields = true;  // refuse keys not declared
//   };
//
// In the positional form, trailing values of optional and defaulted fields may
// be left out, unless the record sets array_needs_every_value.
//
// Field kinds:
//   field(key, &T::m)           required; always written
//   optional_field(key, &T::m)  std::optional; absent or null -> nullopt; key left out when nullopt
//   nullable_field(key, &T::m)  std::optional; absent or null -> nullopt; written as null when nullopt
//   default_field(key, &T::m)   absent -> the member's default value; always written
//   null_default_field(key, &T::m)  absent or null -> the member's default value; always written
//   flatten_field(&T::m)        a record whose keys sit in this record's object: its
//                               members are written in place; on reading, the keys of
//                               the other fields are decoded first and every other
//                               member is kept, then, once those are complete, the
//                               kept members are decoded as m (object form only)
//
// Plain enumerations map to fixed words:
//   template <> struct velk::json::EnumWords<Severity> {
//     static constexpr std::string_view name = "Severity";  // optional, for "expected enum Severity"
//     // static constexpr bool accepts_index = true;  // also read 0..N-1 as the word's position
//     static constexpr std::array words = {std::pair{Severity::Info, std::string_view{"info"}}, ...};
//   };
//
// Enumerations whose variants carry fields are a std::variant (or a struct
// derived from one) of small structs; a struct with a RecordShape is a
// variant with fields, any other alternative is a unit variant:
//   template <> struct velk::json::VariantShape<NoiseKind> {
//     static constexpr std::string_view name = "NoiseKind";
//     static constexpr std::array<std::string_view, 6> words = {"RegistryKey", "TempFile", ...};
//   };
// A unit variant is read from its bare word (or {"Word": null}) and written as
// the bare word; a variant with fields is read from and written as
// {"Word": {fields}}, with "struct variant NoiseKind::Word" in its error texts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/base/result.h"

namespace velk::json {

// ---- declarations ---------------------------------------------------------

template <class T>
struct RecordShape {};
template <class T>
struct EnumWords {};
template <class T>
struct VariantShape {};

enum class FieldMode : std::uint8_t { Required, Optional, Nullable, Default, NullDefault, Flatten };

template <class C, class M>
struct FieldDef {
  using Class = C;
  using Type = M;
  std::string_view key;
  M C::*member;
  FieldMode mode;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_ordered_set : std::false_type {};
template <class U, class Cmp, class A>
struct is_ordered_set<std::set<U, Cmp, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class Cmp, class A>
struct is_string_map<std::map<std::string, U, Cmp, A>> : std::true_type {};
}  // namespace detail

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member) {
  return {key, member, FieldMode::Required};
}
template <class C, class M>
constexpr FieldDef<C, M> optional_field(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "optional_field needs a std::optional member");
  return {key, member, FieldMode::Optional};
}
template <class C, class M>
constexpr FieldDef<C, M> nullable_field(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "nullable_field needs a std::optional member");
  return {key, member, FieldMode::Nullable};
}
template <class C, class M>
constexpr FieldDef<C, M> default_field(std::string_view key, M C::*member) {
  return {key, member, FieldMode::Default};
}
template <class C, class M>
constexpr FieldDef<C, M> null_default_field(std::string_view key, M C::*member) {
  return {key, member, FieldMode::NullDefault};
}
template <class C, class M>
constexpr FieldDef<C, M> flatten_field(M C::*member) {
  return {{}, member, FieldMode::Flatten};
}

template <class T>
concept Record = requires {
  RecordShape<T>::name;
  RecordShape<T>::fields;
};
template <class T>
concept Words = std::is_enum_v<T> && requires { EnumWords<T>::words; };
template <class T>
concept TaggedVariant = requires {
  VariantShape<T>::name;
  VariantShape<T>::words;
};

// ---- error texts (serde's forms) -------------------------------------------

// What a value is, as error texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe_unexpected(const Value& v);
std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_variant(std::string_view word, std::span<const std::string_view> expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);
// "unknown field `k`, expected one of `a`, `b`, ..."
std::string unknown_field(std::string_view key, std::span<const std::string_view> expected);
// "invalid type: unit variant, expected struct variant"
std::string invalid_type_unit_variant();

namespace detail {

// "struct T", "struct variant E::V": built only when an error needs it.
struct Expecting {
  std::string_view prefix, name, sep, word;
  std::string text() const;
  std::string with_elements(std::size_t n) const;
};

// Where the first decoding error of this thread lies, so that a reader of a
// file's text can name its line and column (decode_text_located). Set by the
// innermost failure only; the address is compared, never followed.
enum class SiteAt : std::uint8_t {
  Start,  // the opening bracket of a value of the wrong kind
  End,    // the last character of the value
  Key,    // the closing quote of the value's key
};
struct ErrorSite {
  const Value* value = nullptr;
  SiteAt at = SiteAt::End;
};
ErrorSite& error_site();
inline void note_site(const Value& v, SiteAt at) {
  ErrorSite& site = error_site();
  if (site.value == nullptr) site = {&v, at};
}
// The error text `msg`, found at the value `v`.
inline velk::Err<std::string> err_at(const Value& v, std::string msg) {
  note_site(v, v.is_array() || v.is_object() ? SiteAt::Start : SiteAt::End);
  return velk::err(std::move(msg));
}
// The error text `msg`, found at the key of the member whose value is `v`.
inline velk::Err<std::string> err_at_key(const Value& v, std::string msg) {
  note_site(v, SiteAt::Key);
  return velk::err(std::move(msg));
}
// The error text `msg`, found once the whole of `v` was read.
inline velk::Err<std::string> err_after(const Value& v, std::string msg) {
  note_site(v, SiteAt::End);
  return velk::err(std::move(msg));
}

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class... Ts>
std::variant<Ts...>& base_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& base_variant(const std::variant<Ts...>& v) {
  return v;
}

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_indexed(const Tuple& t, F&& f) {
  for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class T>
Status decode_into(const Value& v, T& out);

template <class Fields>
constexpr bool has_flatten_field(const Fields& fields) {
  bool any = false;
  for_each_indexed(fields, [&](auto, const auto& f) { any = any || f.mode == FieldMode::Flatten; });
  return any;
}

template <class T>
constexpr bool denies_unknown_fields() {
  if constexpr (requires { RecordShape<T>::deny_unknown_fields; }) {
    return RecordShape<T>::deny_unknown_fields;
  } else {
    return false;
  }
}

template <class T>
[[gnu::noinline]] Status decode_record(const Value& v, T& out, const Expecting& expecting, bool accepts_array) {
  using Shape = RecordShape<T>;
  constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Shape::fields)>>;
  constexpr bool flattens = has_flatten_field(Shape::fields);
  if (v.is_object()) {
    std::array<bool, N> seen{};
    Object kept;  // members left for the flattened fields, in document order
    for (const Member& m : v.as_object()) {
      Status st;
      bool matched = false;
      for_each_indexed(Shape::fields, [&](auto idx, const auto& f) {
        if (matched || f.mode == FieldMode::Flatten || f.key != m.first) return;
        matched = true;
        if (seen[idx]) {
          st = err_at_key(m.second, duplicate_field(f.key));
          return;
        }
        seen[idx] = true;
        if (f.mode == FieldMode::NullDefault && m.second.is_null()) return;
        st = decode_into(m.second, out.*(f.member));
      });
      if (!st) return st;
      if constexpr (denies_unknown_fields<T>()) {
        if (!matched) {
          std::array<std::string_view, N> keys;
          for_each_indexed(Shape::fields, [&](auto idx, const auto& f) { keys[idx] = f.key; });
          return err_at_key(m.second, unknown_field(m.first, keys));
        }
      }
      if constexpr (flattens) {
        if (!matched) kept.push_back(m);
      }
    }
    Status missing;
    for_each_indexed(Shape::fields, [&](auto idx, const auto& f) {
      if (missing.ok() && !seen[idx] && f.mode == FieldMode::Required) missing = err_after(v, missing_field(f.key));
    });
    if (!missing) return missing;
    if constexpr (flattens) {
      const Value rest(std::move(kept));
      Status st;
      for_each_indexed(Shape::fields, [&](auto, const auto& f) {
        using Inner = std::remove_cvref_t<decltype(out.*(f.member))>;
        if constexpr (Record<Inner>) {
          if (!st || f.mode != FieldMode::Flatten) return;
          st = decode_record(rest, out.*(f.member), Expecting{"struct ", RecordShape<Inner>::name, "", ""}, false);
        }
      });
      return st;
    }
    return {};
  }
  // A record with a flattened field has no positional form.
  if constexpr (!flattens) {
    if (v.is_array() && accepts_array) {
      bool every_value = false;
      if constexpr (requires { Shape::array_needs_every_value; }) every_value = Shape::array_needs_every_value;
      const Array& items = v.as_array();
      if (items.size() > N || (every_value && items.size() < N)) {
        return err_after(v, invalid_length(items.size(), expecting.with_elements(N)));
      }
      Status st;
      for_each_indexed(Shape::fields, [&](auto idx, const auto& f) {
        if (!st) return;
        if (idx < items.size()) {
          if (f.mode == FieldMode::NullDefault && items[idx].is_null()) return;
          st = decode_into(items[idx], out.*(f.member));
        } else if (f.mode == FieldMode::Required) {
          st = err_after(v, invalid_length(items.size(), expecting.with_elements(N)));
        }
      });
      return st;
    }
  }
  return err_at(v, invalid_type(v, expecting.text()));
}

template <class T>
[[gnu::noinline]] Status decode_words(const Value& v, T& out) {
  constexpr auto& words = EnumWords<T>::words;
  if constexpr (requires { EnumWords<T>::accepts_index; }) {
    if (EnumWords<T>::accepts_index && !v.is_string()) {
      if (!v.is_uint()) return err_at(v, invalid_type(v, "variant identifier"));
      if (v.as_uint() >= words.size()) {
        return err_at(v, invalid_value(v, "variant index 0 <= i < " + std::to_string(words.size())));
      }
      out = words[v.as_uint()].first;
      return {};
    }
  }
  if (!v.is_string()) {
    if constexpr (requires { EnumWords<T>::name; }) {
      return err_at(v, invalid_type(v, Expecting{"enum ", EnumWords<T>::name, "", ""}.text()));
    } else {
      return err_at(v, invalid_type(v, "a string"));
    }
  }
  const std::string& w = v.as_string();
  for (const auto& [value, word] : words) {
    if (word == w) {
      out = value;
      return {};
    }
  }
  std::array<std::string_view, words.size()> names;
  for (std::size_t i = 0; i < words.size(); ++i) names[i] = words[i].second;
  return err_at(v, unknown_variant(w, names));
}

template <class T>
[[gnu::noinline]] Status decode_variant(const Value& v, T& out) {
  using Shape = VariantShape<T>;
  using Base = std::remove_cvref_t<decltype(base_variant(out))>;
  constexpr std::size_t N = std::variant_size_v<Base>;
  static_assert(Shape::words.size() == N, "one word per alternative");
  const std::string_view* word = nullptr;
  const Value* content = nullptr;
  if (v.is_string()) {
    // a bare word: a unit variant
  } else if (v.is_object()) {
    if (v.as_object().size() != 1) return err_at(v, invalid_value(v, "map with a single key"));
    content = &v.as_object().front().second;
  } else {
    return err_at(v, invalid_type(v, Expecting{"enum ", Shape::name, "", ""}.text()));
  }
  const std::string& w = v.is_string() ? v.as_string() : v.as_object().front().first;
  std::size_t index = N;
  for (std::size_t i = 0; i < N; ++i) {
    if (Shape::words[i] == w) {
      index = i;
      word = &Shape::words[i];
    }
  }
  if (index == N) return err_at(v, unknown_variant(w, Shape::words));
  Status st;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)([&] {
       using Alt = std::variant_alternative_t<I, Base>;
       Alt alt{};
       if constexpr (Record<Alt>) {
         if (content == nullptr) {
           st = err_at(v, invalid_type_unit_variant());
           return;
         }
         st = decode_record(*content, alt, Expecting{"struct variant ", Shape::name, "::", *word}, true);
       } else {
         if (content != nullptr && !content->is_null()) {
           st = err_at(*content, invalid_type(*content, "unit"));
           return;
         }
       }
       if (st) base_variant(out).template emplace<I>(std::move(alt));
     }())
                 : (void)0),
     ...);
  }(std::make_index_sequence<N>{});
  return st;
}

template <class T>
Status decode_into(const Value& v, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return err_at(v, invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
    if (v.is_uint()) {
      const std::uint64_t u = v.as_uint();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return err_at(v, invalid_value(v, int_name<T>()));
      }
      out = static_cast<T>(u);
      return {};
    }
    if (v.is_int()) {
      const std::int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<T>) {
        return err_at(v, invalid_value(v, int_name<T>()));
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return err_at(v, invalid_value(v, int_name<T>()));
        }
        out = static_cast<T>(i);
        return {};
      }
    }
    return err_at(v, invalid_type(v, int_name<T>()));
  } else if constexpr (std::is_floating_point_v<T>) {
    constexpr std::string_view name = sizeof(T) == 4 ? "f32" : "f64";
    if (v.is_float()) {
      out = static_cast<T>(v.as_float());
    } else if (v.is_uint()) {
      out = static_cast<T>(v.as_uint());
    } else if (v.is_int()) {
      out = static_cast<T>(v.as_int());
    } else {
      return err_at(v, invalid_type(v, name));
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return err_at(v, invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    Status st = decode_into(v, inner);
    if (st) out = std::move(inner);
    return st;
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return err_at(v, invalid_type(v, "a sequence"));
    T items;
    items.reserve(v.as_array().size());
    for (const Value& item : v.as_array()) {
      typename T::value_type one{};
      Status st = decode_into(item, one);
      if (!st) return st;
      items.push_back(std::move(one));
    }
    out = std::move(items);
    return {};
  } else if constexpr (is_ordered_set<T>::value) {
    if (!v.is_array()) return err_at(v, invalid_type(v, "a sequence"));
    T items;
    for (const Value& item : v.as_array()) {
      typename T::value_type one{};
      Status st = decode_into(item, one);
      if (!st) return st;
      items.insert(std::move(one));  // a repeated entry is kept once
    }
    out = std::move(items);
    return {};
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) return err_at(v, invalid_type(v, "a map"));
    T map;
    for (const Member& m : v.as_object()) {
      typename T::mapped_type one{};
      Status st = decode_into(m.second, one);
      if (!st) return st;
      map.insert_or_assign(m.first, std::move(one));  // a repeated key: the last one wins
    }
    out = std::move(map);
    return {};
  } else if constexpr (Words<T>) {
    return decode_words(v, out);
  } else if constexpr (TaggedVariant<T>) {
    return decode_variant(v, out);
  } else if constexpr (Record<T>) {
    bool accepts_array = false;
    if constexpr (requires { RecordShape<T>::accepts_array; }) accepts_array = RecordShape<T>::accepts_array;
    return decode_record(v, out, Expecting{"struct ", RecordShape<T>::name, "", ""}, accepts_array);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

// ---- writing ---------------------------------------------------------------

template <class T>
void write_any(Writer& w, const T& v);

template <class T>
void write_members(Writer& w, const T& v) {
  for_each_indexed(RecordShape<T>::fields, [&](auto, const auto& f) {
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (Record<M>) {
      if (f.mode == FieldMode::Flatten) {
        write_members(w, m);
        return;
      }
    }
    if constexpr (is_optional<M>::value) {
      if (!m.has_value() && f.mode == FieldMode::Optional) return;
    }
    w.key(f.key);
    write_any(w, m);
  });
}

template <class T>
[[gnu::noinline]] void write_fields(Writer& w, const T& v) {
  w.begin_object();
  write_members(w, v);
  w.end_object();
}

template <class T>
void write_any(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<std::decay_t<T>, const char*>) {
    w.value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v.has_value()) {
      write_any(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_any(w, item);
    w.end_array();
  } else if constexpr (is_ordered_set<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_any(w, item);
    w.end_array();
  } else if constexpr (is_string_map<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      write_any(w, item);
    }
    w.end_object();
  } else if constexpr (Words<T>) {
    for (const auto& [value, word] : EnumWords<T>::words) {
      if (value == v) {
        w.value(word);
        return;
      }
    }
    w.null();  // a value outside the declared words
  } else if constexpr (TaggedVariant<T>) {
    const auto& base = base_variant(v);
    const std::string_view word = VariantShape<T>::words[base.index()];
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          if constexpr (Record<Alt>) {
            w.begin_object();
            w.key(word);
            write_fields(w, alt);
            w.end_object();
          } else {
            w.value(word);
          }
        },
        base);
  } else if constexpr (Record<T>) {
    write_fields(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

}  // namespace detail

// ---- public API ------------------------------------------------------------

template <class T>
velk::Result<T> decode(const Value& v) {
  T out{};
  Status st = detail::decode_into(v, out);
  if (!st) return velk::err(std::move(st).error());
  return out;
}

template <class T>
velk::Result<T> decode_text(std::string_view json) {
  auto v = parse(json);
  if (!v) return velk::err(std::move(v).error());
  return decode<T>(*v);
}

// The text of one value and the line and column of `site` within it, as
// " at line L column C"; empty when the site is not in `root`.
std::string locate_site(std::string_view text, const Value& root, const detail::ErrorSite& site);

// As decode_text, for a file's text: a decoding error also ends with
// " at line L column C" (the parser's own errors already do).
template <class T>
velk::Result<T> decode_text_located(std::string_view json) {
  auto v = parse(json);
  if (!v) return velk::err(std::move(v).error());
  detail::error_site() = {};
  auto out = decode<T>(*v);
  if (out.ok()) return out;
  std::string text = std::move(out).error();
  text.append(locate_site(json, *v, detail::error_site()));
  detail::error_site() = {};
  return velk::err(std::move(text));
}

template <class T>
void write(Writer& w, const T& v) {
  detail::write_any(w, v);
}

template <class T>
std::string encode(const T& v) {
  Writer w(Writer::Style::Compact);
  detail::write_any(w, v);
  return w.take();
}

template <class T>
std::string encode_pretty(const T& v) {
  Writer w(Writer::Style::Pretty);
  detail::write_any(w, v);
  return w.take();
}

}  // namespace velk::json
