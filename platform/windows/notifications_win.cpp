// Notifications on Windows: no notification-area icon yet;
// every notice is dropped.
#include "velk/platform/notifications.h"

namespace velk::platform {
namespace {

class WinNotifications final : public Notifications {
 public:
  bool show(std::string_view, std::string_view) override { return false; }
};

}  // namespace

template <>
Notifications& host_instance<Notifications>() {
  static WinNotifications instance;
  return instance;
}

}  // namespace velk::platform
