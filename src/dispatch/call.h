// One command call as the window shell hands it over, and its reply channel.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/json/value.h"

namespace velk::dispatch {

class AppHandle;

// What a page finally receives: its request resolved or rejected, each with a
// compact JSON text.
struct Answer {
  enum class Kind : std::uint8_t { Resolved, Rejected };
  Kind kind = Kind::Resolved;
  std::string json;

  bool resolved() const { return kind == Kind::Resolved; }
  bool operator==(const Answer&) const = default;
};

// The reply channel of one call. Move-only; the first answer is delivered and
// any later one is ignored, so a call is answered at most once.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Sink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept {
    sink_ = std::exchange(other.sink_, nullptr);
    return *this;
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // A reply whose answer arrives through the returned future.
  static std::pair<Reply, std::future<Answer>> with_future();

  void resolve_json(std::string json);
  void reject_json(std::string json);
  // Rejects with `text` written as a JSON string.
  void reject_text(std::string_view text);

  bool answered() const { return !sink_; }

 private:
  void deliver(Answer a);
  Sink sink_;
};

// A raw byte body: pages can send one, no command of this program reads it.
using Bytes = std::vector<std::uint8_t>;
// The argument body: normally a JSON object keyed by camelCase argument names.
using Body = std::variant<json::Value, Bytes>;

struct Call {
  std::string name;
  Body body;
  std::string window;  // label of the calling window
  std::shared_ptr<AppHandle> app;
  Reply reply;
};

}  // namespace velk::dispatch
