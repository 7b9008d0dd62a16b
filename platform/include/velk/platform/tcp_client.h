// One request over a plain TCP connection: connect to a literal address,
// send every byte, then read until the peer closes. And a connect-only
// probe: resolve a name, connect, close, and say how long it took.
//
// One time-out bounds the whole exchange (connecting, writing and reading
// together), so a peer that trickles its answer cannot hold the caller past
// it. The answer is capped: reading stops as soon as more than reply_limit
// bytes have arrived.
// Windows: Winsock. This machine: POSIX sockets (no SIGPIPE, close-on-exec).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

struct TcpExchange {
  // A literal IPv4 or IPv6 address ("127.0.0.1", "::1"); names are not looked up.
  std::string address;
  std::uint16_t port = 0;
  std::string request;  // sent as it is
  std::chrono::milliseconds timeout{3000};
  // The most answer bytes the caller takes; 0 means no cap.
  std::uint64_t reply_limit = 0;
};

struct TcpAnswer {
  std::string bytes;
  // More than reply_limit bytes arrived: `bytes` then holds what was read
  // when reading stopped (more than the limit), and the rest was not read.
  bool over_limit = false;
};

// Error texts: "no address" when `address` is not a literal address;
// "connection timed out" when the connection was not made in time;
// "send timed out" / "receive timed out" when the time-out ran out later;
// otherwise the system's text of the failed call.
inline constexpr std::string_view kTcpNoAddress = "no address";
inline constexpr std::string_view kTcpConnectTimedOut = "connection timed out";
inline constexpr std::string_view kTcpSendTimedOut = "send timed out";
inline constexpr std::string_view kTcpReceiveTimedOut = "receive timed out";

// What a connect-only probe found.
struct TcpReach {
  bool connected = false;
  std::string address;     // the address connected to, else the last one tried
  double elapsed_ms = 0;   // from the start of the lookup to the end
  bool operator==(const TcpReach&) const = default;
};

// The failure text of a probe whose name did not resolve begins so.
inline constexpr std::string_view kTcpNotResolved = "name not resolved";

class TcpClient {
 public:
  virtual ~TcpClient() = default;
  virtual Result<TcpAnswer> exchange(const TcpExchange& request) = 0;
  // Resolves `host` (a name or a literal address), then connects to `port`
  // on its addresses in the resolver's order until one accepts, the whole
  // within `timeout`, and closes at once; nothing is sent. A name that
  // resolves but where no connection was made is a TcpReach with
  // `connected` false. Fails only when the name does not resolve in time:
  // kTcpNotResolved + ": " + the resolver's text.
  virtual Result<TcpReach> reach(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) = 0;
};

inline TcpClient& tcp_client() { return current<TcpClient>(); }

}  // namespace velk::platform
