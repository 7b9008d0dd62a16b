// Fuzz entry: raw bytes as a model server's reply, through the reply half of
// an exchange (header end, status line, chunked decoding, cap, UTF-8) and,
// when that gives a body, the generate step's JSON reading. A body is never
// larger than the cap and is always valid UTF-8; an error always has a text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk/base/text.h"
#include "velk/mosk/model_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  const auto body = velk::mosk::model_http_reply_body(reply);
  if (!body) {
    if (body.error().message.empty()) std::abort();
    return 0;
  }
  if (body->size() > velk::mosk::kModelReplyBodyCap || !velk::is_valid_utf8(*body)) std::abort();
  const auto response = velk::mosk::model_generate_response(*body);
  if (!response && response.error().message.empty()) std::abort();
  if (response && !velk::is_valid_utf8(*response)) std::abort();
  return 0;
}
