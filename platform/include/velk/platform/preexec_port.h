// The pre-execution port: the filter communication port through which a
// minifilter driver holds back the start of a program and asks whether it may
// run.
//
// Windows: fltLib.dll, loaded by name at run time, and its exports
// FilterConnectCommunicationPort, FilterGetMessage and FilterReplyMessage;
// without the library, an export or a driver listening on the port, connect()
// fails. A connection keeps its port handle and the library open until the
// process ends. This machine: there is no filter manager, connect() always
// fails ("library missing").
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// One connection to the port.
class PreExecConnection {
 public:
  virtual ~PreExecConnection() = default;
  // Blocks until the driver sends a message and fills `buffer` with it
  // (message header first). The error text names why no message came; the
  // connection is then of no further use.
  virtual Status get_message(std::span<std::uint8_t> buffer) = 0;
  // Sends one reply (reply header first); the outcome is not reported.
  virtual void reply(std::span<const std::uint8_t> message) = 0;
};

class PreExecPort {
 public:
  virtual ~PreExecPort() = default;
  // Connects to the named port ("\VelkPreExecPort"); the error text says why
  // the port cannot be reached.
  virtual Result<std::unique_ptr<PreExecConnection>> connect(std::u16string_view port_name) = 0;
};

inline PreExecPort& preexec_port() { return current<PreExecPort>(); }

}  // namespace velk::platform
