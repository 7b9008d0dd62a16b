/*
 * Decides whether this process is the first instance and carries the reveal handshake between a
 * later start and the running one. The first instance keeps the named mutex, and its listener
 * waits on the reveal event and answers on the acknowledgement event. A later start signals the
 * first event, waits on the second and turns the outcome into log lines and then a self-test
 * record or, if nobody answered, a dialog. The two processes meet only through these named
 * objects.
 */
#include "lib/single_instance.h"

#include <memory>
#include <mutex>
#include <thread>

#include <velk/platform/named_objects.h>

#include "dispatch/startup_gate.h"
#include "lib/gui_app.h"
#include "lib/selftest_request.h"
#include "shell/startup_log/panic.h"
#include "shell/startup_log/startup_log.h"
#include "support/version.h"
#include "velk/base/paths.h"

namespace velk::app {
namespace {

using platform::WaitOutcome;

// Held until the process ends.
std::unique_ptr<platform::NamedMutexHandle>& held_mutex() {
  // Allocated once and never deleted, so no static destructor lets go of the mutex while the
  // process is still shutting down.
  static auto* slot = new std::unique_ptr<platform::NamedMutexHandle>();
  return *slot;
}

}  // namespace

bool acquire_single_instance() {
  auto created = platform::named_objects().create_mutex(kSingleInstanceMutex);
  if (!created.handle) return true;
  if (created.already_exists) {
    // The name belongs to another process. The extra handle is closed at once, since holding it
    // would keep the mutex alive after the first instance ends.
    created.handle.reset();
    return false;
  }
  held_mutex() = std::move(created.handle);
  return true;
}

bool request_reveal_from_first_instance() {
  auto& objects = platform::named_objects();
  {
    auto reveal = objects.open_event(kRevealEvent);
    // Without a reveal event nobody can answer, so the request fails at once instead of using up
    // the 3 second wait.
    if (!reveal.event) return false;
    if (!reveal.event->set().ok()) return false;
  }
  auto ack = objects.open_event(kRevealAckEvent);
  if (!ack.event) return false;
  return ack.event->wait(kRevealAckWait) == WaitOutcome::Signalled;
}

// Both flags come from the one argument: false gives acknowledged true and dialog_path false. The
// dialog counts as suppressed because run_second_instance writes this record and returns before it
// could show one.
SecondInstanceAck second_instance_ack_record(bool not_acknowledged) {
  SecondInstanceAck r;
  r.ok = true;
  r.acknowledged = !not_acknowledged;
  r.dialog_path = not_acknowledged;
  r.dialog_suppressed = true;
  r.version = std::string(kProductVersion);
  r.contract = std::string(kStartupContract);
  return r;
}

int run_second_instance() {
  startup_log_write("second_instance detected");
  const SelftestRequest* request = selftest_request();
  const bool acknowledged = request_reveal_from_first_instance();
  if (acknowledged) {
    startup_log_write("second_instance reveal acknowledged");
  } else {
    startup_log_write("second_instance reveal not acknowledged; dialog path log=" + startup_log_path_text());
  }
  if (request != nullptr && request->second) {
    return write_second_instance_ack(utf8_path(request->result_path), second_instance_ack_record(!acknowledged));
  }
  if (request != nullptr) {
    // A start-up self-test that found another instance never gets a window
    // of its own: it reports that failure instead of passing without a record.
    return write_startup_contract(utf8_path(request->result_path), contract_record_already_running(), false);
  }
  if (!acknowledged) {
    show_error_dialog("VELK",
                      "VELK is already running but its window did not open.\nClose ostel.exe in Task Manager and "
                      "open VELK again.\nLog: " +
                          startup_log_path_text());
  }
  return -1;
}

void reveal_listener(std::shared_ptr<GuiApp> app) {
  auto& objects = platform::named_objects();
  // Automatic reset lets one signal release one wait, so the loop never resets this event; the
  // acknowledgement is reset by hand.
  auto reveal = objects.create_event(kRevealEvent, platform::EventReset::Automatic);
  auto ack = objects.create_event(kRevealAckEvent, platform::EventReset::Manual);
  if (!reveal.event || !ack.event) return;
  for (;;) {
    if (reveal.event->wait(std::nullopt) != WaitOutcome::Signalled) return;
    (void)ack.event->reset();
    // The lambda owns its own reference, so the app stays alive until the posted call has run.
    std::shared_ptr<GuiApp> handle = app;
    (void)app->run_on_main([handle] { handle_reveal_signal(handle); });
    (void)ack.event->set();
    // The manual-reset event stays signalled for this time, so a requester that opens it or starts
    // to wait slightly late still sees the answer.
    std::this_thread::sleep_for(kRevealAckHold);
    (void)ack.event->reset();
  }
}

void handle_reveal_signal(std::shared_ptr<GuiApp> app) {
  auto* gate = app->states().get<dispatch::StartupGate>();
  if (gate == nullptr) panic("the StartupGate state is not managed");
  startup_log_write("reveal signalled");
  if (auto splash = app->find_window("splash")) (void)splash->close();
  // Set before the main window is revealed, so anything that reads the gate during that call
  // already finds the flag.
  gate->revealed.exchange(true);
  dispatch::reveal_main_window(*app);
}

}  // namespace velk::app
