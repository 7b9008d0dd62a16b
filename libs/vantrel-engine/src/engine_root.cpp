/*
 * Opens an engine root folder and shares one opened engine for the controlled root.
 * open_engine_root creates the folders, writes the seed rule, then loads indicators, rules and
 * labelled samples into an EngineState that it hands out behind a lock. Text files that can't be
 * read count as empty or are skipped, whereas a failure to make the folders or get the vault paths
 * ends the open. controlled_engine keeps the opened handle in a locked cache and reuses it while
 * the root path stays the same.
 */
#include "vantrel/engine/engine_root.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::engine {

// Written to the staves folder by open_engine_root and then loaded from there like other rule
// files.
const std::string_view kEicarSeedRule =
    "rule vantrel_eicar_public\n"
    "{\n"
    "    meta:\n"
    "        source = \"industry test string\"\n"
    "    strings:\n"
    "        $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\"\n"
    "    condition:\n"
    "        $a\n"
    "}\n";

namespace {

// Creates the folder and its missing parents; folders made here are
// owner-only, since the root holds the vault and the user's journals.
std::error_code make_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  return velk::platform::make_private_dir(dir);
}

// The root's text files (rule files, indicators, labelled samples) are read
// whole, up to the bound the on-device rule files are read with; anything
// larger counts as unreadable.
constexpr std::uint64_t kRootTextLimit = 256u << 20;

// The whole file when it reads, within the bound, and is well-formed UTF-8.
// Opened without waiting, so that a FIFO put in a file's place reads as
// empty instead of holding up the open.
std::optional<std::string> read_utf8(const std::filesystem::path& path) {
  auto bytes = velk::read_file_bounded(path, kRootTextLimit, velk::platform::ReadWait::NoWait);
  if (!bytes || !velk::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

// A missing, oversized or malformed file looks the same as an empty one, so the indicators and
// labels are optional when a root is opened.
std::string read_utf8_or_empty(const std::filesystem::path& path) { return read_utf8(path).value_or(std::string()); }

// Byte length of the white-space character at `at`, 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  std::size_t i = at;
  char32_t c;
  // i moves past the decoded character, so the difference is its length in bytes: 2 for U+00A0.
  return velk::next_utf8(s, i, c) && velk::is_unicode_white_space(c) ? i - at : 0;
}

template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Blank lines are passed on, but a final newline adds no extra line: "a\r\n\nb\n" gives "a", ""
  // and "b".
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

// from_chars accepts no leading plus, so one is removed first. The whole text must be a number:
// "1.5" gives 1.5, while "1.5x" gives 0.0, the same as empty text.
double parse_double(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0.0;
  double v = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0.0;
  return v;
}

// Digits only, after an optional plus. A value above the 64-bit range makes from_chars report an
// error and also ends as 0.
std::uint64_t parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Both fields are set together under the lock, so root names the folder that engine was opened
// from.
struct ControlledCache {
  std::optional<std::filesystem::path> root;
  EngineHandle engine;
};

// A function-local static gives one cache per process, created on first use; the language makes
// that creation thread-safe.
EngineLock<ControlledCache>& controlled_cache() {
  static EngineLock<ControlledCache> cache;
  return cache;
}

}  // namespace

// Two passes fill one map under lower-case keys. The second runs later, so its label replaces one
// the first pass stored for the same digest.
OwnedIndicators parse_owned_indicators(std::string_view text) {
  OwnedIndicators out;
  // Lines of "<64 characters> <label>".
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = velk::trim_white_space(raw);
    if (line.empty() || line.front() == '#' || line.front() == '{') return;
    const auto pieces = velk::split_unicode_white_space(line);
    // Words after the second are dropped. A digest with a colon attached is 65 characters long, so
    // it falls through to the second pass.
    if (pieces.size() >= 2 && pieces[0].size() == 64) out[velk::to_lower_ascii(pieces[0])] = std::string(pieces[1]);
  });
  // "<64 hex digits>: <label>" anywhere in the text, as in loose JSON.
  const std::size_t n = text.size();
  if (n >= 67) {
    std::size_t p = 0;
    while (p + 66 < n) {
      bool digest = true;
      for (std::size_t k = 0; k < 64; ++k) {
        if (!velk::is_hex_digit(text[p + k])) {
          digest = false;
          break;
        }
      }
      // Slides on by one byte until 64 hex digits in a row begin at p.
      if (!digest) {
        ++p;
        continue;
      }
      const std::string key = velk::to_lower_ascii(text.substr(p, 64));
      std::size_t q = p + 64;
      while (const std::size_t w = white_space_at(text, q)) q += w;
      // Apart from white space, the colon must come straight after the digits.
      if (q < n && text[q] == ':') {
        ++q;
        while (const std::size_t w = white_space_at(text, q)) q += w;
        while (q < n && text[q] == '"') ++q;
        // The label ends before the next quote, comma or closing brace, or at the end of the text
        // if there is none. An empty label leaves the map as it was.
        const std::size_t end = text.find_first_of("\",}", q);
        const std::string_view label = text.substr(q, end == std::string_view::npos ? std::string_view::npos : end - q);
        if (!label.empty()) out[key] = std::string(label);
      }
      p += 64;
    }
  }
  return out;
}

// Expects nine tab-separated columns in the order assigned below. Lines with fewer are dropped,
// and text after a ninth tab is ignored. A malformed number becomes 0, and a flag is true only for
// exactly "1".
std::vector<LabelledSample> parse_labelled_samples(std::string_view text) {
  std::vector<LabelledSample> out;
  for_each_line(text, [&](std::string_view line) {
    std::vector<std::string_view> f;
    std::size_t start = 0;
    while (f.size() < 9) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) {
        f.push_back(line.substr(start));
        break;
      }
      f.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    if (f.size() < 9) return;
    LabelledSample s;
    s.entropy = parse_double(f[0]);
    s.size = parse_u64(f[1]);
    s.isPe = f[2] == "1";
    s.isElf = f[3] == "1";
    s.hotSection = f[4] == "1";
    s.writableExecutable = f[5] == "1";
    s.overlayRatio = parse_double(f[6]);
    s.printableRatio = parse_double(f[7]);
    s.malicious = f[8] == "malicious";
    out.push_back(s);
  });
  return out;
}

EngineResult<EngineHandle> open_engine_root(const std::filesystem::path& root) {
  const std::filesystem::path data = root / "data";
  const std::filesystem::path staves = root / "catalog" / "staves";
  // The folders come first because the seed rule and the telemetry file are written inside them.
  for (const auto& dir : {data / "quarantine", data / "pen", staves}) {
    if (const std::error_code ec = make_folders(dir)) return Err{EngineError::io(ec)};
  }

  {
    const std::filesystem::path seed = staves / "eicar.yar";
    // Runs at each open, so edits to this file don't last. It must precede the folder listing
    // below for the rule to be loaded in the same open. A failed write doesn't stop the open.
    if (!make_folders(seed.parent_path())) (void)velk::atomic_write(seed, kEicarSeedRule);
  }

  EngineState state;
  state.root = root;
  state.indicators = parse_owned_indicators(read_utf8_or_empty(root / "catalog" / "indicators.json"));

  auto vault = quarantine_ledger_paths(data);
  if (!vault) return Err{std::move(vault).error()};
  state.vault = std::move(*vault);

  state.telemetry = TelemetrySink{data / "telemetry.jsonl"};
  telemetry_append(state.telemetry, telemetry_process_event("engine open"));
  telemetry_append(state.telemetry, telemetry_api_event("inspect"));

  state.tells = builtin_intel_tells();
  {
    // Names are gathered first, and the files are read once the listing is over. Their rules are
    // added after the built-in ones.
    std::vector<std::filesystem::path> files;
    (void)platform::list_folder(staves, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
      files.push_back(staves / e.name);
      return true;
    });
    for (const std::filesystem::path& p : files) {
      const std::string ext = p.extension().string();
      // Case matters: "a.YAR" is not loaded.
      if (ext != ".yar" && ext != ".stave") continue;
      const auto text = read_utf8(p);
      if (!text) continue;
      for (auto& tell : parse_intel_rules(*text)) state.tells.push_back(std::move(tell));
    }
  }

  state.labels = parse_labelled_samples(read_utf8_or_empty(data / "labels.tsv"));
  return std::make_shared<EngineLock<EngineState>>(std::move(state));
}

std::filesystem::path controlled_engine_root() { return velk::paths::vantrel_engine_root(); }

velk::Result<EngineHandle> controlled_engine() {
  const std::filesystem::path root = controlled_engine_root();
  (void)make_folders(root);  // a failure shows in the open
  // Held until the return, so callers arriving together wait for a single open instead of each
  // doing their own.
  auto guard = controlled_cache().lock();
  if (!guard) return velk::err("controlled engine lock poisoned");
  ControlledCache& cache = **guard;
  // A changed root path leads to a new open, and the new handle then replaces the cached one.
  if (cache.engine && cache.root && *cache.root == root) return cache.engine;
  auto opened = open_engine_root(root);
  if (!opened) return velk::err(opened.error().display());
  // Reached only after a successful open; a failure leaves the cache untouched, and the next call
  // tries again.
  cache.root = root;
  cache.engine = *opened;
  return cache.engine;
}

}  // namespace velk::engine
