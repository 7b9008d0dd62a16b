// Winsock is started once per process, on first use, by whichever facility
// needs it first.
#pragma once

#include <string>

namespace velk::platform::win {

// True once WSAStartup (version 2.2) has succeeded; otherwise false with the
// system's text in `error`.
bool winsock_ready(std::string& error);

}  // namespace velk::platform::win
