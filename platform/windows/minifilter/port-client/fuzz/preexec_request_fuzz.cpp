// Fuzz entry: request decoding over whole message buffers (UTF-16 paths with
// lone surrogates included) and the policy's path splitting of what comes out.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/preexec/policy.h"
#include "velk/preexec/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::preexec;
  const std::span<const std::uint8_t> input(data, size);
  // As received: at most one message buffer.
  const auto decoded = decode_preexec_request(input.first(size < kMessageBufferSize ? size : kMessageBufferSize));
  static const std::vector<std::string> roots = {"C:\\Windows", "\\Device\\HarddiskVolume1\\Windows"};
  if (const auto* req = std::get_if<PreExecRequest>(&decoded)) {
    (void)split_policy_path(req->path);
    (void)protected_under_roots(req->path, roots);
    (void)protected_under_roots(req->path, {});
  }
  // The same bytes as a path text and as a reply payload.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)split_policy_path(text);
  (void)protected_under_root(text, "C:\\Windows");
  (void)decode_preexec_reply(input);
  return 0;
}
