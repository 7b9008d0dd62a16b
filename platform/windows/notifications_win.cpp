// Notifications on Windows: a balloon from a notification-area icon of a
// hidden window. Each notice has its own window and icon on a thread of its
// own, which removes the icon once the balloon has had its time (or at once
// when the program ends).
#include "win_text.h"
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "velk/platform/notifications.h"

namespace velk::platform {
namespace {

constexpr DWORD kBalloonMs = 10000;
// Limits how long show() waits to hear whether the icon was added.
constexpr auto kAddTimeout = std::chrono::seconds(5);
constexpr wchar_t kWindowClass[] = L"VelkNotifyWindow";

// Copies at most `cap - 1` UTF-16 units, never splitting a surrogate pair.
template <std::size_t N>
void copy_text(wchar_t (&dst)[N], const std::wstring& src) {
  std::size_t n = std::min(src.size(), N - 1);
  // With room for 3 of 5 units and a high surrogate third, only 2 are copied.
  if (n > 0 && n < src.size() && src[n - 1] >= 0xD800 && src[n - 1] <= 0xDBFF) --n;
  std::copy_n(src.data(), n, dst);
  dst[n] = L'\0';
}

bool register_class() {
  // Registration runs once, on first use, and its result is kept for later calls.
  static const bool ok = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ::DefWindowProcW;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return ok;
}

class WinNotifications final : public Notifications {
 public:
  // Manual reset, so a single SetEvent releases all waiting threads.
  WinNotifications() : stop_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  // Signals first, then joins; stop_ is closed only afterwards, when no thread waits on it.
  ~WinNotifications() override {
    if (stop_) ::SetEvent(stop_.get());
    for (auto& b : balloons_)
      if (b.thread.joinable()) b.thread.join();
  }

  // False can also mean the wait timed out, in which case the balloon may still appear later.
  bool show(std::string_view title, std::string_view message) override {
    if (!stop_ || !register_class()) return false;
    // Shared, because the thread may answer after show() has given up waiting.
    auto added = std::make_shared<std::promise<bool>>();
    std::future<bool> result = added->get_future();
    {
      std::lock_guard g(mu_);
      // Threads whose balloon is over are collected first.
      for (auto it = balloons_.begin(); it != balloons_.end();) {
        if (*it->done) {
          // A std::thread must be joined before it is destroyed; with `done` set the thread is
          // about to end, so this is brief.
          it->thread.join();
          it = balloons_.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The texts are widened into the closure, since the caller's views may end before the thread
      // does.
      balloons_.push_back({std::thread([stop = stop_.get(), t = win::widen(title), m = win::widen(message), added, done] {
                             balloon(stop, t, m, *added);
                             *done = true;
                           }),
                           done});
    }
    // Waits outside the lock, so a slow add does not hold up other calls.
    return result.wait_for(kAddTimeout) == std::future_status::ready && result.get();
  }

 private:
  static void balloon(HANDLE stop, const std::wstring& title, const std::wstring& message,
                      std::promise<bool>& added) {
    // Created on this thread because a window's messages go to its creator, which must also
    // destroy it.
    HWND window = ::CreateWindowExW(0, kWindowClass, L"VELK", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr);
    if (window == nullptr) {
      added.set_value(false);
      return;
    }
    NOTIFYICONDATAW icon{};
    icon.cbSize = sizeof icon;
    icon.hWnd = window;
    icon.uID = 1;
    icon.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    icon.hIcon = ::LoadIconW(nullptr, IDI_INFORMATION);
    copy_text(icon.szTip, title);
    copy_text(icon.szInfoTitle, title);
    copy_text(icon.szInfo, message);
    icon.dwInfoFlags = NIIF_INFO;
    icon.uTimeout = kBalloonMs;
    const bool ok = ::Shell_NotifyIconW(NIM_ADD, &icon) != FALSE;
    // Answers before the balloon's time starts, so show() does not wait for it to pass.
    added.set_value(ok);
    if (ok) {
      // Keep the window's messages flowing while the balloon shows.
      const ULONGLONG until = ::GetTickCount64() + kBalloonMs;
      for (;;) {
        // The remaining time is recomputed each round, so messages cannot prolong it: one at 4,000
        // ms leaves 6,000.
        const ULONGLONG now = ::GetTickCount64();
        if (now >= until) break;
        const DWORD w = ::MsgWaitForMultipleObjects(1, &stop, FALSE, static_cast<DWORD>(until - now), QS_ALLINPUT);
        // This value means messages are waiting; stop, timeout and failure all leave the loop.
        if (w != WAIT_OBJECT_0 + 1) break;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
      }
      NOTIFYICONDATAW gone{};
      gone.cbSize = sizeof gone;
      gone.hWnd = window;
      // Window and id together name the icon, so both must match those used to add it.
      gone.uID = 1;
      ::Shell_NotifyIconW(NIM_DELETE, &gone);
    }
    ::DestroyWindow(window);
  }

  win::Handle stop_;
  std::mutex mu_;
  struct Balloon {
    std::thread thread;
    // Held by the list entry and the thread alike, so the flag stays valid when the vector moves
    // its entries.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Balloon> balloons_;
};

}  // namespace

template <>
Notifications& host_instance<Notifications>() {
  static WinNotifications instance;
  return instance;
}

}  // namespace velk::platform
