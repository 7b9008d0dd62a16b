// A scan-extension test: a program folder whose "yara-rules" folder holds
// the test's rules, the temporary folder inside the test's own folder (so
// that a scratch folder left behind is seen), no exclusions, and builders of
// the documents the macro extraction reads.
#pragma once

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-memory.h>
#include <gsf/gsf-utils.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "scanning/rules/rules.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_ext::test {

namespace fs = std::filesystem;

// The string has no "wide" modifier, so it matches the 11 single-byte characters in exactly this
// case. UTF-16 text matches only once it is transcoded.
inline constexpr std::string_view kMarkerRule = "rule Marker { strings: $a = \"velk-marker\" condition: $a }\n";

// Everything a test touches lies under tmp_, and the overrides send the code under test there.
class ScanExtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_.path() / "bin" / "ostel";
    fs::create_directories(tmp_.path() / "bin" / "yara-rules");
    fs::create_directories(temp());
    velk::testing::write_file(tmp_.path() / "bin" / "yara-rules" / "marker.yar", kMarkerRule);
    folders_.set(platform::KnownFolder::Temp, temp());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    // Comes after the rule file and the fake program path are in place, so that rules kept from an
    // earlier test are not used with this one.
    velk::testing::reset_rules_slot();
  }
  void TearDown() override {
    velk::testing::reset_rules_slot();
    // Runs after each test, so a test that plants something in the temporary folder must remove it
    // itself.
    EXPECT_TRUE(fs::is_empty(temp())) << "a scratch folder was left behind";
  }

  fs::path temp() const { return tmp_.path() / "temp"; }
  fs::path dir() const { return tmp_.path() / "in"; }
  fs::path put(const std::string& name, std::string_view bytes) const {
    const fs::path p = dir() / name;
    velk::testing::write_file(p, bytes);
    return p;
  }
  // Takes the whole settings document, not an addition to the previous one.
  void exclude(const std::string& settings_json) {
    velk::testing::write_file(tmp_.path() / "scan-ext" / "scan-ext-settings.json", settings_json);
  }

  // Must stay the first member: folders_ is built from its path, and members are destroyed in
  // reverse, so the folder outlives the rest.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  // Declared after the fake it points to, so it is undone before that fake is destroyed.
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  platform::testing::FakeFolders folders_{tmp_.path() / "folders"};
  ScopedOverride<platform::Folders> folders_override_{folders_};
};

// Keeps the order of the hits, so comparing the result also checks their order.
inline std::vector<std::string> paths_of(const std::vector<ThreatHit>& hits) {
  std::vector<std::string> out;
  for (const ThreatHit& h : hits) out.push_back(h.rule + "@" + h.path);
  return out;
}

// A compound file with the given streams ("VBA/Module1", "Other", ...).
inline std::string compound_file(const std::vector<std::pair<std::string, std::string>>& streams) {
  gsf_init();
  GsfOutput* sink = gsf_output_memory_new();
  GsfOutfile* ole = gsf_outfile_msole_new(sink);
  std::vector<std::pair<std::string, GsfOutput*>> storages;  // opened in order, closed in reverse
  // Finds or makes the storages above a stream. For "Macros/VBA/Module1" it goes through "Macros"
  // and "Macros/VBA" and returns the latter. Storages are looked up by full prefix, so a "VBA"
  // under another parent is a different one.
  auto storage_for = [&](const std::string& path) -> GsfOutfile* {
    GsfOutfile* parent = ole;
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) return parent;
      const std::string prefix = path.substr(0, slash);
      GsfOutput* found = nullptr;
      for (auto& [name, out] : storages)
        if (name == prefix) found = out;
      if (found == nullptr) {
        found = gsf_outfile_new_child(parent, path.substr(start, slash - start).c_str(), TRUE);
        storages.emplace_back(prefix, found);
      }
      parent = GSF_OUTFILE(found);
      start = slash + 1;
    }
  };
  for (const auto& [path, data] : streams) {
    GsfOutfile* parent = storage_for(path);
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
    GsfOutput* s = gsf_outfile_new_child(parent, path.substr(path.rfind('/') + 1).c_str(), FALSE);
    gsf_output_write(s, data.size(), reinterpret_cast<const guint8*>(data.data()));
    gsf_output_close(s);
    g_object_unref(s);
  }
  // Reverse order closes each storage before the parent it was made in.
  for (auto it = storages.rbegin(); it != storages.rend(); ++it) {
    gsf_output_close(it->second);
    g_object_unref(it->second);
  }
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  auto* mem = GSF_OUTPUT_MEMORY(sink);
  // The bytes belong to the sink, so they are copied before it is released.
  std::string bytes(reinterpret_cast<const char*>(gsf_output_memory_get_bytes(mem)),
                    static_cast<std::size_t>(gsf_output_size(sink)));
  g_object_unref(sink);
  return bytes;
}

}  // namespace velk::scan_ext::test
