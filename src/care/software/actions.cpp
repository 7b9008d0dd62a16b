/*
 * Builds fixed answers for software actions, each an ActionResult whose first value is false. Only
 * delete_app_answer does something first: it passes the permanent-delete gate, and a refusal there
 * replaces the not-applicable text.
 */
#include "care/software/actions.h"

#include "velk/removal/confirm.h"

namespace velk::care {

ActionResult unconfirmed_uninstall_answer(std::string_view path) {
  return ActionResult{false, std::string(kUnconfirmedUninstallSummary), std::string(path), "software_uninstall_app"};
}

ActionResult delete_app_answer(std::string_view path, bool consent, const std::string& confirmation_token) {
  // The path is part of the subject, so the gate is asked about this one application and not about
  // deletion in general.
  const std::string subject = "software-delete:" + std::string(path);
  // A valid token is used up here even though nothing is deleted.
  if (Status gate = removal::require_permanent_delete_consent(subject, consent, confirmation_token); !gate) {
    // The gate's own error is passed on, so the caller learns why consent was refused.
    return ActionResult{false, gate.error(), "", "software_delete_app"};
  }
  return ActionResult{false, "NotApplicable \xE2\x80\x94 permanent .app delete is macOS-only.",
                      "On Windows use Uninstall (vendor / AppX) then Smart Uninstaller for leftovers.",
                      "software_delete_app"};
}

ActionResult gatekeeper_allow_answer() {
  return ActionResult{false, "NotApplicable \xE2\x80\x94 Gatekeeper quarantine xattr is macOS-only.",
                      "On Windows use SmartScreen / Authenticode in Vovizive Zadadu.", "software_gatekeeper_allow"};
}

ActionResult brew_doctor_answer() {
  return ActionResult{false, "NotApplicable \xE2\x80\x94 Homebrew is macOS-only.", "", "brew doctor"};
}

}  // namespace velk::care
