// Processes on Windows: OpenProcess with the least access that answers,
// then whether the process object has been signalled (it has ended), or,
// with query access only, GetExitCodeProcess. Snapshots come from Toolhelp;
// each process is then opened for limited query to read its image path,
// start time, owner and command line, any of which may be refused.
#include "win_text.h"

#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "velk/platform/process_table.h"

namespace velk::platform {
namespace {

std::optional<std::string> image_of(HANDLE process) {
  std::vector<wchar_t> buf(32768);
  // Goes in as the capacity in characters and comes back as the path length without the
  // terminating null.
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(process, 0, buf.data(), &size)) return std::nullopt;
  return win::narrow(std::wstring_view(buf.data(), size));
}

std::optional<std::uint64_t> start_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // Joins the two halves into one count of 100 ns units since 1601, the form
  // start_time_unix_seconds takes.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::string> owner_of(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  win::Handle token(raw);
  // The first call only reports the size needed. The SID lies inside buf, so the text must be made
  // while buf is alive.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return std::nullopt;
  std::string sid = win::narrow(text);
  ::LocalFree(text);
  return sid;
}

// The command line (ProcessCommandLineInformation, Windows 8.1 and later),
// split as the C runtime splits it.
std::optional<std::vector<std::string>> arguments_of(HANDLE process) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  // Looked up once, on the first call. ntdll.dll is mapped into every Windows process, so no
  // library reference has to be taken or released.
  static const auto query = reinterpret_cast<Query>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  constexpr auto kCommandLine = static_cast<PROCESSINFOCLASS>(60);
  ULONG size = 0;
  query(process, kCommandLine, nullptr, 0, &size);
  // The sizing call's status is ignored and size alone decides: it must hold at least the
  // UNICODE_STRING header, and anything above 1 MiB is refused before memory is allocated.
  if (size < sizeof(UNICODE_STRING) || size > (1u << 20)) return std::nullopt;
  std::vector<unsigned char> buf(size);
  if (query(process, kCommandLine, buf.data(), size, &size) < 0) return std::nullopt;
  const auto* text = reinterpret_cast<const UNICODE_STRING*>(buf.data());
  // An empty line must stop here, because CommandLineToArgvW answers an empty string with the path
  // of the calling program, which would then pass for the other process's arguments.
  if (text->Buffer == nullptr || text->Length == 0) return std::nullopt;
  // Length counts bytes, so 20 means 10 characters. The copy also guarantees the terminating null
  // that the parser needs.
  std::wstring line(text->Buffer, text->Length / sizeof(wchar_t));
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(line.c_str(), &count);
  if (argv == nullptr) return std::nullopt;
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win::narrow(argv[i]));
  ::LocalFree(argv);
  return args;
}

// Each detail is fetched on its own, so one refusal leaves the others filled in; if the process
// cannot be opened at all, the entry keeps just what the snapshot gave.
void fill_details(ProcessEntry& e) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid));
  if (!h) return;
  e.image_path = image_of(h.get());
  e.start_time = start_of(h.get());
  e.owner = owner_of(h.get());
  e.arguments = arguments_of(h.get());
}

// While the handle is open the id stays with this process, so taskkill's
// /PID reaches the process that was checked.
class WinHeldProcess final : public HeldProcess {
 public:
  WinHeldProcess(std::uint32_t pid, win::Handle handle, DWORD open_error)
      : pid_(pid), handle_(std::move(handle)), open_error_(open_error) {}

  // Without a handle no kill is tried and the saved open error is reported. Otherwise taskkill
  // runs by its full path, and once it has started, up to five seconds are allowed for the process
  // to end. That wait needs the SYNCHRONIZE right hold asked for; its result does not change the
  // outcome returned.
  LaunchOutcome terminate() override {
    if (!handle_) {
      LaunchOutcome out;
      out.start_error = "could not open process " + std::to_string(pid_) + ": " + win::os_error_text(open_error_);
      return out;
    }
    const std::string tool = process_launcher().windows_directory() + "\\System32\\taskkill.exe";
    LaunchOutcome out = process_launcher().run({tool, {"/PID", std::to_string(pid_), "/F"}, 30, std::nullopt});
    if (!out.start_error) ::WaitForSingleObject(handle_.get(), 5000);
    return out;
  }

 private:
  std::uint32_t pid_;
  win::Handle handle_;
  // Meaningful only while handle_ is empty; hold stores 0 when the open succeeded.
  DWORD open_error_;
};

class WinProcessTable final : public ProcessTable {
 public:
  // Never returns null: a failed open still yields an object, whose terminate reports the reason.
  // Id 0 is not opened and counts as an invalid parameter.
  std::unique_ptr<HeldProcess> hold(std::uint32_t pid) const override {
    win::Handle h(pid == 0 ? nullptr : ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // Must come before the move below, since it tests h.
    const DWORD error = h ? 0 : (pid == 0 ? ERROR_INVALID_PARAMETER : ::GetLastError());
    return std::make_unique<WinHeldProcess>(pid, std::move(h), error);
  }

  std::optional<std::int64_t> start_time_unix_seconds(std::uint64_t start_time) const override {
    constexpr std::uint64_t kUnixEpochIn1601 = 116444736000000000ULL;  // 100 ns units
    if (start_time < kUnixEpochIn1601) return std::nullopt;
    // Whole seconds, rounded down: 116444736015000000 is 15000000 units past the Unix epoch and
    // gives 1. The check above keeps the unsigned subtraction from wrapping.
    return static_cast<std::int64_t>((start_time - kUnixEpochIn1601) / 10000000ULL);
  }

  bool is_running(std::uint32_t pid) const override {
    if (pid == 0) return false;
    win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
    // An ended process can still be opened while someone holds a handle to it, so opening proves
    // nothing. A zero wait that times out means the object is not signalled and the process still
    // runs.
    if (h) return ::WaitForSingleObject(h.get(), 0) == WAIT_TIMEOUT;
    // Only a refusal leads to the second try, which drops SYNCHRONIZE; another error, such as the
    // one for an unknown id, means not running.
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    win::Handle query(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!query) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to examine
    DWORD code = 0;
    if (!::GetExitCodeProcess(query.get(), &code)) return true;
    return code == STILL_ACTIVE;
  }

  std::optional<ProcessEntry> look_up(std::uint32_t pid) const override {
    // Id 0 has to be turned away here because list takes 0 to mean the whole table. The process
    // may still end before the snapshot is taken, in which case the loop finds nothing.
    if (pid == 0 || !is_running(pid)) return std::nullopt;
    for (auto& e : list(pid)) {
      if (e.pid == pid) return std::move(e);
    }
    return std::nullopt;
  }

  std::vector<ProcessEntry> snapshot() const override { return list(0); }

 private:
  // Every process, or (only != 0) just that one with its details.
  static std::vector<ProcessEntry> list(std::uint32_t only) {
    std::vector<ProcessEntry> out;
    win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap || snap.get() == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe{};
    // Process32FirstW fails unless dwSize is set beforehand.
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
      // Filtering before fill_details means a look-up of one id opens only that process. The idle
      // process, id 0, is left out of both kinds of list.
      if (pe.th32ProcessID == 0 || (only != 0 && pe.th32ProcessID != only)) continue;
      ProcessEntry e;
      e.pid = pe.th32ProcessID;
      e.parent_pid = pe.th32ParentProcessID;
      e.name = win::narrow(pe.szExeFile);
      if (e.name.empty()) e.name = std::to_string(e.pid);
      fill_details(e);
      out.push_back(std::move(e));
    }
    // Toolhelp promises no order by id, so the sort gives callers a stable one.
    std::sort(out.begin(), out.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    return out;
  }
};

}  // namespace

template <>
ProcessTable& host_instance<ProcessTable>() {
  static WinProcessTable instance;
  return instance;
}

}  // namespace velk::platform
