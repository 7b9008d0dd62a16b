#pragma once
// One window application per user session: the named mutex, the reveal
// request of a later start, and the first instance's reveal listener.

#include <chrono>
#include <memory>
#include <string_view>

#include "lib/selftest.h"

namespace velk::app {

class GuiApp;

inline constexpr std::string_view kSingleInstanceMutex = "Local\\VELK.Movara.SingleInstance";
inline constexpr std::string_view kRevealEvent = "Local\\VELK.Movara.Reveal";
inline constexpr std::string_view kRevealAckEvent = "Local\\VELK.Movara.RevealAck";
inline constexpr std::chrono::milliseconds kRevealAckWait{3000};
inline constexpr std::chrono::milliseconds kRevealAckHold{500};
inline constexpr const char* kRevealListenerThreadName = "velk-reveal-listener";

// Creates the mutex; true for the first instance, which keeps it (and with it
// the ownership) until the process ends. A mutex that cannot be created
// counts as first instance.
bool acquire_single_instance();

// Asks the running instance to reveal its window; true when it acknowledged
// within 3 seconds.
bool request_reveal_from_first_instance();

// The values a second instance reports in the second-instance test.
SecondInstanceAck second_instance_ack_record(bool not_acknowledged);

// The whole second-instance path after the mutex was found held. Returns the
// exit code, or -1 when gui_run should simply return (exit code 0 from the
// program entry).
int run_second_instance();

// The thread body of "velk-reveal-listener".
void reveal_listener(std::shared_ptr<GuiApp> app);

// On the main thread: closes the splash and reveals "main".
void handle_reveal_signal(std::shared_ptr<GuiApp> app);

}  // namespace velk::app
