// The window shell's HTTP protocol, driven from C++ as a page would (no browser).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "velk/base/json/codec.h"
#include "velk/platform/window_shell.h"

namespace velk::platform {
namespace {

// A record that the "record" handler reads from the body with the codec.
struct Target {
  std::string path;
};

}  // namespace
}  // namespace velk::platform

template <>
struct velk::json::RecordShape<velk::platform::Target> {
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{field("path", &velk::platform::Target::path)};
};

namespace velk::platform {
namespace {

using namespace std::chrono_literals;

std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellConfig config;
    config.windows = {{"splash", "splash.html", "VELK", 420, 520, true, true},
                      {"main", "index.html", "VELK", 1440, 900, false, true}};
    config.assets = [this](const AssetRequest& r) -> std::optional<AssetResponse> {
      std::lock_guard lock(m_);
      targets_.push_back(r.target);
      if (r.target == "/index.html") return AssetResponse{200, "<html>", "text/html", "", {{"Content-Security-Policy", "default-src 'self'"}}};
      if (r.target.rfind("/assets/a.js", 0) == 0 && r.accepts_brotli)
        return AssetResponse{200, std::string("\x1b\x03\x00\xf8", 4), "text/javascript", "br", {}};
      return std::nullopt;
    };
    config.invoke = [this](InvokeCall call) {
      ++invoked_;
      if (call.command == "echo") {
        nlohmann::json args = call.raw ? nlohmann::json(nullptr) : nlohmann::json::parse(call.args);
        call.reply.resolve_json(
            nlohmann::json{{"args", args}, {"window", call.window}, {"raw", call.raw}, {"bytes", call.bytes}}.dump());
        return true;
      }
      if (call.command == "record") {
        auto target = json::decode_text<Target>(call.args);
        if (target) call.reply.resolve(target->path);
        else call.reply.reject(target.error());
        return true;
      }
      if (call.command == "fail") {
        std::thread([r = call.reply] { r.reject("it failed"); }).detach();  // answered later, elsewhere
        return true;
      }
      return false;
    };
    config.plugin = [this](InvokeCall call) {
      ++plugin_calls_;
      call.reply.resolve(call.command);
    };
    ShellOptions options;
    options.browser = BrowserMode::PrintUrl;
    options.on_launch_url = [this](const std::string& label, const std::string& url) {
      std::lock_guard lock(m_);
      urls_[label] = url;
    };
    std::string error;
    shell_ = window_shell_factory().build(std::move(config), std::move(options), error);
    ASSERT_TRUE(shell_) << error;
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    loop_ = std::thread([this, &ready] {
      exit_code_ = shell_->run([&](WindowShell&) {
        ready_thread_ = std::this_thread::get_id();
        ready.set_value();
        return ShellStatus{};
      });
    });
    ASSERT_EQ(ready_future.wait_for(5s), std::future_status::ready);
    port_ = std::stoi(shell_->origin().substr(std::string("http://127.0.0.1:").size()));
  }
  void TearDown() override {
    if (shell_) shell_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  httplib::Client client(std::chrono::milliseconds read_timeout = 5s) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout);
    c.set_decompress(false);
    return c;
  }
  std::string token(const std::string& label) {
    std::lock_guard lock(m_);
    const std::string& url = urls_[label];
    return url.substr(url.find("#velk-launch=") + 13);
  }
  std::string key_for(const std::string& label) {
    auto res = client().Post("/__velk/session", {{"X-Velk-Launch", token(label)}}, "", "text/plain");
    if (!res || res->status != 200) return {};
    return nlohmann::json::parse(res->body).at("key").get<std::string>();
  }
  httplib::Result invoke(const std::string& key, const std::string& name, const std::string& body,
                         const std::string& type = "application/json", std::chrono::milliseconds timeout = 5s) {
    httplib::Headers h = {{"X-Velk-Window", "main"}};
    if (!key.empty()) h.emplace("X-Velk-Key", key);
    return client(timeout).Post(("/__velk/invoke/" + percent_encode(name)).c_str(), h, body, type.c_str());
  }

  std::shared_ptr<WindowShell> shell_;
  std::thread loop_;
  std::thread::id ready_thread_;
  int exit_code_ = -1;
  int port_ = 0;
  std::mutex m_;
  std::map<std::string, std::string> urls_;
  std::vector<std::string> targets_;
  std::atomic<int> invoked_{0};
  std::atomic<int> plugin_calls_{0};
};

TEST_F(WindowShellTest, ServesOnlyWhatTheAssetProviderAnswers) {
  auto c = client();
  auto page = c.Get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html>");
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");

  // Already compressed bodies pass through untouched, with their encoding.
  auto script = c.Get("/assets/a.js?v=2#top", {{"Accept-Encoding", "gzip, deflate, br"}});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(script->body, std::string("\x1b\x03\x00\xf8", 4));

  auto missing = c.Get("/assets/b%2Dc.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  std::lock_guard lock(m_);
  // The provider sees the target as sent: query and escapes untouched.
  EXPECT_EQ(targets_.back(), "/assets/b%2Dc.js");
}

TEST_F(WindowShellTest, LaunchTokenGivesTheKeyOnceAndNeverOverAUrl) {
  {
    std::lock_guard lock(m_);
    ASSERT_EQ(urls_.size(), 2u);
    EXPECT_EQ(urls_["main"].rfind(shell_->origin() + "/index.html#velk-launch=", 0), 0u);
  }
  std::string t = token("main");
  auto first = client().Post("/__velk/session", {{"X-Velk-Launch", t}}, "", "text/plain");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  auto body = nlohmann::json::parse(first->body);
  EXPECT_EQ(body["label"], "main");
  EXPECT_EQ(body["key"].get<std::string>().size(), 64u);
  auto again = client().Post("/__velk/session", {{"X-Velk-Launch", t}}, "", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  auto bogus = client().Post("/__velk/session", {{"X-Velk-Launch", std::string(64, 'a')}}, "", "text/plain");
  ASSERT_TRUE(bogus);
  EXPECT_EQ(bogus->status, 403);
}

TEST_F(WindowShellTest, CallWithoutTheKeyIsNeverAnswered) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  std::string wrong = key;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  for (const std::string& k : {std::string(), wrong, key.substr(1)}) {
    auto res = invoke(k, "echo", "{}", "application/json", 700ms);
    EXPECT_FALSE(res) << "answered with status " << res->status;
  }
  EXPECT_EQ(invoked_.load(), 0);
}

TEST_F(WindowShellTest, KeyedCallsAreAnsweredExactlyAsTheHandlersSay) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  struct Case {
    std::string name, body, type, outcome;
    nlohmann::json value;
  };
  std::vector<Case> cases = {
      {"echo", R"({"path":"C:\\x"})", "application/json", "resolved",
       {{"args", {{"path", "C:\\x"}}}, {"window", "main"}, {"raw", false}, {"bytes", ""}}},
      {"echo", "", "application/json", "resolved",
       {{"args", nlohmann::json::object()}, {"window", "main"}, {"raw", false}, {"bytes", ""}}},
      {"echo", std::string("a\0b", 3), "application/octet-stream", "resolved",
       {{"args", nullptr}, {"window", "main"}, {"raw", true}, {"bytes", std::string("a\0b", 3)}}},
      {"fail", "{}", "application/json", "rejected", "it failed"},
      {"nope", "{}", "application/json", "rejected", "Command nope not found"},
      {"Echo", "{}", "application/json", "rejected", "Command Echo not found"},
      {"plugin:event|listen", "{}", "application/json", "resolved", "plugin:event|listen"},
  };
  for (const Case& c : cases) {
    auto res = invoke(key, c.name, c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("X-Velk-Outcome"), c.outcome) << c.name;
    EXPECT_EQ(nlohmann::json::parse(res->body), c.value) << c.name;
  }
  EXPECT_EQ(plugin_calls_.load(), 1);
  EXPECT_EQ(invoked_.load(), 6);  // plugin names never reach the invoke handler
}

TEST_F(WindowShellTest, TheBodyReachesTheHandlerAsSentSoARepeatedKeyIsRefused) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  auto once = invoke(key, "record", R"({"path":"a"})");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->get_header_value("X-Velk-Outcome"), "resolved");
  EXPECT_EQ(once->body, R"("a")");
  auto twice = invoke(key, "record", R"({"path":"a","path":"b"})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->get_header_value("X-Velk-Outcome"), "rejected");
  EXPECT_EQ(twice->body, R"("duplicate field `path`")");
}

TEST_F(WindowShellTest, ForeignHostOrOriginIsRefused) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  struct Case {
    const char* header;
    std::string value;
  } cases[] = {{"Host", "localhost:" + std::to_string(port_)},
               {"Host", "evil.example"},
               {"Origin", "http://127.0.0.1:1"},
               {"Origin", "null"}};
  for (const Case& c : cases) {
    httplib::Headers h = {{"X-Velk-Key", key}, {"X-Velk-Window", "main"}, {c.header, c.value}};
    auto res = client().Post("/__velk/invoke/echo", h, "{}", "application/json");
    ASSERT_TRUE(res) << c.value;
    EXPECT_EQ(res->status, 403) << c.value;
    auto page = client().Get("/index.html", {{c.header, c.value}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << c.value;
  }
  EXPECT_EQ(invoked_.load(), 0);
  // Our own origin passes.
  httplib::Headers ok = {{"X-Velk-Key", key}, {"X-Velk-Window", "main"}, {"Origin", shell_->origin()}};
  auto res = client().Post("/__velk/invoke/echo", ok, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(WindowShellTest, EventStreamCarriesVisibilityAndEmittedEvents) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  std::mutex sm;
  std::condition_variable scv;
  std::string received;
  std::thread reader([&] {
    auto c = client(10s);
    c.Get("/__velk/events", {{"X-Velk-Key", key}, {"X-Velk-Window", "main"}, {"Accept-Encoding", "gzip, br"}},
          [&](const char* data, size_t n) {
            std::lock_guard lock(sm);
            received.append(data, n);
            scv.notify_all();
            return true;
          });
  });
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(sm);
    return scv.wait_for(lock, 5s, [&] { return received.find(text) != std::string::npos; });
  };
  ASSERT_TRUE(wait_for("event: velk:window\ndata: {\"shown\":false}\n\n"));
  EXPECT_EQ(shell_->is_visible("main"), false);  // connected but hidden

  ASSERT_TRUE(shell_->emit("main", "smart-scan-progress", R"({"done":3})").ok());
  EXPECT_TRUE(wait_for("event: smart-scan-progress\ndata: {\"done\":3}\n\n"));
  shell_->emit_all("field-care-progress", R"({"step":"a"})");
  EXPECT_TRUE(wait_for("event: field-care-progress\ndata: {\"step\":\"a\"}\n\n"));

  ASSERT_TRUE(shell_->show("main").ok());
  EXPECT_TRUE(wait_for("data: {\"shown\":true}"));
  EXPECT_EQ(shell_->is_visible("main"), true);
  EXPECT_EQ(shell_->is_visible("splash"), false);  // shown, but no page connected

  EXPECT_FALSE(shell_->emit("main", "bad\nname", "{}").ok());
  ASSERT_TRUE(shell_->close("main").ok());
  EXPECT_TRUE(wait_for("event: velk:close"));
  reader.join();  // the stream ends with the window
  EXPECT_FALSE(shell_->window_exists("main"));
  EXPECT_FALSE(shell_->is_visible("main").has_value());
  EXPECT_FALSE(shell_->show("main").ok());
}

TEST_F(WindowShellTest, TasksRunOnTheLoopThreadAndExitEndsTheLoop) {
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(shell_->run_on_main([&] { ran.set_value(std::this_thread::get_id()); }));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), ready_thread_);
  EXPECT_EQ(loop_.get_id(), ready_thread_);
  shell_->exit(7);
  loop_.join();
  EXPECT_EQ(exit_code_, 7);
  EXPECT_FALSE(shell_->run_on_main([] {}));
}

}  // namespace
}  // namespace velk::platform
