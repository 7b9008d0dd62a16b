// The window shell's loopback HTTP server (Boost.Beast on one Asio thread),
// on every system: it serves the pages, carries invoke calls and event
// streams, and keeps the windows that the system's WindowHost shows the
// pages in (window_shell_server.h). See window_shell.h for the protocol.
//
// Every connection lives on the server thread, so slow or idle clients cost a
// socket and a little memory, never a thread. The handlers of keyed calls run
// on a small pool of their own, so a slow command never stalls the server.
#include <sodium.h>

// Beast's header names and values as std::string_view.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <set>
#include <thread>

#include "velk/base/hex.h"
#include "velk/base/json/writer.h"
#include "velk/platform/random.h"
#include "velk/platform/window_shell.h"
#include "window_shell_server.h"

namespace velk::platform::shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMaxHeldCalls = 16;
constexpr auto kTokenLifetime = 60s;
// The server: the largest request header, the time a keyed call's body and
// any answer may take, how long a closing connection is drained so that the
// client reads the answer before the close, how often a held call looks for
// its client, when an idle event stream is pinged, and the handler threads.
constexpr std::uint32_t kMaxHeader = 32u << 10;
constexpr auto kBodyDeadline = 60s;
constexpr auto kWriteDeadline = 30s;
constexpr auto kLingerTime = 2s;
constexpr auto kWatchEvery = 100ms;
constexpr auto kPingAfter = 15s;
constexpr std::size_t kHandlerThreads = 16;
constexpr std::string_view kInvokePrefix = "/__velk/invoke/";

std::string random_hex(std::string& error) {
  std::uint8_t bytes[32];
  if (!random().fill(bytes)) {
    error = "the random source failed";
    return {};
  }
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return std::string(hex, 64);
}

bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string sse_frame(std::string_view event, std::string_view payload_json) {
  std::string out = "event: ";
  out.append(event);
  out += "\ndata: ";
  // A line break outside a JSON string is white space, and one inside a string
  // is always escaped: the frame keeps its one data line.
  for (char c : payload_json) out.push_back(c == '\n' || c == '\r' ? ' ' : c);
  out += "\n\n";
  return out;
}

// The shell's own event bodies: {} and {"shown": bool}.
std::string empty_object_json() {
  json::Writer w;
  w.begin_object().end_object();
  return w.take();
}
std::string shown_json(bool shown) {
  json::Writer w;
  w.begin_object().key("shown").value(shown).end_object();
  return w.take();
}

bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (char c : event)
    if (c == '\r' || c == '\n') return false;
  return true;
}

struct WindowState {
  ShellWindow def;
  bool shown = false;
  bool app_window = false;     // opened as a visible app window (display only)
  std::uint64_t stream_gen = 0;  // generation of the current event stream
  bool connected = false;
  std::deque<std::string> frames;
  WindowId browser = 0;  // the system's window showing the page; 0: none
};

struct LaunchToken {
  std::string label;
  Clock::time_point expires;
};

// Lets answers given on any thread, at any time, reach the server thread
// while the server exists, and go nowhere after.
class Gate {
 public:
  explicit Gate(net::io_context& io) : io_(&io) {}
  template <class F>
  void post(F f) {
    std::lock_guard lock(m_);
    if (io_ != nullptr) net::post(*io_, std::move(f));
  }
  void close() {
    std::lock_guard lock(m_);
    io_ = nullptr;
  }

 private:
  std::mutex m_;
  net::io_context* io_;
};

class LoopbackShell final : public WindowShell, public std::enable_shared_from_this<LoopbackShell> {
 public:
  LoopbackShell(ShellConfig config, ShellOptions options, std::unique_ptr<WindowHost> host)
      : config_(std::move(config)), options_(std::move(options)), limits_(options_.limits), window_host_(std::move(host)) {}

  ~LoopbackShell() override { shutdown(); }

  bool start(std::string& error) {
    key_ = random_hex(error);
    if (key_.empty()) return false;
    headless_ = window_host_->headless();
    beast::error_code ec;
    const tcp::endpoint at(net::ip::address_v4::loopback(), config_.port);
    acceptor_.open(at.protocol(), ec);
    if (!ec) keep_from_children(static_cast<std::intptr_t>(acceptor_.native_handle()));
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error = "could not bind 127.0.0.1" + (config_.port ? ":" + std::to_string(config_.port) : std::string());
      return false;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    host_ = "127.0.0.1:" + std::to_string(port_);
    accept();
    server_thread_ = std::thread([this] {
      // A request whose handling throws leaves its connection to its
      // deadlines; the server goes on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
        }
      }
    });
    return true;
  }

  // ---- windows ----
  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(m_);
    return windows_.count(std::string(label)) != 0;
  }

  ShellStatus show(std::string_view label) override { return set_shown(label, true); }
  ShellStatus hide(std::string_view label) override { return set_shown(label, false); }

  ShellStatus unminimize(std::string_view label) override {
    std::lock_guard lock(m_);
    if (!windows_.count(std::string(label))) return err("window not found");
    return {};
  }

  ShellStatus focus(std::string_view label) override {
    std::lock_guard lock(m_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return err("window not found");
    if (!it->second.shown) return err("window is hidden");
    return {};
  }

  ShellStatus close(std::string_view label) override {
    bool last = false;
    {
      std::lock_guard lock(m_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return err("window not found");
      close_locked(it);
      last = windows_.empty() && running_;
    }
    changed();
    if (last) exit(0);
    return {};
  }

  std::optional<bool> is_visible(std::string_view label) const override {
    std::lock_guard lock(m_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second.shown && it->second.connected;
  }

  // ---- events ----
  ShellStatus emit(std::string_view label, std::string_view event, std::string_view payload) override {
    if (!valid_event_name(event)) return err("invalid event name");
    std::string frame = sse_frame(event, payload);
    {
      std::lock_guard lock(m_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return err("window not found");
      if (it->second.connected) it->second.frames.push_back(std::move(frame));
    }
    changed();
    return {};
  }

  void emit_all(std::string_view event, std::string_view payload) override {
    if (!valid_event_name(event)) return;
    std::string frame = sse_frame(event, payload);
    {
      std::lock_guard lock(m_);
      for (auto& [label, w] : windows_)
        if (w.connected) w.frames.push_back(frame);
    }
    changed();
  }

  // ---- event loop ----
  bool run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(m_);
      if (exit_requested_) return false;
      tasks_.push_back(std::move(task));
    }
    wake();
    return true;
  }

  void exit(int code) override {
    {
      std::lock_guard lock(m_);
      if (exit_requested_) return;
      exit_requested_ = true;
      exit_code_ = code;
    }
    wake();
  }

  int run(std::function<ShellStatus(WindowShell&)> ready, std::function<void(const std::string&)> fatal) override {
    if (!fatal) {
      fatal = [](const std::string& message) {
        std::fprintf(stderr, "%s\n", message.c_str());
        std::abort();
      };
    }
    {
      std::lock_guard lock(m_);
      running_ = true;
      for (const ShellWindow& def : config_.windows) {
        if (!def.create_at_start) continue;
        std::string error;
        if (!create_locked(def, error)) {
          m_.unlock();
          fatal("window shell setup failed: could not create window " + def.label + ": " + error);
          m_.lock();
        }
      }
    }
    if (ready) {
      ShellStatus s = ready(*this);
      if (!s.ok()) fatal("window shell setup failed: " + s.error());
    }
    std::unique_lock lock(m_);
    while (!exit_requested_) {
      if (tasks_.empty()) {
        window_host_->wait(lock, cv_, 250ms);
        reap_locked();
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    int code = exit_code_;
    tasks_.clear();
    lock.unlock();
    shutdown();
    return code;
  }

  std::string origin() const override { return origin_; }

 private:
  // ---- windows, under m_ ----
  bool create_locked(const ShellWindow& def, std::string& error) {
    if (windows_.count(def.label)) return true;
    WindowState w;
    w.def = def;
    w.shown = def.visible;
    auto& slot = windows_[def.label] = std::move(w);
    if (!launch_locked(slot, !headless_ && def.visible, error)) {
      windows_.erase(def.label);
      return false;
    }
    return true;
  }

  bool launch_locked(WindowState& w, bool app_window, std::string& error) {
    std::string token = random_hex(error);
    if (token.empty()) return false;
    tokens_[token] = LaunchToken{w.def.label, Clock::now() + kTokenLifetime};
    std::string page = w.def.page;
    if (!page.empty() && page.front() == '/') page.erase(0, 1);
    std::string url = origin_ + "/" + page + "#velk-launch=" + token;
    w.app_window = app_window;
    const bool use_browser = options_.browser == BrowserMode::Auto && window_host_->opens_windows();
    if (!use_browser) {
      if (options_.on_launch_url) {
        options_.on_launch_url(w.def.label, url);
      } else {
        std::fprintf(stderr, "VELK: open the window \"%s\" at %s\n", w.def.label.c_str(), url.c_str());
      }
      return true;
    }
    auto opened = window_host_->open(w.def, url, app_window);
    if (!opened.ok()) {
      error = opened.error();
      return false;
    }
    w.browser = opened.value();
    return true;
  }

  void end_browser_locked(WindowId& id) {
    if (id != 0) window_host_->end(id);
    id = 0;
  }

  void close_locked(std::map<std::string, WindowState>::iterator it) {
    WindowState& w = it->second;
    if (w.connected) w.frames.push_back(sse_frame("velk:close", empty_object_json()));
    w.stream_gen = 0;  // the open stream ends after sending what it holds
    closing_frames_[w.def.label] = std::move(w.frames);
    end_browser_locked(w.browser);
    for (auto t = tokens_.begin(); t != tokens_.end();) t = t->second.label == w.def.label ? tokens_.erase(t) : std::next(t);
    for (auto r = resumes_.begin(); r != resumes_.end();) r = r->second == w.def.label ? resumes_.erase(r) : std::next(r);
    windows_.erase(it);
  }

  ShellStatus set_shown(std::string_view label, bool shown) {
    {
      std::lock_guard lock(m_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return err("window not found");
      WindowState& w = it->second;
      if (w.shown == shown) return {};
      w.shown = shown;
      if (shown && !headless_ && !w.app_window && w.browser != 0) {
        // First show on a display: replace the headless page by an app window.
        end_browser_locked(w.browser);
        w.connected = false;
        ++w.stream_gen;
        std::string error;
        if (!launch_locked(w, true, error)) return err(error);
      } else if (w.connected) {
        w.frames.push_back(sse_frame("velk:window", shown_json(shown)));
      }
    }
    changed();
    return {};
  }

  // A window whose browser ended by itself closes.
  void reap_locked() {
    const std::vector<WindowId> gone = window_host_->reap();
    std::vector<std::string> ended;
    for (auto& [label, w] : windows_) {
      if (w.browser != 0 && std::find(gone.begin(), gone.end(), w.browser) != gone.end()) {
        w.browser = 0;
        ended.push_back(label);
      }
    }
    for (const auto& label : ended) close_locked(windows_.find(label));
    if (!ended.empty()) kick_streams();
    if (!ended.empty() && windows_.empty()) {
      exit_requested_ = true;
      exit_code_ = 0;
    }
  }

  void shutdown() {
    {
      std::lock_guard lock(m_);
      if (stopped_) return;
      stopped_ = true;
      exit_requested_ = true;
      for (auto it = windows_.begin(); it != windows_.end();) {
        auto next = std::next(it);
        close_locked(it);
        it = next;
      }
    }
    wake();
    stop_server();
    window_host_->end_all();
  }

  // ---- HTTP (on the server thread unless said otherwise) ----
  class Connection;
  friend class Connection;

  // Any thread: the event loop looks at its tasks again.
  void wake() {
    cv_.notify_all();
    window_host_->wake();
  }
  // Any thread: the event streams look at their frames again.
  void changed() {
    wake();
    kick_streams();
  }
  void kick_streams();
  void accept();
  void stop_server();  // any thread but the server's; returns once it has ended

  // Connection accounting: every open connection is in all_, the
  // unauthenticated ones also in unauth_, oldest first.
  void admit(Connection* c);
  void authenticate(Connection* c);
  void unauthenticate(Connection* c);
  void forget(Connection* c);
  void make_room();

  // Requests, once their header has been read.
  void route(Connection& c);
  void session(Connection& c);
  void invoke_head(Connection& c, std::string name);
  void invoke_body(Connection& c);
  void events(Connection& c);
  void asset(Connection& c);
  void stream_ended(const std::string& label, std::uint64_t gen);

  ShellConfig config_;
  ShellOptions options_;
  const ShellLimits limits_;
  const std::unique_ptr<WindowHost> window_host_;
  std::string key_;
  int port_ = 0;
  std::string origin_;
  std::string host_;
  bool headless_ = true;

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, WindowState> windows_;
  std::map<std::string, std::deque<std::string>> closing_frames_;
  std::map<std::string, LaunchToken> tokens_;
  std::map<std::string, std::string> resumes_;  // a window's resume secret -> its label
  std::deque<std::function<void()>> tasks_;
  std::uint64_t next_gen_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
  bool stopped_ = false;
  int exit_code_ = 0;

  // The server. Declared last: it goes first, and the connections it still
  // holds go with it.
  net::io_context io_{1};
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>(io_);
  tcp::acceptor acceptor_{io_};
  net::steady_timer accept_retry_{io_};
  std::list<Connection*> all_;
  std::list<Connection*> unauth_;
  std::set<Connection*> streams_;
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::thread server_thread_;
  net::thread_pool handlers_{kHandlerThreads};
};

// One client connection, on the server thread. It reads one request header
// at a time (within the header deadline), lets the shell judge it, and then
// answers, holds the call, reads the body of a keyed call, or carries an
// event stream. Asynchronous operations keep it alive; close() ends it at
// once, and completions that arrive after that do nothing.
class LoopbackShell::Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Request = http::request<http::string_body>;
  using Response = http::response<http::string_body>;

  Connection(LoopbackShell& shell, tcp::socket socket)
      : shell_(shell), stream_(std::move(socket)), buffer_(2 * kMaxHeader), timer_(stream_.get_executor()) {}

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    shell_.admit(this);
    read_header();
  }

  const Request& request() const { return parser_->get(); }
  const http::request_parser<http::string_body>& parser() const { return *parser_; }
  bool closed() const { return closed_; }
  bool peer_is_loopback() const {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    return !ec && peer.address() == net::ip::address_v4::loopback();
  }
  int peer_port() const {
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    return ec ? -1 : peer.port();
  }
  // A body the request announced that has not been read.
  bool body_unread() const { return parser_->chunked() || parser_->content_length().value_or(0) > 0; }

  // Answers the request; the connection then reads the next one, or closes.
  void respond(http::status status, std::string body = {}, std::string_view type = {},
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto res = std::make_unique<Response>(status, request().version());
    for (const auto& [k, v] : headers) res->insert(k, v);
    if (!type.empty()) res->set(http::field::content_type, type);
    res->body() = std::move(body);
    res->prepare_payload();
    send(std::move(res));
  }
  // Answers and closes whatever the request said.
  void refuse(http::status status, std::string text) {
    keep_alive_ = false;
    respond(status, std::move(text), "text/plain");
  }
  void send(std::unique_ptr<Response> res) {
    if (closed_) return;
    phase_ = Phase::Writing;
    timer_.cancel();
    res->keep_alive(keep_alive_);
    response_ = std::move(res);
    stream_.expires_after(kWriteDeadline);
    http::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->response_.reset();
      self->stream_.expires_never();
      if (ec) return self->close();
      if (self->keep_alive_) return self->read_header();
      self->linger();
    });
  }

  // A call that is not answered: nothing more is read or written until the
  // client goes, the shell stops, or the connection is closed to make room.
  void hold() {
    if (shell_.held_ >= kMaxHeldCalls) return close();
    ++shell_.held_;
    held_ = true;
    phase_ = Phase::Held;
    watch();
  }

  // A keyed call's body, up to `limit`; then the shell's invoke_body().
  void read_body(std::size_t limit) {
    phase_ = Phase::Body;
    parser_->body_limit(limit);
    keep_alive_ = request().keep_alive();
    if (beast::iequals(request()[http::field::expect], "100-continue")) {
      interim_ = std::make_unique<http::response<http::empty_body>>(http::status::continue_, request().version());
      stream_.expires_after(kWriteDeadline);
      http::async_write(stream_, *interim_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        self->interim_.reset();
        if (ec) return self->close();
        self->read_rest();
      });
      return;
    }
    read_rest();
  }

  // Waits for the answer of a call handed to its handler.
  void await_answer() {
    phase_ = Phase::Waiting;
    watch();
  }
  void answered(bool resolved, std::string json) {
    if (closed_ || phase_ != Phase::Waiting) return;
    respond(http::status::ok, std::move(json), "application/json",
            {{"X-Velk-Outcome", resolved ? "resolved" : "rejected"}, {"Cache-Control", "no-store"}});
  }
  // Every copy of the call's reply is gone unanswered: no answer will come.
  void abandoned() {
    if (!closed_ && phase_ == Phase::Waiting) close();
  }

  // The event stream of one window (generation `gen`), until the window
  // closes, a newer stream replaces it, the client goes or the shell stops.
  void stream(std::string label, std::uint64_t gen) {
    phase_ = Phase::Streaming;
    keep_alive_ = false;
    stream_label_ = std::move(label);
    stream_gen_ = gen;
    shell_.streams_.insert(this);
    head_ = std::make_unique<http::response<http::empty_body>>(http::status::ok, request().version());
    head_->set(http::field::content_type, "text/event-stream");
    head_->set(http::field::cache_control, "no-store");
    head_->keep_alive(false);
    head_->chunked(true);
    serializer_ = std::make_unique<http::response_serializer<http::empty_body>>(*head_);
    writing_ = true;
    stream_.expires_after(kWriteDeadline);
    http::async_write_header(stream_, *serializer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->writing_ = false;
      self->stream_.expires_never();
      if (ec) return self->close();
      self->last_write_ = Clock::now();
      self->discard_input();  // notices the client going at once
      self->pump();
    });
  }

  // Writes what the stream's window has for it, ends the stream, or waits.
  void pump() {
    if (closed_ || phase_ != Phase::Streaming || writing_) return;
    std::string out;
    bool end = false;
    {
      std::lock_guard lock(shell_.m_);
      auto it = shell_.windows_.find(stream_label_);
      const bool current = it != shell_.windows_.end() && it->second.stream_gen == stream_gen_;
      std::deque<std::string>* frames = nullptr;
      if (current) {
        frames = &it->second.frames;
      } else if (auto c = shell_.closing_frames_.find(stream_label_); c != shell_.closing_frames_.end()) {
        frames = &c->second;
      }
      if (frames != nullptr && !frames->empty()) {
        for (auto& f : *frames) out += f;
        frames->clear();
      } else if (!current || shell_.stopped_) {
        end = true;
        shell_.closing_frames_.erase(stream_label_);
        if (current) it->second.connected = false;
      } else if (Clock::now() - last_write_ >= kPingAfter) {
        out = ": ping\n\n";
      }
    }
    if (end) {
      writing_ = true;
      stream_.expires_after(kWriteDeadline);
      net::async_write(stream_, http::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (self->closed_) return;
        self->writing_ = false;
        self->stream_.expires_never();
        if (ec) return self->close();
        self->linger();
      });
      return;
    }
    if (!out.empty()) {
      out_ = std::move(out);
      writing_ = true;
      stream_.expires_after(kWriteDeadline);
      net::async_write(stream_, http::make_chunk(net::buffer(out_)),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (self->closed_) return;
                         self->writing_ = false;
                         self->stream_.expires_never();
                         if (ec) return self->close();
                         self->last_write_ = Clock::now();
                         self->pump();
                       });
      return;
    }
    timer_.expires_at(last_write_ + kPingAfter);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->pump();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (held_) --shell_.held_;
    held_ = false;
    shell_.forget(this);
    if (!stream_label_.empty()) shell_.stream_ended(stream_label_, stream_gen_);
    timer_.cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

 private:
  enum class Phase { Header, Body, Held, Waiting, Writing, Streaming, Lingering };
  friend class LoopbackShell;

  void read_header() {
    if (closed_) return;
    phase_ = Phase::Header;
    shell_.unauthenticate(this);
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMaxHeader);
    // The body's size is judged with the rest of the request (route()).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(shell_.limits_.header_deadline);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->stream_.expires_never();
      if (ec) return self->read_failed(ec);
      self->shell_.route(*self);
    });
  }

  void read_rest() {
    stream_.expires_after(kBodyDeadline);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      self->stream_.expires_never();
      if (ec == http::error::body_limit) return self->refuse(http::status::payload_too_large, "Payload Too Large");
      if (ec) return self->read_failed(ec);
      self->shell_.invoke_body(*self);
    });
  }

  // A request that does not parse is refused; a client that went, or ran
  // out of time, is closed.
  void read_failed(beast::error_code ec) {
    const bool malformed = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                           ec != http::error::end_of_stream && ec != http::error::partial_message;
    if (malformed) return refuse(http::status::bad_request, "Bad Request");
    close();
  }

  // Looks for the client of a held or waiting call every little while.
  void watch() {
    timer_.expires_after(kWatchEvery);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closed_ || (self->phase_ != Phase::Held && self->phase_ != Phase::Waiting)) return;
      if (peer_gone(static_cast<std::intptr_t>(self->stream_.socket().native_handle()))) return self->close();
      self->watch();
    });
  }

  // After the last answer: no more is sent, and what the client still sends
  // is read and dropped for a while, so that it reads the answer before the
  // close rather than a reset.
  void linger() {
    if (shell_.stopping_) return close();
    phase_ = Phase::Lingering;
    shell_.unauthenticate(this);
    if (closed_) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    timer_.expires_after(kLingerTime);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->close();
    });
    discard_input();
  }

  // Reads and drops everything until the client closes or fails.
  void discard_input() {
    if (discarding_) return;
    discarding_ = true;
    read_and_drop();
  }
  void read_and_drop() {
    stream_.socket().async_read_some(net::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->closed_) return;
      if (ec) return self->close();
      self->read_and_drop();
    });
  }

  LoopbackShell& shell_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  net::steady_timer timer_;
  Phase phase_ = Phase::Header;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool held_ = false;
  bool discarding_ = false;
  std::string command_;  // of the keyed call whose body is being read
  std::unique_ptr<Response> response_;
  std::unique_ptr<http::response<http::empty_body>> interim_;
  // The event stream.
  std::string stream_label_;
  std::uint64_t stream_gen_ = 0;
  std::unique_ptr<http::response<http::empty_body>> head_;
  std::unique_ptr<http::response_serializer<http::empty_body>> serializer_;
  std::string out_;
  bool writing_ = false;
  Clock::time_point last_write_;
  std::array<char, 4096> scratch_{};
  // Places in the shell's lists.
  std::list<Connection*>::iterator all_pos_;
  std::list<Connection*>::iterator unauth_pos_;
  bool unauthenticated_ = false;
};

void LoopbackShell::kick_streams() {
  net::post(io_, [this] {
    const std::vector<Connection*> streams(streams_.begin(), streams_.end());
    for (Connection* c : streams)
      if (streams_.count(c)) c->pump();
  });
}

void LoopbackShell::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      accept_retry_.expires_after(50ms);
      accept_retry_.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
    std::make_shared<Connection>(*this, std::move(socket))->start();
    accept();
  });
}

void LoopbackShell::stop_server() {
  if (server_thread_.joinable()) {
    // Event streams send what they hold (a closing window's "velk:close")
    // and end; everything else closes at once, and after a moment so does
    // whatever is left.
    auto done = std::make_shared<net::steady_timer>(io_);
    net::post(io_, [this, done] {
      stopping_ = true;
      beast::error_code ec;
      acceptor_.close(ec);
      accept_retry_.cancel();
      const std::vector<Connection*> open(all_.begin(), all_.end());
      for (Connection* c : open) {
        if (streams_.count(c)) {
          c->pump();
        } else {
          c->close();
        }
      }
      if (all_.empty()) return io_.stop();
      done->expires_after(500ms);
      done->async_wait([this](beast::error_code) {
        const std::vector<Connection*> rest(all_.begin(), all_.end());
        for (Connection* c : rest) c->close();
        io_.stop();
      });
    });
    server_thread_.join();
  }
  gate_->close();
  handlers_.stop();
  handlers_.join();
}

void LoopbackShell::admit(Connection* c) {
  c->all_pos_ = all_.insert(all_.end(), c);
  c->unauth_pos_ = unauth_.insert(unauth_.end(), c);
  c->unauthenticated_ = true;
  make_room();
}

void LoopbackShell::authenticate(Connection* c) {
  if (!c->unauthenticated_) return;
  unauth_.erase(c->unauth_pos_);
  c->unauthenticated_ = false;
}

// Also marks a connection that is still unauthenticated as the newest.
void LoopbackShell::unauthenticate(Connection* c) {
  if (c->unauthenticated_) unauth_.erase(c->unauth_pos_);
  c->unauth_pos_ = unauth_.insert(unauth_.end(), c);
  c->unauthenticated_ = true;
  make_room();
}

void LoopbackShell::forget(Connection* c) {
  all_.erase(c->all_pos_);
  if (c->unauthenticated_) unauth_.erase(c->unauth_pos_);
  c->unauthenticated_ = false;
  streams_.erase(c);
  if (stopping_ && all_.empty()) io_.stop();
}

// The oldest unauthenticated connections close while there are too many of
// them, or too many connections in all.
void LoopbackShell::make_room() {
  while (!unauth_.empty() &&
         (unauth_.size() > limits_.max_unauthenticated || all_.size() > limits_.max_connections)) {
    unauth_.front()->close();
  }
}

// The value of a header given exactly once; empty otherwise.
std::string_view single(const http::request<http::string_body>& req, std::string_view name) {
  if (req.count(name) != 1) return {};
  return req[name];
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether the request's length is unambiguous, as one reader and any other
// would both see it.
bool framing_ok(const http::request<http::string_body>& req) {
  if (req.count(http::field::host) > 1 || req.count(http::field::content_length) > 1 ||
      req.count(http::field::transfer_encoding) > 1)
    return false;
  if (req.count(http::field::content_length) == 1 && !all_digits(req[http::field::content_length])) return false;
  if (req.count(http::field::transfer_encoding) == 1 &&
      (req.count(http::field::content_length) != 0 || !beast::iequals(req[http::field::transfer_encoding], "chunked")))
    return false;
  return true;
}

void LoopbackShell::route(Connection& c) {
  const auto& req = c.request();
  if (!framing_ok(req)) return c.refuse(http::status::bad_request, "Bad Request");
  const std::size_t origins = req.count(http::field::origin);
  const bool origin_ok = origins == 0 || (origins == 1 && req[http::field::origin] == origin_);
  if (!c.peer_is_loopback() || single(req, "Host") != host_ || !origin_ok)
    return c.refuse(http::status::forbidden, "Forbidden");
  // A body this request does not need is not read: the connection closes
  // after the answer.
  c.keep_alive_ = req.keep_alive() && !c.body_unread();
  const std::string_view target = req.target();
  const std::string path = percent_decode(target.substr(0, target.find('?')));
  const http::verb method = req.method();
  if (method == http::verb::post && path == "/__velk/session") return session(c);
  if (method == http::verb::post && path.size() > kInvokePrefix.size() && path.starts_with(kInvokePrefix))
    return invoke_head(c, path.substr(kInvokePrefix.size()));
  if (method == http::verb::get && path == "/__velk/events") return events(c);
  if (method == http::verb::get || method == http::verb::head) return asset(c);
  c.respond(http::status::not_found, "Not Found", "text/plain");
}

void LoopbackShell::session(Connection& c) {
  const std::string token(single(c.request(), "X-Velk-Launch"));
  const std::string resume(single(c.request(), "X-Velk-Resume"));
  const bool this_user = peer_is_this_user(c.peer_port(), port_);
  std::string label;
  std::string next;
  {
    std::lock_guard lock(m_);
    auto it = token.size() == 64 ? tokens_.find(token) : tokens_.end();
    if (it != tokens_.end()) {
      if (it->second.expires > Clock::now()) label = it->second.label;
      tokens_.erase(it);  // one use, whatever the outcome below
    } else if (auto r = token.empty() && resume.size() == 64 ? resumes_.find(resume) : resumes_.end(); r != resumes_.end()) {
      if (windows_.count(r->second) != 0) label = r->second;
      resumes_.erase(r);  // one use, whatever the outcome below
    }
    if (!label.empty() && this_user) {
      std::string error;
      next = random_hex(error);
      if (!next.empty()) resumes_[next] = label;
    }
  }
  if (label.empty() || next.empty()) return c.respond(http::status::forbidden, "Forbidden", "text/plain");
  json::Writer w;
  w.begin_object().key("key").value(key_).key("label").value(label).key("resume").value(next).end_object();
  c.respond(http::status::ok, w.take(), "application/json", {{"Cache-Control", "no-store"}});
}

void LoopbackShell::invoke_head(Connection& c, std::string name) {
  const auto& req = c.request();
  bool window_known = false;
  if (const std::string label(single(req, "X-Velk-Window")); !label.empty()) {
    std::lock_guard lock(m_);
    window_known = windows_.count(label) != 0;
  }
  if (!same_secret(std::string(single(req, "X-Velk-Key")), key_) || !window_known) return c.hold();
  authenticate(&c);
  if (c.parser().content_length().value_or(0) > limits_.max_body)
    return c.refuse(http::status::payload_too_large, "Payload Too Large");
  c.command_ = std::move(name);
  c.read_body(limits_.max_body);
}

void LoopbackShell::invoke_body(Connection& c) {
  const auto& req = c.request();
  // The answer reaches the connection, if it is still there, on the server
  // thread; when every copy of the reply is gone unanswered, so does the news.
  struct Abandon {
    Abandon(std::shared_ptr<Gate> g, std::weak_ptr<Connection> c) : gate(std::move(g)), conn(std::move(c)) {}
    Abandon(const Abandon&) = delete;
    Abandon& operator=(const Abandon&) = delete;
    std::shared_ptr<Gate> gate;
    std::weak_ptr<Connection> conn;
    ~Abandon() {
      gate->post([conn = conn] {
        if (auto c = conn.lock()) c->abandoned();
      });
    }
  };
  std::weak_ptr<Connection> weak = c.shared_from_this();
  auto abandon = std::make_shared<Abandon>(gate_, weak);
  InvokeReply reply([gate = gate_, weak, abandon](bool resolved, std::string json) {
    gate->post([weak, resolved, json = std::move(json)]() mutable {
      if (auto conn = weak.lock()) conn->answered(resolved, std::move(json));
    });
  });
  abandon.reset();
  InvokeCall call{std::move(c.command_), false, {}, {}, std::string(single(req, "X-Velk-Window")), reply};
  std::string body = std::move(c.parser_->get().body());
  if (std::string_view(req[http::field::content_type]).starts_with("application/json")) {
    call.args = body.empty() ? empty_object_json() : std::move(body);
  } else {
    call.raw = true;
    call.bytes = std::move(body);
    const std::string args = percent_decode(single(req, "X-Velk-Args"));
    call.args = args.empty() ? empty_object_json() : args;
  }
  reply = InvokeReply(nullptr);  // the call holds the reply now
  c.await_answer();
  net::post(handlers_, [this, call = std::move(call)]() mutable {
    try {
      deliver_call(config_, std::move(call));
    } catch (...) {
      // A handler that throws gives no answer: the call is abandoned.
    }
  });
}

void LoopbackShell::events(Connection& c) {
  const auto& req = c.request();
  if (!same_secret(std::string(single(req, "X-Velk-Key")), key_)) return c.respond(http::status::forbidden);
  const std::string label(single(req, "X-Velk-Window"));
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(m_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return c.respond(http::status::not_found);
    WindowState& w = it->second;
    gen = ++next_gen_;
    w.stream_gen = gen;
    w.connected = true;
    w.frames.clear();
    w.frames.push_back(sse_frame("velk:window", shown_json(w.shown)));
  }
  authenticate(&c);
  c.stream(label, gen);
  changed();  // a stream this one replaces ends
}

void LoopbackShell::stream_ended(const std::string& label, std::uint64_t gen) {
  std::lock_guard lock(m_);
  auto it = windows_.find(label);
  if (it != windows_.end() && it->second.stream_gen == gen) it->second.connected = false;
}

void LoopbackShell::asset(Connection& c) {
  const auto& req = c.request();
  std::optional<AssetResponse> a;
  if (config_.assets) {
    AssetRequest ar{std::string(req.target()),
                    std::string_view(req[http::field::accept_encoding]).find("br") != std::string_view::npos};
    a = config_.assets(ar);
  }
  if (!a) return c.respond(http::status::not_found, "Not Found", "text/plain");
  std::vector<std::pair<std::string, std::string>> headers = std::move(a->headers);
  if (!a->content_encoding.empty()) headers.emplace_back("Content-Encoding", a->content_encoding);
  const auto status = static_cast<http::status>(a->status);
  if (req.method() != http::verb::head) return c.respond(status, std::move(a->body), a->content_type, headers);
  // HEAD: the length of the body that GET would send, and no body.
  auto res = std::make_unique<Connection::Response>(status, req.version());
  for (const auto& [k, v] : headers) res->insert(k, v);
  if (!a->content_type.empty()) res->set(http::field::content_type, a->content_type);
  res->content_length(a->body.size());
  c.send(std::move(res));
}

}  // namespace

std::shared_ptr<WindowShell> build_loopback_shell(ShellConfig config, ShellOptions options,
                                                  std::unique_ptr<WindowHost> host, std::string& error) {
  auto shell = std::make_shared<LoopbackShell>(std::move(config), std::move(options), std::move(host));
  if (!shell->start(error)) return nullptr;
  return shell;
}

}  // namespace velk::platform::shell
