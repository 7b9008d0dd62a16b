#include "quarantine/av_vault/av_vault.h"

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include <velk/platform/file_ops.h>

#include "quarantine/path_guard/path_guard.h"
#include "scanning/av_service/av_service.h"
#include "support/clock.h"
#include "support/paths.h"
#include "vantrel/engine/av_service.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/text.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void discard(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Copies `from` into a new owner-only file `to` and makes it durable before
// the original is touched. A partial copy is removed.
std::error_code copy_into_vault(const fs::path& from, const fs::path& to) {
  platform::OpenedFile in = platform::open_for_read(from);
  if (!in.ok()) return in.error;
  platform::OpenedFile out = platform::create_exclusive(to, 0600);
  if (!out.ok()) return out.error;
  std::array<std::uint8_t, 1 << 16> buf;
  std::error_code ec;
  while (true) {
    const std::ptrdiff_t n = platform::read_some(in.fd.get(), buf, ec);
    if (n < 0) break;
    if (n == 0) break;
    ec = platform::write_all(out.fd.get(), std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
    if (ec) break;
  }
  if (!ec) ec = platform::sync_file(out.fd.get());
  if (auto close_ec = out.fd.close(); !ec) ec = close_ec;
  if (!ec) ec = platform::sync_dir(to.parent_path());
  if (ec) discard(to);
  return ec;
}

std::string nanos_now() { return std::to_string(unix_now_ns()); }

}  // namespace

fs::path av_quarantine_root() { return paths::av_quarantine_root(); }

velk::Result<fs::path> ensure_av_quarantine_root() {
  fs::path root = av_quarantine_root();
  if (auto ec = platform::make_private_dir(root)) return velk::err(ec.message());
  return root;
}

velk::Result<fs::path> av_quarantine_evidence_path() {
  auto file = engine::ensure_file(av_quarantine_root() / "evidence.jsonl");
  if (!file) return velk::err(file.error().display());
  return std::move(*file);
}

velk::Result<engine::VaultQuarantineRecord> quarantine_av_path(std::string_view given) {
  auto source = validate_quarantine_source(given);
  if (!source) return velk::err(source.error());
  const fs::path path = *source;

  auto scanned = scanning::av_service_scan(path);
  if (!scanned) return velk::err(scanned.error());
  std::string rule;
  if (std::holds_alternative<engine::ScanClean>(*scanned)) return velk::err("refuse quarantine on allow verdict");
  if (const auto* unknown = std::get_if<engine::ScanInconclusive>(&*scanned)) {
    return velk::err("refuse quarantine on unknown verdict: " + unknown->message);
  }
  const auto& blocked = std::get<engine::ScanPrevention>(*scanned);
  rule = blocked.rules.empty() ? blocked.reason : blocked.rules.front();

  auto root = ensure_av_quarantine_root();
  if (!root) return velk::err(root.error());
  auto evidence = av_quarantine_evidence_path();
  if (!evidence) return velk::err(evidence.error());

  // The file's own metadata: a link (also the one the caller named, which
  // the canonical form has already resolved) is not a regular file.
  std::error_code ec;
  const fs::file_status own = fs::symlink_status(path, ec);
  if (ec) return velk::err(ec.message());
  const fs::file_status named = fs::symlink_status(fs::path(std::string(given)), ec);
  if (!fs::is_regular_file(own) || (!ec && fs::is_symlink(named))) {
    return velk::err("quarantine refused: not a regular file");
  }
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return velk::err(ec.message());
  if (size > kAvVaultMaxBytes) return velk::err("quarantine refused: over 64 MiB and not hashed");

  auto sha = engine::sha256_file_hex(path);
  if (!sha) return velk::err(sha.error().display());
  const std::string id = nanos_now() + "-" + sha->substr(0, 12);
  const fs::path vault_path = *root / id;

  if (auto copy_ec = copy_into_vault(path, vault_path)) return velk::err(copy_ec.message());
  auto copy_sha = engine::sha256_file_hex(vault_path);
  if (!copy_sha) {
    discard(vault_path);
    return velk::err(copy_sha.error().display());
  }
  if (*copy_sha != *sha) {
    discard(vault_path);
    return velk::err(present(path) ? "vault hash mismatch; original left in place" : "vault hash mismatch");
  }

  fs::remove(path, ec);
  if (ec) {
    discard(vault_path);
    return velk::err("original not removed (" + ec.message() + "); vault copy discarded");
  }
  if (present(path)) return velk::err("postcondition failed: original still present");

  engine::VaultQuarantineRecord record;
  record.id = id;
  record.originalPath = path.string();
  record.vaultPath = vault_path.string();
  record.sha256 = *sha;
  record.sizeBytes = size;
  record.status = engine::quarantine_status_word(false, false);
  record.detector = std::string(engine::kServiceCoreName);
  record.verdict = "block";
  record.rule = rule;

  (void)engine::ledger_append(*evidence, fmt::format("quarantine id={} sha256={} verdict={} rule={} original_absent=true",
                                                     id, *sha, record.verdict, rule));
  if (auto appended = engine::vault_record_append(*root, record); !appended) return velk::err(appended.error());
  return record;
}

}  // namespace velk::quarantine
