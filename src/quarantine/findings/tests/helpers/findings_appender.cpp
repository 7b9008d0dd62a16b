// Appends COUNT findings with ids PREFIX-0 ... PREFIX-(COUNT-1) to the store
// named by OSTEL_SECURITY_FINDINGS_ROOT; exits 1 at the first failed append.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarantine/findings/security_finding_store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    velk::SecurityFinding f;
    f.id = prefix + "-" + std::to_string(i);
    f.title = "t";
    f.detail = "d";
    f.objectKey = "/k";
    f.provenance.sourceKind = "test";
    f.provenance.collectorId = "appender";
    f.createdAt = "2026-01-02T03:04:05+00:00";
    if (auto st = velk::findings::append_security_finding(f); !st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      return 1;
    }
  }
  return 0;
}
