#pragma once
// The start-up pass over what an earlier process may have left half done
// when it was ended mid-way: stale temporaries of our own are removed, and
// stored files that no ledger row names are listed (never removed). Every
// finding is one line of the start-up log.

namespace velk::app {

void startup_tidy();

}  // namespace velk::app
