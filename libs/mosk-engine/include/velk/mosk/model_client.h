// The client of the local language model: one HTTP/1.1 request per TCP
// connection to a server with Ollama's API on the loopback interface,
// written and read by hand ("Connection: close", the reply read to the end).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/mosk/model_backend.h"

namespace velk::mosk {

struct ModelError {
  enum class Kind : std::uint8_t { Unreachable, BadReply };
  Kind kind = Kind::Unreachable;
  std::string message;
  bool operator==(const ModelError&) const = default;
};

template <class T>
using ModelResult = Result<T, ModelError>;

// What the evaluator asks of a model.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual std::string model_id() const = 0;
  // The server answers a listing of its models.
  virtual bool model_list() = 0;
  // The model's reply to the sentence `tokens`.
  virtual ModelResult<std::string> model_generate(std::span<const std::string> tokens) = 0;
};

// The reply body after decoding may hold at most this many bytes.
inline constexpr std::uint64_t kModelReplyBodyCap = 4'194'304;
// Reading stops once the received bytes pass the body cap plus this much
// room for the status line, the headers and the chunk framing.
inline constexpr std::uint64_t kModelReplyHeaderAllowance = 65'536;

inline constexpr std::string_view kModelPromptHead =
    "You predict the next step of a closed-vocabulary system-behaviour sentence. Reply with the next 3 tokens "
    "only, separated by spaces. No explanation.\nSentence: ";
inline constexpr std::string_view kModelPromptTail = "\nNext:";

struct ModelGenerateOptions {
  std::int64_t temperature = 0;
  std::int64_t num_predict = 16;
  std::int64_t num_thread = 2;
};

struct ModelGenerateRequest {
  std::string model;
  std::string prompt;
  bool stream = false;
  std::string keep_alive = "1m";
  ModelGenerateOptions options;
};

class ModelClient final : public ModelBackend {
 public:
  // `record` has passed the loopback endpoint checks (make_model_backend).
  explicit ModelClient(ModelBackendRecord record) : record_(std::move(record)) {}

  const ModelBackendRecord& record() const { return record_; }

  std::string model_id() const override { return record_.model; }
  bool model_list() override;
  ModelResult<std::string> model_generate(std::span<const std::string> tokens) override;

 private:
  ModelBackendRecord record_;
};

// The prompt head, the tokens joined with single spaces, the prompt tail.
std::string model_prompt(std::span<const std::string> tokens);
// The compact JSON body of a generate request, keys in their fixed order.
std::string model_generate_body(std::string_view model, std::span<const std::string> tokens);
// The request bytes: request line, Host, Content-Type, Content-Length,
// Connection: close, a blank line, the body.
std::string model_http_request(std::string_view endpoint, std::string_view method, std::string_view path,
                               std::string_view body);

// One exchange with the client's endpoint; the whole exchange (connect,
// write, read) is bounded by the record's time-out. The reply body, or
// Unreachable (no reply with status 200) / BadReply (a 200 that cannot be used).
ModelResult<std::string> model_http_exchange(const ModelClient& client, std::string_view method,
                                             std::string_view path, std::string_view body);

// The reply half of an exchange, on the raw bytes received: more than
// body cap + header allowance bytes, header end, status line (its second
// field must be exactly "200"), chunked decoding, body cap, UTF-8.
ModelResult<std::string> model_http_reply_body(std::string_view reply);
// The JSON step of model_generate: the "response" string of the body.
ModelResult<std::string> model_generate_response(std::string_view body);

}  // namespace velk::mosk

template <>
struct velk::json::RecordShape<velk::mosk::ModelGenerateOptions> {
  static constexpr std::string_view name = "ModelGenerateOptions";
  static constexpr auto fields = std::tuple{field("temperature", &velk::mosk::ModelGenerateOptions::temperature),
                                            field("num_predict", &velk::mosk::ModelGenerateOptions::num_predict),
                                            field("num_thread", &velk::mosk::ModelGenerateOptions::num_thread)};
};

template <>
struct velk::json::RecordShape<velk::mosk::ModelGenerateRequest> {
  static constexpr std::string_view name = "ModelGenerateRequest";
  static constexpr auto fields = std::tuple{field("model", &velk::mosk::ModelGenerateRequest::model),
                                            field("prompt", &velk::mosk::ModelGenerateRequest::prompt),
                                            field("stream", &velk::mosk::ModelGenerateRequest::stream),
                                            field("keep_alive", &velk::mosk::ModelGenerateRequest::keep_alive),
                                            field("options", &velk::mosk::ModelGenerateRequest::options)};
};
