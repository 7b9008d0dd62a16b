/*
 * Accepts a model endpoint only when it is a loopback host with an explicit port, and builds the
 * back-end record from it. The environment supplies just the model name; the endpoint used with it
 * is a fixed constant that passes through the same check.
 */
#include "velk/mosk/model_backend.h"

#include <charconv>

#include "support/env.h"

namespace velk::mosk {
namespace {

bool is_loopback_ipv4(std::string_view host) {
  unsigned parts[4] = {};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (at >= host.size() || host[at] != '.') return false;
      ++at;
    }
    const auto begin = host.data() + at;
    const auto end = host.data() + host.size();
    std::size_t digits = 0;
    while (begin + digits < end && begin[digits] >= '0' && begin[digits] <= '9') ++digits;
    // At most three digits means the conversion below cannot overflow, so its result needs no
    // check.
    if (digits == 0 || digits > 3) return false;
    std::from_chars(begin, begin + digits, parts[i]);
    if (parts[i] > 255) return false;
    at += digits;
  }
  // The position must have reached the end, which turns away trailing text such as "127.0.0.1.5".
  return at == host.size() && parts[0] == 127;
}

// Only a is folded to lower case, so b must be given in lower case already.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

Result<LoopbackEndpoint> check_model_endpoint(std::string_view endpoint) {
  if (endpoint.find_first_of("/@") != std::string_view::npos) return err(std::string(kEndpointHostPortOnly));
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return err(std::string(kEndpointNeedsPort));
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port_text = endpoint.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text, so "80x" fails, as do an empty port, 0 and 70000.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    return err(std::string(kEndpointNeedsPort));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // The brackets are dropped from the stored host, leaving "::1". Without brackets "::1" reaches
    // the other branch and is refused.
    host = host.substr(1, host.size() - 2);
    if (host != "::1") return err(std::string(kEndpointNotLoopback));
  } else if (!ascii_iequals(host, "localhost") && !is_loopback_ipv4(host)) {
    return err(std::string(kEndpointNotLoopback));
  }
  return LoopbackEndpoint{.host = std::string(host), .port = port};
}

// The record keeps the endpoint text as given; the parsed host and port serve only for the check.
Result<ModelBackendRecord> make_model_backend(std::string_view endpoint, std::string model,
                                              std::chrono::milliseconds timeout) {
  auto checked = check_model_endpoint(endpoint);
  if (!checked) return err(checked.error());
  return ModelBackendRecord{.endpoint = std::string(endpoint), .model = std::move(model), .timeout = timeout};
}

// An unset variable and an endpoint that fails the check both give no back-end, and the runtime
// then opens without a model client.
std::optional<ModelBackendRecord> model_backend_from_environment() {
  auto model = env_text(kModelBackendEnvVar);
  if (!model) return std::nullopt;
  auto record = make_model_backend(kModelBackendEndpoint, std::move(*model));
  if (!record) return std::nullopt;
  return std::move(record).value();
}

}  // namespace velk::mosk
