// The software page's actions that answer without running anything: the
// refusal of an unconfirmed uninstall, and the macOS-only bundle delete,
// Gatekeeper allow and package-manager doctor.
#pragma once

#include <string>
#include <string_view>

#include "support/records/results.h"

namespace velk::care {

inline constexpr std::string_view kUnconfirmedUninstallSummary =
    "Refused: confirmed=false. Uninstall requires explicit ConfirmModal acknowledgement (core-enforced).";

// The answer of an uninstall the user has not confirmed: nothing is started.
ActionResult unconfirmed_uninstall_answer(std::string_view path);

// The permanent-delete gate for "software-delete:" + path, then the
// not-applicable answer; nothing is deleted.
ActionResult delete_app_answer(std::string_view path, bool consent, const std::string& confirmation_token);
ActionResult gatekeeper_allow_answer();
ActionResult brew_doctor_answer();

}  // namespace velk::care
