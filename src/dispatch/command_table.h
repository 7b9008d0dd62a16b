// The command table: one row per command with its name, owning subsystem,
// execution kind and handler. The product's table is declared in one place
// (the composition root, lib/composition.cpp); each family contributes its
// rows through register_<family>_commands(CommandTable&):
//
//   void register_threat_commands(CommandTable& t) {
//     t.sync ("threat_engine_status", Subsystem::OnDemandScanning, &threat_engine_status);
//     t.async("threat_quick_scan",    Subsystem::OnDemandScanning, &threat_quick_scan);
//   }
//
// A handler is a plain function whose parameters are Arg / OptArg / State /
// App (see args.h) and whose result is a record (resolved with its JSON), a
// velk::Result<R> (an error text rejects the call with it as a JSON string),
// a velk::Status or void (resolved with null). Each row keeps the page
// arguments its handler declares and the form of its answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dispatch/args.h"
#include "dispatch/call.h"
#include "dispatch/async_runtime.h"
#include "dispatch/subsystem.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/type_catalogue.h"
#include "velk/base/result.h"

namespace velk::dispatch {

// Takes ownership of the call and answers it exactly once, now or later.
using Handler = std::function<void(Call&&)>;

// How long an asynchronous command may run before its call is answered with
// "command NAME did not finish within N minutes and was given up" and its
// worker is given up (the runtime keeps serving with others).
inline constexpr std::chrono::milliseconds kAsyncCommandDeadline = std::chrono::minutes(30);

// "command NAME did not finish within N minutes and was given up" (seconds
// below a minute).
std::string overdue_command_text(std::string_view name, std::chrono::milliseconds deadline);

struct CommandRow {
  std::string name;
  Subsystem owner;
  ExecKind kind;
  Handler handler;
  // The Arg and OptArg parameters of the handler, in declared order.
  std::vector<ParamInfo> params;
  // The form of the handler's answer (the pages' result types come from it).
  json::Value (*answer)(json::TypeCatalogue&) = nullptr;
};

namespace detail {

template <class R>
json::Value answer_form(json::TypeCatalogue& catalogue) {
  return catalogue.answer_of<std::remove_cvref_t<R>>();
}

template <class R>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class T>
void resolve_with(Reply& reply, const T& value) {
  reply.resolve_json(json::encode(value));
}

template <class R>
void answer_with(Reply& reply, R&& result) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!result.ok()) {
      reply.reject_text(result.error());
    } else if constexpr (std::is_same_v<D, Status>) {
      reply.resolve_json("null");
    } else {
      resolve_with(reply, result.value());
    }
  } else {
    resolve_with(reply, result);
  }
}

// Decodes the declared parameters in order, runs the body and answers.
template <class R, class... P>
void run_handler(R (*body)(P...), Call& call) {
  try {
    std::tuple<std::optional<std::remove_cvref_t<P>>...> slots;
    std::string failure;
    auto decode_one = [&]<std::size_t I>() -> bool {
      using Param = std::remove_cvref_t<std::tuple_element_t<I, std::tuple<P...>>>;
      auto r = ParamCodec<Param>::decode(call);
      if (!r) {
        failure = std::move(r).error();
        return false;
      }
      std::get<I>(slots).emplace(std::move(*r));
      return true;
    };
    bool decoded = [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (decode_one.template operator()<I>() && ...);
    }(std::index_sequence_for<P...>{});
    if (!decoded) {
      call.reply.reject_text(failure);
      return;
    }
    auto invoke = [&] { return std::apply([&](auto&... s) { return body(std::move(*s)...); }, slots); };
    if constexpr (std::is_void_v<R>) {
      invoke();
      call.reply.resolve_json("null");
    } else {
      answer_with(call.reply, invoke());
    }
  } catch (const std::exception& e) {
    call.reply.reject_text(std::string("command ") + call.name + " failed: " + e.what());
  } catch (...) {
    call.reply.reject_text(std::string("command ") + call.name + " failed");
  }
}

// One reply answered from two threads (the body's, and the runtime's when
// the body is overdue): the first answer wins.
class SharedReply {
 public:
  explicit SharedReply(Reply reply) : reply_(std::move(reply)) {}
  void answer(Answer a) {
    std::lock_guard lock(mu_);
    if (a.resolved()) {
      reply_.resolve_json(std::move(a.json));
    } else {
      reply_.reject_json(std::move(a.json));
    }
  }
  void reject_text(std::string_view text) {
    std::lock_guard lock(mu_);
    reply_.reject_text(text);
  }

 private:
  std::mutex mu_;
  Reply reply_;
};

// Moves `reply` into a shared one and leaves in its place a reply that
// answers through it.
inline std::shared_ptr<SharedReply> share_reply(Reply& reply) {
  auto shared = std::make_shared<SharedReply>(std::move(reply));
  reply = Reply([shared](Answer a) { shared->answer(std::move(a)); });
  return shared;
}

}  // namespace detail

class CommandTable {
 public:
  // Asynchronous commands of this table run on `runtime` (by default the
  // process-wide one).
  explicit CommandTable(AsyncRuntime* runtime = nullptr) : runtime_(runtime) {}
  CommandTable(const CommandTable&) = delete;
  CommandTable& operator=(const CommandTable&) = delete;

  // A command that decodes, runs and answers on the delivering thread.
  template <class R, class... P>
    requires(detail::Param<std::remove_cvref_t<P>> && ...)
  void sync(std::string_view name, Subsystem owner, R (*body)(P...)) {
    add(name, owner, ExecKind::Sync, detail::page_arguments<P...>(), &detail::answer_form<R>,
        [body](Call&& call) { detail::run_handler(body, call); });
  }

  // A command that runs as a task: the handler returns at once, and the task
  // decodes the arguments, runs the body and answers.
  // A body still running at `deadline` is given up: its call is answered
  // with the overdue text, and whatever it answers later is dropped.
  template <class R, class... P>
    requires(detail::Param<std::remove_cvref_t<P>> && ...)
  void async(std::string_view name, Subsystem owner, R (*body)(P...),
             std::chrono::milliseconds deadline = kAsyncCommandDeadline) {
    add(name, owner, ExecKind::Async, detail::page_arguments<P...>(), &detail::answer_form<R>,
        [rt = runtime_, body, deadline, label = std::string(name)](Call&& call) {
          AsyncRuntime& runtime = rt ? *rt : async_runtime();
          auto shared = detail::share_reply(call.reply);
          runtime.spawn([body, c = std::move(call)]() mutable { detail::run_handler(body, c); }, deadline,
                        [shared, label, deadline] { shared->reject_text(overdue_command_text(label, deadline)); });
        });
  }

  // The row named exactly `name` (byte for byte, whole name), or nullptr.
  const CommandRow* find(std::string_view name) const;
  std::span<const CommandRow> rows() const { return rows_; }

  // Hands the call to its row's handler and returns true; for an unknown
  // name returns false and leaves the call with the caller, unanswered.
  bool dispatch(Call&& call) const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  void add(std::string_view name, Subsystem owner, ExecKind kind, std::vector<ParamInfo> params,
           json::Value (*answer)(json::TypeCatalogue&), Handler handler);

  AsyncRuntime* runtime_;
  std::vector<CommandRow> rows_;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
};

// What the shell does with a call for a table: dispatch it, and when the name
// is unknown reject it with "Command " + name + " not found".
void shell_deliver(const CommandTable& table, Call call);

// "Command " + name + " not found"
std::string command_not_found_text(std::string_view name);

}  // namespace velk::dispatch
