/*
 * Turns sample threat hits into security findings and checks the result field by field. A hit
 * starts as the baseline from bridge_hit, a test changes the fields it is about, and
 * service_core_finding receives it together with the creation time. The remaining cases cover the
 * trimming helper and the decoding of the request from JSON. The tests share no state, so their
 * order does not matter.
 */
#include "bridge/protection_bridge/service_core_finding.h"

#include <gtest/gtest.h>

#include "velk/base/json/codec.h"

namespace velk::bridge {
namespace {

// Leaves the rule author and the download fields unset, so the baseline also exercises the
// fallbacks for absent values.
ThreatHitAdaptRequest bridge_hit(std::string severity) {
  ThreatHitAdaptRequest h;
  h.id = "sc-persist-1";
  h.path = "/data/x.bin";
  h.family = "vantrel-service-core";
  h.severity = std::move(severity);
  h.engine = "ServiceCore";
  h.rule = "eicar";
  h.detail = "eicar; sig:a; sig:b";
  h.signatureNote = "gate_score=1.00";
  return h;
}

TEST(ServiceCoreFinding, PersistedBridgeBlockHasTheFixedFields) {
  const SecurityFinding f = service_core_finding(bridge_hit("critical"), "2026-01-02T03:04:05.5+00:00");
  EXPECT_EQ(f.id, "sc-persist-1");
  EXPECT_EQ(f.title, "vantrel-service-core indicator");
  // The detail joins path, author and the hit's own detail with em dashes. An absent author is
  // spelled out rather than dropped, so the text keeps three parts.
  EXPECT_EQ(f.detail, "/data/x.bin \u2014 Rule author: (not specified) \u2014 eicar; sig:a; sig:b");
  EXPECT_EQ(f.objectKey, "/data/x.bin");
  EXPECT_EQ(f.severity, Severity::Critical);
  EXPECT_EQ(f.confidence, Confidence::Medium);
  EXPECT_EQ(f.verdict, Verdict::Malicious);
  // The time passed in ends up in createdAt only; observedAt stays empty because the hit itself
  // carries no observation time.
  EXPECT_EQ(f.provenance, (SecurityProvenance{.sourceKind = "threat_hit",
                                              .collectorId = "service_core",
                                              .sourceId = "sc-persist-1",
                                              .engine = "ServiceCore",
                                              .rule = "eicar",
                                              .observedAt = std::nullopt}));
  EXPECT_EQ(f.createdAt, "2026-01-02T03:04:05.5+00:00");
  EXPECT_EQ(f.family, "vantrel-service-core");
  EXPECT_EQ(f.actionHint, std::string(kFindingActionHint));
  EXPECT_EQ(f.signatureNote, "gate_score=1.00");
  EXPECT_EQ(f.downloadUrl, std::nullopt);
  EXPECT_EQ(f.correlatedPersistence, false);
}

TEST(ServiceCoreFinding, SeverityConfidenceAndVerdictByWords) {
  struct Case {
    std::string severity, engine;
    Severity s;
    Confidence c;
    Verdict v;
  };
  // Severity words match after trimming and case folding, so "  HIGH \t" gives High. An unknown or
  // empty word falls back to Low with InsufficientData. Malicious needs both a service core engine
  // and high or critical severity: "medium" from service_core and "high" from YARA both stay
  // Suspicious. The browser-prefs engine lowers confidence to Low even for a critical hit.
  const Case cases[] = {
      {"  HIGH \t", "ServiceCore", Severity::High, Confidence::Medium, Verdict::Malicious},
      {"medium", "service_core", Severity::Medium, Confidence::Medium, Verdict::Suspicious},
      {"critical", " Vantrel-Service-Core ", Severity::Critical, Confidence::Medium, Verdict::Malicious},
      {"severe", "ServiceCore", Severity::Low, Confidence::InsufficientData, Verdict::Suspicious},
      {"", "yara", Severity::Low, Confidence::InsufficientData, Verdict::Suspicious},
      {"high", "YARA", Severity::High, Confidence::Medium, Verdict::Suspicious},
      {"info", "Defender", Severity::Info, Confidence::Medium, Verdict::Suspicious},
      {"critical", "browser-prefs", Severity::Critical, Confidence::Low, Verdict::Suspicious},
  };
  for (const Case& c : cases) {
    ThreatHitAdaptRequest h = bridge_hit(c.severity);
    h.engine = c.engine;
    const SecurityFinding f = service_core_finding(h, "t");
    EXPECT_EQ(f.severity, c.s) << c.severity << "/" << c.engine;
    EXPECT_EQ(f.confidence, c.c) << c.severity << "/" << c.engine;
    EXPECT_EQ(f.verdict, c.v) << c.severity << "/" << c.engine;
  }
}

TEST(ServiceCoreFinding, CollectorTitleAuthorAndTrimmedTexts) {
  ThreatHitAdaptRequest h = bridge_hit("low");
  h.engine = " ServiceCore";  // untrimmed comparison for the collector
  // The ideographic space shows that trimming covers Unicode white space, not just ASCII. The
  // family then counts as absent, and the title falls back to "Unknown".
  h.family = " \u3000 ";
  h.id = "  ";
  h.rule = " r1 ";
  h.ruleAuthor = "Ann";
  h.downloadUrl = "https://x.example/a";
  h.downloadAgent = "agent";
  h.downloadDate = "2026-01-01";
  h.correlatedPersistence = true;
  const SecurityFinding f = service_core_finding(h, "t");
  // The leading space makes the collector comparison miss, although the engine stored beside it is
  // trimmed.
  EXPECT_EQ(f.provenance.collectorId, "threat_detection");
  EXPECT_EQ(f.provenance.engine, "ServiceCore");
  EXPECT_EQ(f.provenance.sourceId, std::nullopt);
  EXPECT_EQ(f.provenance.rule, "r1");
  EXPECT_EQ(f.title, "Unknown indicator");
  EXPECT_EQ(f.family, std::nullopt);
  EXPECT_EQ(f.detail, "/data/x.bin \u2014 Rule author: Ann \u2014 eicar; sig:a; sig:b");
  EXPECT_EQ(f.downloadUrl, "https://x.example/a");
  EXPECT_EQ(f.correlatedPersistence, true);
  // A blank author is treated like a missing one.
  h.ruleAuthor = " ";
  EXPECT_NE(service_core_finding(h, "t").detail.find("Rule author: (not specified)"), std::string::npos);
}

TEST(ServiceCoreFinding, TrimmedOrNone) {
  EXPECT_EQ(trimmed_or_none(""), std::nullopt);
  // Text that is blank after trimming becomes no value instead of an empty string; the no-break
  // space counts as blank too.
  EXPECT_EQ(trimmed_or_none(" \t\n\u00a0"), std::nullopt);
  // Only the ends are trimmed; the inner space stays.
  EXPECT_EQ(trimmed_or_none(" a b "), "a b");
}

TEST(ServiceCoreFinding, RequestReadsTheThreatHitKeys) {
  auto r = json::decode_text<ThreatHitAdaptRequest>(
      R"({"id":"1","path":"/p","family":"f","severity":"high","engine":"yara","rule":"r","ruleAuthor":null,)"
      R"("detail":"d","downloadUrl":null,"downloadAgent":null,"downloadDate":null,"correlatedPersistence":true,)"
      R"("signatureNote":"n"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->signatureNote, "n");
  EXPECT_TRUE(r->correlatedPersistence);
  // A JSON null decodes to an empty optional and does not fail the request.
  EXPECT_EQ(r->ruleAuthor, std::nullopt);
}

}  // namespace
}  // namespace velk::bridge
