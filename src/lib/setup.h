#pragma once
// The window application's setup step and the splash fallback.

#include <chrono>
#include <memory>

#include "velk/base/result.h"

namespace velk::app {

class GuiApp;

inline constexpr std::chrono::seconds kSplashFallbackDelay{9};

// Runs once when the shell's event loop is ready: the updater and process
// plugins, the start-up tidy (lib/startup_tidy.h), the resident bootstrap,
// the scan scheduler, the reveal listener, the splash fallback and, for
// "--startup-selftest", the self-test poll.
Status gui_setup(std::shared_ptr<GuiApp> app);

// The resident bootstrap: on failure switches start-at-login off in the
// stored preferences and logs the failure.
void run_resident_bootstrap();

// The splash fallback thread's body: after `delay` closes the splash and, if
// nothing has claimed the start-up reveal, reveals "main".
void splash_fallback(std::shared_ptr<GuiApp> app, std::chrono::milliseconds delay = kSplashFallbackDelay);

}  // namespace velk::app
