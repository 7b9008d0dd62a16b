#include "shell/startup_log/panic.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include <velk/platform/fatal_faults.h>

namespace velk {
namespace {

struct HookSlot {
  std::mutex lock;
  std::shared_ptr<const PanicHook> hook = std::make_shared<const PanicHook>(&default_panic_hook);
};

HookSlot& hook_slot() {
  static HookSlot* s = new HookSlot;  // never destroyed: panics may come during exit
  return *s;
}

std::shared_ptr<const PanicHook> current_hook() {
  HookSlot& s = hook_slot();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.hook;
}

PanicReport report_from_current_exception() {
  PanicReport report;
  std::exception_ptr ep = std::current_exception();
  if (!ep) {
    report.message = "terminate called without an active exception";
    return report;
  }
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    report.message = e.what();
  } catch (const std::string& s) {
    report.message = s;
  } catch (const char* s) {
    if (s) report.message = s;
  } catch (...) {
  }
  return report;
}

[[noreturn]] void on_terminate() { panic_with_report(report_from_current_exception()); }

thread_local bool in_panic = false;

void on_fatal_fault(std::string_view name) {
  // Best-effort: the hook is not async-signal-safe, but the process is lost
  // anyway and the log line is worth the risk. A second fault while reporting
  // falls through to the default action.
  if (!in_panic) {
    PanicReport report;
    report.message = fmt::format("fatal signal {}", name);
    panic_with_report(report);
  }
}

}  // namespace

PanicHook take_and_set_panic_hook(PanicHook hook) {
  auto next = std::make_shared<const PanicHook>(std::move(hook));
  HookSlot& s = hook_slot();
  std::lock_guard<std::mutex> guard(s.lock);
  std::shared_ptr<const PanicHook> previous = std::exchange(s.hook, std::move(next));
  return *previous;
}

std::string panic_location_text(const PanicReport& report) {
  if (!report.location) return "(unknown)";
  return fmt::format("{}:{}:{}", report.location->file, report.location->line, report.location->column);
}

std::string panic_message_text(const PanicReport& report) {
  return report.message ? *report.message : std::string("(non-string panic)");
}

void default_panic_hook(const PanicReport& report) {
  std::string text = fmt::format("panic at {}: {}\n", panic_location_text(report), panic_message_text(report));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void panic_with_report(const PanicReport& report) {
  if (!in_panic) {
    in_panic = true;  // a panic inside the hook aborts without running it again
    try {
      std::shared_ptr<const PanicHook> hook = current_hook();
      if (hook && *hook) (*hook)(report);
    } catch (...) {
    }
  }
  std::abort();
}

void panic(std::string_view message, std::source_location where) {
  PanicReport report;
  report.message = std::string(message);
  report.location = PanicLocation{where.file_name(), static_cast<unsigned>(where.line()),
                                  static_cast<unsigned>(where.column())};
  panic_with_report(report);
}

void route_fatal_errors_to_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::set_terminate(&on_terminate);
    // Stack space of its own for the calling (main) thread's report, so that
    // a stack overflow still reaches the hook.
    platform::route_fatal_faults(&on_fatal_fault);
  });
}

}  // namespace velk
