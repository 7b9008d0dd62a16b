/*
 * Carries an answer from a command to its page: each resolve or reject form becomes an Answer with
 * JSON text and goes through deliver to the sink.
 */
#include "dispatch/call.h"

#include "velk/base/json/codec.h"

namespace velk::dispatch {

std::pair<Reply, std::future<Answer>> Reply::with_future() {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  // std::function needs a copyable callable, so the move-only promise is held by shared_ptr.
  return {Reply([promise](Answer a) { promise->set_value(std::move(a)); }), std::move(future)};
}

void Reply::deliver(Answer a) {
  // Emptied before the call, so a second answer finds no sink.
  Sink sink = std::exchange(sink_, nullptr);
  if (sink) sink(std::move(a));
}

void Reply::resolve_json(std::string json) { deliver({Answer::Kind::Resolved, std::move(json)}); }

void Reply::reject_json(std::string json) { deliver({Answer::Kind::Rejected, std::move(json)}); }

void Reply::reject_text(std::string_view text) { reject_json(json::encode(std::string(text))); }

}  // namespace velk::dispatch
