// Program starts on Windows: CreateProcessW (suspended, no window) with both
// output pipes, the process put into its own job object that kills every
// member when its last handle closes, both pipes drained by their own reader
// thread, and the whole job terminated when the run ends or overruns.
#include "win_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "velk/platform/process_launcher.h"

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr DWORD kPollMs = 50;
constexpr auto kDrainBound = 2s;  // after the end, for the pipes to close

// Job objects of runs in progress, for stop_all_launched_processes.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<HANDLE>, kSlots> g_live_jobs{};

int register_job(HANDLE job) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    HANDLE expected = nullptr;
    if (g_live_jobs[i].compare_exchange_strong(expected, job)) return static_cast<int>(i);
  }
  return -1;  // full: the job still dies with its handle
}

void unregister_job(int slot) {
  if (slot >= 0) g_live_jobs[static_cast<std::size_t>(slot)].store(nullptr);
}

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

// Reads one pipe to its end on its own thread. The state is shared, so that
// a reader stuck on a pipe that a stray process still holds can be left
// behind: it then ends by itself when that pipe closes.
struct Reader {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    bool done = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  void start(HANDLE pipe) {
    std::thread([state = state, pipe] {
      win::Handle owned(pipe);
      char buffer[65536];
      for (;;) {
        DWORD got = 0;
        if (!::ReadFile(owned.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
        std::lock_guard lock(state->m);
        state->bytes.append(buffer, got);
      }
      std::lock_guard lock(state->m);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  }
  bool wait_until(Clock::time_point deadline) {
    std::unique_lock lock(state->m);
    return state->cv.wait_until(lock, deadline, [&] { return state->done; });
  }
  std::string take() {
    std::lock_guard lock(state->m);
    return std::move(state->bytes);
  }
};

// This process's environment with `changes`, as CreateProcessW's sorted
// Unicode block.
std::wstring environment_block(const EnvironmentChanges& changes) {
  std::vector<std::string> entries;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    for (const wchar_t* p = strings; *p != L'\0'; p += std::wcslen(p) + 1) entries.push_back(win::narrow(p));
    ::FreeEnvironmentStringsW(strings);
  }
  entries = apply_environment_changes(std::move(entries), changes, true);
  std::string utf8 = sorted_environment_block(std::move(entries));
  std::wstring block;
  std::size_t start = 0;
  while (start < utf8.size() && utf8[start] != '\0') {
    const std::size_t end = utf8.find('\0', start);
    std::wstring wide = win::widen(std::string_view(utf8).substr(start, end - start));
    block.append(wide).push_back(L'\0');
    ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
    start = end + 1;
  }
  block.push_back(L'\0');
  if (block.size() == 1) block.push_back(L'\0');
  ::SecureZeroMemory(utf8.data(), utf8.size());
  return block;
}

bool make_pipe(win::Handle& read_end, win::Handle& write_end) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, &sa, 0)) return false;
  read_end.reset(r);
  write_end.reset(w);
  return ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0) != 0;
}

class WinProcessLauncher final : public ProcessLauncher {
 public:
  LaunchOutcome run(const LaunchRequest& request) override {
    LaunchOutcome outcome;
    auto fail = [&](DWORD code) {
      outcome.start_error = win::os_error_text(code);
      return outcome;
    };
    if (request.program.find('\0') != std::string::npos) return fail(ERROR_INVALID_PARAMETER);
    for (const auto& a : request.args) {
      if (a.find('\0') != std::string::npos) return fail(ERROR_INVALID_PARAMETER);
    }
    const std::wstring program = win::widen(request.program);
    if (program.empty()) return fail(ERROR_FILE_NOT_FOUND);
    std::wstring line;
    append_quoted(line, program);
    for (const auto& a : request.args) {
      line += L' ';
      append_quoted(line, win::widen(a));
    }

    win::Handle out_read, out_write, err_read, err_write;
    if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) return fail(::GetLastError());

    // Only the handles named here are inherited, so that runs on other
    // threads never hold each other's pipes open.
    win::Handle in_dup;
    win::Handle in_feed;  // our end of the program's standard input, when the request brings text
    std::vector<HANDLE> inherit{out_write.get(), err_write.get()};
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    if (request.stdin_text) {
      SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
      HANDLE r = nullptr, w = nullptr;
      if (!::CreatePipe(&r, &w, &sa, 0)) return fail(::GetLastError());
      in_dup.reset(r);
      in_feed.reset(w);
      if (!::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0)) return fail(::GetLastError());
      inherit.push_back(r);
    } else if (in != nullptr && in != INVALID_HANDLE_VALUE) {
      HANDLE dup = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), in, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        in_dup.reset(dup);
        inherit.push_back(dup);
      }
    }
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint8_t> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return fail(::GetLastError());
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(::GetLastError());
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in_dup.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    si.lpAttributeList = attrs;

    win::Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return fail(::GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      return fail(::GetLastError());
    }

    // A changed environment goes in as a sorted Unicode block, wiped once
    // the child has its own copy.
    std::wstring block;
    if (!request.environment.empty()) block = environment_block(request.environment);
    struct BlockWipe {
      std::wstring& b;
      ~BlockWipe() {
        ::SecureZeroMemory(b.data(), b.size() * sizeof(wchar_t));
        b.clear();
      }
    } block_wipe{block};

    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                          block.empty() ? nullptr : block.data(), nullptr, &si.StartupInfo, &pi)) {
      return fail(::GetLastError());
    }
    win::Handle process(pi.hProcess), thread(pi.hThread);
    if (!::AssignProcessToJobObject(job.get(), process.get())) {
      const DWORD e = ::GetLastError();
      ::TerminateProcess(process.get(), 1);
      ::WaitForSingleObject(process.get(), 5000);
      return fail(e);
    }
    const int slot = register_job(job.get());
    out_write.reset();
    err_write.reset();
    in_dup.reset();
    // The text goes in on a thread of its own, so that a program that reads
    // late never stalls the wait; closing our end ends its input.
    std::thread feeder;
    if (in_feed) {
      feeder = std::thread([h = in_feed.release(), text = *request.stdin_text] {
        std::size_t sent = 0;
        while (sent < text.size()) {
          const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - sent, 1u << 20));
          DWORD written = 0;
          if (!::WriteFile(h, text.data() + sent, chunk, &written, nullptr) || written == 0) break;
          sent += written;
        }
        ::CloseHandle(h);
      });
    }

    Reader out_reader, err_reader;
    out_reader.start(out_read.release());
    err_reader.start(err_read.release());
    ::ResumeThread(thread.get());

    const auto started = Clock::now();
    bool exited = false;
    for (;;) {
      const DWORD w = ::WaitForSingleObject(process.get(), kPollMs);
      if (w == WAIT_OBJECT_0) {
        exited = true;
        break;
      }
      if (w != WAIT_TIMEOUT) break;  // the wait failed: stop the program
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
      if (static_cast<std::uint64_t>(elapsed.count()) >= request.timeout_secs) break;
    }

    // Whatever the program left running in its job goes with it.
    ::TerminateJobObject(job.get(), 1);
    if (!exited) {
      outcome.timed_out = true;
      ::WaitForSingleObject(process.get(), 2000);
      outcome.exit_code = -1;
    } else {
      DWORD code = 0;
      outcome.exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<std::int32_t>(code) : -1;
    }
    unregister_job(slot);
    job.reset();
    if (feeder.joinable()) feeder.join();  // its reader is gone: the write has ended

    const auto drain_end = Clock::now() + kDrainBound;
    out_reader.wait_until(drain_end);
    err_reader.wait_until(drain_end);
    outcome.stdout_bytes = out_reader.take();
    outcome.stderr_bytes = err_reader.take();
    return outcome;
  }

  // A detached process of its own group, broken away from any job of ours
  // (where the job allows it), with the null device for its three standard
  // handles; its handles are closed at once.
  std::optional<std::string> start_detached(const std::string& program_text,
                                            const std::vector<std::string>& args) override {
    if (program_text.find('\0') != std::string::npos) return win::os_error_text(ERROR_INVALID_PARAMETER);
    for (const auto& a : args) {
      if (a.find('\0') != std::string::npos) return win::os_error_text(ERROR_INVALID_PARAMETER);
    }
    const std::wstring program = win::widen(program_text);
    if (program.empty()) return win::os_error_text(ERROR_FILE_NOT_FOUND);
    std::wstring line;
    append_quoted(line, program);
    for (const auto& a : args) {
      line += L' ';
      append_quoted(line, win::widen(a));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    win::Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                          OPEN_EXISTING, 0, nullptr));
    if (!null_device) return win::os_error_text(::GetLastError());
    HANDLE inherit[] = {null_device.get()};
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<std::uint8_t> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return win::os_error_text(::GetLastError());
    struct AttrGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST a;
      ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr,
                                     nullptr)) {
      return win::os_error_text(::GetLastError());
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_device.get();
    si.StartupInfo.hStdOutput = null_device.get();
    si.StartupInfo.hStdError = null_device.get();
    si.lpAttributeList = attrs;
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT |
                        CREATE_UNICODE_ENVIRONMENT;
    PROCESS_INFORMATION pi{};
    BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                    flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si.StartupInfo, &pi);
    if (!started && ::GetLastError() == ERROR_ACCESS_DENIED) {
      // A job that forbids breaking away: the program stays in it.
      started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                 &si.StartupInfo, &pi);
    }
    if (!started) return win::os_error_text(::GetLastError());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return std::nullopt;
  }

  std::string windows_directory() const override {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return "C:\\Windows";
    return win::narrow(std::wstring_view(buf, n));
  }
};

}  // namespace

// Terminating a job is safe from any thread, a crash handler included. At a
// normal exit the job handles close with the process, which kills the jobs.
void stop_all_launched_processes() noexcept {
  for (auto& slot : g_live_jobs) {
    HANDLE job = slot.load();
    if (job != nullptr) ::TerminateJobObject(job, 1);
  }
}

template <>
ProcessLauncher& host_instance<ProcessLauncher>() {
  static WinProcessLauncher launcher;
  return launcher;
}

}  // namespace velk::platform
