// Fuzz entry: the bytes as one script answer (or, when they are not JSON, as
// the runner's failure text), read as registry rows and as Store rows and
// grouped into one overview. Every listed application must carry its source's
// identifier, the list must stay sorted, distinct and within the cap, and the
// record must encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "care/software/software.h"
#include "velk/base/json/parse.h"

namespace {

using velk::care::InstalledApp;

void expect_identified(const InstalledApp& app) {
  if (!app.path.starts_with("reg:") && !app.path.starts_with("appx:")) std::abort();
  if (app.path == "reg:" || app.path == "appx:" || app.name.empty()) std::abort();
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
