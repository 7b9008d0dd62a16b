// Notification double: records every notice; `available` false makes it
// behave as a machine without a notification service.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <velk/platform/notifications.h>

namespace velk::platform::testing {

class FakeNotifications : public Notifications {
 public:
  bool available = true;
  std::vector<std::pair<std::string, std::string>> shown() const {
    std::lock_guard g(mu_);
    return shown_;
  }
  bool show(std::string_view title, std::string_view message) override {
    std::lock_guard g(mu_);
    if (!available) return false;
    shown_.emplace_back(std::string(title), std::string(message));
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

}  // namespace velk::platform::testing
