// Fuzz entry: the bytes as one script answer (or, when they are not JSON, as
// the runner's failure text), read as registry rows and as Store rows and
// grouped into one overview. Every listed application must carry its source's
// identifier, the list must stay sorted, distinct and within the cap, and the
// record must encode. The same answer is read as the uninstaller's lookup
// records and advisory rows; the bytes as text go through the uninstall-key
// normaliser (a key it gives lies under an Uninstall root, is shorter than
// 512 bytes and holds no ".."), the match tokens (sorted, distinct, never
// blank) and the service image-path reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "care/software/software.h"
#include "care/uninstaller/plan.h"
#include "care/uninstaller/uninstall.h"
#include "velk/base/json/codec.h"
#include "velk/base/strings.h"
#include "velk/base/json/parse.h"

namespace {

using velk::care::InstalledApp;

void expect_identified(const InstalledApp& app) {
  if (!app.path.starts_with("reg:") && !app.path.starts_with("appx:")) std::abort();
  if (app.path == "reg:" || app.path == "appx:" || app.name.empty()) std::abort();
}

void expect_uninstall_key(std::string_view id) {
  const auto key = velk::care::normalize_uninstall_key(id);
  if (!key) return;
  if (key->size() >= 512 || key->find("..") != std::string::npos) std::abort();
  const std::string upper = velk::to_upper_ascii(*key);
  bool under = false;
  for (std::string_view hive : {"HKLM:\\", "HKCU:\\", "HKEY_LOCAL_MACHINE\\", "HKEY_CURRENT_USER\\"}) {
    for (std::string_view wow : {"", "WOW6432NODE\\"}) {
      const std::string root = std::string(hive) + "SOFTWARE\\" + std::string(wow) +
                               "MICROSOFT\\WINDOWS\\CURRENTVERSION\\UNINSTALL\\";
      under = under || upper.starts_with(root);
    }
  }
  if (!under) std::abort();
}

void expect_tokens(std::string_view name) {
  const std::vector<std::string> tokens = velk::care::app_match_tokens(name);
  if (tokens.size() > 3) std::abort();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.empty() || t.front() == ' ' || t.back() == ' ' || t.find("  ") != std::string::npos) std::abort();
    if (i > 0 && !(tokens[i - 1] < t)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velk::care;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::json::parse(text);
  const velk::Result<velk::JsonValue> answer = parsed ? velk::Result<velk::JsonValue>(std::move(*parsed))
                                                      : velk::Result<velk::JsonValue>(velk::err(std::string(text)));

  if (answer) {
    if (auto rows = registry_rows(*answer)) {
      for (const RegApp& row : *rows) {
        if (auto app = app_from_registry(row)) expect_identified(*app);
      }
    }
    if (auto rows = appx_rows(*answer)) {
      for (const AppxRow& row : *rows) {
        if (auto app = app_from_appx(row)) expect_identified(*app);
      }
    }
  }
  if (answer) {
    (void)velk::json::decode<UninstallLookup>(*answer);
    (void)velk::json::decode<Meta>(*answer);
  }
  for (const TaskRow& row : task_rows(answer)) (void)row;
  for (const ServiceRow& row : service_rows(answer)) {
    if (row.PathName) (void)service_image_path(*row.PathName);
  }
  if (task_rows(answer).size() > kAdvisoryRows) std::abort();
  expect_uninstall_key(text);
  expect_tokens(text);
  if (auto exe = service_image_path(text); exe && exe->size() > text.size()) std::abort();
  (void)is_platform_signer(text);
  (void)is_platform_component(text, text);
  (void)is_first_party_store_name(text);

  const SoftwareOverview o = inventory_from(answer, answer, "2026-01-01T00:00:00+00:00");
  if (o.apps.size() > kInventoryAppsMax) std::abort();
  for (std::size_t i = 0; i < o.apps.size(); ++i) {
    expect_identified(o.apps[i]);
    if (i > 0 && o.apps[i - 1].path == o.apps[i].path) std::abort();
  }
  if (o.discoveryError && !o.apps.empty()) std::abort();
  (void)velk::json::encode(o);
  return 0;
}
