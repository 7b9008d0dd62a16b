// The start-up reveal of the main window.
#pragma once

#include <atomic>

namespace velk::dispatch {

class AppHandle;

// Managed state of the window application ("gate"). Each flag only ever goes
// from false to true. All operations are sequentially consistent.
struct StartupGate {
  std::atomic<bool> main_page_ready{false};
  std::atomic<bool> revealed{false};
  std::atomic<bool> used_fallback{false};

  // Claims the start-up reveal; true only for the one caller that claims it
  // first.
  bool claim_reveal() { return !revealed.exchange(true); }
};

// Makes the window "main" visible: unminimise, show, then focus. Never fails
// towards the caller; the outcome goes to the start-up log.
void reveal_main_window(AppHandle& app);

}  // namespace velk::dispatch
