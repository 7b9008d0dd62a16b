#include "commands/value_ledger/value_ledger_commands.h"

namespace velk::commands {

value_ledger::ValueLedgerStatus value_ledger_status() { return value_ledger::build_value_ledger_status(); }

std::vector<value_ledger::LedgerEntry> value_ledger_list() { return value_ledger::list_ledger_entries(); }

value_ledger::LedgerTotals value_ledger_totals() {
  return value_ledger::ledger_totals(value_ledger::ledger_read_entries());
}

value_ledger::ValueLedgerSnapshot value_ledger_snapshot() { return value_ledger::build_value_ledger_snapshot(); }

void register_value_ledger_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  t.sync("value_ledger_status", Subsystem::Maintenance, &value_ledger_status);
  t.sync("value_ledger_list", Subsystem::Maintenance, &value_ledger_list);
  t.sync("value_ledger_totals", Subsystem::Maintenance, &value_ledger_totals);
  t.sync("value_ledger_snapshot", Subsystem::Maintenance, &value_ledger_snapshot);
}

}  // namespace velk::commands
