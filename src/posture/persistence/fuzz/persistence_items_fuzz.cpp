// Fuzz entry for the autostart inventories. The bytes are printed by one
// source of the persistence audit and, separately, as the whole answer of
// the startup-application script; both go through the real output reading,
// the lenient item reading, de-duplication, the risk rules and row
// assembly. The lists must never be empty, must be sorted by risk, and the
// audit's must hold at most 500 rows and the cap row. The raw text is also
// read as a command line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_clock.h"
#include "posture/persistence/persistence_audit.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/scoped_override.h"

namespace {

using namespace velk::posture;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

int rank(const PersistenceItem& r) {
  if (r.risk == "high") return 0;
  if (r.risk == "medium") return 1;
  if (r.risk == "low") return 2;
  std::abort();  // no other level is ever made
}

void check_rows(const std::vector<PersistenceItem>& rows, bool capped) {
  if (rows.empty()) std::abort();
  const std::size_t judged = capped && rows.size() == kPersistenceInventoryCap + 1 ? rows.size() - 1 : rows.size();
  if (judged > (capped ? kPersistenceInventoryCap : rows.size())) std::abort();
  if (judged < rows.size() && rows.back() != persistence_cap_item()) std::abort();
  for (std::size_t i = 0; i < judged; ++i) {
    if (i > 0 && rank(rows[i - 1]) > rank(rows[i])) std::abort();
    if (rows[i].reasons.empty() || rows[i].path == std::string(kPersistenceAuditCapSentinel)) std::abort();
    if (rows[i].enabled && !rows[i].isStartupApplication) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  velk::platform::testing::FakeClock clock;
  velk::ScopedOverride<velk::platform::Clock> clock_override(clock);

  {
    FakePowerShellRunner ps;
    velk::ScopedOverride<velk::PowerShellRunner> o(ps);
    ps.on_script(persistence_sources()[0].script, CannedRun::output(bytes));
    ps.on_script(kStartupApprovedScript, CannedRun::output(bytes));
    check_rows(persistence_audit_windows(), true);
  }
  {
    FakePowerShellRunner ps;
    velk::ScopedOverride<velk::PowerShellRunner> o(ps);
    ps.on_script(kStartupApplicationsScript, CannedRun::output(bytes));
    const std::vector<PersistenceItem> rows = startup_applications_windows();
    check_rows(rows, false);
    for (const PersistenceItem& r : rows)
      if (!r.isStartupApplication && !is_persistence_sentinel(r)) std::abort();
  }
  if (auto exe = executable_from_command(bytes); exe && exe->size() > bytes.size()) std::abort();
  return 0;
}
