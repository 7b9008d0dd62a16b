/*
 * Exact, case-sensitive lookups in an argument list, written once as templates so that lists of
 * string views and of strings behave alike. Values come back as views into the caller's arguments,
 * which must outlive them.
 */
#include "velk/mosk/args.h"

namespace velk::mosk {
namespace {

template <class S>
bool has_flag_in(std::span<const S> args, std::string_view word) {
  for (const S& a : args) {
    if (std::string_view(a) == word) return true;
  }
  return false;
}

template <class S>
std::optional<std::string_view> flag_value_in(std::span<const S> args, std::string_view word) {
  // The first occurrence of the word decides. Whatever follows it is the value, even another flag:
  // in {"-a", "-b"} the value of "-a" is "-b". A word in last place has none.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (std::string_view(args[i]) != word) continue;
    if (i + 1 < args.size()) return std::string_view(args[i + 1]);
    return std::nullopt;
  }
  return std::nullopt;
}

template <class S>
bool pair_in(std::span<const S> args, std::string_view name, std::string_view value) {
  // Stopping one short keeps args[i + 1] in range. An empty list gives 0 + 1 < 0, so the loop
  // never runs.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (std::string_view(args[i]) == name && std::string_view(args[i + 1]) == value) return true;
  }
  return false;
}

}  // namespace

bool has_flag(std::span<const std::string_view> args, std::string_view word) { return has_flag_in(args, word); }
bool has_flag(std::span<const std::string> args, std::string_view word) { return has_flag_in(args, word); }

std::optional<std::string_view> flag_value(std::span<const std::string_view> args, std::string_view word) {
  return flag_value_in(args, word);
}
std::optional<std::string_view> flag_value(std::span<const std::string> args, std::string_view word) {
  return flag_value_in(args, word);
}

bool args_contain_pair(std::span<const std::string_view> args, std::string_view name, std::string_view value) {
  return pair_in(args, name, value);
}
bool args_contain_pair(std::span<const std::string> args, std::string_view name, std::string_view value) {
  return pair_in(args, name, value);
}

}  // namespace velk::mosk
