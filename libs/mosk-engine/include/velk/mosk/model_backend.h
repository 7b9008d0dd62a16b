// The local language-model back-end as the mosk runtime creates it: where it
// listens, which model it asks and how long one exchange may take. The
// client that talks to it is built on this record; the runtime itself sends
// no request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::mosk {

inline constexpr std::string_view kModelBackendEndpoint = "127.0.0.1:11434";
inline constexpr std::chrono::milliseconds kModelBackendTimeout{3000};
inline constexpr std::string_view kModelBackendEnvVar = "VELK_MOSK_OLLAMA_MODEL";

inline constexpr std::string_view kEndpointHostPortOnly = "endpoint must be host:port only";
inline constexpr std::string_view kEndpointNeedsPort = "endpoint needs a port";
inline constexpr std::string_view kEndpointNotLoopback = "model endpoint must be on loopback";

struct ModelBackendRecord {
  std::string endpoint;  // host:port on the loopback interface
  std::string model;     // may be empty
  std::chrono::milliseconds timeout{kModelBackendTimeout};
};

// The endpoint's two halves once it passed the checks.
struct LoopbackEndpoint {
  std::string host;  // as written, brackets of an IPv6 literal removed
  unsigned port = 0;
};

// Accepts only "host:port" with a loopback host: "localhost", an IPv4
// address in 127.0.0.0/8 or "[::1]"; the port is a decimal 1..65535.
// A slash or an at sign anywhere -> kEndpointHostPortOnly; no port (or one
// that is not such a number) -> kEndpointNeedsPort; any other host ->
// kEndpointNotLoopback. Checked in that order.
Result<LoopbackEndpoint> check_model_endpoint(std::string_view endpoint);

// The record, or the endpoint's refusal text.
Result<ModelBackendRecord> make_model_backend(std::string_view endpoint, std::string model,
                                              std::chrono::milliseconds timeout = kModelBackendTimeout);

// The runtime's back-end: present only when VELK_MOSK_OLLAMA_MODEL is set and
// valid UTF-8 (an empty value included), on the fixed endpoint and time-out.
std::optional<ModelBackendRecord> model_backend_from_environment();

}  // namespace velk::mosk
