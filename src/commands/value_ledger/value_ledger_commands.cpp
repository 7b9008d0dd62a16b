/*
 * Computes the totals from a new read of the ledger entries on each call, keeping nothing in
 * between.
 */
#include "commands/value_ledger/value_ledger_commands.h"

namespace velk::commands {

value_ledger::LedgerTotals value_ledger_totals() {
  return value_ledger::ledger_totals(value_ledger::ledger_read_entries());
}

}  // namespace velk::commands
