// The value ledger's read commands: status, entries, totals and the
// snapshot, each read from entries.jsonl afresh.
#pragma once

#include <vector>

#include "dispatch/command_table.h"
#include "maintenance/value_ledger/value_ledger.h"

namespace velk::commands {

value_ledger::LedgerTotals value_ledger_totals();

void register_value_ledger_commands(dispatch::CommandTable& t);

}  // namespace velk::commands
