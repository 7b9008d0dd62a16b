// av_evaluate_file end to end through velk-invoke, one call per child process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/testing/image_builders.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

namespace {

using Outcome = velk::testing::ChildOutcome;

// Runs velk-invoke with `args`, its per-user folders under `home`.
Outcome invoke(const std::filesystem::path& home, const std::vector<std::string>& args) {
  return velk::testing::run_with_home(VELK_INVOKE_PATH, args, home);
}

}  // namespace

// Each call starts a new process, so nothing held in memory carries over from one evaluation to
// the next. The child's per-user folders lie under home, apart from the judged files under data.
class AvEvaluateFile : public ::testing::Test {
 protected:
  // The argument is raw JSON with its quotes, so a test can send escapes that the child must
  // decode. The exit status is not checked, just the printed answer.
  std::string call(const std::string& path_json) {
    Outcome r = invoke(home.path(), {"av_evaluate_file", "{\"path\": " + path_json + "}"});
    return r.out;
  }
  // Adds quotes but escapes nothing, so the path must hold no quote or backslash; Windows paths
  // below are written out by hand with doubled backslashes.
  static std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }
  velk::testing::TempDir home;
  velk::testing::TempDir data;
};

// Compares the whole answer, so a change in field order or spelling fails here too. The expected
// path is canonical because the temporary folder may itself be reached through a link.
TEST_F(AvEvaluateFile, SelfTestFileIsBlockedByItsDigest) {
  const auto p = data / "eicar.com";
  velk::testing::write_file(p, velk::testing::eicar());
  const auto canonical = std::filesystem::canonical(p).string();
  EXPECT_EQ(call(quoted(p)),
            "{\"resolved\": {\"path\":\"" + canonical +
                "\",\"decision\":\"block\",\"reason\":\"KnownMaliciousHash\",\"score\":1.0,\"evidence\":[\"sha256:"
                "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f\"],\"mayExecute\":false,"
                "\"detector\":\"vantrel-service-core\",\"engineVersion\":\"velk-av-service\"}}\n");
}

TEST_F(AvEvaluateFile, DecisionsThroughTheFront) {
  const auto inside = data / "note.txt";
  // The surrounding words change the file's digest, so the block has to come from a rule: the
  // evidence is "hit:eicar-test" and not a sha256 entry.
  velk::testing::write_file(inside, "a note " + velk::testing::eicar() + " end");
  EXPECT_NE(call(quoted(inside)).find("\"decision\":\"block\",\"reason\":\"deterministic rules prevention\","
                                      "\"score\":1.0,\"evidence\":[\"hit:eicar-test\"],\"mayExecute\":false"),
            std::string::npos);
  // Surrounding blanks are trimmed; the answer shows the canonical path.
  const auto clean = data / "calm.txt";
  velk::testing::write_file(clean, "nothing to see");
  EXPECT_EQ(call("\"  " + clean.string() + "\\t \""),
            "{\"resolved\": {\"path\":\"" + std::filesystem::canonical(clean).string() +
                "\",\"decision\":\"allow\",\"reason\":\"explicit allow under current policy\",\"score\":null,"
                "\"evidence\":[],\"mayExecute\":true,\"detector\":\"vantrel-service-core\","
                "\"engineVersion\":\"velk-av-service\"}}\n");
  const auto missing = data / "missing.exe";
  // A missing file is answered, not rejected: the decision is unknown, mayExecute is false and the
  // path comes back as it was given.
  EXPECT_EQ(call(quoted(missing)),
            "{\"resolved\": {\"path\":\"" + missing.string() +
                "\",\"decision\":\"unknown\",\"reason\":\"path does not exist\",\"score\":null,\"evidence\":[],"
                "\"mayExecute\":false,\"detector\":\"vantrel-service-core\",\"engineVersion\":\"velk-av-service\"}}\n");
}

// U+3000 is the ideographic space, so the second path is empty once trimmed. The name "a..b.txt"
// shows that two adjacent dots are refused even inside a file name, not just as a ".." component.
TEST_F(AvEvaluateFile, PathGuardRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"\"", "empty"},
      {"\"   \\u3000\"", "empty"},
      {"\"C:\\\\data\\\\..\\\\x.exe\"", "traversal"},
      {"\"C:\\\\data\\\\a..b.txt\"", "traversal"},
      {quoted(data / ".." / "x"), "traversal"},
  };
  for (const auto& [arg, why] : cases) {
    EXPECT_EQ(call(arg), "{\"rejected\": \"path refused by AV path guard: " + why + "\"}\n") << arg;
  }
}

// A 6 MiB program whose section table lies past the 4 MiB the engine reads
// for its decision is judged whole; the same program cut before its table is
// not.
TEST_F(AvEvaluateFile, LargeProgramIsJudgedAgainstItsWholeFile) {
  velk::testimg::ElfSpec spec;
  // The 6 MiB .data section is what pushes the section table past the first 4 MiB.
  spec.sections = {velk::testimg::ElfSection{".text", 1, velk::testimg::filled(64)},
                   velk::testimg::ElfSection{".data", 1, velk::testimg::filled(6u << 20, 0)}};
  const velk::testimg::Buf img = velk::testimg::build_elf(spec);
  const auto whole = data / "large-program";
  velk::testing::write_file(whole, std::string(img.begin(), img.end()));
  EXPECT_NE(call(quoted(whole)).find("\"decision\":\"allow\""), std::string::npos);
  const auto cut = data / "cut-program";
  // Cut at 5 MiB, the file still exceeds the 4 MiB read for the decision but has lost its table,
  // so the differing verdict must come from what lies beyond that first read.
  velk::testing::write_file(cut, std::string(img.begin(), img.begin() + (5u << 20)));
  EXPECT_NE(call(quoted(cut)).find("\"decision\":\"unknown\",\"reason\":\"structural:elf inconclusive score=0.75; "
                                   "CorruptSectionHeaders;CorruptSectionHeaders:empty-table\""),
            std::string::npos);
}
