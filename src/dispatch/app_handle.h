// The application handle that commands receive: windows by label, events to
// the pages, and the managed states. The window shell implements it; tools and
// tests use a headless handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dispatch/managed_states.h"
#include "velk/base/result.h"

namespace velk::dispatch {

// One window of the running application. Every operation may be called from
// any thread; the shell carries it to its event loop. Errors carry a display
// text.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  // Posts a close request; does not wait for the window to be gone.
  virtual Status close() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The window with this label, or nullptr when there is none.
  virtual std::shared_ptr<Window> find_window(std::string_view label) = 0;
  // Sends an event with a compact JSON payload to every page.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;

  ManagedStates& states() { return states_; }
  const ManagedStates& states() const { return states_; }

 private:
  ManagedStates states_;
};

// An application without windows: events go nowhere.
class HeadlessApp final : public AppHandle {
 public:
  std::shared_ptr<Window> find_window(std::string_view) override { return nullptr; }
  Status emit(std::string_view, std::string_view) override { return {}; }
};

}  // namespace velk::dispatch
