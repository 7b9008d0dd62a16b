// Pre-execution port double: a scripted port. `connectError` makes connect()
// fail; otherwise each connection delivers the queued messages in order (a
// message shorter than the caller's buffer leaves the rest of it as it was),
// fails once they run out or after `failAfter` deliveries, and records every
// reply. `onMessage` runs before each delivery (for example to change a file
// between two requests).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/preexec_port.h>

namespace velk::platform::testing {

class FakePreExecPort : public PreExecPort {
 public:
  std::optional<std::string> connectError;
  std::optional<std::size_t> failAfter;
  std::function<void(std::size_t index)> onMessage;

  void queue(std::vector<std::uint8_t> message) {
    std::lock_guard g(s_->mu);
    s_->messages.push_back(std::move(message));
  }
  std::vector<std::vector<std::uint8_t>> replies() const {
    std::lock_guard g(s_->mu);
    return s_->replies;
  }
  std::vector<std::u16string> connects() const {
    std::lock_guard g(s_->mu);
    return s_->connects;
  }
  std::size_t delivered() const {
    std::lock_guard g(s_->mu);
    return s_->delivered;
  }

  Result<std::unique_ptr<PreExecConnection>> connect(std::u16string_view port_name) override {
    {
      std::lock_guard g(s_->mu);
      s_->connects.emplace_back(port_name);
    }
    if (connectError) return err(*connectError);
    return std::unique_ptr<PreExecConnection>(new Connection(this));
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::deque<std::vector<std::uint8_t>> messages;
    std::vector<std::vector<std::uint8_t>> replies;
    std::vector<std::u16string> connects;
    std::size_t delivered = 0;
  };
  class Connection : public PreExecConnection {
   public:
    explicit Connection(FakePreExecPort* port) : port_(port) {}
    Status get_message(std::span<std::uint8_t> buffer) override {
      std::vector<std::uint8_t> m;
      std::size_t index = 0;
      {
        std::lock_guard g(port_->s_->mu);
        if (port_->s_->messages.empty()) return err("no more messages");
        if (port_->failAfter && port_->s_->delivered >= *port_->failAfter) return err("port closed");
        m = std::move(port_->s_->messages.front());
        port_->s_->messages.pop_front();
        index = port_->s_->delivered++;
      }
      if (port_->onMessage) port_->onMessage(index);
      for (std::size_t i = 0; i < m.size() && i < buffer.size(); ++i) buffer[i] = m[i];
      return {};
    }
    void reply(std::span<const std::uint8_t> message) override {
      std::lock_guard g(port_->s_->mu);
      port_->s_->replies.emplace_back(message.begin(), message.end());
    }

   private:
    FakePreExecPort* port_;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

}  // namespace velk::platform::testing
