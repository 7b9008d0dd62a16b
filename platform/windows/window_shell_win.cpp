// The window shell on Windows: the loopback server of
// common/window_shell_server.cpp, with every window a Win32 window that shows
// its page in WebView2.
//
// The WebView2 loader (WebView2Loader.dll, beside the program or on the
// system's search path) is loaded at run time, and the few interfaces used
// are declared below from Microsoft's public interface reference, in the
// order of their methods there. When the loader or a runtime cannot be found,
// building the shell fails with a text that says so, and the program takes
// its start-up failure path.
//
// Everything WebView2 does happens on the thread that runs the event loop
// (the one that built the shell): open() and end() only post requests to it,
// and its wait handles them with the other window messages.
#include "win_text.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <map>
#include <vector>

#include "velk/platform/window_shell.h"
#include "../common/window_shell_server.h"

namespace velk::platform {
namespace shell {

// Tells whether the other end has closed, without waiting and without consuming data. A poll that
// fails or reports nothing counts as still connected.
bool peer_gone(std::intptr_t socket) {
  WSAPOLLFD p{};
  p.fd = static_cast<SOCKET>(socket);
  p.events = POLLRDNORM;
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
  // Readable: gone when nothing is left to read (the peer's end of stream).
  char byte;
  // Peeking leaves the byte for the real reader. Zero means the peer ended its stream; a failed
  // receive returns -1 and so does not count as gone.
  return ::recv(p.fd, &byte, 1, MSG_PEEK) == 0;
}

void keep_from_children(std::intptr_t socket) {
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

namespace {

// The user SID of a process, as bytes.
std::vector<std::uint8_t> user_sid_of(HANDLE process) {
  // An empty result means the user could not be determined; callers must test for it before
  // comparing.
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  win::Handle token(raw);
  // The first query passes no buffer and only learns the size needed; the second fills a buffer of
  // that size.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buf.data());
  // The Sid pointer leads into buf, which ends with this function, so the bytes themselves are
  // copied out.
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const std::uint8_t*>(user->User.Sid);
  return {sid, sid + length};
}

}  // namespace

// From the system's TCP table: the process that owns 127.0.0.1:peer_port
// connected to our port, and whether its user is ours.
bool peer_is_this_user(int peer_port, int our_port) {
  ULONG size = 0;
  ::GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  // Connections can appear between the two calls, so 4096 spare bytes are added to the size
  // reported. If the table has outgrown even that, the answer is false.
  std::vector<std::uint8_t> buf(size + 4096);
  size = static_cast<ULONG>(buf.size());
  if (::GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) != NO_ERROR)
    return false;
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    // The table holds ports in network byte order in the low 16 bits. A loopback connection has a
    // row for each end: with our port 8080 and peer port 50123, the row with local 50123 and
    // remote 8080 is the peer's, and the reversed row is our own and is passed over.
    if (::ntohs(static_cast<u_short>(row.dwLocalPort)) != peer_port ||
        ::ntohs(static_cast<u_short>(row.dwRemotePort)) != our_port)
      continue;
    win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid));
    // The first matching row decides. A process that cannot be opened, perhaps because it has
    // ended, counts as not ours.
    if (!process) return false;
    const auto theirs = user_sid_of(process.get());
    // Without the test for empty, two failed lookups would compare equal and pass for the same
    // user.
    return !theirs.empty() && theirs == user_sid_of(::GetCurrentProcess());
  }
  return false;
}

}  // namespace shell

namespace {

// --- WebView2, as far as this shell uses it -----------------------------------------------

struct EventRegistrationToken {
  std::int64_t value;
};
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// COM calls go by position in the method table, so Invoke must stay the first method after the
// three of IUnknown.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};
constexpr GUID kIidControllerCompleted = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID kIidEnvironmentCompleted = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};

// Only the leading methods that are called; the rest of each table is never
// reached through these declarations.
struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};
// Methods that are never called here still hold their places, so that put_IsVisible, put_Bounds,
// Close and get_CoreWebView2 reach the right entries. Removing or reordering any of them would
// make later calls run a different function.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(int reason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};
// Navigate is the only method used; the two before it keep its place in the table.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(IUnknown** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
};

using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     IUnknown* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
using BrowserVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);

// A completion handler that runs `F` once; reference-counted as COM asks.
template <class Interface, const GUID& Iid, class Arg, class F>
class Completion final : public Interface {
 public:
  // The count starts at 1 for the creator, who must call Release() after handing the object over.
  // The callee's own references then keep it until the callback has run.
  explicit Completion(F f) : f_(std::move(f)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == Iid) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG n = ::InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  // The created object is only lent for the length of the call, so a callback that keeps it must
  // call AddRef() on it.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* created) override {
    f_(result, created);
    return S_OK;
  }

 private:
  F f_;
  LONG refs_ = 1;
};
// A lambda's type cannot be written out, so this function deduces it and fills in the interface,
// its identifier and the argument type that belong together.
template <class F>
auto* environment_completion(F f) {
  return new Completion<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIidEnvironmentCompleted,
                        ICoreWebView2Environment, F>(std::move(f));
}
template <class F>
auto* controller_completion(F f) {
  return new Completion<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIidControllerCompleted,
                        ICoreWebView2Controller, F>(std::move(f));
}

// The system's message lookup takes HRESULT values as well as Win32 codes. One without a message
// is shown as an unsigned decimal number.
std::string hresult_text(HRESULT hr) { return win::system_message(static_cast<DWORD>(hr)); }

// Both requests go to the message-only window. An open request carries an owned OpenRequest
// pointer in LPARAM, an end request the window's id in WPARAM.
constexpr UINT kOpenRequest = WM_APP + 1;
constexpr UINT kEndRequest = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"VELK.WindowShell";

// A plain record with no destructor, so it can be copied; whoever removes it from the map must
// pass it to destroy(). The controller stays null until its asynchronous creation completes.
struct PageWindow {
  HWND hwnd = nullptr;
  ICoreWebView2Controller* controller = nullptr;
  std::wstring url;
  bool visible = false;
};

// Keeps the page windows and runs their message loop. start() must succeed first, on the thread
// that will later call wait(). The window map, the controllers and the environment belong to that
// thread, while the id counter and the list of ended windows are shared under the mutex.
class WebView2Windows final : public shell::WindowHost {
 public:
  // Page windows go first, since their controllers come from the environment released further
  // down.
  ~WebView2Windows() override {
    for (auto& [id, w] : windows_) destroy(w);
    if (messages_ != nullptr) ::DestroyWindow(messages_);
    if (environment_ != nullptr) environment_->Release();
    if (wake_ != nullptr) ::CloseHandle(wake_);
  }

  // Loads the loader, finds a runtime and makes the environment, waiting on
  // this thread (the event loop's) for it.
  bool start(std::string& error) {
    // end_all() compares against this id. The message-only window is created on the same thread,
    // so posted requests are handled there too.
    ui_thread_ = ::GetCurrentThreadId();
    // An auto-reset event: a wake() that comes while nobody waits is remembered, ends the next
    // wait, and is then used up.
    wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The full path beside the program is tried first, and the flag makes the loader's own
    // dependencies be looked for in that same folder. Only then does the usual search order apply.
    loader_ = ::LoadLibraryExW((program_folder() + L"\\WebView2Loader.dll").c_str(), nullptr,
                               LOAD_WITH_ALTERED_SEARCH_PATH);
    if (loader_ == nullptr) loader_ = ::LoadLibraryW(L"WebView2Loader.dll");
    if (loader_ == nullptr) {
      error = "the WebView2 loader (WebView2Loader.dll) could not be loaded: " + win::system_message(::GetLastError());
      return false;
    }
    auto create = reinterpret_cast<CreateEnvironmentFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader_, "CreateCoreWebView2EnvironmentWithOptions")));
    auto version = reinterpret_cast<BrowserVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(loader_, "GetAvailableCoreWebView2BrowserVersionString")));
    if (create == nullptr || version == nullptr) {
      error = "WebView2Loader.dll lacks the environment functions";
      return false;
    }
    LPWSTR found = nullptr;
    // The version is asked for only to learn whether a runtime exists, which gives a clearer error
    // than a failed creation would. The text is freed unused.
    if (FAILED(version(nullptr, &found)) || found == nullptr) {
      error = "no WebView2 runtime is installed";
      return false;
    }
    ::CoTaskMemFree(found);
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The class has to exist before any window is created, the message-only one below included.
    if (!register_class(error)) return false;
    // A message-only window is never shown and just receives the posted requests. Passing this
    // object lets window_proc store it when the window is created.
    messages_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  ::GetModuleHandleW(nullptr), this);
    // E_PENDING stands for no answer yet; the completion handler replaces it with the real result.
    HRESULT outcome = E_PENDING;
    auto* done = environment_completion([&](HRESULT result, ICoreWebView2Environment* env) {
      outcome = result;
      if (SUCCEEDED(result) && env != nullptr) {
        // Keeps the environment beyond the callback; the destructor releases this reference.
        env->AddRef();
        environment_ = env;
      }
    });
    const std::wstring data = user_data_folder();
    HRESULT hr = create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done);
    // Gives up the creator's reference whether or not the call succeeded; the loader holds its own
    // for as long as it needs the handler.
    done->Release();
    if (FAILED(hr)) {
      error = "the WebView2 environment could not be created: " + hresult_text(hr);
      return false;
    }
    // The answer is delivered through this thread's message loop, so messages must be handled
    // while waiting. Slices of 100 ms let the loop look at the outcome again soon after it
    // arrives.
    const ULONGLONG deadline = ::GetTickCount64() + 30000;
    while (outcome == E_PENDING && ::GetTickCount64() < deadline) pump(100);
    if (environment_ == nullptr) {
      error = "the WebView2 environment could not be created: " +
              (outcome == E_PENDING ? std::string("no answer within 30 s") : hresult_text(outcome));
      return false;
    }
    return true;
  }

  bool headless() const override { return false; }
  bool opens_windows() const override { return true; }

  Result<shell::WindowId> open(const ShellWindow& def, const std::string& url, bool visible) override {
    // The definition is copied, because the caller's references may be gone by the time the event
    // loop handles the request. The 0 is replaced under the lock below.
    auto* request = new OpenRequest{0, def, win::widen(url), visible};
    {
      std::lock_guard lock(m_);
      // Incrementing before use makes 1 the first id, which leaves 0 free to mean no window in
      // id_of().
      request->id = ++next_id_;
    }
    // The id is copied before posting: once the message is queued, the event loop may handle and
    // free the request before this thread goes on.
    const shell::WindowId id = request->id;
    // On success the message owns the request, and the id is returned before the window exists. A
    // failure after that point is told through reap() instead of an error here.
    if (!::PostMessageW(messages_, kOpenRequest, 0, reinterpret_cast<LPARAM>(request))) {
      delete request;
      return err("the window could not be opened: " + win::system_message(::GetLastError()));
    }
    return id;
  }

  // An end posted after its open is handled after it, as posted messages keep their order. An id
  // that is no longer known is ignored.
  void end(shell::WindowId id) override { ::PostMessageW(messages_, kEndRequest, static_cast<WPARAM>(id), 0); }

  std::vector<shell::WindowId> reap() override {
    std::lock_guard lock(m_);
    // Handing over the list and leaving an empty one behind reports each ended window once.
    return std::exchange(ended_, {});
  }

  void end_all() override {
    // Windows allows a window to be destroyed only by the thread that created it, so a call from
    // another thread leaves the windows as they are. Nothing is added to the ended list.
    if (::GetCurrentThreadId() == ui_thread_) {
      for (auto& [id, w] : windows_) destroy(w);
      windows_.clear();
    }
  }

  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable&, std::chrono::milliseconds timeout) override {
    // The caller's lock is given up while messages are handled, so that other threads can work
    // meanwhile, and is held again on return. The condition variable plays no part here; wake()
    // ends the wait through the event.
    lock.unlock();
    pump(static_cast<DWORD>(timeout.count()));
    lock.lock();
  }
  void wake() override {
    if (wake_ != nullptr) ::SetEvent(wake_);
  }

 private:
  struct OpenRequest {
    shell::WindowId id;
    ShellWindow def;
    std::wstring url;
    bool visible;
  };

  static std::wstring program_folder() {
    // 32768 units cover the longest path Windows supports, so the result is not cut at MAX_PATH.
    // The string is then shortened to the length returned.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
  }

  // %LOCALAPPDATA%\VELK\WebView2: the runtime's profile, per user.
  static std::wstring user_data_folder() {
    PWSTR raw = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &raw))) {
      out = std::wstring(raw) + L"\\VELK\\WebView2";
    }
    ::CoTaskMemFree(raw);
    // Empty when the system gives no folder; start() then passes null and leaves the choice of
    // folder to the loader.
    return out;
  }

  bool register_class(std::string& error) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WebView2Windows::window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.hCursor = ::LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.lpszClassName = kWindowClass;
    // The class may already be registered by an earlier shell in this process. That is accepted,
    // since window_proc finds its object through each window and not through the class.
    if (::RegisterClassExW(&wc) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      error = "the window class could not be registered: " + win::system_message(::GetLastError());
      return false;
    }
    return true;
  }

  // Handles window messages for up to `timeout` ms, or until woken.
  void pump(DWORD timeout) {
    // The limit covers the whole call: if a message comes 30 ms into pump(100), it is handled and
    // the next wait lasts about 70 ms.
    const ULONGLONG deadline = ::GetTickCount64() + timeout;
    for (;;) {
      MSG msg;
      // The queue is emptied before the clock is looked at, so even a timeout of 0 handles what is
      // already waiting.
      while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
      const ULONGLONG now = ::GetTickCount64();
      if (now >= deadline) return;
      // MWMO_INPUTAVAILABLE makes the wait return for messages that are queued but were already
      // seen by an earlier peek; without it they could lie there until something new came.
      const DWORD r = ::MsgWaitForMultipleObjectsEx(1, &wake_, static_cast<DWORD>(deadline - now), QS_ALLINPUT,
                                                    MWMO_INPUTAVAILABLE);
      // WAIT_OBJECT_0 is the wake event. New messages give the next value, WAIT_OBJECT_0 + 1, and
      // go round the loop.
      if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT || r == WAIT_FAILED) return;
    }
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The object pointer given to CreateWindowExW arrives with this message and is stored in the
    // window, where later messages find it.
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WebView2Windows*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // This holds for messages that come before WM_NCCREATE and for those sent after destroy() has
    // cleared the pointer.
    if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
      case kOpenRequest:
        // Takes over the request that open() released to the message, so it is freed on every path
        // through open_now().
        self->open_now(std::unique_ptr<OpenRequest>(reinterpret_cast<OpenRequest*>(lp)));
        return 0;
      case kEndRequest:
        self->end_now(static_cast<shell::WindowId>(wp), false);
        return 0;
      case WM_SIZE:
        // A size message can come while CreateWindowExW is still running, when the handle is not
        // yet recorded, or before the controller is ready. Both are skipped, as the completion
        // handler sets the bounds itself.
        if (auto* w = self->window_of(hwnd); w != nullptr && w->controller != nullptr) {
          RECT bounds;
          ::GetClientRect(hwnd, &bounds);
          w->controller->put_Bounds(bounds);
        }
        return 0;
      case WM_CLOSE:
        // The user closed it: the shell hears of it in reap().
        if (const shell::WindowId id = self->id_of(hwnd); id != 0) self->end_now(id, true);
        // The default handling is left out because end_now() has already destroyed the window.
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  void open_now(std::unique_ptr<OpenRequest> request) {
    const shell::WindowId id = request->id;
    // The entry is made before the window so that a failure can go through end_now() like any
    // other ending. References into a std::map stay valid while other entries come and go.
    PageWindow& w = windows_[id];
    w.url = request->url;
    w.visible = request->visible;
    const std::wstring title = win::widen(request->def.title);
    w.hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                               static_cast<int>(request->def.width), static_cast<int>(request->def.height), nullptr,
                               nullptr, ::GetModuleHandleW(nullptr), this);
    if (w.hwnd == nullptr) return end_now(id, true);
    ::ShowWindow(w.hwnd, w.visible ? SW_SHOWNORMAL : SW_HIDE);
    // The id is captured instead of a reference, because the window may be closed before the
    // controller is ready. The lookup then finds nothing and the controller is not kept.
    auto* done = controller_completion([this, id](HRESULT result, ICoreWebView2Controller* controller) {
      auto it = windows_.find(id);
      if (it == windows_.end()) return;
      if (FAILED(result) || controller == nullptr) return end_now(id, true);
      // This reference belongs to the map entry and is released in destroy().
      controller->AddRef();
      it->second.controller = controller;
      RECT bounds;
      ::GetClientRect(it->second.hwnd, &bounds);
      // Size changes that came before the controller existed were skipped, so the current client
      // area is applied now.
      controller->put_Bounds(bounds);
      controller->put_IsVisible(it->second.visible ? TRUE : FALSE);
      ICoreWebView2* view = nullptr;
      if (FAILED(controller->get_CoreWebView2(&view)) || view == nullptr) return end_now(id, true);
      view->Navigate(it->second.url.c_str());
      // Only the local reference is dropped; the controller keeps its web view and the navigation
      // goes on.
      view->Release();
    });
    const HRESULT hr = environment_->CreateCoreWebView2Controller(w.hwnd, done);
    done->Release();
    // When the request itself is refused, the window is already on screen or hidden, so it is
    // closed again and its id reported.
    if (FAILED(hr)) end_now(id, true);
  }

  // Closes one window on the event-loop thread. by_itself is true when the shell did not ask for
  // it: if the user closes window 3, the next reap() returns 3, whereas end(3) reports nothing. A
  // second call for the same id does nothing.
  void end_now(shell::WindowId id, bool by_itself) {
    auto it = windows_.find(id);
    if (it == windows_.end()) return;
    // The entry is copied out and erased before anything is closed, so messages or callbacks that
    // run during the closing no longer find the window.
    PageWindow w = it->second;
    windows_.erase(it);
    destroy(w);
    if (by_itself) {
      std::lock_guard lock(m_);
      ended_.push_back(id);
    }
  }

  // The controller is closed while its parent window still exists. The stored pointer is cleared
  // before DestroyWindow, so the messages that call sends go to the default handling. Nulling both
  // fields makes a repeated call harmless.
  static void destroy(PageWindow& w) {
    if (w.controller != nullptr) {
      w.controller->Close();
      w.controller->Release();
      w.controller = nullptr;
    }
    if (w.hwnd != nullptr) {
      ::SetWindowLongPtrW(w.hwnd, GWLP_USERDATA, 0);
      ::DestroyWindow(w.hwnd);
      w.hwnd = nullptr;
    }
  }

  // The pointer leads into the map and holds only until that entry is erased. Windows not in the
  // map, such as the message-only one, give null.
  PageWindow* window_of(HWND hwnd) {
    for (auto& [id, w] : windows_)
      if (w.hwnd == hwnd) return &w;
    return nullptr;
  }
  shell::WindowId id_of(HWND hwnd) const {
    for (const auto& [id, w] : windows_)
      if (w.hwnd == hwnd) return id;
    return 0;
  }

  DWORD ui_thread_ = 0;
  HANDLE wake_ = nullptr;
  HMODULE loader_ = nullptr;
  HWND messages_ = nullptr;
  ICoreWebView2Environment* environment_ = nullptr;
  std::map<shell::WindowId, PageWindow> windows_;  // event-loop thread only
  std::mutex m_;                                   // guards the two below
  shell::WindowId next_id_ = 0;
  std::vector<shell::WindowId> ended_;
};

class WinWindowShellFactory final : public WindowShellFactory {
 public:
  // Auto needs a working WebView2 and returns null with the reason when start() fails; other modes
  // use the host that opens nothing. start() ties the windows to the calling thread, so that
  // thread must also run the event loop.
  std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions options, std::string& error) override {
    std::unique_ptr<shell::WindowHost> host;
    if (options.browser == BrowserMode::Auto) {
      auto windows = std::make_unique<WebView2Windows>();
      if (!windows->start(error)) {
        // The cause from start() is kept after the prefix, as in "WebView2 is not available: no
        // WebView2 runtime is installed".
        error = "WebView2 is not available: " + error;
        return nullptr;
      }
      host = std::move(windows);
    } else {
      host = std::make_unique<UrlOnlyWindows>();
    }
    return shell::build_loopback_shell(std::move(config), std::move(options), std::move(host), error);
  }

 private:
  // No window at all: each launch URL is printed (BrowserMode::PrintUrl).
  class UrlOnlyWindows final : public shell::WindowHost {
   public:
    bool headless() const override { return true; }
    bool opens_windows() const override { return false; }
    Result<shell::WindowId> open(const ShellWindow&, const std::string&, bool) override {
      return err(std::string("windows are not opened"));
    }
    void end(shell::WindowId) override {}
    std::vector<shell::WindowId> reap() override { return {}; }
    void end_all() override {}
    // There are no messages to handle, so this sleeps on the caller's condition variable. A
    // notification there ends the wait, which is why wake() has nothing to signal.
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
              std::chrono::milliseconds timeout) override {
      cv.wait_for(lock, timeout);
    }
    void wake() override {}
  };
};

}  // namespace

// The one factory of the program is made at the first call and shared by later callers; it has no
// state of its own.
template <>
WindowShellFactory& host_instance<WindowShellFactory>() {
  static WinWindowShellFactory instance;
  return instance;
}

}  // namespace velk::platform
