#include "commands/value_ledger/value_ledger_commands.h"

namespace velk::commands {

value_ledger::ValueLedgerStatus value_ledger_status() { return value_ledger::build_value_ledger_status(); }

std::vector<value_ledger::LedgerEntry> value_ledger_list() { return value_ledger::list_ledger_entries(); }

value_ledger::LedgerTotals value_ledger_totals() {
  return value_ledger::ledger_totals(value_ledger::ledger_read_entries());
}

value_ledger::ValueLedgerSnapshot value_ledger_snapshot() { return value_ledger::build_value_ledger_snapshot(); }

}  // namespace velk::commands
