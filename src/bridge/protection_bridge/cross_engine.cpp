/*
 * Asks four engines about one path and merges their words into one answer. cross_engine_correlate
 * gathers the words and combine_engine_words decides from them alone, without touching the file or
 * an engine. The service core scans by path, the script and shell checks share one buffer read
 * here, and the memory guard looks at the current process, so its word does not depend on the
 * file.
 */
#include "bridge/protection_bridge/cross_engine.h"

#include <variant>
#include <vector>

#include "bridge/protection_bridge/bridge_scan.h"
#include "protection/realtime/memory_guard/memory_guard.h"
#include "protection/realtime/script_stream/script_stream.h"
#include "scanning/shell_guard/shell_guard.h"
#include "support/files.h"
#include "vantrel/engine/tells.h"
#include "velk/platform/process_identity.h"
#include "velk/base/paths.h"

namespace velk::bridge {

CrossEngineAnswer combine_engine_words(const std::string& path, const EngineWords& w) {
  CrossEngineAnswer a;
  a.path = path;
  a.serviceCore = w.serviceCore;
  a.script = w.script;
  a.shell = w.shell;
  a.memory = w.memory;
  a.incomplete = w.serviceCore == kVerdictUnknown || w.script == kVerdictUnknown || w.shell == kVerdictUnknown ||
                 w.memory == kVerdictUnknown;
  // The service core must also grant execution through its own flag; its word alone is not enough.
  // For the other three, a word other than kVerdictAllow refuses.
  a.combinedMayExecute = w.serviceMayExecute && w.script == kVerdictAllow && w.shell == kVerdictAllow &&
                         w.memory == kVerdictAllow && !a.incomplete && w.serviceCore != kVerdictBlock;
  if (a.combinedMayExecute) {
    a.statement = "All engines Allow \u2014 still not a full-disk AV claim.";
  } else if (a.incomplete) {
    // Tested ahead of the block case: with script at block and memory at unknown, the statement
    // speaks of incomplete coverage, and execution is refused either way.
    a.statement = "Incomplete coverage across engines \u2014 not clean.";
  } else {
    a.statement = "At least one engine Block/Deny \u2014 fail-closed.";
  }
  return a;
}

Result<CrossEngineAnswer> cross_engine_correlate(const std::string& path) {
  // An unreadable file is judged as empty by the engines below; the bridge
  // reads it on its own.
  auto read = read_file_start(utf8_path(path), kCorrelationReadLimit);
  const std::vector<std::uint8_t> content = read ? std::move(*read) : std::vector<std::uint8_t>{};

  auto scanned = bridge_scan_path(path, false);
  if (!scanned) return err(scanned.error());

  const engine::TellStore tells(engine::builtin_tell_rules());
  EngineWords w;
  w.serviceCore = scanned->verdict;
  w.serviceMayExecute = scanned->mayExecute;
  w.script = is_clean(realtime::fileless_audit(tells, content)) ? std::string(kVerdictAllow)
                                                                 : std::string(kVerdictBlock);
  w.shell = shell_guard::shell_guard_findings(tells, content).empty() ? "allow" : "deny";
  const realtime::MemoryGuardOutcome memory = realtime::memory_guard_scan(platform::process_identity().pid());
  if (std::holds_alternative<realtime::MemoryGuardClean>(memory)) {
    w.memory = std::string(kVerdictAllow);
  } else if (std::holds_alternative<realtime::MemoryGuardFinding>(memory)) {
    w.memory = std::string(kVerdictBlock);
  } else {
    // An outcome that is neither of the two above becomes unknown, which sets incomplete and so
    // rules out execution.
    w.memory = std::string(kVerdictUnknown);
  }
  return combine_engine_words(path, w);
}

}  // namespace velk::bridge
