// The window shell on this machine: a loopback HTTP server (cpp-httplib) that
// serves the pages, carries invoke calls and event streams, and browser
// windows (Chromium) that show the pages. See window_shell.h for the protocol.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "velk/base/json/writer.h"
#include "velk/platform/random.h"
#include "velk/platform/window_shell.h"

extern char** environ;

namespace velk::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::size_t kMaxHeldCalls = 16;
constexpr std::size_t kMaxInvokeBody = 64u << 20;
constexpr auto kTokenLifetime = 60s;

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

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// The accepted socket of a request, found by its two ports (the handler is not
// given it). -1 when not found.
int connection_fd(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in a{}, b{};
    socklen_t la = sizeof a, lb = sizeof b;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&a), &la) != 0 || a.sin_family != AF_INET) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&b), &lb) != 0) continue;
    if (ntohs(a.sin_port) == local_port && ntohs(b.sin_port) == remote_port) {
      found = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool peer_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Whether the loopback peer socket (127.0.0.1:peer_port -> 127.0.0.1:our_port)
// belongs to this user, from /proc/net/tcp.
bool peer_is_this_user(int peer_port, int our_port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    unsigned local_ip = 0, local_port = 0, rem_ip = 0, rem_port = 0, state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &local_ip, &local_port,
                    &rem_ip, &rem_port, &state, &uid) != 6)
      continue;
    if (local_port == static_cast<unsigned>(peer_port) && rem_port == static_cast<unsigned>(our_port))
      return uid == ::geteuid();
  }
  return false;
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

struct Browser {
  pid_t pid = -1;
  std::filesystem::path profile;
};

struct WindowState {
  ShellWindow def;
  bool shown = false;
  bool app_window = false;     // opened as a visible app window (display only)
  std::uint64_t stream_gen = 0;  // generation of the current event stream
  bool connected = false;
  std::deque<std::string> frames;
  Browser browser;
};

struct LaunchToken {
  std::string label;
  Clock::time_point expires;
};

class HostWindowShell final : public WindowShell, public std::enable_shared_from_this<HostWindowShell> {
 public:
  HostWindowShell(ShellConfig config, ShellOptions options) : config_(std::move(config)), options_(std::move(options)) {}

  ~HostWindowShell() override { shutdown(); }

  bool start(std::string& error) {
    key_ = random_hex(error);
    if (key_.empty()) return false;
    const char* forced = std::getenv("VELK_SHELL_HEADLESS");
    headless_ = (forced != nullptr && std::string_view(forced) == "1") ||
                !(env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"));
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_payload_max_length(kMaxInvokeBody);
    server_.set_keep_alive_timeout(5);
    routes();
    int port = 0;
    if (config_.port == 0) {
      port = server_.bind_to_any_port("127.0.0.1");
    } else {
      port = server_.bind_to_port("127.0.0.1", config_.port) ? config_.port : -1;
    }
    if (port <= 0) {
      error = "could not bind 127.0.0.1" + (config_.port ? ":" + std::to_string(config_.port) : std::string());
      return false;
    }
    port_ = port;
    origin_ = "http://127.0.0.1:" + std::to_string(port_);
    host_ = "127.0.0.1:" + std::to_string(port_);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The server's stop() does nothing before its loop runs, and a shell that
    // ends at once would then wait on accept() for ever: wait for the loop.
    const auto until = Clock::now() + 5s;
    while (!server_.is_running() && Clock::now() < until) std::this_thread::sleep_for(1ms);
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
    cv_.notify_all();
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
    cv_.notify_all();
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
    cv_.notify_all();
  }

  // ---- event loop ----
  bool run_on_main(std::function<void()> task) override {
    {
      std::lock_guard lock(m_);
      if (exit_requested_) return false;
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }

  void exit(int code) override {
    {
      std::lock_guard lock(m_);
      if (exit_requested_) return;
      exit_requested_ = true;
      exit_code_ = code;
    }
    cv_.notify_all();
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
        cv_.wait_for(lock, 250ms);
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
    bool use_browser = options_.browser == BrowserMode::Auto && ::access(kChromium, X_OK) == 0;
    if (!use_browser) {
      if (options_.on_launch_url) {
        options_.on_launch_url(w.def.label, url);
      } else {
        std::fprintf(stderr, "VELK: open the window \"%s\" at %s\n", w.def.label.c_str(), url.c_str());
      }
      return true;
    }
    return spawn_browser(w, url, app_window, error);
  }

  bool spawn_browser(WindowState& w, const std::string& url, bool app_window, std::string& error) {
    std::string base = "/tmp";
    if (const char* t = std::getenv("XDG_RUNTIME_DIR"); t && t[0] == '/') {
      base = t;
    } else if (const char* t2 = std::getenv("TMPDIR"); t2 && t2[0] == '/') {
      base = t2;
    }
    std::string tmpl = base + "/velk-shell-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error = std::string("could not create the browser profile folder: ") + std::strerror(errno);
      return false;
    }
    std::vector<std::string> args = {kChromium, "--user-data-dir=" + tmpl};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    for (const char* f : {"--disable-gpu", "--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--no-first-run", "--no-default-browser-check"})
      args.push_back(f);
    args.push_back("--window-size=" + std::to_string(static_cast<int>(w.def.width)) + "," +
                   std::to_string(static_cast<int>(w.def.height)));
    if (app_window) {
      args.push_back("--app=" + url);
    } else {
      args.push_back("--headless");
      args.push_back(url);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kChromium, &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      std::error_code ec;
      std::filesystem::remove_all(tmpl, ec);
      error = std::string("could not start the browser: ") + std::strerror(rc);
      return false;
    }
    w.browser = Browser{pid, tmpl};
    return true;
  }

  void end_browser_locked(Browser& b) {
    if (b.pid > 0) {
      ::kill(-b.pid, SIGTERM);
      dying_.push_back(b);
    }
    b = Browser{};
  }

  void close_locked(std::map<std::string, WindowState>::iterator it) {
    WindowState& w = it->second;
    if (w.connected) w.frames.push_back(sse_frame("velk:close", empty_object_json()));
    w.stream_gen = 0;  // the open stream ends after sending what it holds
    closing_frames_[w.def.label] = std::move(w.frames);
    end_browser_locked(w.browser);
    for (auto t = tokens_.begin(); t != tokens_.end();) t = t->second.label == w.def.label ? tokens_.erase(t) : std::next(t);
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
      if (shown && !headless_ && !w.app_window && w.browser.pid > 0) {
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
    cv_.notify_all();
    return {};
  }

  // Browsers that ended: their profile folders go, and a window whose browser
  // ended by itself closes.
  void reap_locked() {
    for (auto it = dying_.begin(); it != dying_.end();) {
      int status = 0;
      if (::waitpid(it->pid, &status, WNOHANG) == it->pid) {
        std::error_code ec;
        std::filesystem::remove_all(it->profile, ec);
        it = dying_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::string> ended;
    for (auto& [label, w] : windows_) {
      int status = 0;
      if (w.browser.pid > 0 && ::waitpid(w.browser.pid, &status, WNOHANG) == w.browser.pid) {
        std::error_code ec;
        std::filesystem::remove_all(w.browser.profile, ec);
        w.browser = Browser{};
        ended.push_back(label);
      }
    }
    for (const auto& label : ended) close_locked(windows_.find(label));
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
    cv_.notify_all();
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    std::lock_guard lock(m_);
    auto deadline = Clock::now() + 2s;
    while (!dying_.empty()) {
      for (auto it = dying_.begin(); it != dying_.end();) {
        int status = 0;
        if (Clock::now() >= deadline) ::kill(-it->pid, SIGKILL);
        pid_t r = ::waitpid(it->pid, &status, Clock::now() >= deadline ? 0 : WNOHANG);
        if (r == it->pid || r < 0) {
          std::error_code ec;
          std::filesystem::remove_all(it->profile, ec);
          it = dying_.erase(it);
        } else {
          ++it;
        }
      }
      if (!dying_.empty()) std::this_thread::sleep_for(20ms);
    }
  }

  // ---- HTTP ----
  bool key_ok(const httplib::Request& req) const { return same_secret(req.get_header_value("X-Velk-Key"), key_); }

  // Holds a connection without answering until the client goes away, `done`
  // becomes true or the shell stops. Returns true when the wait ended because
  // of `done`.
  template <class Done>
  bool hold(const httplib::Request& req, Done done) {
    int fd = connection_fd(req.local_port, req.remote_port);
    std::unique_lock lock(m_);
    for (;;) {
      if (done()) return true;
      if (stopped_ || peer_gone(fd)) break;
      cv_.wait_for(lock, 100ms);
    }
    lock.unlock();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // nothing the server writes now reaches the client
    return false;
  }

  void drop_unanswered(const httplib::Request& req) {
    {
      std::lock_guard lock(m_);
      if (held_ >= kMaxHeldCalls) {
        int fd = connection_fd(req.local_port, req.remote_port);
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        return;
      }
      ++held_;
    }
    hold(req, [] { return false; });
    std::lock_guard lock(m_);
    --held_;
  }

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      bool ok = req.remote_addr == "127.0.0.1" && req.get_header_value("Host") == host_ &&
                (!req.has_header("Origin") || req.get_header_value("Origin") == origin_);
      if (ok) return httplib::Server::HandlerResponse::Unhandled;
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });

    server_.Post("/__velk/session", [this](const httplib::Request& req, httplib::Response& res) {
      std::string token = req.get_header_value("X-Velk-Launch");
      std::string label;
      {
        std::lock_guard lock(m_);
        auto it = token.size() == 64 ? tokens_.find(token) : tokens_.end();
        if (it != tokens_.end()) {
          if (it->second.expires > Clock::now()) label = it->second.label;
          tokens_.erase(it);  // one use, whatever the outcome below
        }
      }
      if (label.empty() || !peer_is_this_user(req.remote_port, port_)) {
        res.status = 403;
        res.set_content("Forbidden", "text/plain");
        return;
      }
      res.set_header("Cache-Control", "no-store");
      json::Writer w;
      w.begin_object().key("key").value(key_).key("label").value(label).end_object();
      res.set_content(w.take(), "application/json");
    });

    server_.Post(R"(/__velk/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (!key_ok(req)) return drop_unanswered(req);
      invoke(req, res);
    });

    server_.Get("/__velk/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (!key_ok(req)) {
        res.status = 403;
        return;
      }
      events(req.get_header_value("X-Velk-Window"), res);
    });

    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::optional<AssetResponse> a;
      if (config_.assets) {
        AssetRequest ar{req.target, req.get_header_value("Accept-Encoding").find("br") != std::string::npos};
        a = config_.assets(ar);
      }
      if (!a) {
        res.status = 404;
        res.set_content("Not Found", "text/plain");
        return;
      }
      res.status = a->status;
      for (auto& [k, v] : a->headers) res.set_header(k, v);
      if (!a->content_encoding.empty()) res.set_header("Content-Encoding", a->content_encoding);
      // A provider with a known length is sent as it is: the server library
      // would otherwise compress text bodies again over an encoding the
      // provider already chose.
      auto body = std::make_shared<std::string>(std::move(a->body));
      res.set_content_provider(body->size(), a->content_type,
                               [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                 return sink.write(body->data() + offset, length);
                               });
    });
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    struct Slot {
      bool done = false;
      bool resolved = false;
      bool abandoned = false;
      std::string value;  // JSON text
    };
    auto slot = std::make_shared<Slot>();
    // Marks the call abandoned when every copy of its reply is gone
    // unanswered. Replies may outlive the shell, so it is reached weakly.
    std::weak_ptr<HostWindowShell> weak = weak_from_this();
    struct Guard {
      std::shared_ptr<Slot> slot;
      std::weak_ptr<HostWindowShell> shell;
      ~Guard() {
        if (auto s = shell.lock()) {
          {
            std::lock_guard lock(s->m_);
            if (!slot->done) slot->abandoned = true;
          }
          s->cv_.notify_all();
        }
      }
    };
    auto guard = std::make_shared<Guard>();
    guard->slot = slot;
    guard->shell = weak;
    InvokeReply reply([weak, slot, guard](bool resolved, std::string value) {
      if (auto s = weak.lock()) {
        {
          std::lock_guard lock(s->m_);
          slot->done = true;
          slot->resolved = resolved;
          slot->value = std::move(value);
        }
        s->cv_.notify_all();
      }
    });
    guard.reset();

    InvokeCall call{req.matches[1].str(), false, {}, {}, req.get_header_value("X-Velk-Window"), reply};
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) == 0) {
      call.args = req.body.empty() ? empty_object_json() : req.body;
    } else {
      call.raw = true;
      call.bytes = req.body;
    }
    if (!reply.answered()) {
      std::string name = call.command;
      bool is_plugin = name.rfind("plugin:", 0) == 0;
      bool handled = false;
      if (is_plugin && config_.plugin) {
        config_.plugin(std::move(call));
        handled = true;
      } else if (!is_plugin && config_.invoke) {
        handled = config_.invoke(std::move(call));
      }
      if (!handled) reply.reject("Command " + name + " not found");
    }
    reply = InvokeReply(nullptr);  // let go of our copy
    if (!hold(req, [&] { return slot->done || slot->abandoned; }) || !slot->done) return;
    res.status = 200;
    res.set_header("X-Velk-Outcome", slot->resolved ? "resolved" : "rejected");
    res.set_header("Cache-Control", "no-store");
    res.set_content(slot->value, "application/json");
  }

  void events(const std::string& label, httplib::Response& res) {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(m_);
      auto it = windows_.find(label);
      if (it == windows_.end()) {
        res.status = 404;
        return;
      }
      WindowState& w = it->second;
      gen = ++next_gen_;
      w.stream_gen = gen;
      w.connected = true;
      w.frames.clear();
      w.frames.push_back(sse_frame("velk:window", shown_json(w.shown)));
    }
    cv_.notify_all();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, label, gen](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(m_);
          auto last_write = Clock::now();
          for (;;) {
            auto it = windows_.find(label);
            bool current = it != windows_.end() && it->second.stream_gen == gen;
            std::deque<std::string>* frames = nullptr;
            if (current) {
              frames = &it->second.frames;
            } else if (auto c = closing_frames_.find(label); c != closing_frames_.end()) {
              frames = &c->second;
            }
            if (frames && !frames->empty()) {
              std::string out;
              for (auto& f : *frames) out += f;
              frames->clear();
              lock.unlock();
              bool ok = sink.write(out.data(), out.size());
              lock.lock();
              if (!ok) break;
              last_write = Clock::now();
              continue;
            }
            if (!current || stopped_) break;
            if (Clock::now() - last_write > 15s) {
              lock.unlock();
              bool ok = sink.write(": ping\n\n", 8);
              lock.lock();
              if (!ok) break;
              last_write = Clock::now();
            }
            cv_.wait_for(lock, 100ms);
          }
          closing_frames_.erase(label);
          auto it = windows_.find(label);
          if (it != windows_.end() && it->second.stream_gen == gen) it->second.connected = false;
          lock.unlock();
          sink.done();
          return true;
        },
        [this, label, gen](bool) {
          std::lock_guard lock(m_);
          auto it = windows_.find(label);
          if (it != windows_.end() && it->second.stream_gen == gen) it->second.connected = false;
        });
  }

  ShellConfig config_;
  ShellOptions options_;
  httplib::Server server_;
  std::thread server_thread_;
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
  std::vector<Browser> dying_;
  std::deque<std::function<void()>> tasks_;
  std::uint64_t next_gen_ = 0;
  std::size_t held_ = 0;
  bool running_ = false;
  bool exit_requested_ = false;
  bool stopped_ = false;
  int exit_code_ = 0;
};

class HostWindowShellFactory final : public WindowShellFactory {
 public:
  std::shared_ptr<WindowShell> build(ShellConfig config, ShellOptions options, std::string& error) override {
    auto shell = std::make_shared<HostWindowShell>(std::move(config), std::move(options));
    if (!shell->start(error)) return nullptr;
    return shell;
  }
};

}  // namespace

template <>
WindowShellFactory& host_instance<WindowShellFactory>() {
  static HostWindowShellFactory instance;
  return instance;
}

}  // namespace velk::platform
