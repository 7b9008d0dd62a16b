/*
 * Starts Winsock at most once and keeps the result in a static, so later calls report a failed
 * start without retrying.
 */
#include "winsock_start.h"

#include <winsock2.h>

#include <mutex>

#include "win_text.h"

namespace velk::platform::win {

bool winsock_ready(std::string& error) {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) error = os_error_text(static_cast<DWORD>(started));
  return started == 0;
}

}  // namespace velk::platform::win
