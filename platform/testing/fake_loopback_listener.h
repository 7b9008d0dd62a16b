// Loopback listener double. Each open() takes the next scripted port (or
// the next scripted failure); without a script it answers ports from 40000
// upwards. Connections are scripted per port and handed out one per
// accept_one(); an empty script answers "nothing waiting". Records which
// listeners are open, so tests can see that a port was released.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <velk/platform/loopback_listener.h>

namespace velk::platform::testing {

class FakeLoopbackListeners : public LoopbackListeners {
 public:
  // The next open() gets this port (ports of 1023 and below included).
  void next_port(std::uint16_t port) {
    std::lock_guard g(state_->mu);
    state_->opens.push_back(Result<std::uint16_t>(port));
  }
  // The next open() fails with this text.
  void fail_next_open(std::string text) {
    std::lock_guard g(state_->mu);
    state_->opens.push_back(Result<std::uint16_t>(err(std::move(text))));
  }
  // A connection from `peer_port` waits on `port`.
  void connect(std::uint16_t port, std::uint16_t peer_port, PeerFamily family = PeerFamily::IPv4) {
    AcceptOutcome a;
    a.kind = AcceptOutcome::Kind::Accepted;
    a.family = family;
    a.peer_port = peer_port;
    std::lock_guard g(state_->mu);
    state_->waiting[port].push_back(std::move(a));
  }
  // The next accept on `port` fails with this text.
  void fail_accept(std::uint16_t port, std::string text) {
    AcceptOutcome a;
    a.kind = AcceptOutcome::Kind::Failed;
    a.error = std::move(text);
    std::lock_guard g(state_->mu);
    state_->waiting[port].push_back(std::move(a));
  }
  // Scripted outcomes on `port` not yet taken.
  std::size_t waiting(std::uint16_t port) const {
    std::lock_guard g(state_->mu);
    auto it = state_->waiting.find(port);
    return it == state_->waiting.end() ? 0 : it->second.size();
  }
  bool is_open(std::uint16_t port) const {
    std::lock_guard g(state_->mu);
    return state_->open.contains(port);
  }
  std::size_t open_count() const {
    std::lock_guard g(state_->mu);
    return state_->open.size();
  }

  Result<std::unique_ptr<LoopbackListener>> open() override {
    std::lock_guard g(state_->mu);
    std::uint16_t port = 0;
    if (!state_->opens.empty()) {
      Result<std::uint16_t> next = std::move(state_->opens.front());
      state_->opens.pop_front();
      if (!next) return err(next.error());
      port = *next;
    } else {
      port = state_->next_free++;
    }
    state_->open.insert(port);
    return std::unique_ptr<LoopbackListener>(std::make_unique<Listener>(state_, port));
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::deque<Result<std::uint16_t>> opens;
    std::map<std::uint16_t, std::deque<AcceptOutcome>> waiting;
    std::multiset<std::uint16_t> open;
    std::uint16_t next_free = 40000;
  };

  class Listener final : public LoopbackListener {
   public:
    Listener(std::shared_ptr<State> state, std::uint16_t port) : state_(std::move(state)), port_(port) {}
    ~Listener() override { close(); }
    std::uint16_t port() const override { return port_; }
    AcceptOutcome accept_one() override {
      std::lock_guard g(state_->mu);
      if (closed_) {
        AcceptOutcome a;
        a.kind = AcceptOutcome::Kind::Failed;
        a.error = "the listener is closed";
        return a;
      }
      auto& queue = state_->waiting[port_];
      if (queue.empty()) return AcceptOutcome{};
      AcceptOutcome a = std::move(queue.front());
      queue.pop_front();
      return a;
    }
    void close() override {
      std::lock_guard g(state_->mu);
      if (closed_) return;
      closed_ = true;
      auto it = state_->open.find(port_);
      if (it != state_->open.end()) state_->open.erase(it);
    }

   private:
    std::shared_ptr<State> state_;
    std::uint16_t port_;
    bool closed_ = false;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velk::platform::testing
