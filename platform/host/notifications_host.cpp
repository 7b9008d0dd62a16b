// Notifications on this machine: no notification service is reached yet;
// every notice is dropped.
#include "velk/platform/notifications.h"

namespace velk::platform {
namespace {

class HostNotifications final : public Notifications {
 public:
  bool show(std::string_view, std::string_view) override { return false; }
};

}  // namespace

template <>
Notifications& host_instance<Notifications>() {
  static HostNotifications instance;
  return instance;
}

}  // namespace velk::platform
