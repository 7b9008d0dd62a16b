// The web-view window shell: windows by label, the pages' command calls
// (invoke), events to the pages, tasks on the event-loop thread and the
// event loop itself.
//
// On this machine the shell is a loopback HTTP server and every window is a
// browser window (Chromium in app mode, headless when there is no display).
//
// Protocol between the pages and the shell (all on http://127.0.0.1:PORT):
//
//  Every request must come from a loopback peer and carry "Host: 127.0.0.1:PORT";
//  a request with an Origin header other than "http://127.0.0.1:PORT" (an
//  empty one and a second one included) is refused (403). The invoke key is
//  32 random bytes of this run, written as 64 lower-case hex digits.
//
//  Framing. A request whose length is ambiguous is refused (400) and its
//  connection closed: two Host or Content-Length headers, a Content-Length
//  that is not one decimal number, Transfer-Encoding together with
//  Content-Length, or a Transfer-Encoding other than "chunked". Everything a
//  request is judged on (peer, Host, Origin, key, window) comes from its header,
//  before any of its body is read; only a keyed call's body is read, up to
//  ShellLimits::max_body (chunked or not); a larger one is refused (413).
//
//  Connections. The whole request header must arrive within
//  ShellLimits::header_deadline of the connection being ready for it (after
//  the connect, or after the previous answer); otherwise the connection is
//  closed. Connections without a keyed call in progress are unauthenticated:
//  when there are more than max_unauthenticated of them, or more than
//  max_connections in all, the oldest unauthenticated connection is closed.
//  The rest of the capacity is kept for keyed calls and event streams.
//
//  Launch token. A window is opened at "<origin>/<page>#velk-launch=<token>".
//  The token is 32 fresh random bytes for this one launch of this one window;
//  it sits in the fragment, so it never reaches a request line or a log. The
//  page's first act is
//      POST /__velk/session        header "X-Velk-Launch: <token>"
//  which answers {"key": "<invoke key>", "label": "<window label>"} once: the
//  token dies with that use (and 60 s after the launch in any case), and the
//  exchange is accepted only from a peer socket owned by this user. A used,
//  expired or unknown token is refused (403). The key never appears in a URL.
//  The answer also carries "resume": 32 fresh random bytes bound to this
//  window, which the page keeps in its own session storage. A reload of the
//  page (no token any more) sends
//      POST /__velk/session        header "X-Velk-Resume: <resume>"
//  instead, answered as the launch token is and from this user's socket
//  only; every resume secret is good for one exchange (the answer carries
//  the next one) and dies with its window.
//
//  Invoke.
//      POST /__velk/invoke/<command name, percent-encoded>
//      headers "X-Velk-Key: <key>", "X-Velk-Window: <label>",
//      "Content-Type: application/json" for a JSON body (an empty body is {}),
//      any other type for a raw byte body, whose JSON arguments (if any) come
//      percent-encoded in one header "X-Velk-Args" ({} without it).
//  A call without the right key, or whose X-Velk-Window names no window of the
//  shell, is never answered: the connection is held open, unanswered and its
//  body unread, until the client gives up, the shell stops or the connection
//  is closed to make room (at most 16 are held; a further one is closed at
//  once), and the call reaches no handler. Otherwise the answer is status
//  200 with header
//  "X-Velk-Outcome: resolved" or "X-Velk-Outcome: rejected" and the handler's JSON
//  text as the body, as it was given. Names beginning "plugin:" go to the plugin handler; all others
//  to the invoke handler, and a name it does not handle is rejected with
//  "Command " + name + " not found".
//
//  Events.
//      GET /__velk/events          headers "X-Velk-Key: <key>", "X-Velk-Window: <label>"
//  answers a server-sent-event stream ("event: <name>" / "data: <JSON>"), one
//  per window: a new stream for a label ends the previous one. The page reads
//  it with fetch (EventSource cannot send the key header). The shell's own
//  events: "velk:window" {"shown": bool} when the stream opens and whenever
//  the window is shown or hidden, and "velk:close" {} when the window closes.
//
//  Pages. Every other GET or HEAD goes to the asset provider with the request
//  target exactly as sent; what it does not answer is 404.
//
// Windows and visibility. A window exists from its creation until it is
// closed or its browser ends. It is visible when the shell shows it AND its
// page holds its event stream. Without a display (or with
// VELK_SHELL_HEADLESS=1) every window's page is loaded in a headless browser
// at creation and show/hide are the shell's own state, which the page learns
// through "velk:window". On a display a window created visible opens as an app
// window at once; a window created hidden is loaded headless (so that its page
// runs and can report ready) and is reopened as an app window, with a fresh
// launch token, the first time it is shown. Unminimise and focus have no
// outside effect on a browser window here and succeed for a shown window.
// When the last window closes, the event loop ends with code 0.
//
// All window operations, emit, run_on_main and exit may be called from any
// thread; they take effect at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"
#include "velk/base/result.h"
#include "velk/platform/facility.h"

namespace velk::platform {

// Success, or the failure's display text.
using ShellStatus = velk::Status;

struct ShellWindow {
  std::string label;
  std::string page;  // path inside the served pages, e.g. "index.html"
  std::string title;
  double width = 800;
  double height = 600;
  bool visible = true;          // shown when created
  bool create_at_start = true;  // created before the ready hook runs
};

struct AssetRequest {
  std::string target;  // the request target as sent: "/assets/x.js?v=2"
  bool accepts_brotli = false;
};

struct AssetResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::string content_encoding;  // e.g. "br" when body is compressed; empty for none
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Answers a page's call once with a JSON text; later answers are ignored.
// Copies share one channel. May be answered from any thread, now or later.
class InvokeReply {
 public:
  // Gets (resolved?, JSON text) on the first answer.
  using Sink = std::function<void(bool resolved, std::string json)>;
  explicit InvokeReply(Sink sink) : channel_(std::make_shared<Channel>(std::move(sink))) {}
  // `json` is passed to the page as it stands.
  void resolve_json(std::string json) const { answer(true, std::move(json)); }
  void reject_json(std::string json) const { answer(false, std::move(json)); }
  // `value` written by the JSON writer.
  void resolve(const json::Value& value) const { answer(true, write(value)); }
  void reject(const json::Value& value) const { answer(false, write(value)); }
  bool answered() const {
    std::lock_guard lock(channel_->m);
    return channel_->answered;
  }

 private:
  struct Channel {
    explicit Channel(Sink s) : sink(std::move(s)) {}
    std::mutex m;
    bool answered = false;
    Sink sink;
  };
  static std::string write(const json::Value& value) {
    json::Writer w;
    w.value(value);
    return w.take();
  }
  void answer(bool resolved, std::string json) const {
    Sink sink;
    {
      std::lock_guard lock(channel_->m);
      if (channel_->answered) return;
      channel_->answered = true;
      sink = std::move(channel_->sink);
    }
    if (sink) sink(resolved, std::move(json));
  }
  std::shared_ptr<Channel> channel_;
};

struct InvokeCall {
  std::string command;
  bool raw = false;  // true: the body is raw bytes in `bytes`
  // The JSON arguments as sent, unparsed ("{}" when none): the body, or for a
  // raw call the X-Velk-Args header, percent-decoded.
  std::string args;
  std::string bytes;
  std::string window;  // label of the calling window
  InvokeReply reply;
};

struct ShellConfig {
  std::vector<ShellWindow> windows;
  std::uint16_t port = 0;  // 0: an ephemeral port
  std::function<std::optional<AssetResponse>(const AssetRequest&)> assets;
  // Takes the call and answers it (now or later) and returns true, or drops
  // it and returns false.
  std::function<bool(InvokeCall)> invoke;
  // Names beginning "plugin:"; must answer. Without one, such calls are
  // rejected with "Command " + name + " not found".
  std::function<void(InvokeCall)> plugin;
};

// Hands a call to the handler its name goes to, or rejects it with
// "Command " + name + " not found" when there is none or it drops the call.
inline void deliver_call(const ShellConfig& config, InvokeCall call) {
  const std::string name = call.command;
  const InvokeReply reply = call.reply;
  const bool is_plugin = name.rfind("plugin:", 0) == 0;
  bool handled = false;
  if (is_plugin && config.plugin) {
    config.plugin(std::move(call));
    handled = true;
  } else if (!is_plugin && config.invoke) {
    handled = config.invoke(std::move(call));
  }
  if (!handled) reply.reject("Command " + name + " not found");
}

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  virtual bool window_exists(std::string_view label) const = 0;
  virtual ShellStatus show(std::string_view label) = 0;
  virtual ShellStatus hide(std::string_view label) = 0;
  virtual ShellStatus unminimize(std::string_view label) = 0;
  virtual ShellStatus focus(std::string_view label) = 0;
  virtual ShellStatus close(std::string_view label) = 0;
  // Fails for a window that does not exist.
  virtual std::optional<bool> is_visible(std::string_view label) const = 0;

  // To one window, or to every window. `payload_json` is JSON text, sent to
  // the pages as it stands.
  virtual ShellStatus emit(std::string_view label, std::string_view event, std::string_view payload_json) = 0;
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;

  // Queues `task` for the event-loop thread; false when the loop has ended or
  // is ending (the task is then dropped).
  virtual bool run_on_main(std::function<void()> task) = 0;
  // Ends the event loop with `code`.
  virtual void exit(int code) = 0;
  // The event loop, on the calling thread: creates the configured windows,
  // runs `ready` once, then runs tasks until exit. Returns the exit code.
  // `ready` failing is fatal: `fatal` gets "window shell setup failed: " and
  // the error (default: written to standard error, then abort).
  virtual int run(std::function<ShellStatus(WindowShell&)> ready,
                  std::function<void(const std::string&)> fatal = nullptr) = 0;

  // "http://127.0.0.1:PORT".
  virtual std::string origin() const = 0;
};

enum class BrowserMode {
  Auto,      // Chromium when present, else the launch URL is printed
  PrintUrl,  // never start a browser; print the launch URL
};

// What the server allows its clients (see "Connections" above).
struct ShellLimits {
  std::chrono::milliseconds header_deadline{5000};
  std::size_t max_unauthenticated = 256;
  std::size_t max_connections = 512;
  std::size_t max_body = std::size_t{16} << 20;
};

struct ShellOptions {
  BrowserMode browser = BrowserMode::Auto;
  ShellLimits limits;
  // Receives each window's launch URL when no browser is started (default:
  // standard error). Tests use it to act as the page.
  std::function<void(const std::string& label, const std::string& url)> on_launch_url;
};

class WindowShellFactory {
 public:
  virtual ~WindowShellFactory() = default;
  // Binds the server; fails with a display text (nothing is left running).
  virtual std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions options, std::string& error) = 0;
};

inline WindowShellFactory& window_shell_factory() { return current<WindowShellFactory>(); }

}  // namespace velk::platform
