// velk-rules-sync: runs one rule-pack synchronisation, as the definition
// synchronisation does after an accepted bundle, and prints the rules status
// that the threat checks would report. Its own lines go to standard error.
#include <cstdio>
#include <string>

#include "scanning/rules/rules.h"
#include "scanning/rules_pack/rule_pack_store.h"
#include "velk/base/json/writer.h"

int main() {
  velk::load_rule_pack();
  velk::json::Writer w;
  velk::write_rules_status(w, velk::rules_status());
  const std::string out = w.take() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
