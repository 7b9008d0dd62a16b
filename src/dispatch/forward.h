// The handler of a command line (lib/commands.table) as the generated
// registrations hand it to the command table:
//
//   t.sync("auth_overview", Subsystem::Maintenance,
//          dispatch::handler<&maintenance::auth_overview_read>());
//   t.sync("scan_pe_path", Subsystem::ProtectionBridge,
//          dispatch::handler<&bridge::scan_pe_path, dispatch::In<"path", std::string>>());
//
// A function whose parameters are all Arg / OptArg / State / App (a command
// body written for the table) is registered as it is. Any other function is
// wrapped in a forwarder whose parameters are the page arguments the line
// states, one per parameter of the function, in order:
//
//   In<"key", T>    required: Arg<"key", T>, passed as its value
//   Opt<"key", T>   optional: OptArg<"key", T>, passed as std::optional<T>
//
// T is the argument's type word as a C++ type; AsDeclared (records,
// enumerations, variants) takes it from the function's parameter instead
// (for Opt, the value type of its std::optional).
#pragma once

#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "dispatch/args.h"

namespace velk::dispatch {

// The argument's C++ type is the function parameter's own.
struct AsDeclared {};

namespace detail {

template <class T>
struct OptionalValue {
  using type = T;
};
template <class T>
struct OptionalValue<std::optional<T>> {
  using type = T;
};

template <class Given, class Declared>
using ArgumentType = std::conditional_t<std::is_same_v<Given, AsDeclared>, std::remove_cvref_t<Declared>, Given>;

}  // namespace detail

template <FixedString Key, class T = AsDeclared>
struct In {
  template <class Declared>
  using Param = Arg<Key, detail::ArgumentType<T, Declared>>;
  template <class P>
  static decltype(auto) pass(P& p) {
    return std::move(p.value);
  }
};

template <FixedString Key, class T = AsDeclared>
struct Opt {
  template <class Declared>
  using Param = OptArg<Key, detail::ArgumentType<T, typename detail::OptionalValue<std::remove_cvref_t<Declared>>::type>>;
  template <class P>
  static decltype(auto) pass(P& p) {
    return std::move(p.value);
  }
};

namespace detail {

template <class F>
struct FunctionParts;
template <class R, class... Q>
struct FunctionParts<R (*)(Q...)> {
  using Result = R;
  using Params = std::tuple<Q...>;
  static constexpr bool table_ready = (Param<std::remove_cvref_t<Q>> && ...);
};
template <class R, class... Q>
struct FunctionParts<R (*)(Q...) noexcept> : FunctionParts<R (*)(Q...)> {};

template <auto F, class Params, class... S>
struct Forwarder;

template <auto F, class... Q, class... S>
struct Forwarder<F, std::tuple<Q...>, S...> {
  static_assert(sizeof...(Q) == sizeof...(S), "the line states a page argument for each parameter of the function");
  using R = typename FunctionParts<decltype(F)>::Result;
  static R call(typename S::template Param<Q>... p) { return F(S::pass(p)...); }
};

}  // namespace detail

// The function to register for handler F with the page arguments S... of
// its line.
template <auto F, class... S>
constexpr auto handler() {
  using Parts = detail::FunctionParts<decltype(F)>;
  if constexpr (Parts::table_ready) {
    return F;
  } else {
    return &detail::Forwarder<F, typename Parts::Params, S...>::call;
  }
}

}  // namespace velk::dispatch
