// Named objects shared between processes of the same user: a mutex that tells
// whether another process already holds it, and auto-/manual-reset events that
// another process can open, set, reset and wait on.
//
// Names are the Windows object names ("Local\VELK.Movara.SingleInstance", ...).
// On this machine the "Local\" namespace is the user: every process of the
// same user sees the same objects, no other user can open or squat them.
//
// Host implementation:
// - the objects live in a private folder: $XDG_RUNTIME_DIR/velk when that is
//   set, else "<LocalAppData>/VELK/run"; the folder must be a real directory
//   owned by this user with no group or other permissions, or every call fails;
// - a name maps to a file name in which every byte outside [A-Za-z0-9.-] is
//   written "_" + two upper-case hex digits, so the mapping is one-to-one;
// - a mutex is an exclusive flock on "<file>.lock", released when the handle
//   ends or the process dies;
// - an event is owned by the process that created it: it holds "<file>.elock"
//   (flock) and serves the event on the Unix socket "<file>.sock". Opening an
//   event connects to that socket, so opening fails at once when no process
//   serves it. Peers of another user are refused (SO_PEERCRED).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// Held for as long as the object lives. A handle whose creation found the
// mutex already held owns nothing; it only exists so that callers can close it.
class NamedMutexHandle {
 public:
  virtual ~NamedMutexHandle() = default;
};

// Success, or the failure's text.
using NamedStatus = velk::Status;

struct NamedMutexResult {
  std::unique_ptr<NamedMutexHandle> handle;  // null when creation failed
  std::string error;                         // why it failed
  // True when another handle (in this or another process) holds the mutex:
  // the Windows ERROR_ALREADY_EXISTS.
  bool already_exists = false;
};

enum class WaitOutcome { Signalled, TimedOut, Failed };

class NamedEvent {
 public:
  virtual ~NamedEvent() = default;
  virtual NamedStatus set() = 0;
  virtual NamedStatus reset() = 0;
  // Waits until the event is signalled, for at most `timeout` (no limit when
  // absent). An auto-reset event is reset by the wait that it ends.
  virtual WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout) = 0;
};

enum class EventReset { Automatic, Manual };

struct NamedEventResult {
  std::unique_ptr<NamedEvent> event;  // null when it failed
  std::string error;                  // why it failed
};

class NamedObjects {
 public:
  virtual ~NamedObjects() = default;
  // Creates the mutex and asks for its ownership.
  virtual NamedMutexResult create_mutex(std::string_view name) = 0;
  // Creates the event, not signalled; when an event of that name exists
  // already, the existing one is used (its reset kind stays as it was made).
  virtual NamedEventResult create_event(std::string_view name, EventReset reset) = 0;
  // Opens an event that another handle created; fails when there is none.
  virtual NamedEventResult open_event(std::string_view name) = 0;
};

inline NamedObjects& named_objects() { return current<NamedObjects>(); }

// The file name that stands for an object name (see above).
std::string named_object_file_name(std::string_view name);

}  // namespace velk::platform
