// Desktop notifications to the signed-in user.
//
// Windows: a Shell_NotifyIconW balloon from a hidden notification-area icon.
// This machine: the desktop notification service over the session D-Bus
// (org.freedesktop.Notifications) through GIO; without a session bus the
// notice is dropped.
#pragma once

#include <string_view>

#include "velk/platform/facility.h"

namespace velk::platform {

class Notifications {
 public:
  virtual ~Notifications() = default;
  // Shows one notice; false when no notification service took it.
  virtual bool show(std::string_view title, std::string_view message) = 0;
};

inline Notifications& notifications() { return current<Notifications>(); }

}  // namespace velk::platform
