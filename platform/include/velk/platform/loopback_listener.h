// Listening TCP sockets on the loopback interface: bound to 127.0.0.1 on a
// port the system picks, backlog 128, non-blocking. A connection is taken
// and closed at once: nothing is read or written, only the peer's address
// family and port are reported.
// Windows: Winsock. This machine: POSIX sockets (close-on-exec).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

enum class PeerFamily : std::uint8_t { IPv4, IPv6, Other };

struct AcceptOutcome {
  enum class Kind : std::uint8_t {
    Accepted,        // a connection was taken and closed; `family` and `peer_port` describe its peer
    NothingWaiting,  // no connection was waiting
    Failed,          // the accept failed; `error` holds the system's text
  };
  Kind kind = Kind::NothingWaiting;
  PeerFamily family = PeerFamily::Other;
  std::uint16_t peer_port = 0;
  std::string error;
};

// One open listener; closed when destroyed, or earlier by close().
class LoopbackListener {
 public:
  virtual ~LoopbackListener() = default;
  // The port it is bound to, read when it was opened.
  virtual std::uint16_t port() const = 0;
  // Takes one waiting connection without blocking and closes it.
  virtual AcceptOutcome accept_one() = 0;
  // Releases the port; later accepts fail. Closing twice does nothing.
  virtual void close() = 0;
};

class LoopbackListeners {
 public:
  virtual ~LoopbackListeners() = default;
  // Opens a listener on 127.0.0.1, port 0, backlog 128, made non-blocking,
  // and reads its port. The failure of any step closes what was opened and
  // answers the system's text of that step.
  virtual Result<std::unique_ptr<LoopbackListener>> open() = 0;
};

inline LoopbackListeners& loopback_listeners() { return current<LoopbackListeners>(); }

}  // namespace velk::platform
