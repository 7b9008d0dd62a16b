/*
 * Keeps one process-wide scan status behind a mutex, writes a status as JSON, and hands out the
 * two job flags. A store replaces the whole status and a snapshot copies it, so a reader gets one
 * complete status and not a mix of two. The flags are atomics outside that mutex, so a flag and
 * the stored status can briefly disagree.
 */
#include "scanning/scan_modes/job_status.h"

#include <mutex>
#include <optional>
#include <utility>

namespace velk::scan_modes {
namespace {

struct Published {
  std::mutex mu;
  std::optional<ScanJobStatus> status;  // created on first use
};

Published& published() {
  static Published p;
  return p;
}

}  // namespace

std::string_view mode_word(ScanMode mode) {
  switch (mode) {
    case ScanMode::Quick: return "quick";
    case ScanMode::Deep: return "deep";
    case ScanMode::Extensive: return "extensive";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "deep";
}

void write_scan_job_status(json::Writer& w, const ScanJobStatus& s) { json::write(w, s); }

std::string scan_job_status_json(const ScanJobStatus& status) {
  json::Writer w;
  write_scan_job_status(w, status);
  return w.take();
}

// std::mutex has no poisoned state: a holder that threw has released it.
ScanJobStatus scan_mode_status_snapshot() {
  Published& p = published();
  std::lock_guard lock(p.mu);
  if (!p.status) p.status = initial_scan_mode_status();
  return *p.status;
}

void scan_mode_status_store(ScanJobStatus status) {
  Published& p = published();
  std::optional<ScanJobStatus> previous;
  {
    std::lock_guard lock(p.mu);
    // The old status may carry long hit and skip lists, so it is only moved out while the mutex is
    // held.
    previous = std::exchange(p.status, std::move(status));
  }
  // `previous` is freed here, outside the lock.
}

ScanJobStatus initial_scan_mode_status() { return ScanJobStatus{}; }

ScanJobStatus not_started_status(ScanMode mode, std::string_view code) {
  ScanJobStatus s;
  s.mode = mode == ScanMode::Extensive ? "extensive" : "deep";
  s.phase = "not_started";
  s.messageCode = std::string(code);
  return s;
}

std::atomic<bool>& scan_mode_job_running() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& scan_mode_stop_requested() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace velk::scan_modes
