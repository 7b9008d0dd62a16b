/*
 * Guards commands that change the system, parses plain numbers, and captures the baseline.
 * capture_baseline passes the confirmation gate, obtains the signing key, looks up the previous
 * generation, takes the current state and writes it signed. capture_immutable_state collects that
 * state from a probe and scores it by running an audit with the same probe.
 */
#include "dravik/gate.h"

#include <limits>
#include <memory>

#include "dravik/audit.h"
#include "dravik/keys.h"
#include "dravik/probe.h"
#include "support/clock.h"
#include "velk/mosk/args.h"
#include "velk/platform/process_identity.h"

namespace velk::dravik {

// The flag is tested before privilege, so a caller lacking both is told about the flag.
Status require_change_confirmation(std::span<const std::string> args) {
  if (!mosk::has_flag(args, "--confirm")) return err(std::string(kConfirmRequired));
  if (!platform::process_identity().is_privileged()) return err(std::string(kPrivilegeRequired));
  return {};
}

// Accepts decimal digits with one optional leading plus. An empty text, a lone "+", a minus sign,
// a space or an overflow gives no value; leading zeros are allowed.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing can wrap. After 1844674407370955161 a final 5 is
    // accepted, giving the largest 64-bit value, and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> parse_plain_u32(std::string_view text) {
  const std::optional<std::uint64_t> v = parse_plain_u64(text);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

Result<ImmutableStateConfig> capture_immutable_state(const std::vector<std::filesystem::path>& critical_files,
                                                     std::uint64_t captured_unix) {
  std::shared_ptr<SystemIntegrityProbe> probe = make_system_integrity_probe();
  if (auto reason = probe->unavailable_reason()) return err(*reason);
  ImmutableStateConfig config;
  for (const std::filesystem::path& path : critical_files) {
    Result<std::string> digest = hash_file_hex(path);
    // A file that cannot be hashed is left out of the baseline, and the capture goes on.
    if (digest) config.critical_files.insert_or_assign(path.string(), std::move(*digest));
  }
  config.probe = probe->name();
  if (auto reason = probe->unavailable_reason()) return err(*reason);
  if (Result<std::map<std::string, ModuleInfo>> modules = probe->kernel_modules()) {
    config.kernel_modules = std::move(*modules);
  }
  for (std::uint32_t pid : probe->process_ids()) {
    std::optional<ProbedProcess> p = probe->process_record(pid);
    if (!p || p->name.empty()) continue;
    // Entries are keyed by name, so several processes with one name share an entry and the last
    // one seen sets its image path.
    ProcessBaseline& entry = config.processes[p->name];
    entry.name = p->name;
    entry.image_path = p->image_path;
  }
  config.format_version = kBaselineVersion;
  // A placeholder; capture_baseline overwrites it with the real generation.
  config.generation = 1;
  config.captured_unix = captured_unix;

  // The score of the state just taken, by an audit against itself: the
  // digests just taken are what the audit observes.
  ImmutableStateConfig provisional = config;
  provisional.equilibrium_score = 100.0;
  IntegrityAuditor auditor(std::move(provisional), probe, false);
  while (!audit_step(auditor, std::numeric_limits<std::uint64_t>::max())) {
  }
  config.equilibrium_score = equilibrium_score(auditor).equilibrium;
  return config;
}

Result<ImmutableStateConfig> capture_baseline(const std::filesystem::path& engine_folder,
                                              std::span<const std::string> args) {
  if (Status gate = require_change_confirmation(args); !gate) return err(gate.error());
  BaselineResult<SigningKey> key = load_or_create_signing_key(engine_folder);
  if (!key) return err(key.error().text());
  // `key` wipes its seed when it goes out of scope, whatever the outcome.
  const std::filesystem::path file = engine_folder / kBaselineFileName;
  // Stays 0 when the stored baseline is missing, damaged or signed by another key, so numbering
  // starts again at 1. A readable generation 4 leads to 5.
  std::uint64_t previous = 0;
  if (BaselineResult<ImmutableStateConfig> stored = load_signed_baseline(file, key->verifying_key())) {
    previous = stored->generation;
  }
  Result<ImmutableStateConfig> captured = capture_immutable_state({}, unix_now_ms() / 1000);
  if (!captured) return captured;
  captured->generation = previous + 1;
  if (BaselineResult<void> written = write_signed_baseline(file, *captured, *key); !written) {
    return err(written.error().text());
  }
  return captured;
}

}  // namespace velk::dravik
