/*
 * Loads the audit chain in two steps. load_dissolution_audit() prepares the folder and passes the
 * path to read_dissolution_chain(), which parses the text line by line and feeds one HashChain
 * that carries the expected previous hash forward, so lines must be checked in file order. An
 * error at any line discards the lines already gathered. Only a successful read sets the path in
 * the result.
 */
#include "skarn/executioner/audit.h"

#include <cstdio>

#include <fmt/format.h>

#include <velk/platform/file_ops.h>

#include "support/files.h"
#include "support/hash.h"
#include "support/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::skarn {

namespace fs = std::filesystem;

fs::path dissolution_audit_path() {
  return paths::resident_runtime_folder() / "skarn-audit" / "executioner-dissolution.jsonl";
}

Result<std::vector<ChainedLine>> read_dissolution_chain(const fs::path& file) {
  std::vector<ChainedLine> lines;
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(file, kind) || kind == platform::EntryKind::Missing) return lines;
  Result<std::string> text = read_regular_file_bounded(file, kMaxAuditBytes);
  if (!text) return err(text.error());
  if (!is_valid_utf8(*text)) return err("stream did not contain valid UTF-8");

  HashChain chain{std::string(kAuditStartValue)};
  std::size_t number = 0;
  for (std::string_view piece : split(*text, '\n')) {
    ++number;
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (trim_unicode_white_space(piece).empty()) continue;
    Result<ChainedLine> parsed = json::decode_text<ChainedLine>(piece);
    if (!parsed) return err(fmt::format("line {}: {}", number, parsed.error()));
    if (chain.verify_next(parsed->prev_hash, parsed->line, parsed->hash) != HashChain::Check::Ok) {
      return err(std::string(kAuditChainRefused));
    }
    lines.push_back(std::move(*parsed));
  }
  return lines;
}

DissolutionAudit load_dissolution_audit() {
  const fs::path file = dissolution_audit_path();
  DissolutionAudit audit;
  // The lambda gives a folder that cannot be made and a chain that is refused the same Result, so
  // one branch below handles both.
  Result<std::vector<ChainedLine>> chain = [&]() -> Result<std::vector<ChainedLine>> {
    if (std::error_code ec = platform::make_private_dir(file.parent_path())) return err(ec.message());
    return read_dissolution_chain(file);
  }();
  if (!chain) {
    fmt::print(stderr, "VELK: dissolution audit load refused ({}); starting empty in-memory\n", chain.error());
    return audit;
  }
  audit.lines = std::move(*chain);
  audit.path = file;
  return audit;
}

}  // namespace velk::skarn
