// The forms of the values the record codec writes, as data: what another
// language's type declarations are generated from (the pages' records.ts),
// read from the same RecordShape, EnumWords and VariantShape declarations the
// codec uses, so that the two cannot drift apart.
//
// A type's form is a JSON value:
//   "json" "bool" "number" "string" "null"   a scalar (json: any JSON value)
//   {"nullable": F}                          F or null
//   {"list": F}                              an array of F
//   {"map": F}                               an object whose every value is F
//   {"words": ["a", ...]}                    one of the words (an unnamed enumeration)
//   {"ref": "Name"}                          a named record, enumeration or variant
// and every named type has one definition:
//   {"record": [{"key": K, "mode": M, "type": F}, ..., {"flatten": F}]}
//       M: required, optional (left out when absent), nullable (null when
//       absent), default, null_default; a flattened record's keys sit in place
//   {"words": ["a", ...]}
//   {"variant": [{"word": W, "fields": F or null}, ...]}
//       a unit variant is its bare word, a variant with fields {"W": fields}
//
// A named type is listed under its shape's `name`, or under its `type_name`
// when the shape gives one: two different records may share a name in their
// error texts, but not in another language's declarations. Such a second
// type is listed in clashes() and left out (a catalogue with clashes cannot
// be declared faithfully):
//   static constexpr std::string_view type_name = "QuarantinedFile";
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk::json {

class TypeCatalogue {
 public:
  // The form of T as the codec writes it; every named type it reaches is
  // defined in definitions().
  template <class T>
  Value type_of();

  // The form of a command's answer when its handler returns R: a Result's
  // value, and null for void and Status.
  template <class R>
  Value answer_of();

  // Every named type reached so far, by name.
  const std::map<std::string, Value, std::less<>>& definitions() const { return definitions_; }
  // The names declared by more than one type.
  const std::set<std::string, std::less<>>& clashes() const { return clashes_; }

 private:
  template <class T>
  static constexpr char kTag = 0;

  // True when `name` is new: its definition is then the caller's to give.
  bool claim(std::string_view name, const void* tag);
  // The reference to the named type T, defined by `define` when it is new.
  template <class T, class Define>
  Value named(std::string_view name, Define&& define);
  template <class T>
  Value record_definition();
  template <class T>
  Value variant_definition();

  std::map<std::string, Value, std::less<>> definitions_;
  std::map<std::string, const void*, std::less<>> owners_;
  std::set<std::string, std::less<>> clashes_;
};

namespace detail {
template <class R>
struct answer_value {
  using type = R;
};
template <class T, class E>
struct answer_value<velk::Result<T, E>> {
  using type = T;
};

// The name a named type is catalogued under.
template <class Shape>
constexpr std::string_view catalogue_name() {
  if constexpr (requires { Shape::type_name; }) {
    return Shape::type_name;
  } else {
    return Shape::name;
  }
}

constexpr std::string_view field_mode_word(FieldMode mode) {
  switch (mode) {
    case FieldMode::Required: return "required";
    case FieldMode::Optional: return "optional";
    case FieldMode::Nullable: return "nullable";
    case FieldMode::Default: return "default";
    case FieldMode::NullDefault: return "null_default";
    case FieldMode::Flatten: return "flatten";
  }
  return "required";
}
}  // namespace detail

inline bool TypeCatalogue::claim(std::string_view name, const void* tag) {
  auto [it, fresh] = owners_.try_emplace(std::string(name), tag);
  if (fresh) {
    definitions_.emplace(std::string(name), Value());  // filled by the caller; a reference to it may come first
    return true;
  }
  if (it->second != tag) clashes_.emplace(name);
  return false;
}

template <class T, class Define>
Value TypeCatalogue::named(std::string_view name, Define&& define) {
  if (claim(name, &kTag<T>)) {
    // The definition may reach this name again (a record that holds a list of itself).
    Value definition = std::forward<Define>(define)();
    definitions_.find(name)->second = std::move(definition);
  }
  return Value::object({{"ref", Value(name)}});
}

template <class T>
Value TypeCatalogue::record_definition() {
  Array fields;
  detail::for_each_indexed(RecordShape<T>::fields, [&](auto, const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Type;
    if (f.mode == FieldMode::Flatten) {
      fields.push_back(Value::object({{"flatten", type_of<M>()}}));
    } else {
      fields.push_back(Value::object(
          {{"key", Value(f.key)}, {"mode", Value(detail::field_mode_word(f.mode))}, {"type", type_of<M>()}}));
    }
  });
  return Value::object({{"record", Value(std::move(fields))}});
}

template <class T>
Value TypeCatalogue::variant_definition() {
  using Base = std::remove_cvref_t<decltype(detail::base_variant(std::declval<T&>()))>;
  Array alternatives;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          using Alt = std::variant_alternative_t<I, Base>;
          Value fields;
          if constexpr (Record<Alt>) fields = type_of<Alt>();
          alternatives.push_back(Value::object({{"word", Value(VariantShape<T>::words[I])}, {"fields", std::move(fields)}}));
        }(),
        ...);
  }(std::make_index_sequence<std::variant_size_v<Base>>{});
  return Value::object({{"variant", Value(std::move(alternatives))}});
}

template <class T>
Value TypeCatalogue::type_of() {
  if constexpr (std::is_same_v<T, Value>) {
    return "json";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<std::decay_t<T>, const char*>) {
    return "string";
  } else if constexpr (detail::is_optional<T>::value) {
    return Value::object({{"nullable", type_of<typename T::value_type>()}});
  } else if constexpr (detail::is_vector<T>::value || detail::is_ordered_set<T>::value) {
    return Value::object({{"list", type_of<typename T::value_type>()}});
  } else if constexpr (detail::is_string_map<T>::value) {
    return Value::object({{"map", type_of<typename T::mapped_type>()}});
  } else if constexpr (Words<T>) {
    Array words;
    for (const auto& [value, word] : EnumWords<T>::words) words.emplace_back(word);
    if constexpr (requires { EnumWords<T>::name; }) {
      return named<T>(detail::catalogue_name<EnumWords<T>>(),
                      [&] { return Value::object({{"words", Value(std::move(words))}}); });
    } else {
      return Value::object({{"words", Value(std::move(words))}});
    }
  } else if constexpr (TaggedVariant<T>) {
    return named<T>(detail::catalogue_name<VariantShape<T>>(), [this] { return variant_definition<T>(); });
  } else if constexpr (Record<T>) {
    return named<T>(detail::catalogue_name<RecordShape<T>>(), [this] { return record_definition<T>(); });
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

template <class R>
Value TypeCatalogue::answer_of() {
  using V = typename detail::answer_value<R>::type;
  if constexpr (std::is_void_v<V>) {
    return "null";
  } else {
    return type_of<V>();
  }
}

}  // namespace velk::json
