// Processes on Windows: OpenProcess with the least access that answers,
// then whether the process object has been signalled (it has ended), or,
// with query access only, GetExitCodeProcess.
#include "win_text.h"

#include "velk/platform/process_table.h"

namespace velk::platform {
namespace {

class WinProcessTable final : public ProcessTable {
 public:
  bool is_running(std::uint32_t pid) const override {
    if (pid == 0) return false;
    win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    if (h) return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    win::Handle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!query) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to examine
    DWORD code = 0;
    if (!::GetExitCodeProcess(query.get(), &code)) return true;
    return code == STILL_ACTIVE;
  }
};

}  // namespace

template <>
ProcessTable& host_instance<ProcessTable>() {
  static WinProcessTable instance;
  return instance;
}

}  // namespace velk::platform
