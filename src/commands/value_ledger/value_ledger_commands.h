// The value ledger's read commands: status, entries, totals and the
// snapshot, each read from entries.jsonl afresh.
#pragma once

#include <vector>

#include "dispatch/command_table.h"
#include "maintenance/value_ledger/value_ledger.h"

namespace velk::commands {

value_ledger::ValueLedgerStatus value_ledger_status();
std::vector<value_ledger::LedgerEntry> value_ledger_list();
value_ledger::LedgerTotals value_ledger_totals();
value_ledger::ValueLedgerSnapshot value_ledger_snapshot();

void register_value_ledger_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
