// The workflow after refurbishment starts: verification snapshots and their
// comparison, the two verification steps, the certificate, stage updates and
// custody, and the store change they all go through.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "fake_clock.h"

#include "assurance/case_store/case_store.h"
#include "assurance/workflow/case_step.h"
#include "assurance/workflow/case_updates.h"
#include "assurance/workflow/certificate.h"
#include "assurance/workflow/verification.h"
#include "velk/base/scoped_override.h"
#include "velk/base/time.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::assurance {
namespace {

namespace fs = std::filesystem;

// Times are compared as text. These two differ at the hour, and within one second "+" sorts before
// ".", so a whole second also comes before its own fractions.
constexpr std::string_view kStarted = "2030-03-01T09:00:00.500+00:00";
constexpr std::string_view kLater = "2030-03-01T10:00:00+00:00";

// A score given with available = false is kept, so a row can hold a value and still count as
// unavailable. The reason is filled in for unavailable rows alone.
CategoryScore dimension(std::string id, std::string label, std::optional<std::uint32_t> score, bool available = true) {
  CategoryScore d;
  d.categoryId = std::move(id);
  d.label = std::move(label);
  d.score = score;
  d.available = available;
  if (!available) d.unavailableReason = "No reading.";
  d.statusLabel = available ? "Good" : "Unavailable";
  return d;
}

// The id comes from the severity number, so two flags of one severity share an id. The action is
// kept exactly as given, blanks included, which the trimming and skipping tests rely on.
RedFlag flag(RedFlagSeverity severity, std::string action) {
  RedFlag f;
  f.id = "rf-" + std::to_string(static_cast<int>(severity));
  f.severity = severity;
  f.recommendedAction = std::move(action);
  return f;
}

// An assessment shaped as the scoring engine makes one.
ConditionAssessment scored(std::string scored_at, std::uint32_t battery = 88, std::uint32_t overall = 89) {
  // With the defaults this measure verifies: low risk, an available index and no red flags. Tests
  // spoil one of these at a time to reach the other outcomes.
  ConditionAssessment a;
  a.algorithmVersion = "1.0.0";
  a.scoredAt = std::move(scored_at);
  a.technicalGrade = ConditionGrade::Good;
  a.cosmeticGrade = ConditionGrade::Excellent;
  a.index.overall = overall;
  a.index.overallAvailable = true;
  a.index.overallRisk = OverallRisk::Low;
  // Of these ids just battery_health equals a required one. "storage_health" and
  // "security_posture" merely contain "storage" and "security", so they reach a snapshot through
  // the second pass, and the other two are dropped.
  a.index.dimensions = {dimension("hardware_integrity", "Hardware integrity", 100),
                        dimension("storage_health", "Storage health", 95),
                        dimension("battery_health", "Battery health", battery),
                        dimension("system_stability", "System stability", std::nullopt, false),
                        dimension("security_posture", "Security posture", 72)};
  return a;
}

// The measure and the intake are both from 08:30, before kStarted at 09:00. Beginning a
// verification on this case works, but completing it is refused until one of those times moves
// past the start.
DeviceCase sample_case() {
  DeviceCase c;
  c.caseId = "VELK-2030-000001";
  c.createdAt = "2030-03-01T08:00:00+00:00";
  c.updatedAt = c.createdAt;
  c.technician = "Tech";
  c.identity.internalKey = "acme|book|sn1";
  c.status = CaseStatus::RefurbishmentInProgress;
  c.lastIntakeMode = "deep";
  c.lastIntakeAt = "2030-03-01T08:30:00+00:00";
  c.assessment = scored("2030-03-01T08:30:00+00:00");
  return c;
}

// The arguments run by, from, when, notes, who. The first two say who received the device and from
// whom, while `who` is the operator logged with the event.
SetCustodyRequest custody(std::string case_id, std::string by = "", std::string from = "", std::string when = "",
                          std::string notes = "", std::string who = "") {
  return {std::move(case_id), std::move(by), std::move(from), std::move(when), std::move(notes), std::move(who)};
}

// A blank inspection date makes the certificate use its issue time instead.
IssueCertificateRequest certify(std::string case_id, std::string inspection = "", std::string pdf = "") {
  return {std::move(case_id), "", std::move(inspection), std::move(pdf)};
}

// Gives the apply functions a fixed time and operator, so they can be tested without a clock or a
// store.
CaseChangeContext at(std::string_view now, std::string who = "Op") { return {std::string(now), std::move(who)}; }

// A case begun at kStarted and re-measured at kLater with `after`.
DeviceCase remeasured(ConditionAssessment after) {
  // The begin step must come before the assessment is swapped. It freezes battery 88 and index 89
  // as BEFORE; swapped first, both sides would hold the same measure and the deltas would be 0.
  DeviceCase c = sample_case();
  EXPECT_TRUE(apply_final_verification_begin(c, at(kStarted)).ok());
  c.assessment = std::move(after);
  c.lastIntakeAt = c.assessment->scoredAt;
  return c;
}

// The expected order is battery_health from the exact pass, then storage and security from the
// partial pass, then the index row, which is added last.
TEST(VerificationSnapshot, TakesTheThreeRowsByIdThenByPartOfIdOrLabelThenTheIndex) {
  ConditionAssessment a = scored("t");
  // One critical, two high and one medium flag: the medium one must appear in neither counter.
  a.redFlags = {flag(RedFlagSeverity::Critical, ""), flag(RedFlagSeverity::High, ""),
                flag(RedFlagSeverity::High, ""), flag(RedFlagSeverity::Medium, "")};
  const VerificationSideSnapshot s = build_verification_snapshot(a, std::string("deep"), "cap");
  ASSERT_EQ(s.dimensions.size(), 4u);
  EXPECT_EQ(s.dimensions[0].id, "battery_health");  // exact id, first pass
  // The source id was "storage_health". The row takes the short required id but keeps the source's
  // label and score, so that two snapshots can be matched by id.
  EXPECT_EQ(s.dimensions[1].id, "storage");
  EXPECT_EQ(s.dimensions[1].label, "Storage health");
  EXPECT_EQ(s.dimensions[1].score, 95u);
  EXPECT_EQ(s.dimensions[2].id, "security");
  EXPECT_EQ(s.dimensions[2].score, 72u);
  const VerificationDimensionSnapshot& index = s.dimensions[3];
  EXPECT_EQ(index.id, "device_index");
  EXPECT_EQ(index.label, "VELK Device Index");
  EXPECT_EQ(index.statusLabel, "89/100");
  EXPECT_EQ(s.capturedAt, "cap");
  EXPECT_EQ(s.intakeMode, "deep");
  EXPECT_EQ(s.deviceIndex, 89u);
  EXPECT_EQ(s.criticalFlagCount, 1u);
  EXPECT_EQ(s.highFlagCount, 2u);

  // A suffixed id only fills its row in the second pass; a label matches in
  // any letter case; what is absent becomes a placeholder.
  ConditionAssessment b;
  // The overall value is set while its availability stays at the default, which separates the
  // score of the index row from its status label.
  b.index.overall = 82;
  // "battery_health_v2" matches because it contains the required id. "disk" does not, so that
  // entry is found through its label, lowered to "storage health". Nothing here matches
  // "security".
  b.index.dimensions = {dimension("battery_health_v2", "Cell", 60), dimension("disk", "STORAGE Health", 70)};
  const VerificationSideSnapshot t = build_verification_snapshot(b, std::nullopt, "cap");
  ASSERT_EQ(t.dimensions.size(), 4u);
  EXPECT_EQ(t.dimensions[0].id, "battery_health");
  EXPECT_EQ(t.dimensions[0].label, "Cell");
  EXPECT_EQ(t.dimensions[1].id, "storage");
  EXPECT_EQ(t.dimensions[1].score, 70u);
  // Compared as a whole, so a change to any member of the placeholder shows up. Its label is just
  // the id, as there is no entry to take one from.
  const VerificationDimensionSnapshot placeholder{"security", "security", std::nullopt, false,
                                                  "Not present in assessment dimensions.", "Unavailable"};
  EXPECT_EQ(t.dimensions[2], placeholder);
  EXPECT_EQ(t.dimensions[3].statusLabel, "Unavailable");  // 82 but not available
  EXPECT_EQ(t.dimensions[3].score, 82u);
}

// Rows follow the order of the BEFORE side, and ids found on the AFTER side alone come last. A
// delta needs both sides available and both scores present.
TEST(VerificationSnapshot, DeltaRowsCompareByIdWithOneNotePerAvailability) {
  VerificationSideSnapshot before;
  VerificationSideSnapshot after;
  auto row = [](std::string id, std::optional<std::uint32_t> score, bool available) {
    return VerificationDimensionSnapshot{id, id + " label", score, available, std::nullopt, ""};
  };
  // One row per path through the comparison: a has everything, b lacks a score, c and d are
  // unavailable on one side, e on both, and big exceeds the signed range. The row "new" has no
  // BEFORE partner.
  before.dimensions = {row("a", 90, true), row("b", std::nullopt, true), row("c", 1, false), row("d", 5, true),
                       row("e", 5, false), row("big", 4000000000u, true)};
  after.dimensions = {row("a", 75, true), row("b", 3, true), row("c", 2, true), row("d", 5, false),
                      row("e", 5, false), row("big", 0, true), row("new", 7, true)};
  const auto d = verification_deltas(before, after);
  ASSERT_EQ(d.size(), 7u);
  // 75 - 90 = -15. The sign is AFTER minus BEFORE, so a drop is negative.
  EXPECT_EQ(d[0].delta, -15);
  EXPECT_EQ(d[0].note, "");
  // Both sides are available, but BEFORE has no score, so there is a note in place of a delta.
  EXPECT_EQ(d[1].delta, std::nullopt);
  EXPECT_EQ(d[1].note, "Incomplete score pair");
  EXPECT_EQ(d[2].note, "Unavailable before \xE2\x80\x94 no delta");
  EXPECT_EQ(d[3].note, "Unavailable after \xE2\x80\x94 no delta");
  EXPECT_EQ(d[4].note, "Unavailable both sides");
  // 0 - 4000000000 lies below -2147483648, so the delta stops at that bound instead of wrapping to
  // a positive number.
  EXPECT_EQ(d[5].delta, std::numeric_limits<std::int32_t>::min());  // held to 32 bits
  EXPECT_EQ(d[6].id, "new");
  EXPECT_EQ(d[6].beforeScore, std::nullopt);
  // A row missing from BEFORE counts as unavailable there, and so gets the same note as row c,
  // which was present but unavailable.
  EXPECT_FALSE(d[6].beforeAvailable);
  EXPECT_EQ(d[6].note, "Unavailable before \xE2\x80\x94 no delta");
}

// Beginning again is allowed even after a completed verification. The new record is built from
// nothing, so no part of the old result can survive in it.
TEST(FinalVerification, BeginFreezesBeforeAndDiscardsAnyEarlierRecord) {
  DeviceCase c = sample_case();
  c.assessment.reset();
  EXPECT_EQ(apply_final_verification_begin(c, at(kStarted)).error(), kVerificationNeedsBaseline);

  // Runs a whole verification first, so that the second begin has an AFTER, an outcome and deltas
  // to discard.
  c = remeasured(scored(std::string(kLater)));
  ASSERT_TRUE(apply_final_verification_complete(c, at(kLater), "").ok());
  ASSERT_TRUE(c.finalVerification->after);
  auto text = apply_final_verification_begin(c, at("2030-03-02T00:00:00+00:00", "Begin"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->kind, "final_verification_started");
  EXPECT_EQ(text->summary, "Final verification started \xE2\x80\x94 BEFORE snapshot captured");
  EXPECT_EQ(text->detail, "Re-measure via existing intake; do not treat old intake as AFTER.");
  const FinalVerificationRecord& r = *c.finalVerification;
  EXPECT_EQ(r.startedAt, "2030-03-02T00:00:00+00:00");
  EXPECT_EQ(r.startedBy, "Begin");
  // BEFORE is stamped with the start of the verification, not with the time the assessment was
  // scored. AFTER does the opposite and carries the measure's own time.
  EXPECT_EQ(r.before.capturedAt, r.startedAt);
  EXPECT_EQ(r.before.intakeMode, "deep");
  EXPECT_FALSE(r.after || r.completedAt || r.outcome);
  EXPECT_TRUE(r.deltas.empty() && r.reasons.empty() && r.mode.empty());
  EXPECT_EQ(r.summary, "Final verification started \xE2\x80\x94 re-run Quick or Deep Intake, then complete.");
  // The completed run had left the case Verified; starting over takes that status back.
  EXPECT_EQ(c.status, CaseStatus::VerificationPending);
}

// The checks run in the order not started, already completed, no assessment, not fresh. Each
// refusal here is met with the earlier conditions satisfied.
TEST(FinalVerification, CompleteChecksItsPreconditionsInOrder) {
  DeviceCase c = sample_case();
  EXPECT_EQ(apply_final_verification_complete(c, at(kLater), "").error(), kVerificationNotStarted);

  // Right after begin, with the measure taken before it.
  ASSERT_TRUE(apply_final_verification_begin(c, at(kStarted)).ok());
  // Kept both to show that a refusal changes nothing and as a starting point for the assessment
  // checks further down.
  const DeviceCase begun = c;
  EXPECT_EQ(apply_final_verification_complete(c, at(kLater), "").error(), kVerificationNotFresh);
  EXPECT_EQ(c, begun);
  // A case without lastIntakeAt passes the freshness test.
  c.lastIntakeAt.reset();
  EXPECT_TRUE(apply_final_verification_complete(c, at(kLater), "").ok());
  // The call above stored an AFTER snapshot, and its presence is what marks a verification as
  // completed.
  EXPECT_EQ(apply_final_verification_complete(c, at(kLater), "").error(), kVerificationAlreadyCompleted);

  // Going back to the begun state drops that AFTER. Otherwise the next call would answer "already
  // completed" before it looked at the assessment.
  c = begun;
  c.assessment.reset();
  c.lastIntakeAt = std::string(kLater);
  EXPECT_EQ(apply_final_verification_complete(c, at(kLater), "").error(), kVerificationNoAssessment);
  c.assessment = scored("2030-03-01T08:30:00+00:00");  // the old measure, but a newer intake
  // One sign of freshness is enough: the intake time of 10:00 is past the 09:00 start, although
  // the score is still from 08:30.
  EXPECT_TRUE(apply_final_verification_complete(c, at(kLater), "").ok());
}

TEST(FinalVerification, TheModeIsTheRequestsThenTheCasesThenQuick) {
  struct Case {
    std::string request;
    std::optional<std::string> last;
    std::string want;
  };
  // " deep " is trimmed and beats the case's "quick"; a request of blanks counts as none. In the
  // third row the case holds an empty mode, which is used as it stands, because "quick" replaces a
  // missing value, not an empty one.
  const Case cases[] = {{" deep ", "quick", "deep"}, {"  ", "deep", "deep"}, {"", "", ""}, {"", std::nullopt, "quick"}};
  for (const Case& m : cases) {
    DeviceCase c = remeasured(scored(std::string(kLater)));
    c.lastIntakeMode = m.last;
    ASSERT_TRUE(apply_final_verification_complete(c, at(kLater), m.request).ok());
    EXPECT_EQ(c.finalVerification->mode, m.want) << m.request;
    // The mode is stored twice, on the record and in the AFTER snapshot, and the two must agree.
    EXPECT_EQ(c.finalVerification->after->intakeMode, m.want);
  }
}

TEST(FinalVerification, OutcomesReasonsAndTheirEvent) {
  // A clean re-measure.
  DeviceCase c = remeasured(scored(std::string(kLater), 49, 80));
  // The request passed below is empty, so this value becomes the mode in the event text.
  c.lastIntakeMode = "quick";
  auto text = apply_final_verification_complete(c, at("2030-03-01T11:00:00+00:00"), "");
  ASSERT_TRUE(text.ok());
  const FinalVerificationRecord& r = *c.finalVerification;
  // Battery 49 and index 80 do not prevent Verified: the outcome depends on flags, overall risk
  // and whether the index is available, not on how high the scores are.
  EXPECT_EQ(r.outcome, FinalVerificationOutcome::Verified);
  EXPECT_EQ(c.status, CaseStatus::Verified);
  EXPECT_EQ(r.completedAt, "2030-03-01T11:00:00+00:00");
  EXPECT_EQ(r.after->capturedAt, kLater);  // the measure's own time
  EXPECT_EQ(r.startedAt, kStarted);
  EXPECT_EQ(r.before.dimensions[0].score, 88u);
  ASSERT_EQ(r.deltas.size(), 4u);
  // Battery goes from 88 to 49, which is -39, and the index from 89 to 80, which is -9. Rows 0 and
  // 3 are battery_health and device_index.
  EXPECT_EQ(r.deltas[0].delta, -39);
  EXPECT_EQ(r.deltas[3].delta, -9);
  EXPECT_EQ(r.summary, "Final verification passed \xE2\x80\x94 device verified on re-measure.");
  EXPECT_EQ(text->summary, r.summary);
  EXPECT_EQ(text->detail, "outcome=Verified; mode=quick; No critical/high flags; Device Index available.");

  // Describes one re-measure and the outcome, case status and reasons expected from it.
  struct Case {
    std::vector<RedFlag> flags;
    OverallRisk risk;
    bool index_available;
    FinalVerificationOutcome outcome;
    CaseStatus status;
    std::vector<std::string> reasons;
  };
  // In the first row the high flag gives no reason of its own, because a critical flag is present.
  // In the second, a High overall risk adds no reason beside the flags. In the last, Critical risk
  // outweighs the missing index for the outcome, yet both are listed.
  const Case cases[] = {
      {{flag(RedFlagSeverity::Critical, ""), flag(RedFlagSeverity::High, "")},
       OverallRisk::Critical,
       true,
       FinalVerificationOutcome::Failed,
       CaseStatus::Rejected,
       {"1 critical red flag(s) on re-measure.", "Overall risk is Critical after re-measure."}},
      {{flag(RedFlagSeverity::High, ""), flag(RedFlagSeverity::High, "")},
       OverallRisk::High,
       true,
       FinalVerificationOutcome::NeedsWork,
       CaseStatus::NeedsWork,
       {"2 high red flag(s) \xE2\x80\x94 remediable before sale."}},
      {{}, OverallRisk::Unknown, false, FinalVerificationOutcome::NeedsWork, CaseStatus::NeedsWork,
       {"Device Index Unavailable after re-measure."}},
      {{}, OverallRisk::Critical, false, FinalVerificationOutcome::Failed, CaseStatus::Rejected,
       {"Overall risk is Critical after re-measure.", "Device Index Unavailable after re-measure."}},
  };
  for (const Case& k : cases) {
    ConditionAssessment a = scored(std::string(kLater));
    a.redFlags = k.flags;
    a.index.overallRisk = k.risk;
    a.index.overallAvailable = k.index_available;
    // BEFORE still comes from the clean sample case, so the flags and risk under test are on the
    // AFTER side alone.
    DeviceCase d = remeasured(a);
    auto t = apply_final_verification_complete(d, at(kLater), "quick");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(d.finalVerification->outcome, k.outcome);
    EXPECT_EQ(d.status, k.status);
    EXPECT_EQ(d.finalVerification->reasons, k.reasons);
  }

  // The index's own reason, and the reasons of the event joined by " · ".
  ConditionAssessment a = scored(std::string(kLater));
  // When the assessment explains why its index is unavailable, that text replaces the general one.
  // It comes before the high-flag reason in the event, since reasons are listed in the order they
  // are tested.
  a.index.overallAvailable = false;
  a.index.overallUnavailableReason = "Too little evidence.";
  a.redFlags = {flag(RedFlagSeverity::High, "")};
  DeviceCase d = remeasured(a);
  auto t = apply_final_verification_complete(d, at(kLater), "deep");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->detail,
            "outcome=NeedsWork; mode=deep; Too little evidence. \xC2\xB7 1 high red flag(s) \xE2\x80\x94 remediable "
            "before sale.");
  EXPECT_EQ(d.finalVerification->summary,
            "Final verification needs work \xE2\x80\x94 incomplete evidence or high flags.");
}

// Two routes lead to a certificate: a verified final verification of the assessment still on the
// case, or else a case status of Verified.
TEST(Certificate, EligibilityFollowsTheVerifiedMeasureThenTheStatus) {
  DeviceCase c = sample_case();
  c.assessment.reset();
  // This case has neither route open, so getting this error shows that the missing assessment is
  // tested first.
  EXPECT_EQ(apply_issue_certificate(c, at(kLater), {}).error(), kCertificateNoAssessment);

  // Verified on the measure it holds, whatever the status.
  c = remeasured(scored(std::string(kLater)));
  ASSERT_TRUE(apply_final_verification_complete(c, at(kLater), "").ok());
  // Completed is not a status that qualifies, so the basis found next can come from the final
  // verification alone.
  c.status = CaseStatus::Completed;
  EXPECT_EQ(certificate_basis(c), kBasisFinalVerification);
  // A cosmetic grade changes no scoredAt.
  c.assessment->cosmeticGrade = ConditionGrade::Fair;
  EXPECT_EQ(certificate_basis(c), kBasisFinalVerification);

  // Measured again since: the verified outcome no longer counts.
  DeviceCase again = c;
  // The score time is now 5 March while AFTER was captured on 1 March at 10:00. The mismatch rules
  // out the first route, and AssessmentComplete does not open the second.
  again.assessment = scored("2030-03-05T00:00:00+00:00", 10, 20);
  again.assessment->technicalGrade = ConditionGrade::NotSuitable;
  again.status = CaseStatus::AssessmentComplete;
  const DeviceCase kept = again;
  EXPECT_EQ(apply_issue_certificate(again, at(kLater), {}).error(), kCertificateNotEligible);
  EXPECT_EQ(again, kept);
  again.status = CaseStatus::Verified;
  // The status is enough here despite an index of 20 and a NotSuitable grade: eligibility does not
  // weigh the measured values.
  EXPECT_EQ(certificate_basis(again), kBasisCaseStatus);

  // Needs work with a verified status; started only.
  DeviceCase d = remeasured(scored(std::string(kLater)));
  // A high flag makes the outcome NeedsWork, so the status set by hand below is the one remaining
  // basis.
  d.assessment->redFlags = {flag(RedFlagSeverity::High, "")};
  ASSERT_TRUE(apply_final_verification_complete(d, at(kLater), "").ok());
  d.status = CaseStatus::Verified;
  EXPECT_EQ(certificate_basis(d), kBasisCaseStatus);
  DeviceCase e = sample_case();
  ASSERT_TRUE(apply_final_verification_begin(e, at(kStarted)).ok());
  // A verification that was only begun has no outcome, and it left the status at
  // VerificationPending.
  EXPECT_EQ(certificate_basis(e), std::nullopt);
}

TEST(Certificate, RecordsTheAssessmentTheDisclaimerAndTheNamedActions) {
  EXPECT_EQ(kCertificateNonGuarantee.size(), 206u);
  DeviceCase c = remeasured(scored(std::string(kLater)));
  ASSERT_TRUE(apply_final_verification_complete(c, at(kLater), "").ok());
  // The flags are added after completion. The outcome stays Verified and the score time is
  // unchanged, so the case can still be certified while it has open recommendations.
  c.assessment->redFlags = {flag(RedFlagSeverity::Critical, "Replace battery"), flag(RedFlagSeverity::Low, "Clean"),
                            flag(RedFlagSeverity::Medium, " \t "), flag(RedFlagSeverity::High, " Update BIOS ")};
  // The two texts are treated differently: the blank date falls back to the issue time, whereas
  // the path is stored with its spaces.
  IssueCertificateRequest request = certify(c.caseId, "   ", "  /tmp/c.pdf ");
  auto text = apply_issue_certificate(c, at("2030-03-01T12:34:56.789+00:00", "Tech"), request);
  ASSERT_TRUE(text.ok());
  const CertificateRecord& cert = *c.certificate;
  // The digits of 2030-03-01T12:34:56.789 are taken in order and cut at 14, which ends at the
  // seconds: 20300301123456.
  EXPECT_EQ(cert.certificateId, "CERT-VELK-2030-000001-20300301123456");
  EXPECT_EQ(cert.issuedAt, "2030-03-01T12:34:56.789+00:00");
  EXPECT_EQ(cert.inspectionDate, cert.issuedAt);
  EXPECT_EQ(cert.issuedBy, "Tech");
  EXPECT_EQ(cert.pdfPath, "  /tmp/c.pdf ");
  EXPECT_EQ(cert.deviceIndex, 89u);
  EXPECT_TRUE(cert.indexAvailable);
  EXPECT_EQ(cert.basis, kBasisFinalVerification);
  EXPECT_EQ(cert.nonGuarantee, kCertificateNonGuarantee);
  // "Clean" is left out for its low severity and the medium flag for its blank action. The rest
  // keep list order, not severity order, and their own spaces.
  EXPECT_EQ(cert.outstandingRecommendations, (std::vector<std::string>{"Replace battery", " Update BIOS "}));
  EXPECT_EQ(text->kind, "certificate_issued");
  EXPECT_EQ(text->summary, "VELK Verified issued \xE2\x80\x94 CERT-VELK-2030-000001-20300301123456");
  EXPECT_EQ(text->detail,
            "basis=final_verification_verified; algorithm=1.0.0; technical=Good; cosmetic=Excellent; index=89");

  // A pre-sale list wins when it has entries; an empty one falls back.
  c.preSale = PreSaleDecision{};
  // The pre-sale decision exists but lists nothing, so the two named flag actions are still the
  // answer.
  EXPECT_EQ(outstanding_recommendations(c).size(), 2u);
  c.preSale->outstandingRecommendations = {"Sell as is"};
  EXPECT_EQ(outstanding_recommendations(c), std::vector<std::string>{"Sell as is"});

  // No overall value: the index part reads Unavailable even when available.
  c.assessment->index.overall.reset();
  c.assessment->technicalGrade = ConditionGrade::NotSuitable;
  // A date that is not blank is used after trimming.
  request.inspectionDate = " 2030-02-28 ";
  // Issuing again is not refused; the second certificate takes the place of the first on the case.
  text = apply_issue_certificate(c, at(kLater), request);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(c.certificate->deviceIndex, std::nullopt);
  EXPECT_EQ(c.certificate->inspectionDate, "2030-02-28");
  EXPECT_TRUE(text->detail.ends_with("; technical=NotSuitable; cosmetic=Excellent; index=Unavailable"));
}

// Each call continues where the last one stopped, so one position variable drives the whole walk.
TEST(Certificate, TheRedFlagWalkYieldsEachNamedSeriousAction) {
  const std::vector<RedFlag> flags = {flag(RedFlagSeverity::Informational, "a"), flag(RedFlagSeverity::Medium, "b"),
                                      flag(RedFlagSeverity::High, ""), flag(RedFlagSeverity::Critical, "c ")};
  std::size_t position = 0;
  // "a" is skipped because it is informational. "b" sits at index 1, so the position moves to 2,
  // one past the match.
  EXPECT_EQ(first_named_entry(flags, position), "b");
  EXPECT_EQ(position, 2u);
  // The high flag at index 2 has no action and is passed over. "c " is returned with its trailing
  // space, and the next call finds the end of the list.
  EXPECT_EQ(first_named_entry(flags, position), "c ");
  EXPECT_EQ(first_named_entry(flags, position), std::nullopt);
  // The assignment yields `position` itself, so it is reset and passed by reference in one
  // expression.
  EXPECT_EQ(first_named_entry({}, position = 0), std::nullopt);
  // A date without a time has just 8 digits, and the id is then made from those.
  EXPECT_EQ(certificate_id("C", "2030-03-01"), "CERT-C-20300301");
}

// Adds a checklist of two open stages. The first starts with the text "old", to be replaced by an
// update, and the second is the stage whose passing closes the checklist.
DeviceCase refurbishing(CaseStatus status = CaseStatus::RefurbishmentInProgress) {
  DeviceCase c = sample_case();
  c.status = status;
  c.refurbishment = RefurbishmentChecklist{};
  c.refurbishment->stages = {{"inspection", "Inspection", StageStatus::NotStarted, "old", "", std::nullopt, ""},
                             {"ready_for_sale", "Ready for sale", StageStatus::NotStarted, "", "", std::nullopt, ""}};
  return c;
}

// Uses the id of the sample case, so the same request also works through the store.
RefurbishmentSetStageRequest stage_request(std::string stage, StageStatus status, std::string notes = "",
                                           std::string reason = "") {
  return {"VELK-2030-000001", std::move(stage), status, std::move(notes), std::move(reason), ""};
}

// The order is missing checklist, skip without a reason, unknown stage.
TEST(RefurbishmentStage, RefusalsComeInOrderAndLeaveTheCase) {
  DeviceCase c = sample_case();
  EXPECT_EQ(apply_refurbishment_stage(c, at(kLater), stage_request("inspection", StageStatus::Pass)).error(),
            kChecklistNotStarted);
  c = refurbishing();
  const DeviceCase kept = c;
  // "nope" is an unknown stage as well, so this error proves that the reason is tested before the
  // name. A reason of blanks counts as none.
  EXPECT_EQ(apply_refurbishment_stage(c, at(kLater), stage_request("nope", StageStatus::Skipped, "", "  ")).error(),
            kSkipNeedsReason);
  // Stage names are matched exactly: the trailing space is not trimmed, and the message quotes the
  // name as it was sent.
  EXPECT_EQ(apply_refurbishment_stage(c, at(kLater), stage_request("inspection ", StageStatus::Pass)).error(),
            "Unknown refurbishment stage 'inspection '.");
  EXPECT_EQ(c, kept);
}

TEST(RefurbishmentStage, UpdatesTheStageAndMovesTheCase) {
  DeviceCase c = refurbishing();
  auto text = apply_refurbishment_stage(c, at(kLater, "Op"),
                                        stage_request("inspection", StageStatus::Pass, " looked ", "spare reason"));
  ASSERT_TRUE(text.ok());
  const RefurbishmentStage& s = c.refurbishment->stages[0];
  EXPECT_EQ(s.status, StageStatus::Pass);
  EXPECT_EQ(s.notes, "looked");
  // A passed stage keeps no skip reason: the one sent along is dropped from the stage and from the
  // event.
  EXPECT_EQ(s.skipReason, "");
  EXPECT_EQ(s.updatedAt, kLater);
  EXPECT_EQ(s.updatedBy, "Op");
  EXPECT_EQ(*text, (CaseEventText{"refurbishment_stage_updated", "Inspection \xE2\x86\x92 pass",
                                  "status=pass; notes=looked"}));

  text = apply_refurbishment_stage(c, at(kLater), stage_request("inspection", StageStatus::NotApplicable, "", " x "));
  // NotApplicable does keep its reason, trimmed. The notes part is written even when empty.
  EXPECT_EQ(text->detail, "status=n_a; reason=x; notes=");
  EXPECT_EQ(c.refurbishment->stages[0].notes, "");  // no notes clears them
  // Finishing the inspection stage is not enough to close the checklist.
  EXPECT_EQ(c.refurbishment->completedAt, std::nullopt);

  // Passing the last stage closes the checklist; failing it later keeps it closed.
  ASSERT_TRUE(apply_refurbishment_stage(c, at("2030-03-02T00:00:00+00:00"),
                                        stage_request("ready_for_sale", StageStatus::PassWithWarnings))
                  .ok());
  EXPECT_EQ(c.refurbishment->completedAt, "2030-03-02T00:00:00+00:00");
  // PassWithWarnings counts as a pass: it sets the closing time and moves the case on to
  // verification.
  EXPECT_EQ(c.status, CaseStatus::VerificationPending);
  ASSERT_TRUE(apply_refurbishment_stage(c, at(kLater), stage_request("ready_for_sale", StageStatus::Failed)).ok());
  EXPECT_EQ(c.refurbishment->completedAt, "2030-03-02T00:00:00+00:00");
  // The later failure neither clears nor rewrites the closing time, and it does not pull the case
  // back into refurbishment.
  EXPECT_EQ(c.status, CaseStatus::VerificationPending);

  struct Move {
    CaseStatus from;
    CaseStatus to;
  };
  // Work on a stage moves a case back into refurbishment, even from Rejected or Archived. Verified
  // and Completed are left as they are.
  const Move moves[] = {{CaseStatus::NeedsWork, CaseStatus::RefurbishmentInProgress},
                        {CaseStatus::Rejected, CaseStatus::RefurbishmentInProgress},
                        {CaseStatus::Archived, CaseStatus::RefurbishmentInProgress},
                        {CaseStatus::BackupComplete, CaseStatus::RefurbishmentInProgress},
                        {CaseStatus::Verified, CaseStatus::Verified},
                        {CaseStatus::Completed, CaseStatus::Completed}};
  for (const Move& m : moves) {
    DeviceCase d = refurbishing(m.from);
    ASSERT_TRUE(apply_refurbishment_stage(d, at(kLater), stage_request("ready_for_sale", StageStatus::Failed)).ok());
    EXPECT_EQ(d.status, m.to) << word(m.from);
    // The update did touch the last stage, but a failure does not close the checklist.
    EXPECT_EQ(d.refurbishment->completedAt, std::nullopt);
  }
}

// The dash stands in for a missing person alone; an empty time or note stays empty.
TEST(Custody, StoresTrimmedValuesAndADashForNobody) {
  DeviceCase c = sample_case();
  c.status = CaseStatus::Rejected;
  // apply_custody returns the event text itself and not a Result, so it has no refusals to test.
  CaseEventText text = apply_custody(c, custody(c.caseId));
  EXPECT_EQ(c.receivedBy, "\xE2\x80\x94");
  EXPECT_EQ(c.receivedFrom, "\xE2\x80\x94");
  EXPECT_EQ(c.receivedAt, "");
  EXPECT_EQ(c.custodyNotes, "");
  EXPECT_EQ(text, (CaseEventText{"custody_updated", "Custody: from \xE2\x80\x94 \xE2\x86\x92 by \xE2\x80\x94",
                                 "received_at=; notes="}));
  // The time is free text: "monday" is stored and logged without being parsed.
  text = apply_custody(c, custody(c.caseId, " Ann ", " Bob ", " monday ", " box dented "));
  EXPECT_EQ(text.summary, "Custody: from Bob \xE2\x86\x92 by Ann");
  EXPECT_EQ(text.detail, "received_at=monday; notes=box dented");
  // Custody does not touch the status, which was set to Rejected above so that a change would
  // show.
  EXPECT_EQ(c.status, CaseStatus::Rejected);
}

// ---- through the store ------------------------------------------------------

class WorkflowStore : public ::testing::Test {
 protected:
  // The lock is local to this function, so it is released before the test body starts its own
  // steps on the store.
  void SetUp() override {
    auto lock = lock_store();
    ASSERT_TRUE(lock.ok());
    DeviceCase c = sample_case();
    c.technician = "Tech";
    ASSERT_TRUE(save_case(*lock, c).ok());
  }
  // Loads the case from the store on each call, so tests compare what was saved and not just what
  // was returned. The case must exist, since the result is dereferenced directly.
  DeviceCase stored() { return *load_case("VELK-2030-000001"); }

  // Member order matters: the environment value is made from the directory's path, and the
  // override refers to the clock. Destruction runs in reverse, so the override ends before its
  // clock and the variable is restored before the directory goes.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_{"OSTEL_DEVICE_ASSURANCE_ROOT", (tmp_.path() / "store").string()};
  platform::testing::FakeClock clock_{*parse_rfc3339("2030-03-01T09:15:02.250Z")};
  ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST_F(WorkflowStore, OneTimeAndOneOperatorForTheCaseTheRecordAndTheEvent) {
  clock_.set_auto_advance(std::chrono::milliseconds(7));  // any second reading would differ
  // The case id is trimmed before the lookup, and a blank operator falls back to the case's
  // technician, "Tech".
  auto begun = begin_final_verification({" VELK-2030-000001 ", "  "});
  ASSERT_TRUE(begun.ok()) << begun.error();
  // The clock was set with "Z" and milliseconds; the stored form writes the zone as +00:00 and
  // keeps the fraction.
  const std::string now = "2030-03-01T09:15:02.250+00:00";
  EXPECT_EQ(begun->updatedAt, now);
  EXPECT_EQ(begun->finalVerification->startedAt, now);
  EXPECT_EQ(begun->finalVerification->startedBy, "Tech");
  EXPECT_EQ(stored(), *begun);
  const auto events = read_passport_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at, now);
  EXPECT_EQ(events[0].caseId, "VELK-2030-000001");
  EXPECT_EQ(events[0].deviceKey, "acme|book|sn1");
  EXPECT_EQ(events[0].operatorName, "Tech");
  EXPECT_EQ(events[0].schemaVersion, 1u);

  clock_.set(*parse_rfc3339("2030-03-01T09:16:00Z"));
  auto changed = set_custody(custody("VELK-2030-000001", "", "", "", "", " Eve "));
  ASSERT_TRUE(changed.ok());
  // With no milliseconds to show, the fraction is left out entirely.
  EXPECT_EQ(changed->updatedAt, "2030-03-01T09:16:00+00:00");
  EXPECT_EQ(read_passport_events().back().operatorName, "Eve");
}

// Each step refuses for its own reason, after which the stored case must be equal to the first
// copy and the event log still empty.
TEST_F(WorkflowStore, RefusalsStoreNothingAndABusyStoreIsNamed) {
  const DeviceCase before = stored();
  EXPECT_EQ(complete_final_verification({"VELK-2030-000001", "", ""}).error(), kVerificationNotStarted);
  // The sample case does have an assessment, so it gets past that test and fails on eligibility.
  EXPECT_EQ(issue_certificate(certify("VELK-2030-000001")).error(), kCertificateNotEligible);
  // The stage name is not looked at yet, because the case has no checklist.
  EXPECT_EQ(set_refurbishment_stage(stage_request("intake", StageStatus::Pass)).error(), kChecklistNotStarted);
  EXPECT_EQ(set_custody(custody("VELK-2030-000099")).error(), "Case not found: VELK-2030-000099");
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(read_passport_events().empty());

  auto held = lock_store();
  ASSERT_TRUE(held.ok());
  // The call runs on a second thread while this one holds the lock, and get() waits for it to end,
  // so the lock covers the whole attempt.
  auto busy = std::async(std::launch::async, [] { return set_custody(custody("VELK-2030-000001")); }).get();
  EXPECT_EQ(busy.error(), kStoreBusy);
}

// The case is saved before its event is appended. An error from a step therefore does not prove
// that the case is unchanged.
TEST_F(WorkflowStore, AFailedAppendAnswersItsErrorAfterTheSave) {
  fs::create_directories(passport_events_path());  // a folder where the log should be
  auto r = set_custody(custody("VELK-2030-000001", "Ann"));
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(stored().receivedBy, "Ann");
}

}  // namespace
}  // namespace velk::assurance
