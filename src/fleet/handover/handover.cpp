/*
 * Builds, seals, checks and stores offline handover bundles and totals the stored ones. An export
 * fills a bundle, seals its canonical form with the installation's key and returns the file text
 * without writing it. An import takes the opposite path: it decodes the text, recomputes the seal
 * from the decoded fields, and only then writes the bundle and its side record under names made
 * from the bundle id. The fleet summary reads that folder afresh and checks each seal again, so it
 * relies on no result kept from the import. Import and summary share the imports folder and the
 * key file, so bundles sealed under another key stop counting once the key file changes.
 */
#include "fleet/handover/handover.h"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/file_security.h>

#include "diagnostics/identity/identity.h"
#include "support/clock.h"
#include "support/files.h"
#include "support/hash.h"
#include "support/paths.h"
#include "velk/base/hex.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::handover {

namespace fs = std::filesystem;
using value_ledger::DomainTotal;

namespace {

// The shared default: SHA-256 of "VELK offline handover seal, shared default".
constexpr std::array<std::uint8_t, 32> kDefaultSealKey = {
    0xd0, 0x05, 0x51, 0x8e, 0x84, 0x9c, 0x86, 0x91, 0x70, 0x87, 0xb6, 0xfe, 0xc6, 0xfd, 0x7d, 0x2c,
    0x08, 0x54, 0xcf, 0xd9, 0x36, 0x18, 0x29, 0x47, 0x18, 0x62, 0x0d, 0x35, 0x48, 0xdc, 0x9c, 0x44};

// A key file holds 64 digits and some white space; anything longer is no key.
constexpr std::size_t kKeyFileLimit = 4096;
// A stored bundle larger than this is left out of the summary.
constexpr std::uint64_t kStoredBundleLimit = 256ull << 20;

// Import puts this before any version, key or seal problem, so trouble with this installation's
// own key file carries it too.
constexpr std::string_view kEditCheckPrefix = "This file failed VELK's edit check, so it was not imported: ";

// Keeps the low 32 bits, so it wraps where add_held stops at the limit: 4294967297 gives 1.
std::uint32_t low32(std::size_t n) { return static_cast<std::uint32_t>(n & 0xffffffffu); }

// Adds in 64 bits, where two 32-bit values cannot overflow, then holds the result: 4294967290 + 10
// gives 4294967295 instead of wrapping to 4.
std::uint32_t add_held(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(sum);
}

std::int64_t add_held(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A signed sum overflows only when both values have the same sign, so the sign of b alone tells
  // which limit was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 at the
  // minimum.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// A string member of every element of a JSON array of objects, or an empty
// list when the text is not such an array.
template <class T>
std::vector<T> objects_or_nothing(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_array()) return {};
  // The record shapes also accept the array form of a record, so this loop is what limits the
  // caller's lists to objects. One other element empties the whole list: [{...}, 3] gives nothing,
  // not one record.
  for (const json::Value& item : v->as_array()) {
    if (!item.is_object()) return {};
  }
  auto out = json::decode<std::vector<T>>(*v);
  return out ? std::move(*out) : std::vector<T>{};
}

// The values follow the declared order of ImportedBundleSummary, so reordering its fields would
// silently mix up the strings. The final true is sealValid: call this only for a bundle that has
// passed handover_check.
ImportedBundleSummary summary_of(const HandoverBundle& b, std::string imported_at) {
  return {b.bundleId, std::move(imported_at), b.exportedAt, b.siteRef, b.clientName,
          b.machine.hostName, low32(b.ledger.entries.size()), true};
}

// A folder of the store: a real folder, never a link, that only its owner
// may enter. One left open to others by an earlier version (or by hand) is
// made owner-only; a link or anything else in its place is refused.
Status require_store_folder(const fs::path& folder) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code ec = platform::entry_kind(folder, kind)) return err(path_utf8(folder) + ": " + ec.message());
  if (kind == platform::EntryKind::Link) return err(path_utf8(folder) + " is a link, which the store never follows");
  // A folder that is still missing ends here as well, since nothing in this function creates one.
  if (kind != platform::EntryKind::Folder) return err(path_utf8(folder) + " is not a folder");
  platform::FileSecurity& security = platform::file_security();
  // Without mode bits there is no mode to compare, so the check ends with the entry's kind.
  if (security.form() != platform::AccessForm::ModeBits) return {};
  const platform::ModeResult mode = security.read_mode(folder);
  if (!mode.ok()) return err(path_utf8(folder) + ": " + mode.error);
  // The mask covers the group and other bits and the three special bits; the owner's own bits are
  // not looked at. 0755 leaves 0055 and is reset to 0700, 02700 leaves 02000 and is reset too,
  // while 0500 leaves 0 and stays as it is.
  if ((mode.mode & 07077) == 0) return {};
  if (const platform::SecurityStatus st = security.set_mode(folder, 0700); !st.ok()) {
    return err(path_utf8(folder) + ": " + st.error);
  }
  return {};
}

// The imports folder and the handover folder above it, made when missing
// and checked as store folders; the first problem's text otherwise.
Result<fs::path> store_imports_folder() {
  const fs::path imports = paths::handover_imports_root();
  const fs::path root = paths::handover_root();
  if (!root.empty()) {
    // The parent is checked as well because whoever may write in it could replace the imports
    // folder itself.
    if (Status st = require_store_folder(root); !st) return err(std::move(st).error());
  }
  if (Status st = require_store_folder(imports); !st) return err(std::move(st).error());
  return imports;
}

}  // namespace

// ---- seal key ---------------------------------------------------------------

SealKey::~SealKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

SealKey default_seal_key() { return SealKey(kDefaultSealKey); }

std::optional<SealKey> parse_seal_key(std::string_view text) {
  const std::string_view digits = trim_ascii(text);
  if (digits.size() != 64) return std::nullopt;
  SealKey key;
  std::array<std::uint8_t, 32> bytes{};
  bool ok = true;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit_value(digits[2 * i]);
    const int lo = hex_digit_value(digits[2 * i + 1]);
    // A bad digit does not end the loop. The masks below keep its negative value within four bits,
    // and the clear flag discards the whole result afterwards.
    if (hi < 0 || lo < 0) ok = false;
    // The first digit is the high half: "d0" gives 13 * 16 + 0 = 208.
    bytes[i] = static_cast<std::uint8_t>(((hi & 0xf) << 4) | (lo & 0xf));
  }
  if (ok) key = SealKey(bytes);
  // The wipe stands before both returns, so the local copy is cleared for bad text too; the
  // SealKey objects wipe themselves.
  sodium_memzero(bytes.data(), bytes.size());
  if (!ok) return std::nullopt;
  return key;
}

Result<SealKey> installation_seal_key() {
  const fs::path file = paths::handover_root() / kSealKeyFileName;
  auto fail = [&](std::string_view why, std::error_code ec = {}) {
    std::string text = "the seal key file " + path_utf8(file) + " " + std::string(why);
    if (ec) text += ": " + ec.message();
    return err(std::move(text));
  };
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (std::error_code ec = platform::entry_kind(file, kind)) return fail("cannot be examined", ec);
  // Only a missing file selects the default key. Every other problem is an error, so a damaged key
  // file cannot quietly switch the installation to the shared key.
  if (kind == platform::EntryKind::Missing) return default_seal_key();
  if (kind == platform::EntryKind::Link) return fail("is a link");
  if (kind != platform::EntryKind::Regular) return fail("is not a regular file");
  // The entry may have changed since its kind was read, so the open refuses a link again.
  platform::OpenedFile f = platform::open_for_read_nofollow(file);
  if (f.error) return fail("cannot be opened", f.error);
  bool trusted = false;
  // Asked of the open descriptor, not the path, so the answer is about the very file that is read
  // below.
  if (std::error_code ec = platform::written_only_by_owner_or_admin(f.fd.get(), trusted)) {
    return fail("cannot be examined", ec);
  }
  if (!trusted) return fail("can be written by other users");
  // One byte more than the limit, so that a longer file shows itself as n = 4097 and is refused,
  // not cut to a prefix that might parse as a key.
  std::string text(kKeyFileLimit + 1, '\0');
  std::error_code read_error;
  const std::ptrdiff_t n = read_full_at(
      f.fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()), 0, read_error);
  std::optional<SealKey> key;
  // The negative case must be tested first: cast to an unsigned size, a failed read would look
  // like a huge length.
  if (n >= 0 && static_cast<std::size_t>(n) <= kKeyFileLimit) key = parse_seal_key(std::string_view(text).substr(0, n));
  // Wiped before the error returns below, so the key's digits do not stay in the buffer on any
  // path.
  sodium_memzero(text.data(), text.size());
  if (n < 0) return fail("cannot be read", read_error);
  if (!key) return fail("does not hold 64 hexadecimal digits");
  // SealKey declares a copy constructor and no move, so this copies the bytes; the local key wipes
  // its own when it goes out of scope.
  return std::move(*key);
}

// ---- format -----------------------------------------------------------------

std::string handover_canonical_form(const HandoverBundle& b) {
  json::Writer w(json::Writer::Style::Compact);
  auto member = [&w](std::string_view key, const auto& value) {
    w.key(key);
    json::write(w, value);
  };
  // These members, their order and the compact style are the seal's input. Any change here gives
  // every bundle a different seal, and those already exported or stored would fail the check.
  // sealHex has to stay out because it is computed from this text.
  w.begin_object();
  member("schemaVersion", b.schemaVersion);
  member("bundleId", b.bundleId);
  member("exportedAt", b.exportedAt);
  member("siteRef", b.siteRef);
  member("clientName", b.clientName);
  member("machine", b.machine);
  member("ledger", b.ledger);
  member("findings", b.findings);
  member("logExcerpt", b.logExcerpt);
  member("note", b.note);
  w.end_object();
  return w.take();
}

// The key always takes exactly 32 bytes, so the border between key and text is fixed. This
// overload has no failing path of its own.
Result<std::string> handover_seal(const HandoverBundle& bundle, const SealKey& key) {
  Sha256 h;
  h.update(std::span<const std::uint8_t>(key.bytes()));
  h.update(handover_canonical_form(bundle));
  Digest32 digest = h.finish();
  std::string hex = to_hex(digest);
  return hex;
}

Result<std::string> handover_seal(const HandoverBundle& bundle) {
  auto key = installation_seal_key();
  if (!key) return err(std::move(key).error());
  return handover_seal(bundle, *key);
}

// A value means failure and an empty result means success, so callers test it the other way round
// from a Result.
std::optional<std::string> handover_check(const HandoverBundle& bundle, const SealKey& key) {
  if (bundle.schemaVersion != 1) return "unsupported handover schemaVersion " + std::to_string(bundle.schemaVersion);
  auto seal = handover_seal(bundle, key);
  if (!seal) return std::move(seal).error();
  // The comparison takes the same time wherever the texts differ, so its duration does not tell
  // how much of a seal was right. It compares text, so a seal in upper-case digits fails.
  if (!constant_time_equal(std::string_view(*seal), std::string_view(bundle.sealHex))) {
    return std::string("handover integrity seal verification failed");
  }
  return std::nullopt;
}

// The indentation has no effect on the seal, which is recomputed from the decoded fields, so a
// bundle written again in this form still verifies.
std::string write_handover_bundle_pretty(const HandoverBundle& bundle) { return json::encode_pretty(bundle); }

std::string write_imported_summary_pretty(const ImportedBundleSummary& summary) {
  return json::encode_pretty(summary);
}

Result<HandoverBundle> read_handover_bundle(std::string_view text) {
  return json::decode_text_located<HandoverBundle>(text);
}

Result<ImportedBundleSummary> read_imported_summary(std::string_view text) {
  return json::decode_text_located<ImportedBundleSummary>(text);
}

std::string handover_suggested_filename(std::string_view client_name, std::chrono::system_clock::time_point now) {
  // One character of the result for each character of the name: a letter
  // written in several bytes is still one "-"; an ill-formed sequence
  // counts as one character too.
  std::string part;
  // The length in bytes is enough, as each step takes at least one byte and adds one character.
  part.reserve(client_name.size());
  for (std::size_t i = 0; i < client_name.size();) {
    // Taken before next_utf8 moves i on. A letter or digit in ASCII is its own first byte, so this
    // byte alone decides what is kept.
    const char first = client_name[i];
    char32_t c = 0;
    (void)next_utf8(client_name, i, c);
    part += is_ascii_alnum(first) ? first : '-';
  }
  // Only the ends are trimmed and inner runs stay: "Café & Co." gives "Caf----Co", and "***"
  // leaves nothing and becomes "client".
  std::string_view trimmed = trim_ascii(part, "-");
  std::string name = "VELK-Handover-";
  name.append(trimmed.empty() ? std::string_view("client") : trimmed);
  name.append("-");
  name.append(format_time(now, "%Y%m%d", TimeZone::Utc));
  name.append(".json");
  return name;
}

// The id comes from the bundle's text, so it is checked before it becomes part of a path; a slash
// could lead out of the imports folder. A value is the reason for refusal.
std::optional<std::string> bundle_id_file_name_problem(std::string_view id) {
  if (id.empty()) return std::string("the bundle id is empty");
  for (const char c : id) {
    if (c == '/' || c == '\\' || c == ':') return std::string("the bundle id holds a slash, a backslash or a colon");
    // Where char is signed, bytes of 0x80 and above are negative; without the cast every non-ASCII
    // id would count as holding a control character.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::string("the bundle id holds a control character");
    }
  }
  if (is_windows_device_name(id)) return std::string("the bundle id is a Windows device name");
  return std::nullopt;
}

fs::path bundle_file_name(std::string_view bundle_id) { return utf8_path(std::string(bundle_id) + ".json"); }

fs::path side_record_file_name(std::string_view bundle_id) {
  return utf8_path(std::string(bundle_id) + std::string(kSideRecordSuffix));
}

void merge_measured(std::vector<DomainTotal>& into, const std::vector<DomainTotal>& more) {
  for (const DomainTotal& t : more) {
    // Searched again for each item, because push_back may invalidate iterators. Items appended in
    // this call are found too, so a domain repeated within `more` is merged as well.
    auto same = std::find_if(into.begin(), into.end(), [&](const DomainTotal& a) { return a.domain == t.domain; });
    if (same == into.end()) {
      into.push_back(t);
    } else {
      same->amount = add_held(same->amount, t.amount);
      same->entryCount = add_held(same->entryCount, t.entryCount);
    }
  }
}

// ---- export -------------------------------------------------------------------

HandoverExportResult export_handover(const ExportRequest& request) {
  // 1-3. The caller's lists, empty when they do not read.
  HandoverBundle b;
  b.findings = objects_or_nothing<HandoverFinding>(request.findingsJson);
  b.logExcerpt = objects_or_nothing<HandoverLogLine>(request.logExcerptJson);
  // 4. The ledger.
  b.ledger = value_ledger::build_value_ledger_snapshot();
  // 5-6. The export time and the id.
  b.exportedAt = now_rfc3339_exact();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      platform::clock().wall_now().time_since_epoch());
  // Letters, digits and a hyphen, for example "hb-1700000000000", so the id passes the file name
  // check on import.
  b.bundleId = "hb-" + std::to_string(static_cast<std::int64_t>(ms.count()));
  // 7. The machine.
  const diagnostics::ComputerIdentity id = diagnostics::read_computer_identity();
  // Positional, in the declared order of HandoverMachine.
  b.machine = {id.hostName, id.model, id.osVersion, id.serial};
  // 8. The caller's texts.
  b.schemaVersion = 1;
  b.siteRef = request.siteRef;
  b.clientName = request.clientName;
  // The last field the seal covers. All ten must have their final values before the seal is taken,
  // or the exported file would fail its own check.
  b.note = request.note;
  HandoverExportResult out;
  out.bundleId = b.bundleId;
  // 9. The seal.
  auto seal = handover_seal(b);
  if (!seal) {
    // ok is still false and bundleJson empty here, so no unsealed text reaches the caller; the
    // bundle id is already set.
    out.summary = "Export failed: " + std::move(seal).error();
    return out;
  }
  // sealHex and sealNote lie outside the canonical form, so setting them now leaves the seal
  // valid.
  b.sealHex = std::move(*seal);
  // 10-11. The file text.
  b.sealNote = std::string(kSealNote);
  out.bundleJson = write_handover_bundle_pretty(b);
  // 12. The proposed name.
  out.suggestedFilename = handover_suggested_filename(b.clientName, platform::clock().wall_now());
  // 13-14.
  out.ok = true;
  out.summary = "Handover file ready \u2014 " + std::to_string(b.ledger.entries.size()) + " ledger entries, " +
                std::to_string(b.findings.size()) + " findings.";
  return out;
}

// ---- import -------------------------------------------------------------------

HandoverImportResult import_handover(std::string_view bundle_json) {
  HandoverImportResult out;
  // 1. Read.
  auto read = read_handover_bundle(bundle_json);
  if (!read) {
    out.summary = "Parse failed: " + std::move(read).error();
    return out;
  }
  const HandoverBundle& b = *read;
  // Filled before the check so that a refused import can still say which bundle it was. Until
  // sealValid is true these values are only what the file claims.
  out.bundleId = b.bundleId;
  out.machineHost = b.machine.hostName;
  out.entryCount = low32(b.ledger.entries.size());
  // 2-4. The edit check: the schema version, then the seal.
  std::optional<std::string> problem;
  // Tested before the key is loaded, so an unsupported version is reported as such even when the
  // key file is unusable.
  if (b.schemaVersion != 1) {
    problem = "unsupported handover schemaVersion " + std::to_string(b.schemaVersion);
  } else if (auto key = installation_seal_key(); !key) {
    problem = std::move(key).error();
  } else {
    problem = handover_check(b, *key);
  }
  if (problem) {
    out.summary = std::string(kEditCheckPrefix) + *problem;
    return out;
  }
  // Stays true when a later step fails: a result with ok false and sealValid true means the bundle
  // verified but was not fully stored.
  out.sealValid = true;
  // 5. The import time.
  const std::string imported_at = now_rfc3339_exact();
  // 6. The folder and the file names.
  if (auto bad = bundle_id_file_name_problem(b.bundleId)) {
    out.summary = "Save failed: " + *bad + ", so it cannot name a file";
    return out;
  }
  auto store = store_imports_folder();
  if (!store) {
    out.summary = "Save failed: " + std::move(store).error();
    return out;
  }
  const fs::path& imports = *store;
  // 7. The bundle, re-written.
  if (Status st = atomic_write_private(imports / bundle_file_name(b.bundleId), write_handover_bundle_pretty(b)); !st) {
    out.summary = "Save failed: " + std::move(st).error();
    return out;
  }
  // 8. Its side record.
  if (Status st = atomic_write_private(imports / side_record_file_name(b.bundleId),
                                       write_imported_summary_pretty(summary_of(b, imported_at)));
      !st) {
    // The bundle is already on disk at this point and is not removed. The fleet summary can still
    // count it, as it does not need a side record.
    out.summary = "Save failed: " + std::move(st).error();
    return out;
  }
  // 10.
  out.ok = true;
  out.summary = "Imported handover file from " + b.machine.hostName + " \u2014 " +
                std::to_string(b.ledger.entries.size()) + " ledger entries.";
  return out;
}

// ---- fleet summary --------------------------------------------------------------

namespace {

bool is_bundle_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A name that is only ".json" has its dot at 0 and is refused. The last dot decides, so
  // "a.b.json" passes and "a.json.meta" does not; the comparison is case-sensitive.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Keeps the bundle beside its summary line, so that the measured totals can still be merged after
// sorting.
struct Pair {
  ImportedBundleSummary side;
  HandoverBundle bundle;
};

}  // namespace

HandoverFleetSummary handover_fleet_summary() {
  HandoverFleetSummary out;
  // 1. The folder, in listing order; one that is a link counts as empty.
  auto store = store_imports_folder();
  // A refused folder leaves the list of names empty, so the result is the same as for a folder
  // without bundles.
  const fs::path imports = store ? *store : fs::path();
  std::vector<fs::path> names;
  if (store) {
    (void)platform::list_folder(imports, platform::ListFolderLink::Refuse, [&](const platform::ListedEntry& e) {
      if (e.kind == platform::EntryKind::Regular && is_bundle_file_name(path_utf8(e.name))) names.push_back(e.name);
      return true;
    });
  }
  // Only bundles that pass the edit check with this installation's key
  // count; without a usable key none does.
  auto key = installation_seal_key();
  std::vector<Pair> pairs;
  if (key) {
    for (const fs::path& name : names) {
      // 2-3. A bundle file that reads and verifies.
      auto text = read_regular_file_bounded(imports / name, kStoredBundleLimit);
      if (!text) continue;
      auto bundle = read_handover_bundle(*text);
      // handover_check returns a problem, so a value here means the bundle is skipped.
      if (!bundle || handover_check(*bundle, *key)) continue;
      // 4-5. Of its side record only the import time is taken.
      std::string imported_at;
      // The id is the one inside the bundle, which need not match the file's name, so it is
      // checked again before it forms a path.
      if (!bundle_id_file_name_problem(bundle->bundleId)) {
        auto meta = read_regular_file_bounded(imports / side_record_file_name(bundle->bundleId), kStoredBundleLimit);
        if (meta) {
          // A missing or unreadable side record leaves the time empty. The sort below is
          // descending by text, and an empty string is less than any other, so such bundles come
          // last.
          if (auto side = read_imported_summary(*meta)) imported_at = std::move(side->importedAt);
        }
      }
      // The side record has no seal, so the other fields are rebuilt from the verified bundle.
      // This must come before the next line moves the bundle away.
      ImportedBundleSummary side = summary_of(*bundle, std::move(imported_at));
      pairs.push_back({std::move(side), std::move(*bundle)});
    }
  }
  // 6. Newest import first; rebuilt side records last.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return a.side.importedAt > b.side.importedAt; });
  // 7. The totals.
  for (const Pair& p : pairs) {
    out.totalLedgerEntries = add_held(out.totalLedgerEntries, p.side.entryCount);
    // Runs in sorted order, so the domains appear as first met, starting with the newest import.
    merge_measured(out.aggregatedMeasured, p.bundle.ledger.totals.measured);
    out.machines.push_back(p.side);
  }
  out.machineCount = low32(pairs.size());
  // 8-9.
  if (pairs.empty()) {
    out.summary = "No imported handover bundles yet \u2014 export on each machine, carry the files, import here.";
  } else {
    out.summary = std::to_string(out.machineCount) + " machines imported \u00b7 " +
                  std::to_string(out.totalLedgerEntries) + " ledger entries aggregated (sums of real imports only).";
  }
  out.ok = true;
  return out;
}

}  // namespace velk::handover
