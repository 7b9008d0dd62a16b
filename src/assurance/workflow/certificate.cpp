/*
 * Issues a certificate for an assessed case by copying its grades, index and open recommendations
 * into a record stored on the case. Eligibility is settled first, and the basis found there is
 * written into both the record and the event. Nothing on the case changes until the record is
 * complete, so a refusal leaves any earlier certificate in place.
 */
#include "assurance/workflow/certificate.h"

#include <utility>

#include "assurance/decisions/display_names.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::assurance {

// Moves position past each flag it examines, so repeated calls walk the list once. With a Low
// flag, a High flag with an action and a Medium flag with a blank one, the first call returns the
// High action and leaves position at 2; the next reaches 3 and returns nullopt. The text is
// returned untrimmed.
std::optional<std::string_view> first_named_entry(std::span<const RedFlag> flags, std::size_t& position) {
  while (position < flags.size()) {
    const RedFlag& flag = flags[position++];
    const bool serious = flag.severity == RedFlagSeverity::Critical || flag.severity == RedFlagSeverity::High ||
                         flag.severity == RedFlagSeverity::Medium;
    if (serious && !trim_white_space(flag.recommendedAction).empty()) return flag.recommendedAction;
  }
  return std::nullopt;
}

std::optional<std::string_view> certificate_basis(const DeviceCase& device_case) {
  const auto& verification = device_case.finalVerification;
  // A verified outcome counts only while the current assessment carries the time of the
  // verification's after capture. If the times differ, the case status alone decides.
  if (verification && verification->outcome == FinalVerificationOutcome::Verified && verification->after &&
      device_case.assessment && device_case.assessment->scoredAt == verification->after->capturedAt) {
    return kBasisFinalVerification;
  }
  if (device_case.status == CaseStatus::Verified) return kBasisCaseStatus;
  return std::nullopt;
}

std::vector<std::string> outstanding_recommendations(const DeviceCase& device_case) {
  // A non-empty pre-sale list wins outright and is not merged with the red flags; an empty one
  // falls through to them.
  if (device_case.preSale && !device_case.preSale->outstandingRecommendations.empty()) {
    return device_case.preSale->outstandingRecommendations;
  }
  std::vector<std::string> out;
  if (!device_case.assessment) return out;
  const std::span<const RedFlag> flags = device_case.assessment->redFlags;
  std::size_t position = 0;
  while (auto action = first_named_entry(flags, position)) out.emplace_back(*action);
  return out;
}

std::string certificate_id(std::string_view case_id, std::string_view issued_at) {
  std::string digits;
  for (char c : issued_at) {
    // Fourteen digits cover year to second, so a fraction or offset is left out: case C7 at
    // 2031-02-03T04:05:06+00:00 gives CERT-C7-20310203040506.
    if (digits.size() == 14) break;
    if (is_ascii_digit(c)) digits += c;
  }
  return "CERT-" + std::string(case_id) + "-" + digits;
}

Result<CaseEventText> apply_issue_certificate(DeviceCase& device_case, const CaseChangeContext& context,
                                              const IssueCertificateRequest& request) {
  // Required even when the case status is Verified, because the grades, index and algorithm
  // version are read from the assessment.
  if (!device_case.assessment) return err(std::string(kCertificateNoAssessment));
  const auto basis = certificate_basis(device_case);
  if (!basis) return err(std::string(kCertificateNotEligible));
  const ConditionAssessment& assessment = *device_case.assessment;

  CertificateRecord cert;
  cert.schemaVersion = 1;
  cert.certificateId = certificate_id(device_case.caseId, context.now);
  cert.issuedAt = context.now;
  cert.issuedBy = context.operatorName;
  const std::string_view inspection = trim_white_space(request.inspectionDate);
  // A blank inspection date falls back to the issue time; a given one is kept as trimmed text
  // without being parsed.
  cert.inspectionDate = inspection.empty() ? context.now : std::string(inspection);
  cert.algorithmVersion = assessment.algorithmVersion;
  cert.technicalGrade = assessment.technicalGrade;
  cert.cosmeticGrade = assessment.cosmeticGrade;
  cert.deviceIndex = assessment.index.overall;
  cert.indexAvailable = assessment.index.overallAvailable;
  cert.basis = std::string(*basis);
  cert.nonGuarantee = std::string(kCertificateNonGuarantee);
  cert.outstandingRecommendations = outstanding_recommendations(device_case);
  cert.pdfPath = request.pdfPath;

  // Must be built before cert is moved into the case below, since it reads the id, basis, grades
  // and index from it. A missing index is logged as "Unavailable".
  CaseEventText text{"certificate_issued", "VELK Verified issued \xE2\x80\x94 " + cert.certificateId,
                     "basis=" + cert.basis + "; algorithm=" + cert.algorithmVersion +
                         "; technical=" + std::string(grade_label(cert.technicalGrade)) +
                         "; cosmetic=" + std::string(grade_label(cert.cosmeticGrade)) + "; index=" +
                         (cert.deviceIndex ? std::to_string(*cert.deviceIndex) : std::string("Unavailable"))};
  // Replaces any certificate the case already held.
  device_case.certificate = std::move(cert);
  return text;
}

Result<DeviceCase> issue_certificate(const IssueCertificateRequest& request) {
  return run_case_step(request.caseId, request.operatorName, [&](DeviceCase& c, const CaseChangeContext& context) {
    return apply_issue_certificate(c, context, request);
  });
}

}  // namespace velk::assurance
