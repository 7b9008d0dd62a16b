// The engine-vault folder and the worker that moves a blocked file into it.
#include "quarantine/av_vault/av_vault.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::quarantine;
using velk::testing::eicar;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::write_file;

// SHA-256 of the EICAR sample that the tests write. Its first 12 digits, 275a021bbfb6, must also
// end the id of the moved file.
constexpr const char* kEicarSha = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

// Gives each test its own temporary folder and points the vault settings into it. Members are
// initialised in the order they are declared, so home must stay above data, which is built from
// it.
class AvVault : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("OSTEL_QUARANTINE_ROOT");
    env.set("LOCALAPPDATA", (home / "local").string());
    env.set("OSTEL_AV_QUARANTINE_ROOT", (home / "vault").string());
    // Only the data folder is made. The vault stays missing, so a test that moves a file also
    // shows that the vault gets created.
    fs::create_directories(data);
  }
  fs::path vault() const { return home.path() / "vault"; }
  velk::testing::ScopedEnv env;
  velk::testing::TempDir home;
  fs::path data = home.path() / "data";
};

}  // namespace

TEST_F(AvVault, RootAndEvidenceFile) {
  EXPECT_EQ(av_quarantine_root(), vault());
  // The settings are tried one at a time: the engine's own root is used as it stands, the general
  // quarantine root gets "av-vault" added, and with both unset the path is built under
  // LOCALAPPDATA.
  env.unset("OSTEL_AV_QUARANTINE_ROOT");
  env.set("OSTEL_QUARANTINE_ROOT", (home / "q").string());
  EXPECT_EQ(av_quarantine_root(), home.path() / "q" / "av-vault");
  env.unset("OSTEL_QUARANTINE_ROOT");
  EXPECT_EQ(av_quarantine_root(), home.path() / "local" / "OSTEL" / "Quarantine" / "av-vault");

  env.set("OSTEL_AV_QUARANTINE_ROOT", vault().string());
  fs::create_directories(vault());
  // Asking for the evidence path must not truncate a file that already has content, so the text is
  // read back.
  write_file(vault() / "evidence.jsonl", "kept\n");
  EXPECT_EQ(av_quarantine_evidence_path().value(), vault() / "evidence.jsonl");
  EXPECT_EQ(read_file(vault() / "evidence.jsonl"), "kept\n");

  write_file(home / "a-file", "x");
  env.set("OSTEL_AV_QUARANTINE_ROOT", (home / "a-file").string());
  EXPECT_FALSE(ensure_av_quarantine_root().ok());
  EXPECT_FALSE(av_quarantine_evidence_path().ok());
}

TEST_F(AvVault, BlockedFileIsMovedProvenAndRecorded) {
  const fs::path source = data / "eicar.com";
  write_file(source, eicar());
  // Taken before the move, because canonical needs the file to exist.
  const std::string original = fs::canonical(source).string();

  auto r = quarantine_av_path(source.string());
  ASSERT_TRUE(r.ok()) << r.error();
  // The id is digits, a dash and 12 hash digits. That tail is 13 characters long, so the first
  // non-digit must stand at size minus 13, and a size above 13 proves at least one digit before
  // it.
  EXPECT_TRUE(r->id.size() > 13 && r->id.ends_with("-275a021bbfb6") &&
              r->id.find_first_not_of("0123456789") == r->id.size() - 13)
      << r->id;
  EXPECT_EQ(r->originalPath, original);
  EXPECT_EQ(r->vaultPath, (vault() / r->id).string());
  EXPECT_EQ(r->sha256, kEicarSha);
  EXPECT_EQ(r->sizeBytes, 68u);
  EXPECT_EQ(r->status, "Quarantined");
  EXPECT_EQ(r->detector, "vantrel-service-core");
  EXPECT_EQ(r->verdict, "block");
  EXPECT_EQ(r->rule, std::string("sha256:") + kEicarSha);

  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(read_file(r->vaultPath), eicar());
  EXPECT_EQ(mode_of(r->vaultPath), 0600u);

  auto row = velk::engine::ledger_find(vault(), r->id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->originalPath, original);
  EXPECT_FALSE(row->restored || row->deleted);
  const std::string evidence = read_file(vault() / "evidence.jsonl");
  EXPECT_NE(evidence.find("\"summary\":\"quarantine id=" + r->id + " sha256=" + kEicarSha +
                          " verdict=block rule=sha256:" + kEicarSha + " original_absent=true\""),
            std::string::npos)
      << evidence;
  EXPECT_TRUE(velk::engine::verify_chain_file(vault() / "ledger.jsonl").intact);
  EXPECT_TRUE(velk::engine::verify_chain_file(vault() / "evidence.jsonl").intact);
}

TEST_F(AvVault, RefusalsLeaveTheFileInPlace) {
  const fs::path clean = data / "calm.txt";
  write_file(clean, "nothing to see");
  EXPECT_EQ(quarantine_av_path(clean.string()).error(), "refuse quarantine on allow verdict");
  EXPECT_TRUE(fs::exists(clean));

  EXPECT_EQ(quarantine_av_path((data / "gone.exe").string()).error(),
            "refuse quarantine on unknown verdict: path does not exist");

  // A link to a harmful file is not a regular file; the link and its target stay.
  const fs::path target = data / "target.com";
  write_file(target, eicar());
  fs::create_symlink(target, data / "link.com");
  EXPECT_EQ(quarantine_av_path((data / "link.com").string()).error(), "quarantine refused: not a regular file");
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(data / "link.com"));

  // The guard's own refusals.
  EXPECT_EQ(quarantine_av_path("").error(), "empty quarantine source");
  // Two dots inside a name are refused as well, not just a step to the parent folder. The file was
  // never made, so this message also shows that the guard answers before the missing path is
  // reported.
  EXPECT_EQ(quarantine_av_path((data / "a..b").string()).error(),
            "refused quarantine source (contains ..): " + (data / "a..b").string());
  // The file holds the harmful sample, so the refusal comes from its location alone.
  const fs::path in_quarantine = home.path() / "local" / "OSTEL" / "Quarantine" / "x.com";
  fs::create_directories(in_quarantine.parent_path());
  write_file(in_quarantine, eicar());
  EXPECT_EQ(quarantine_av_path(in_quarantine.string()).error(),
            "refused quarantine source (forbidden): " + in_quarantine.string());
  // One check for all the refusals above: none of them may have started a ledger.
  EXPECT_FALSE(fs::exists(vault() / "ledger.jsonl"));
}

TEST_F(AvVault, SizeLimitIsSixtyFourMebibytes) {
  const fs::path over = data / "over.bin";
  write_file(over, eicar());
  // The sample is padded with zero bytes to one byte past the limit.
  fs::resize_file(over, kAvVaultMaxBytes + 1);
  EXPECT_EQ(quarantine_av_path(over.string()).error(), "quarantine refused: over 64 MiB and not hashed");
  EXPECT_TRUE(fs::exists(over));

  const fs::path exact = data / "exact.bin";
  fs::rename(over, exact);
  // One byte less brings the same file to exactly the limit, which is accepted: the bound is
  // inclusive.
  fs::resize_file(exact, kAvVaultMaxBytes);
  auto r = quarantine_av_path(exact.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->sizeBytes, kAvVaultMaxBytes);
  EXPECT_EQ(fs::file_size(r->vaultPath), kAvVaultMaxBytes);
  EXPECT_FALSE(fs::exists(exact));
}
