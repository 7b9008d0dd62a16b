/*
 * Sends single HTTP/1.1 requests to a model server on the loopback host and reads the generated
 * text out of the JSON reply. An exchange checks the endpoint, builds the request, hands it to the
 * platform's TCP client and passes the whole reply to the parser. A refused endpoint, a failed
 * exchange or a status other than 200 is reported as Unreachable. A reply that is too large or
 * cannot be decoded is reported as BadReply.
 */
#include "velk/mosk/model_client.h"

#include <string>

#include "velk/base/json/parse.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/tcp_client.h"

namespace velk::mosk {
namespace {

ModelError unreachable(std::string message) {
  return ModelError{.kind = ModelError::Kind::Unreachable, .message = std::move(message)};
}
ModelError bad_reply(std::string message) {
  return ModelError{.kind = ModelError::Kind::BadReply, .message = std::move(message)};
}

// Hexadecimal digits with an optional leading "+"; nothing on anything else
// or on overflow.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    // Tested before the shift, which would drop the top four bits: sixteen "f" digits still fit, a
    // seventeenth is refused.
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

// Works on the complete reply, not on a stream. For "5;x", CRLF, "hello", CRLF, "0", CRLF, the
// part from ";" is cut, 5 bytes are appended, 7 are skipped, and the zero size ends the body.
// Whatever follows the zero chunk's header is ignored.
ModelResult<std::string> decode_chunked(std::string_view rest) {
  std::string body;
  for (;;) {
    const auto line_end = rest.find("\r\n");
    if (rest.size() < 2 || line_end == std::string_view::npos) return Err{bad_reply("chunk header")};
    std::string_view size_line = rest.substr(0, line_end);
    size_line = size_line.substr(0, size_line.find(';'));
    const auto size = parse_chunk_size(trim_white_space(size_line));
    if (!size) return Err{bad_reply("chunk size")};
    rest.remove_prefix(line_end + 2);
    if (*size == 0) return body;
    // Two is subtracted from the remaining length instead of added to the chunk size, because a
    // size near the 64-bit limit would wrap. The first test keeps that subtraction from wrapping
    // too.
    if (rest.size() < 2 || rest.size() - 2 < *size) return Err{bad_reply("short chunk")};
    body.append(rest.substr(0, static_cast<std::size_t>(*size)));
    rest.remove_prefix(static_cast<std::size_t>(*size) + 2);
    if (body.size() > kModelReplyBodyCap) return Err{bad_reply("reply too large")};
  }
}

// The second space-separated field of the status line is exactly "200".
bool status_is_200(std::string_view status_line) {
  const auto words = split_words(status_line, " ");
  return words.size() >= 2 && words[1] == "200";
}

}  // namespace

std::string model_prompt(std::span<const std::string> tokens) {
  std::string prompt(kModelPromptHead);
  prompt += join(tokens, " ");
  prompt += kModelPromptTail;
  return prompt;
}

// Streaming is off because model_generate_response parses the body as one JSON document.
std::string model_generate_body(std::string_view model, std::span<const std::string> tokens) {
  const ModelGenerateRequest request{.model = std::string(model),
                                     .prompt = model_prompt(tokens),
                                     .stream = false,
                                     .keep_alive = "1m",
                                     .options = ModelGenerateOptions{}};
  return json::encode(request);
}

std::string model_http_request(std::string_view endpoint, std::string_view method, std::string_view path,
                               std::string_view body) {
  std::string out;
  // The fixed header text takes about 90 bytes, so 160 leaves room for the method and the length
  // digits without growing the string.
  out.reserve(160 + endpoint.size() + path.size() + body.size());
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ").append(endpoint);
  out.append("\r\nContent-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size()));
  // Asking the server to close suits the one request sent for each exchange.
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

ModelResult<std::string> model_http_reply_body(std::string_view reply) {
  if (reply.size() > kModelReplyBodyCap + kModelReplyHeaderAllowance) return Err{bad_reply("reply too large")};
  const auto header_end = reply.find("\r\n\r\n");
  if (header_end == std::string_view::npos) return Err{bad_reply("no header end")};
  // The lower-case copy makes the header comparisons case-insensitive. The body is cut from the
  // original reply, so its letters keep their case.
  const std::string head = to_lower_ascii(reply.substr(0, header_end));
  // When the head is only a status line there is no line feed, and substr then takes all of it.
  std::string_view status_line = std::string_view(head).substr(0, head.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  if (!status_is_200(status_line)) return Err{unreachable("status line: " + std::string(status_line))};

  const std::string_view rest = reply.substr(header_end + 4);
  std::string body;
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    auto decoded = decode_chunked(rest);
    if (!decoded) return decoded;
    body = std::move(decoded).value();
  } else {
    // The first size check also allows for headers, so a plain body needs its own test against the
    // cap; decode_chunked does the same for chunked ones.
    if (rest.size() > kModelReplyBodyCap) return Err{bad_reply("reply too large")};
    body.assign(rest);
  }
  if (!is_valid_utf8(body)) return Err{bad_reply("not utf-8")};
  return body;
}

// Only the "response" member is read, and it must be a string; an empty string is a valid answer.
ModelResult<std::string> model_generate_response(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return Err{bad_reply(parsed.error())};
  const json::Value* response = parsed->find("response");
  if (response == nullptr || !response->is_string()) return Err{bad_reply("no response field")};
  return response->as_string();
}

ModelResult<std::string> model_http_exchange(const ModelClient& client, std::string_view method,
                                             std::string_view path, std::string_view body) {
  const ModelBackendRecord& record = client.record();
  // Checked on every exchange and before any connection, so a refused endpoint sends nothing.
  auto endpoint = check_model_endpoint(record.endpoint);
  if (!endpoint) return Err{unreachable(endpoint.error())};
  // The checked host is loopback: its name stands for the loopback address.
  std::string address = endpoint->host;
  if (equals_ignore_ascii_case(address, "localhost")) address = "127.0.0.1";

  auto answer = platform::tcp_client().exchange(
      platform::TcpExchange{.address = std::move(address),
                            .port = static_cast<std::uint16_t>(endpoint->port),
                            .request = model_http_request(record.endpoint, method, path, body),
                            .timeout = record.timeout,
                            .reply_limit = kModelReplyBodyCap + kModelReplyHeaderAllowance});
  if (!answer) return Err{unreachable(answer.error())};
  // Tested before the bytes are parsed, so an over-limit answer is refused and not decoded.
  if (answer->over_limit) return Err{bad_reply("reply too large")};
  return model_http_reply_body(answer->bytes);
}

// True means the server answered 200 with an acceptable body. The list is not parsed, so this does
// not tell whether the configured model is in it.
bool ModelClient::model_list() { return model_http_exchange(*this, "GET", "/api/tags", "").ok(); }

ModelResult<std::string> ModelClient::model_generate(std::span<const std::string> tokens) {
  auto body = model_http_exchange(*this, "POST", "/api/generate", model_generate_body(record_.model, tokens));
  if (!body) return body;
  return model_generate_response(*body);
}

}  // namespace velk::mosk
