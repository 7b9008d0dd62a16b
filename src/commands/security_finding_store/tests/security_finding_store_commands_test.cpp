// The finding store commands end to end through velk-invoke.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

using velk::json::Value;

// The title value must stay the first "t" in quotes in this text, because a test finds and
// replaces it by that pattern.
constexpr const char* kFinding =
    R"({"id":"a","title":"t","detail":"d","objectKey":"/k","severity":"high","confidence":"medium",)"
    R"("verdict":"malicious","provenance":{"sourceKind":"s","collectorId":"c"},"createdAt":"2026-01-02T03:04:05+00:00"})";

class FindingStoreCommands : public velk::testing::InvokeTest {
 protected:
  // Takes out a store root set outside the test before adding its own, so the child sees one
  // value. The folder is not created here; the first persist makes it.
  std::vector<std::string> child_environment() const override {
    std::vector<std::string> env = velk::testing::environment_without({"OSTEL_SECURITY_FINDINGS_ROOT="});
    env.push_back("OSTEL_SECURITY_FINDINGS_ROOT=" + store().string());
    return env;
  }
  std::filesystem::path store() const { return tmp.path() / "store"; }
};

TEST_F(FindingStoreCommands, PersistLoadAndClear) {
  const Value stored = resolved({"security_finding_store_persist", std::string(R"({"finding":)") + kFinding + "}"});
  EXPECT_EQ(stored.find("id")->as_string(), "a");
  // A line that is not UTF-8 is one more rejected line, not a failed load.
  velk::testing::write_file(store() / "findings.jsonl",
                            velk::testing::read_file(store() / "findings.jsonl") + "\xff\n");
  const Value load = resolved({"security_finding_store_load"});
  // The store now holds two lines, the persisted finding and the bare 0xFF byte, and each is
  // counted on its own side.
  EXPECT_EQ(load.find("loadedCount")->as_uint(), 1u);
  EXPECT_EQ(load.find("rejectedCount")->as_uint(), 1u);
  EXPECT_EQ(load.find("storePath")->as_string(), (store() / "findings.jsonl").string());
  ASSERT_EQ(load.find("findings")->as_array().size(), 1u);

  // Swaps the three characters of the quoted t for a quoted space: a title of blanks counts as
  // empty, and the error names the field.
  const std::string blank_title = std::string(kFinding).replace(std::string(kFinding).find("\"t\""), 3, "\" \"");
  EXPECT_EQ(invoke({"security_finding_store_persist", "{\"finding\":" + blank_title + "}"}),
            "{\"rejected\": \"SecurityFinding.title must be non-empty\"}\n");

  // The second clear meets a store that is already cleared and must succeed just the same.
  EXPECT_TRUE(resolved({"security_finding_store_clear"}).is_null());
  EXPECT_TRUE(resolved({"security_finding_store_clear"}).is_null());
  // Loading after a clear is an ordinary answer with a count of 0, not an error.
  EXPECT_EQ(resolved({"security_finding_store_load"}).find("loadedCount")->as_uint(), 0u);
}

TEST_F(FindingStoreCommands, AdaptAThreatHitWithoutStoringIt) {
  // The optional fields are sent as explicit nulls. The hit's path becomes the finding's
  // objectKey.
  const Value f = resolved(
      {"security_adapt_threat_hit",
       R"({"hit":{"id":"h1","path":"/x/a.exe","family":"EICAR","severity":"high","engine":"yara","rule":"R",)"
       R"("ruleAuthor":null,"detail":"d","downloadUrl":null,"downloadAgent":null,"downloadDate":null,)"
       R"("correlatedPersistence":false,"signatureNote":null}})"});
  EXPECT_EQ(f.find("objectKey")->as_string(), "/x/a.exe");
  const std::string created = f.find("createdAt")->as_string();
  // The time is written with a numeric UTC offset, not with a Z.
  EXPECT_TRUE(created.ends_with("+00:00")) << created;
  EXPECT_FALSE(std::filesystem::exists(store() / "findings.jsonl"));
  // A hit with only an id fails in decoding, before the adapter runs.
  const std::string bad = invoke({"security_adapt_threat_hit", R"({"hit":{"id":"h1"}})"});
  EXPECT_NE(bad.find("invalid args `hit`"), std::string::npos) << bad;
}

}  // namespace
