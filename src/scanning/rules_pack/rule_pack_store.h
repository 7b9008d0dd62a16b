// The rule-pack store: signed rule packs below the state folder
// (rules/current.velk, rules/incoming, rules/rejected), an optional download
// of a newer pack from VELK_UPDATE_URL, and the installation of pending packs
// into the compiled rule set that every scan reads, without a restart.
#pragma once

#include <cstdint>

#include "scanning/rules_pack/rule_pack_format.h"

namespace velk {

// One full synchronisation: resolves the folders, downloads when configured,
// installs the pending packs. Never fails to its caller; every outcome is a
// "velk rules: " line on standard error and the files moved.
//
// The first call that finds the rules slot compiled (it compiles the slot
// when it is still empty) registers the slot's live cell as the target of
// installations, and first installs rules/current.velk, silently. The floor
// below which no pack installs (current.velk included) is the highest
// version ever installed, kept in its own record, rules/floor.json (written
// atomically, owner-only), so that damaging or deleting current.velk does not
// lower it. Until the slot is compiled, nothing installs and pending packs
// wait in incoming. Packs are opened without following a link and without
// waiting; what is not a regular file is refused unread ("io: not a regular
// file"). The store's folders are owner-only (0700).
void load_rule_pack();

// The two verification keys, fixed in the build (the primary key first).
rule_pack::VerifyKeys rule_pack_keys();

namespace rule_pack::testing {
// Forgets the registration, the installed version and the refused offers, as
// a new process would start. Tests only.
void reset_hot_swap_target();
// The installed version and the generation of the registration; nothing
// registered gives 0 for both.
std::uint64_t installed_version();
std::uint64_t generation();
}  // namespace rule_pack::testing

}  // namespace velk
