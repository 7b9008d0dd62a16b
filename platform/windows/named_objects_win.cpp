// Named mutex and events: the kernel's own named objects (CreateMutexW,
// CreateEventW, OpenEventW) in the session's "Local\" namespace.
#include "win_text.h"

#include <limits>

#include "velk/platform/named_objects.h"

namespace velk::platform {

namespace {

std::string failure(const char* call) { return std::string(call) + ": " + win::os_error_text(::GetLastError()); }

// Owns the mutex when its creation was the first; a handle to a mutex that
// someone else holds owns nothing and only closes.
class WinMutex final : public NamedMutexHandle {
 public:
  WinMutex(HANDLE h, bool owned) : handle_(h), owned_(owned) {}
  ~WinMutex() override {
    // Releasing only works on the owning thread; from any other thread the
    // close alone leaves the mutex abandoned once that thread ends.
    if (owned_) ::ReleaseMutex(handle_.get());
  }

 private:
  win::Handle handle_;
  bool owned_;
};

class WinEvent final : public NamedEvent {
 public:
  explicit WinEvent(HANDLE h) : handle_(h) {}
  NamedStatus set() override {
    if (!::SetEvent(handle_.get())) return err(failure("SetEvent"));
    return {};
  }
  NamedStatus reset() override {
    if (!::ResetEvent(handle_.get())) return err(failure("ResetEvent"));
    return {};
  }
  WaitOutcome wait(std::optional<std::chrono::milliseconds> timeout) override {
    DWORD ms = INFINITE;
    if (timeout) {
      const auto count = timeout->count();
      ms = count <= 0 ? 0 : count >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(count);
    }
    switch (::WaitForSingleObject(handle_.get(), ms)) {
      case WAIT_OBJECT_0:
        return WaitOutcome::Signalled;
      case WAIT_TIMEOUT:
        return WaitOutcome::TimedOut;
      default:
        return WaitOutcome::Failed;
    }
  }

 private:
  win::Handle handle_;
};

class WinNamedObjects final : public NamedObjects {
 public:
  NamedMutexResult create_mutex(std::string_view name) override {
    const std::wstring wide = win::widen(name);
    HANDLE h = ::CreateMutexW(nullptr, TRUE, wide.c_str());
    if (h == nullptr) return {nullptr, failure("CreateMutexW"), false};
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    return {std::make_unique<WinMutex>(h, !existed), {}, existed};
  }

  NamedEventResult create_event(std::string_view name, EventReset reset) override {
    const std::wstring wide = win::widen(name);
    HANDLE h = ::CreateEventW(nullptr, reset == EventReset::Manual ? TRUE : FALSE, FALSE, wide.c_str());
    if (h == nullptr) return {nullptr, failure("CreateEventW")};
    return {std::make_unique<WinEvent>(h), {}};
  }

  NamedEventResult open_event(std::string_view name) override {
    const std::wstring wide = win::widen(name);
    HANDLE h = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, wide.c_str());
    if (h == nullptr) return {nullptr, failure("OpenEventW")};
    return {std::make_unique<WinEvent>(h), {}};
  }
};

}  // namespace

template <>
NamedObjects& host_instance<NamedObjects>() {
  static WinNamedObjects instance;
  return instance;
}

}  // namespace velk::platform
