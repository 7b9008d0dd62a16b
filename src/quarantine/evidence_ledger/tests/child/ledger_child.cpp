// ledger-child append N TAG: appends N entries whose objectKey is TAG-i to the
// ledger that OSTEL_EVIDENCE_LEDGER_ROOT names. An append that found the lock
// busy for its whole wait is tried again (other writers keep it busy); any
// other failure exits 1.
// ledger-child hold: takes the ledger's lock file, writes "held" and keeps it
// until it is killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "quarantine/evidence_ledger/evidence_ledger.h"
#include "support/lock_file.h"
#include "support/version.h"

int main(int argc, char** argv) {
  using namespace velk::evidence;
  if (argc == 4 && std::string_view(argv[1]) == "append") {
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      EvidenceLedgerContent c;
      c.at = evidence_time_now();
      c.event = EvidenceLedgerEvent::RemediateQuarantined;
      c.objectKey = std::string(argv[3]) + "-" + std::to_string(i);
      c.evidenceSnapshot = "child append";
      c.appVersion = std::string(velk::kProductVersion);
      auto e = evidence_ledger_append(c);
      for (int again = 0; again < 100 && !e && e.error().starts_with("Evidence Ledger lock busy"); ++again) {
        e = evidence_ledger_append(c);
      }
      if (!e) {
        std::fprintf(stderr, "%s\n", e.error().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "hold") {
    auto lock = velk::LockFile::acquire(evidence_ledger_root() / "evidence.lock", "busy", 1);
    std::puts(lock.ok() ? "held" : "busy");
    std::fflush(stdout);
    if (!lock.ok()) return 3;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 2;
}
