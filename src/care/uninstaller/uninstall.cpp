#include "care/uninstaller/uninstall.h"

namespace velk::care {

std::optional<std::string> normalize_uninstall_key(std::string_view) { return std::nullopt; }

ActionResult uninstall_application(std::string_view id) {
  return ActionResult{false, "Refused \xE2\x80\x94 Windows uninstall id must be reg:\xE2\x80\xA6 or appx:\xE2\x80\xA6",
                      std::string(id), "software_uninstall_app"};
}

}  // namespace velk::care
