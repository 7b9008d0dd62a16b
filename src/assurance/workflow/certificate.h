// The "VELK Verified" certificate of a case: who may have one, what it
// records and the passport entry that logs it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/case_model/condition_assessment.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/workflow_requests.h"
#include "assurance/workflow/case_step.h"
#include "velk/base/result.h"

namespace velk::assurance {

inline constexpr std::string_view kCertificateNoAssessment =
    "Run intake/scoring before issuing VELK Verified \xE2\x80\x94 no assessment on case.";
inline constexpr std::string_view kCertificateNotEligible =
    "Complete Final Verification with outcome Verified before issuing VELK Verified.";
// 206 characters.
inline constexpr std::string_view kCertificateNonGuarantee =
    "This attestation records measured condition and operator grades at the inspection date. It is not a warranty, "
    "not a guarantee the device is fault-free forever, and not a substitute for manufacturer support.";

inline constexpr std::string_view kBasisFinalVerification = "final_verification_verified";
inline constexpr std::string_view kBasisCaseStatus = "case_status_verified";

// From `position` on, the recommended action of the next critical, high or
// medium flag whose action is not blank, as stored; `position` is left just
// past that flag. None at the end of the list.
std::optional<std::string_view> first_named_entry(std::span<const RedFlag> flags, std::size_t& position);

// Why the case may be certified, or none. A verified final verification
// counts only while the case still holds the assessment it measured (its
// scoredAt is AFTER's capturedAt): a case measured again since falls back
// to its status.
std::optional<std::string_view> certificate_basis(const DeviceCase& device_case);

// The pre-sale decision's outstanding recommendations when it has any; else
// the named actions of the assessment's red flags, in order.
std::vector<std::string> outstanding_recommendations(const DeviceCase& device_case);

// "CERT-" + the case id + "-" + the first 14 digits of the issue time.
std::string certificate_id(std::string_view case_id, std::string_view issued_at);

// Builds the certificate into the case, replacing any earlier one.
Result<CaseEventText> apply_issue_certificate(DeviceCase& device_case, const CaseChangeContext& context,
                                              const IssueCertificateRequest& request);

Result<DeviceCase> issue_certificate(const IssueCertificateRequest& request);

}  // namespace velk::assurance
