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
#include "velk/testing/loopback_http.h"

namespace velk::platform {
namespace {

// A record that the "record" handler reads from the body with the codec.
struct Target {
  std::string path;
};

}  // namespace
}  // namespace velk::platform

// The specialization cannot live in an anonymous namespace apart from its template, and it must
// come before decode_text<Target> is used, so the namespaces close above and open again below.
template <>
struct velk::json::RecordShape<velk::platform::Target> {
  static constexpr std::string_view name = "Target";
  static constexpr auto fields = std::tuple{field("path", &velk::platform::Target::path)};
};

namespace velk::platform {
namespace {

using namespace std::chrono_literals;
using velk::testing::http_request;
using velk::testing::LoopbackSocket;

// Escapes each byte that is not a letter, a digit or '_', so that a command name fits in one path
// segment: "plugin:event|listen" becomes "plugin%3Aevent%7Clisten".
std::string percent_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because std::isalnum is undefined for negative values, and a
  // negative c would index outside hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // The high half of the byte comes first: ':' is 0x3A, which gives '3' and then 'A'.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Runs a real shell with two windows on its own loop thread and talks to it over the loopback
// port. SetUp returns only once the loop is ready, so a test body may send requests at once. What
// the handlers record is either atomic or guarded by m_.
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ShellConfig config;
    config.windows = {{"splash", "splash.html", "VELK", 420, 520, true, true},
                      {"main", "index.html", "VELK", 1440, 900, false, true}};
    // Records each target before choosing an answer, so that tests can also check requests that
    // end as 404.
    config.assets = [this](const AssetRequest& r) -> std::optional<AssetResponse> {
      std::lock_guard lock(m_);
      targets_.push_back(r.target);
      if (r.target == "/index.html") return AssetResponse{200, "<html>", "text/html", "", {{"Content-Security-Policy", "default-src 'self'"}}};
      // rfind with position 0 is a prefix test, so "/assets/a.js?v=2" matches as well. A client
      // that does not accept brotli gets no answer for the same path.
      if (r.target.rfind("/assets/a.js", 0) == 0 && r.accepts_brotli)
        return AssetResponse{200, std::string("\x1b\x03\x00\xf8", 4), "text/javascript", "br", {}};
      return std::nullopt;
    };
    // Returns true when it has taken the command, even if the answer comes later, and false for a
    // name it does not know. The count goes up before the name is looked at, so unknown commands
    // are counted too.
    config.invoke = [this](InvokeCall call) {
      ++invoked_;
      if (call.command == "echo") {
        nlohmann::json args = nlohmann::json::parse(call.args);
        // Sends back the fields of the call as the handler got them, which lets a test compare
        // them with what it sent.
        call.reply.resolve_json(
            nlohmann::json{{"args", args}, {"window", call.window}, {"raw", call.raw}, {"bytes", call.bytes}}.dump());
        return true;
      }
      if (call.command == "record") {
        // Goes through the codec rather than nlohmann, so the codec's own errors reach the page as
        // the rejection text.
        auto target = json::decode_text<Target>(call.args);
        if (target) call.reply.resolve(target->path);
        else call.reply.reject(target.error());
        return true;
      }
      if (call.command == "fail") {
        // The reply is copied into the thread, because call is gone by the time the detached
        // thread answers.
        std::thread([r = call.reply] { r.reject("it failed"); }).detach();  // answered later, elsewhere
        return true;
      }
      if (call.command == "wait") {  // answered when the test says
        std::lock_guard lock(m_);
        // Keeps the request open: the client gets nothing until a test resolves the stored reply.
        waiting_.push_back(call.reply);
        return true;
      }
      return false;
    };
    // Answers with the command name it was given and counts apart from invoked_, so a test can
    // tell which of the two handlers a call reached.
    config.plugin = [this](InvokeCall call) {
      ++plugin_calls_;
      call.reply.resolve(call.command);
    };
    ShellOptions options;
    options.browser = BrowserMode::PrintUrl;
    // Derived fixtures change limits_ in their constructors, which run before SetUp; a change made
    // in a test body would come too late.
    options.limits = limits_;
    // Each window's launch URL lands here under its label, and token() later cuts the launch token
    // out of it.
    options.on_launch_url = [this](const std::string& label, const std::string& url) {
      std::lock_guard lock(m_);
      urls_[label] = url;
    };
    std::string error;
    shell_ = window_shell_factory().build(std::move(config), std::move(options), error);
    // A fatal failure here leaves SetUp early and skips the test body, but TearDown still runs and
    // so has to cope with a null shell_.
    ASSERT_TRUE(shell_) << error;
    std::promise<void> ready;
    auto ready_future = ready.get_future();
    loop_ = std::thread([this, &ready] {
      // run blocks this thread until exit is called, and its result is the exit code. Read
      // exit_code_ only after joining loop_.
      exit_code_ = shell_->run([&](WindowShell&) {
        // Stored before set_value, so once the future is ready the test thread may read it without
        // a lock.
        ready_thread_ = std::this_thread::get_id();
        ready.set_value();
        return ShellStatus{};
      });
    });
    ASSERT_EQ(ready_future.wait_for(5s), std::future_status::ready);
    port_ = std::stoi(shell_->origin().substr(std::string("http://127.0.0.1:").size()));
  }
  void TearDown() override {
    // exit comes before join, since the loop would otherwise never end and join would hang. A test
    // may already have joined the thread itself, hence the joinable check; a thread still joinable
    // at destruction would terminate the program.
    if (shell_) shell_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // Makes a new client for each call, so no connection is carried over between calls that ask for
  // their own.
  httplib::Client client(std::chrono::milliseconds read_timeout = 5s) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(read_timeout);
    // Leaves bodies as they came over the wire, so that compressed bytes can be compared directly.
    c.set_decompress(false);
    return c;
  }
  // The label must already have a launch URL in urls_; for an unknown one there is no text to cut
  // from.
  std::string token(const std::string& label) {
    std::lock_guard lock(m_);
    const std::string& url = urls_[label];
    // 13 is the length of "#velk-launch=", so what remains is the bare token.
    return url.substr(url.find("#velk-launch=") + 13);
  }
  // Trades the launch token for the window's key. The token is good once, so call this at most
  // once per label in a test. A failed exchange gives an empty string, which callers assert
  // against.
  std::string key_for(const std::string& label) {
    auto res = client().Post("/__velk/session", {{"X-Velk-Launch", token(label)}}, "", "text/plain");
    if (!res || res->status != 200) return {};
    return nlohmann::json::parse(res->body).at("key").get<std::string>();
  }
  // Calls a command as the window "main". An empty key leaves the key header out altogether, and a
  // call that gets no answer within the timeout gives a false result instead of a status.
  httplib::Result invoke(const std::string& key, const std::string& name, const std::string& body,
                         const std::string& type = "application/json", std::chrono::milliseconds timeout = 5s) {
    httplib::Headers h = {{"X-Velk-Window", "main"}};
    if (!key.empty()) h.emplace("X-Velk-Key", key);
    return client(timeout).Post(("/__velk/invoke/" + percent_encode(name)).c_str(), h, body, type.c_str());
  }

  // A keyed call from "main" as raw text, with these further header lines.
  std::string keyed_call(const std::string& key, const std::string& name, std::vector<std::string> headers,
                         std::string_view body = {}) {
    // Only the key and window lines are added here: callers give Content-Length or
    // Transfer-Encoding themselves, so that they can also send bad framing. The name goes into the
    // path unescaped.
    headers.insert(headers.begin(), {"X-Velk-Key: " + key, "X-Velk-Window: main"});
    return http_request("POST", "/__velk/invoke/" + name, port_, headers, body);
  }

  ShellLimits limits_;
  std::shared_ptr<WindowShell> shell_;
  std::thread loop_;
  std::thread::id ready_thread_;
  int exit_code_ = -1;
  int port_ = 0;
  // Guards urls_, targets_ and waiting_, which the shell's callbacks write while the test thread
  // reads.
  std::mutex m_;
  std::map<std::string, std::string> urls_;
  std::vector<std::string> targets_;
  // Atomic, because handlers count up while the test reads without taking m_.
  std::atomic<int> invoked_{0};
  std::atomic<int> plugin_calls_{0};
  std::vector<InvokeReply> waiting_;
};

// Small limits, so that a test can reach each of them.
class WindowShellLimitsTest : public WindowShellTest {
 protected:
  // Set in the constructor so that SetUp passes them on. Bodies end at 1024 bytes, and at most 4
  // of the 8 connections may be unauthenticated.
  WindowShellLimitsTest() {
    limits_.max_body = 1024;
    limits_.max_unauthenticated = 4;
    limits_.max_connections = 8;
  }
  // Takes m_ itself, so it must not be called with the lock already held.
  size_t waiting() {
    std::lock_guard lock(m_);
    return waiting_.size();
  }
};

class WindowShellDeadlineTest : public WindowShellTest {
 protected:
  // Short enough for a test to wait out, yet leaves time for an ordinary loopback request.
  WindowShellDeadlineTest() { limits_.header_deadline = 500ms; }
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
  // The provider writes this list from the shell's side, so even a read after the answer takes the
  // lock.
  std::lock_guard lock(m_);
  // The provider sees the target as sent: query and escapes untouched.
  EXPECT_EQ(targets_.back(), "/assets/b%2Dc.js");
}

TEST_F(WindowShellTest, LaunchTokenGivesTheKeyOnceAndNeverOverAUrl) {
  {
    std::lock_guard lock(m_);
    ASSERT_EQ(urls_.size(), 2u);
    // The token sits in the URL's fragment, which browsers do not send to the server, so it never
    // appears in a request line.
    EXPECT_EQ(urls_["main"].rfind(shell_->origin() + "/index.html#velk-launch=", 0), 0u);
  }
  std::string t = token("main");
  auto first = client().Post("/__velk/session", {{"X-Velk-Launch", t}}, "", "text/plain");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  auto body = nlohmann::json::parse(first->body);
  EXPECT_EQ(body["label"], "main");
  EXPECT_EQ(body["key"].get<std::string>().size(), 64u);
  // The same token a second time is refused, even though the first exchange succeeded.
  auto again = client().Post("/__velk/session", {{"X-Velk-Launch", t}}, "", "text/plain");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  // Has the length of the key but was never issued, and gets the same 403 as a spent token.
  auto bogus = client().Post("/__velk/session", {{"X-Velk-Launch", std::string(64, 'a')}}, "", "text/plain");
  ASSERT_TRUE(bogus);
  EXPECT_EQ(bogus->status, 403);
}

TEST_F(WindowShellTest, AReloadedPageResumesItsWindowOnceWithTheSecretItWasGiven) {
  auto first = client().Post("/__velk/session", {{"X-Velk-Launch", token("main")}}, "", "text/plain");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const auto launched = nlohmann::json::parse(first->body);
  const std::string resume = launched.at("resume").get<std::string>();
  ASSERT_EQ(resume.size(), 64u);
  // The resume secret must not double as the key, since the two are accepted in different headers.
  EXPECT_NE(resume, launched.at("key").get<std::string>());

  // The reload: the secret gives the same key and label, and the next secret.
  auto again = client().Post("/__velk/session", {{"X-Velk-Resume", resume}}, "", "text/plain");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200);
  const auto resumed = nlohmann::json::parse(again->body);
  // The key survives a reload, while the resume secret changes with each use.
  EXPECT_EQ(resumed.at("key"), launched.at("key"));
  EXPECT_EQ(resumed.at("label"), "main");
  const std::string next = resumed.at("resume").get<std::string>();
  EXPECT_NE(next, resume);

  // A secret is good once; an unknown one, or one beside a launch token, gives nothing.
  for (const httplib::Headers& h : std::vector<httplib::Headers>{
           {{"X-Velk-Resume", resume}},
           {{"X-Velk-Resume", std::string(64, 'a')}},
           {{"X-Velk-Resume", next.substr(0, 63)}},
           {{"X-Velk-Launch", std::string(64, 'b')}, {"X-Velk-Resume", next}},
       }) {
    // Tried in turn: the spent secret, an unknown one, the current one cut to 63 characters, and
    // the current one beside an unknown launch token.
    auto refused = client().Post("/__velk/session", h, "", "text/plain");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
  }
  // The current secret was part of a refused request just before. That it still works shows that a
  // refusal does not spend it.
  auto still = client().Post("/__velk/session", {{"X-Velk-Resume", next}}, "", "text/plain");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
}

TEST_F(WindowShellTest, CallWithoutTheKeyIsNeverAnswered) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  std::string wrong = key;
  // Changes one character and keeps the length: a leading '0' becomes '1', and anything else
  // becomes '0', so the result always differs from the key.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  // No key at all, a wrong key of full length, and the right key without its first character.
  for (const std::string& k : {std::string(), wrong, key.substr(1)}) {
    // Silence is the expected result, so the short timeout is simply how long the test listens. A
    // refusal with any status would fail it.
    auto res = invoke(k, "echo", "{}", "application/json", 700ms);
    // The streamed message is evaluated only when the check fails, that is when there is an
    // answer, so res can be dereferenced.
    EXPECT_FALSE(res) << "answered with status " << res->status;
  }
  EXPECT_EQ(invoked_.load(), 0);
}

TEST_F(WindowShellTest, CallFromAWindowTheShellDoesNotHaveIsNeverAnsweredNorRead) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  // Also a keyless call with a body far larger than any call may send: its
  // header is enough to hold it, and nothing of its body is read.
  const std::vector<std::string> calls = {
      http_request("POST", "/__velk/invoke/echo", port_,
                   {"X-Velk-Key: " + key, "X-Velk-Window: nosuch", "Content-Length: 2"}, "{}"),
      http_request("POST", "/__velk/invoke/echo", port_, {"X-Velk-Key: " + key, "Content-Length: 2"}, "{}"),
      http_request("POST", "/__velk/invoke/echo", port_,
                   {"X-Velk-Window: main", "Content-Length: 1073741824", "Expect: 100-continue"}, "{}"),
  };
  for (const std::string& text : calls) {
    // A raw socket is used because the test must tell a connection that is held open from one that
    // is closed, and a client timeout would not show the difference.
    LoopbackSocket s(port_);
    ASSERT_TRUE(s.send(text));
    // An interim 100 would count as a reply too, so this also shows that the third call is not
    // invited to send its body.
    EXPECT_FALSE(s.read_reply(700ms)) << text;
    EXPECT_FALSE(s.closed_by_peer()) << text;  // held, not closed
  }
  EXPECT_EQ(invoked_.load(), 0);
}

TEST_F(WindowShellTest, AtMostSixteenKeylessCallsAreHeld) {
  std::vector<LoopbackSocket> held;
  // Seventeen calls are one more than may be held.
  for (int i = 0; i < 17; ++i) {
    held.emplace_back(port_);
    ASSERT_TRUE(held.back().send(http_request("POST", "/__velk/invoke/echo", port_, {"Content-Length: 0"})));
  }
  // Here the newest call is the one turned away and the oldest stays.
  EXPECT_TRUE(held.back().closed_by_peer(10s));
  EXPECT_FALSE(held.front().closed_by_peer(200ms));
  // A held call whose client goes makes room for another.
  held.front().close();
  // The shell may take a moment to notice that the client has gone, so new calls are tried until
  // one stays open for 300 ms or ten seconds have passed.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool kept = false;
  while (!kept && std::chrono::steady_clock::now() < until) {
    LoopbackSocket s(port_);
    ASSERT_TRUE(s.send(http_request("POST", "/__velk/invoke/echo", port_, {"Content-Length: 0"})));
    kept = !s.closed_by_peer(300ms);
  }
  EXPECT_TRUE(kept);
  EXPECT_EQ(invoked_.load(), 0);
}

TEST_F(WindowShellTest, AmbiguousFramingOrAForeignOriginIsRefusedBeforeAnyHandler) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  const std::string json = "Content-Type: application/json";
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {{json, "Content-Length: 2", "Content-Length: 2"}, "{}", 400},
      {{json, "Content-Length: 2, 2"}, "{}", 400},
      {{json, "Content-Length: +2"}, "{}", 400},
      {{json, "Content-Length: 2", "Transfer-Encoding: chunked"}, "2\r\n{}\r\n0\r\n\r\n", 400},
      {{json, "Transfer-Encoding: chunked", "Content-Length: 2"}, "2\r\n{}\r\n0\r\n\r\n", 400},
      {{json, "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, "0\r\n\r\n", 400},
      {{json, "Transfer-Encoding: gzip"}, "", 400},
      {{json, "Host: 127.0.0.1:" + std::to_string(port_)}, "", 400},  // a second one
      {{json, "Origin:"}, "", 403},
      {{json, "Origin: " + shell_->origin(), "Origin: " + shell_->origin()}, "", 403},
  };
  // Each case uses the right key and window, so only the framing, Host or Origin lines can be the
  // cause of the refusal. An own Origin sent twice and an empty one are both refused.
  for (const Case& c : cases) {
    const std::string text = keyed_call(key, "echo", c.headers, c.body);
    LoopbackSocket s(port_);
    ASSERT_TRUE(s.send(text));
    auto reply = s.read_reply();
    ASSERT_TRUE(reply) << text;
    EXPECT_EQ(reply->status, c.status) << text;
    // When the length of a body is in doubt, nobody can tell where the next request starts, so the
    // connection must not be used again.
    EXPECT_TRUE(s.closed_by_peer(10s)) << text;
  }
  // Fetching the key goes through the session path and does not count, so zero means that none of
  // the cases reached the handler.
  EXPECT_EQ(invoked_.load(), 0);
  // The same call, framed once, is answered.
  LoopbackSocket s(port_);
  ASSERT_TRUE(s.send(keyed_call(key, "echo", {json, "Content-Length: 2", "Origin: " + shell_->origin()}, "{}")));
  auto reply = s.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->header("X-Velk-Outcome"), "resolved");
}

TEST_F(WindowShellLimitsTest, AKeyedBodyIsReadUpToTheCapChunkedOrNot) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  // Cuts the body into chunks of 100 bytes with sizes in hex. A body of 1024 bytes becomes ten
  // chunks marked 64 and one of 24 bytes marked 18, followed by the closing zero chunk.
  auto chunked = [](const std::string& body) {
    std::string out;
    for (std::size_t at = 0; at < body.size(); at += 100) {
      const std::string part = body.substr(at, 100);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  // The two quotes count as well: 1022 letters make exactly 1024 bytes, and the next string is one
  // byte over.
  const std::string at_cap = "\"" + std::string(1022, 'a') + "\"";
  const std::string over = "\"" + std::string(1023, 'a') + "\"";
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {{"Content-Length: 1024"}, at_cap, 200},
      {{"Content-Length: 1025"}, over, 413},
      {{"Transfer-Encoding: chunked"}, chunked(at_cap), 200},
      {{"Transfer-Encoding: chunked"}, chunked(over), 413},
  };
  // The cap counts the body itself and not the chunk sizes and line ends around it, or the chunked
  // body at the cap would be refused.
  for (const Case& c : cases) {
    auto headers = c.headers;
    headers.push_back("Content-Type: application/json");
    LoopbackSocket s(port_);
    ASSERT_TRUE(s.send(keyed_call(key, "echo", headers, c.body)));
    auto reply = s.read_reply();
    ASSERT_TRUE(reply) << c.body.size();
    EXPECT_EQ(reply->status, c.status) << c.body.size();
    if (c.status == 200) {
      // The body is one JSON string, so the parsed argument is the 1022 letters without the
      // quotes.
      EXPECT_EQ(nlohmann::json::parse(reply->body)["args"], std::string(1022, 'a'));
    } else {
      EXPECT_TRUE(s.closed_by_peer(10s));
    }
  }
  // The two bodies over the cap never reached the handler.
  EXPECT_EQ(invoked_.load(), 2);

  // A client that asks first is told to go on, and only then sends the body.
  LoopbackSocket s(port_);
  ASSERT_TRUE(s.send(keyed_call(key, "echo", {"Content-Type: application/json", "Content-Length: 2", "Expect: 100-continue"})));
  auto go_on = s.read_reply();
  ASSERT_TRUE(go_on);
  // This is the interim answer; the final one comes on the same socket after the body.
  EXPECT_EQ(go_on->status, 100);
  ASSERT_TRUE(s.send("{}"));
  auto reply = s.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(invoked_.load(), 3);
}

TEST_F(WindowShellLimitsTest, TheOldestUnauthenticatedConnectionsCloseFirstAndKeyedOnesKeepTheirRoom) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  // Waits up to 100 ms on each socket and reports which ones were not seen to close. Call it after
  // until_closed, when the expected closing has already happened.
  auto still_open = [](std::vector<LoopbackSocket>& v) {
    std::vector<bool> open;
    for (auto& s : v) open.push_back(!s.closed_by_peer(100ms));
    return open;
  };
  auto until_closed = [](LoopbackSocket& s) { return s.closed_by_peer(10s); };

  // Four of six idle connections may stay: the first two go.
  std::vector<LoopbackSocket> idle;
  for (int i = 0; i < 6; ++i) idle.emplace_back(port_);
  // Six less the four allowed leaves two to close, and they go in order of age.
  EXPECT_TRUE(until_closed(idle[0]));
  EXPECT_TRUE(until_closed(idle[1]));
  EXPECT_EQ(still_open(idle), (std::vector<bool>{false, false, true, true, true, true}));

  // A keyed call comes in past them (the oldest idle one makes room) and is
  // answered; while it waits for its answer it is not counted among them.
  std::vector<LoopbackSocket> calls;
  // A new connection counts as unauthenticated until its key is read. The first call makes five,
  // so idle[2] closes and three idle ones remain; each later call makes four again, which fits.
  for (int i = 0; i < 3; ++i) {
    calls.emplace_back(port_);
    ASSERT_TRUE(calls.back().send(keyed_call(key, "wait", {"Content-Length: 0"})));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (waiting() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // All three calls must be waiting in the handler before the counts below hold.
  ASSERT_EQ(waiting(), 3u);
  EXPECT_TRUE(until_closed(idle[2]));
  EXPECT_EQ(still_open(idle), (std::vector<bool>{false, false, false, true, true, true}));

  // Eight connections in all: three waiting calls, and so room for five
  // more, of which at most four unauthenticated.
  for (int i = 0; i < 2; ++i) idle.emplace_back(port_);
  // Three idle and two new make five, so the oldest, idle[3], goes. Four idle and three waiting
  // calls are seven, which is within the eight.
  EXPECT_TRUE(until_closed(idle[3]));
  EXPECT_EQ(still_open(idle), (std::vector<bool>{false, false, false, false, true, true, true, true}));
  {
    std::lock_guard lock(m_);
    // Answers from the test thread, long after the handler returned, and the held connections must
    // still deliver.
    for (auto& r : waiting_) r.resolve("done");
  }
  for (auto& c : calls) {
    auto reply = c.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"("done")");
  }
}

TEST_F(WindowShellDeadlineTest, TheWholeHeaderMustArriveInTime) {
  // A header sent a line at a time, never finished.
  LoopbackSocket slow(port_);
  ASSERT_TRUE(slow.send("GET /index.html HTTP/1.1\r\n"));
  bool closed = false;
  // A new line goes out about every 100 ms, so the connection is never quiet for the 500 ms of the
  // deadline. That it closes all the same shows that the time runs for the whole header and not
  // from the last byte.
  for (int i = 0; i < 100 && !closed; ++i) {
    // Closing can show either as a failed send or as an end seen while waiting.
    closed = !slow.send("X-Slow: " + std::to_string(i) + "\r\n") || slow.closed_by_peer(100ms);
  }
  EXPECT_TRUE(closed);
  // A connection that sends nothing, and one idle after its answer.
  LoopbackSocket idle(port_);
  EXPECT_TRUE(idle.closed_by_peer(10s));
  LoopbackSocket kept(port_);
  ASSERT_TRUE(kept.send(http_request("GET", "/index.html", port_, {})));
  auto page = kept.read_reply();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>");
  // After an answer the wait for the next header is bounded too.
  EXPECT_TRUE(kept.closed_by_peer(10s));
}

TEST_F(WindowShellTest, KeyedCallsAreAnsweredExactlyAsTheHandlersSay) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  // One call and its full expected answer. The value is compared as parsed JSON, so spacing and
  // the order of keys do not matter.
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
       {{"args", nlohmann::json::object()}, {"window", "main"}, {"raw", true}, {"bytes", std::string("a\0b", 3)}}},
      {"fail", "{}", "application/json", "rejected", "it failed"},
      {"nope", "{}", "application/json", "rejected", "Command nope not found"},
      {"Echo", "{}", "application/json", "rejected", "Command Echo not found"},
      {"plugin:event|listen", "{}", "application/json", "resolved", "plugin:event|listen"},
  };
  // Rejections travel with status 200 as well; only the outcome header tells them from results. An
  // empty body arrives as an empty object, and names are matched by case, so "Echo" is unknown.
  for (const Case& c : cases) {
    auto res = invoke(key, c.name, c.body, c.type);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->get_header_value("X-Velk-Outcome"), c.outcome) << c.name;
    EXPECT_EQ(nlohmann::json::parse(res->body), c.value) << c.name;
  }
  EXPECT_EQ(plugin_calls_.load(), 1);
  // Three echo calls, then "fail", "nope" and "Echo" make six.
  EXPECT_EQ(invoked_.load(), 6);  // plugin names never reach the invoke handler
}

TEST_F(WindowShellTest, ARawBodyCarriesItsArgumentsInOneHeader) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  // {"path":"/h/é.pdf"}, percent-encoded as the page's client sends it.
  const httplib::Headers h = {{"X-Velk-Window", "main"}, {"X-Velk-Key", key},
                              {"X-Velk-Args", "%7B%22path%22%3A%22%2Fh%2F%C3%A9.pdf%22%7D"}};
  // The bytes include a zero, hence the explicit length. All are below 0x80, because echo puts
  // them into a JSON string and nlohmann's dump throws on invalid UTF-8.
  auto res = client(5s).Post("/__velk/invoke/echo", h, std::string("\x00\x7f\x01", 3), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("X-Velk-Outcome"), "resolved");
  // C3 A9 is the UTF-8 form of é, so the header's escapes were decoded to bytes before the
  // arguments were parsed.
  EXPECT_EQ(nlohmann::json::parse(res->body),
            (nlohmann::json{{"args", {{"path", "/h/\xC3\xA9.pdf"}}}, {"window", "main"}, {"raw", true},
                            {"bytes", std::string("\x00\x7f\x01", 3)}}));
}

TEST_F(WindowShellTest, TheBodyReachesTheHandlerAsSentSoARepeatedKeyIsRefused) {
  std::string key = key_for("main");
  ASSERT_FALSE(key.empty());
  auto once = invoke(key, "record", R"({"path":"a"})");
  ASSERT_TRUE(once);
  EXPECT_EQ(once->get_header_value("X-Velk-Outcome"), "resolved");
  EXPECT_EQ(once->body, R"("a")");
  // The echo command could not show this: it parses with nlohmann, which accepts a repeated key
  // and keeps one value.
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
    // The key and window are right, so the refusal can come only from the Host or Origin header.
    // The name "localhost" is refused even with the right port.
    httplib::Headers h = {{"X-Velk-Key", key}, {"X-Velk-Window", "main"}, {c.header, c.value}};
    auto res = client().Post("/__velk/invoke/echo", h, "{}", "application/json");
    ASSERT_TRUE(res) << c.value;
    EXPECT_EQ(res->status, 403) << c.value;
    // Pages need no key, but the same header check stands before them.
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
  // Get returns only when the stream ends, so it needs its own thread, which collects everything
  // received into one string.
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
  // Searches all the text received so far, so an event that came before the call is found as well.
  // Each text waited for must therefore be one that no earlier event contains.
  auto wait_for = [&](const std::string& text) {
    std::unique_lock lock(sm);
    return scv.wait_for(lock, 5s, [&] { return received.find(text) != std::string::npos; });
  };
  // The state of the window is the first thing checked after connecting. The request offers gzip
  // and br, yet the text must arrive uncompressed for this to match.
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

  // Event streams are made of lines, so a line break in the name would split the event; the shell
  // refuses it.
  EXPECT_FALSE(shell_->emit("main", "bad\nname", "{}").ok());
  ASSERT_TRUE(shell_->close("main").ok());
  EXPECT_TRUE(wait_for("event: velk:close"));
  reader.join();  // the stream ends with the window
  EXPECT_FALSE(shell_->window_exists("main"));
  // No value means there is no such window, which differs from false for a window that exists but
  // is not visible.
  EXPECT_FALSE(shell_->is_visible("main").has_value());
  EXPECT_FALSE(shell_->show("main").ok());
}

TEST_F(WindowShellTest, TasksRunOnTheLoopThreadAndExitEndsTheLoop) {
  std::promise<std::thread::id> ran;
  ASSERT_TRUE(shell_->run_on_main([&] { ran.set_value(std::this_thread::get_id()); }));
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), ready_thread_);
  // Must be read before the join below, after which the thread object no longer has this id.
  EXPECT_EQ(loop_.get_id(), ready_thread_);
  shell_->exit(7);
  // Joining here makes exit_code_ ready to read; TearDown then finds nothing left to join.
  loop_.join();
  EXPECT_EQ(exit_code_, 7);
  // Once the loop has ended, a task is turned down rather than queued where nothing would run it.
  EXPECT_FALSE(shell_->run_on_main([] {}));
}

}  // namespace
}  // namespace velk::platform
