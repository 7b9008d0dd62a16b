/*
 * Looks for rule matches in content that a plain file scan would not see: VBA macro streams in
 * compound files, macro projects inside Office zip packages, UTF-16 script text and long Base64
 * runs in scripts. The entry point checks the path and picks a route by extension; each route
 * turns the hidden content into plain bytes, in scratch files or in memory, and gives them to the
 * rule scanner. Office packages are unpacked first and then take the compound-file route. Hits are
 * relabelled to name the outer file and the part inside it, and content that cannot be examined is
 * generally reported as a Content_Unchecked hit. Scratch folders belong to scope-bound holders, so
 * early returns remove them too.
 */
#include "scanning/scan_ext/archive/macro_extract.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/archive/findings.h"
#include "scanning/scan_ext/scan_ext.h"
#include "velk/base/bytes.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::scan_ext {
namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kBackgroundKind = 3;
constexpr std::uint8_t kMacroStreamKind = 5;
constexpr std::size_t kStreamBlock = 8192;
// Also the reach of a copy token: its offset field has at most 12 bits, giving offsets of 1 to
// 4,096.
constexpr std::size_t kOvbaWindow = 4096;
// Has to stay a multiple of 4: each full buffer is decoded on its own, and Base64 carries 3 bytes
// in every 4 characters. A full buffer gives up to 786,432 bytes.
constexpr std::size_t kMaxRun = 1048576;
// 40 characters decode to at most 30 bytes.
constexpr std::size_t kMinRun = 40;

// The size limit of what a container may unpack: 100 times its size, at
// least 1; a size that cannot be read counts as 1 byte.
std::uint64_t container_limit(const fs::path& container) {
  std::uintmax_t size = 0;
  const std::error_code ec = platform::file_size(container, size);
  return expansion_limit(ec ? 1 : static_cast<std::uint64_t>(size));
}

// The scanner saw a scratch file or a buffer, so its path is replaced by a label that leads back
// to the user's file. The hits are moved out, which leaves `found` with spent elements.
void relabel(std::vector<ThreatHit>& found, const std::string& label, std::vector<ThreatHit>& hits) {
  for (ThreatHit& h : found) {
    h.path = label;
    hits.push_back(std::move(h));
  }
}

// Which bytes may stand in a Base64 run, looked up per byte of the text.
constexpr std::array<bool, 256> kBase64Chars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Padding is accepted at any position here; the table only decides where a run starts and
    // stops.
    t[static_cast<std::size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                     c == '+' || c == '/' || c == '=';
  }
  return t;
}();

bool is_base64_char(std::uint8_t c) { return kBase64Chars[c]; }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Unreadable also covers a scratch file that could not be written.
enum class StreamEnd { Written, Bomb, Unreadable };

// Copies one macro stream into its scratch file, decoding a compressed
// container (first byte 0x01) on the way; counts what is read and what is
// written against `limit`.
StreamEnd copy_macro_stream(CompoundFile::Stream& stream, OpenScratchFile& out, std::uint64_t limit) {
  std::array<std::uint8_t, kStreamBlock> block;
  std::uint64_t read_total = 0;
  bool first = true;
  bool compressed = false;
  bool bomb = false;
  bool write_failed = false;
  OvbaDecoder decoder;
  const OvbaDecoder::Emit emit = [&](std::span<const std::uint8_t> chunk) {
    // The decoder adds a chunk to produced() before it calls this, so the chunk at hand is already
    // counted and is refused before it reaches the disk.
    if (decoder.produced() > limit) {
      bomb = true;
      return false;
    }
    if (!out.write(chunk).ok()) {
      write_failed = true;
      return false;
    }
    return true;
  };
  while (true) {
    auto got = stream.read(block);
    if (!got.ok()) return StreamEnd::Unreadable;
    if (*got == 0) break;
    read_total = bin::sat_add(read_total, *got);
    if (read_total > limit) return StreamEnd::Bomb;
    std::span<const std::uint8_t> piece(block.data(), *got);
    if (first) {
      first = false;
      // Only the very first byte of the stream decides. It is cut off because OvbaDecoder expects
      // its input to start at a chunk header; a first read of just that byte leaves an empty
      // piece, which the decoder accepts.
      compressed = piece[0] == 0x01;
      if (compressed) piece = piece.subspan(1);
    }
    if (compressed) {
      // feed() returns false only when `emit` did, so `bomb` is enough to tell the limit from a
      // failed write.
      if (!decoder.feed(piece, emit)) {
        if (bomb) return StreamEnd::Bomb;
        return StreamEnd::Unreadable;
      }
    } else if (!out.write(piece).ok()) {
      return StreamEnd::Unreadable;
    }
  }
  (void)write_failed;
  return StreamEnd::Written;
}

// Feeds what is left of `source` to `runs` in blocks; the read failure, if any.
Status feed_to_end(formats::FdSource& source, Base64Runs& runs) {
  std::array<std::uint8_t, kStreamBlock> block;
  while (true) {
    auto n = source.read(block);
    if (!n.ok()) return err(n.error());
    if (*n == 0) return {};
    runs.feed(std::span<const std::uint8_t>(block.data(), *n));
  }
}

// Reads the first two bytes to choose between two ways. Marked UTF-16 is rewritten as UTF-8 in a
// scratch file, which is scanned as a whole and then searched for Base64 runs; other text is
// searched for runs straight from the file.
void scan_script(const fs::path& path, std::vector<ThreatHit>& hits) {
  platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!opened.ok()) {
    hits.push_back(content_unchecked_hit(path, opened.error.message()));
    return;
  }
  formats::FdSource file(opened.fd.get());
  std::array<std::uint8_t, 2> mark{};
  auto got = formats::read_full(file, mark);
  if (!got.ok()) {
    hits.push_back(content_unchecked_hit(path, got.error()));
    return;
  }
  // FE FF is the big-endian mark. The mark has already been read from `file`, so the transcoder
  // starts at the first real character.
  const bool big = *got == 2 && mark[0] == 0xFE && mark[1] == 0xFF;
  if (is_utf16_marked(std::span<const std::uint8_t>(mark.data(), *got))) {
    // Only UTF-16 text needs a scratch folder: its UTF-8 form is scanned from there.
    auto folder = make_scan_temp_dir();
    if (!folder.ok()) {
      hits.push_back(content_unchecked_hit(path, folder.error()));
      return;
    }
    // Declared before the files opened in the folder, so it is destroyed after them and they are
    // closed by the time the folder is removed.
    WorkFolder work(*folder);
    auto text = OpenScratchFile::create(work.path(), "script-text.txt");
    if (!text.ok()) {
      hits.push_back(content_unchecked_hit(path, "temporary text file could not be created"));
      return;
    }
    auto done = transcode_utf16_to_utf8(file, big, [&](std::span<const std::uint8_t> b) { return text->write(b); });
    // Closed before the scan opens it by path, so that a delayed write error is reported instead
    // of a short text being scanned.
    if (done.ok()) done = text->close();
    if (!done.ok()) {
      hits.push_back(content_unchecked_hit(path, done.error()));
      return;
    }
    auto found = scan_content(text->path(), kBackgroundKind);
    if (!found.ok()) hits.push_back(content_unchecked_hit(path, found.error()));
    else relabel(found.value(), display_text(path) + " > text", hits);
    // The text is read back in pieces for its Base64 runs.
    platform::OpenedFile back = platform::open_for_read(text->path());
    if (!back.ok()) return;
    formats::FdSource again(back.fd.get());
    // Takes the script's own path, not the scratch file's, so the labels of the runs name the
    // script.
    Base64Runs runs(path, hits);
    (void)feed_to_end(again, runs);
    runs.finish();
    return;
  }
  Base64Runs runs(path, hits);
  // Without a mark these two bytes are ordinary text and may begin a run, so they are fed before
  // the rest.
  runs.feed(std::span<const std::uint8_t>(mark.data(), *got));
  if (auto fed = feed_to_end(file, runs); !fed.ok()) hits.push_back(content_unchecked_hit(path, fed.error()));
  // Runs after a read failure as well, so a run gathered up to that point is still examined.
  runs.finish();
}

// Walks the zip entries, copies each one whose name ends in the macro project's name to a scratch
// file, and examines the copy as a compound file. An entry that cannot be opened or copied out
// costs only itself, while a broken directory or an exceeded limit ends the walk.
void scan_ooxml(const fs::path& path, std::vector<ThreatHit>& hits) {
  platform::OpenedFile opened = platform::open_for_read(path, platform::ReadWait::NoWait);
  if (!opened.ok()) {
    hits.push_back(content_unchecked_hit(path, opened.error.message()));
    return;
  }
  auto zip = open_zip_archive(std::move(opened.fd));
  if (!zip.ok()) {
    hits.push_back(content_unchecked_hit(path, zip.error()));
    return;
  }
  auto folder = make_scan_temp_dir();
  if (!folder.ok()) {
    hits.push_back(content_unchecked_hit(path, folder.error()));
    return;
  }
  WorkFolder work(*folder);
  const std::uint64_t limit = container_limit(path);
  // Kept outside the loop: all the members share one allowance, so many medium-sized projects
  // cannot add up beyond the limit.
  std::uint64_t total = 0;
  static constexpr std::string_view kProject = "vbaproject.bin";
  while (true) {
    auto next = zip->archive.next();
    if (!next.ok()) {
      // The directory cannot be read past this entry.
      hits.push_back(content_unchecked_hit(path, next.error()));
      return;
    }
    if (!next.value()) return;
    const zip::Member& member = *next.value();
    std::string name = member.name;
    // The changed name serves only for matching and for the label; the entry is opened through
    // `member`. "word\vbaProject.bin" becomes "word/vbaProject.bin", and matches because the
    // comparison is in lower case.
    std::replace(name.begin(), name.end(), '\\', '/');
    name = utf8_lossy(name);
    if (!to_lower_ascii(name).ends_with(kProject)) continue;
    auto data = zip->archive.open_member(member);
    if (!data.ok()) {
      hits.push_back(content_unchecked_hit(path, data.error()));
      continue;
    }
    // Named by index, so no text chosen by the archive becomes part of a path on disk.
    auto copy = OpenScratchFile::create(work.path(), "vba-" + std::to_string(member.index) + ".bin");
    if (!copy.ok()) {
      hits.push_back(content_unchecked_hit(path, copy.error()));
      continue;
    }
    const CopyResult copied = copy_bounded(**data, *copy, total, limit);
    (void)copy->close();
    if (copied.outcome == CopyOutcome::Bomb) {
      hits.push_back(archive_bomb_hit(display_text(path)));
      return;
    }
    // Any other copy failure leaves what was written to be examined.
    auto found = scan_ole_macro_streams(copy->path(), display_text(path) + " > " + name);
    for (ThreatHit& h : found) hits.push_back(std::move(h));
  }
}

}  // namespace

// --- compound files -----------------------------------------------------------------

std::vector<ThreatHit> scan_ole_macro_streams(const fs::path& path, const std::string& display) {
  // Each stream is copied, decoded if need be, and scanned on its own. A stream that fails gives a
  // hit and the loop goes on; only an exceeded limit stops it.
  std::vector<ThreatHit> hits;
  auto doc = CompoundFile::open(path);
  if (!doc.ok()) {
    hits.push_back(content_unchecked_hit(path, doc.error()));
    return hits;
  }
  const std::vector<std::string> streams = macro_stream_paths(doc->entries());
  auto folder = make_scan_temp_dir();
  if (!folder.ok()) {
    hits.push_back(content_unchecked_hit(path, folder.error()));
    return hits;
  }
  WorkFolder work(*folder);
  const std::uint64_t limit = container_limit(path);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto stream = doc->open_stream(streams[i]);
    if (!stream.ok()) {
      hits.push_back(content_unchecked_hit(path, stream.error()));
      continue;
    }
    // Numbered by position, because a stream path comes from the document and is used only in the
    // label.
    auto out = OpenScratchFile::create(work.path(), "stream-" + std::to_string(i) + ".txt");
    if (!out.ok()) {
      hits.push_back(content_unchecked_hit(path, out.error()));
      continue;
    }
    // The limit applies to each stream separately, since copy_macro_stream starts its counts at
    // zero.
    const StreamEnd end = copy_macro_stream(*stream, *out, limit);
    if (end == StreamEnd::Bomb) {
      hits.push_back(archive_bomb_hit(display));
      break;
    }
    // The order matters: close() is tried only for a fully written stream, and it has to succeed
    // before the scan reads the file by path.
    if (end == StreamEnd::Unreadable || !out->close().ok()) {
      hits.push_back(content_unchecked_hit(path, "macro stream could not be read"));
      continue;
    }
    auto found = scan_content(out->path(), kMacroStreamKind);
    if (!found.ok()) {
      hits.push_back(content_unchecked_hit(path, found.error()));
      continue;
    }
    relabel(found.value(), display + " > " + streams[i], hits);
  }
  return hits;
}

// --- the compressed container of the VBA file format ------------------------------------

bool OvbaDecoder::feed(std::span<const std::uint8_t> in, const Emit& emit) {
  // Input may be cut anywhere. Bytes wait in pending_ until a whole chunk is there; that chunk is
  // decoded into chunk_, handed to `emit`, and its tail kept in history_. The caller has already
  // removed the container's leading 0x01 byte.
  pending_.insert(pending_.end(), in.begin(), in.end());
  std::size_t at = 0;
  bool go_on = true;
  while (go_on && pending_.size() - at >= 2) {
    // The header is little-endian: the low 12 bits hold the data length minus 1 and the top bit
    // marks compression. Bytes 03 B0 give 0xB003, which is a compressed chunk with 4 data bytes.
    const std::uint16_t header = static_cast<std::uint16_t>(pending_[at] | (pending_[at + 1] << 8));
    const std::size_t len = static_cast<std::size_t>(header & 0x0FFF) + 1;
    // The chunk is not complete yet; its header stays in pending_ too and is read again on the
    // next call.
    if (pending_.size() - at - 2 < len) break;
    const std::span<const std::uint8_t> data(pending_.data() + at + 2, len);
    chunk_.clear();
    if ((header & 0x8000) == 0) {
      chunk_.assign(data.begin(), data.end());
    } else {
      std::size_t pos = 0;
      while (pos < len) {
        // Each flag byte describes up to eight items, lowest bit first: 0 is a literal byte, 1 a
        // two-byte copy token. The data may end before all eight are used.
        const std::uint8_t flags = data[pos++];
        bool chunk_over = false;
        for (int bit = 0; bit < 8 && pos < len; ++bit) {
          if ((flags & (1u << bit)) == 0) {
            chunk_.push_back(data[pos++]);
            continue;
          }
          // A token cut off by the end of the chunk has no second byte to read, so the chunk ends
          // with what it has.
          if (len - pos < 2) {
            chunk_over = true;
            break;
          }
          const std::uint16_t token = static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8));
          pos += 2;
          const std::size_t d = chunk_.size();
          // The split between offset and length bits depends on how much of this chunk is decoded.
          // With d = 100, n grows from 4 to 7, as 64 < 100 but 128 is not, which leaves 9 bits for
          // the length.
          unsigned n = 4;
          while (n < 12 && (std::size_t{1} << n) < d) ++n;
          // With n = 7 the token 0x1205 gives (0x1205 >> 9) + 1 = 10 bytes back.
          const std::size_t offset = static_cast<std::size_t>(token >> (16 - n)) + 1;
          // The same token has 5 in its low 9 bits, so the length is 8; adding 3 makes that the
          // shortest copy.
          const std::size_t length = static_cast<std::size_t>(token & (0xFFFFu >> n)) + 3;
          // The bytes before this chunk are in the history (at most 4,096,
          // which is as far back as an offset reaches).
          if (offset > history_.size() + chunk_.size()) continue;
          // Goes byte by byte because a copy may read what it has just written: after "ab", offset
          // 2 and length 6 give "abababab". A block copy would read bytes that do not exist yet.
          for (std::size_t k = 0; k < length; ++k) {
            const std::size_t have = chunk_.size();
            // An offset beyond this chunk counts back from the end of the history: with 2 bytes in
            // the chunk and offset 5, the third byte from the history's end is taken.
            const std::uint8_t b =
                offset <= have ? chunk_[have - offset] : history_[history_.size() - (offset - have)];
            chunk_.push_back(b);
          }
        }
        if (chunk_over) break;
      }
    }
    at += 2 + len;
    // Has to come before emit(), whose callback compares produced() with its limit.
    produced_ = bin::sat_add(produced_, chunk_.size());
    if (!chunk_.empty()) go_on = emit(chunk_);
    // Keep the last 4,096 bytes produced for the next chunk's copy tokens.
    if (chunk_.size() >= kOvbaWindow) {
      history_.assign(chunk_.end() - static_cast<std::ptrdiff_t>(kOvbaWindow), chunk_.end());
    } else {
      history_.insert(history_.end(), chunk_.begin(), chunk_.end());
      if (history_.size() > kOvbaWindow)
        history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(kOvbaWindow));
    }
  }
  // The used bytes go in one step after the loop, as erasing per chunk would shift the rest each
  // time and invalidate `at`. Unless `emit` stopped the loop, at most 4,097 bytes remain: a header
  // and a chunk one byte short.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return go_on;
}

// Drops the first byte without looking at it, so the caller decides whether this is a container.
// An incomplete last chunk adds nothing to the result.
std::vector<std::uint8_t> decompress_ovba(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  if (bytes.empty()) return out;
  OvbaDecoder decoder;
  decoder.feed(bytes.subspan(1), [&](std::span<const std::uint8_t> chunk) {
    out.insert(out.end(), chunk.begin(), chunk.end());
    return true;
  });
  return out;
}

// --- UTF-16 scripts ---------------------------------------------------------------------

Status transcode_utf16_to_utf8(formats::ByteSource& in, bool big_endian, const ByteSink& out) {
  std::array<std::uint8_t, kStreamBlock> block;
  std::vector<std::uint8_t> text;
  // The worst case is three bytes per unit: 8,192 bytes hold 4,096 units, which become 12,288
  // bytes, so the buffer does not grow while a block is converted.
  text.reserve(kStreamBlock * 3 / 2 + 4);
  std::size_t carried = 0;  // an odd byte left from the previous read
  while (true) {
    // Reads in behind the carried byte. At most one byte is carried, so there is always room and a
    // count of 0 can only mean the end.
    auto got = in.read(std::span<std::uint8_t>(block.data() + carried, block.size() - carried));
    if (!got.ok()) return err(got.error());
    const std::size_t have = carried + *got;
    const std::size_t whole = have / 2 * 2;
    text.clear();
    for (std::size_t i = 0; i < whole; i += 2) {
      std::uint32_t unit = big_endian ? (block[i] << 8) | block[i + 1] : block[i] | (block[i + 1] << 8);
      // Surrogates are not joined: each half becomes U+FFFD, so a pair turns into two replacement
      // characters. Encoding the halves themselves would give invalid UTF-8.
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      if (unit < 0x80) {
        text.push_back(static_cast<std::uint8_t>(unit));
      } else if (unit < 0x800) {
        text.push_back(static_cast<std::uint8_t>(0xC0 | (unit >> 6)));
        text.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
      } else {
        // For example 0x20AC becomes E2 82 AC.
        text.push_back(static_cast<std::uint8_t>(0xE0 | (unit >> 12)));
        text.push_back(static_cast<std::uint8_t>(0x80 | ((unit >> 6) & 0x3F)));
        text.push_back(static_cast<std::uint8_t>(0x80 | (unit & 0x3F)));
      }
    }
    if (!text.empty()) {
      if (auto s = out(text); !s.ok()) return s;
    }
    if (*got == 0) return {};  // fewer than 2 bytes left: the end
    carried = have - whole;
    // A read of 5 bytes converts 4 and moves the fifth to the front, where the next read completes
    // its unit.
    if (carried == 1) block[0] = block[whole];
  }
}

// --- Base64 runs -----------------------------------------------------------------------

struct Base64Runs::Spill {
  fs::path folder;
  // Optional so that the file can be closed while the folder still exists.
  std::optional<OpenScratchFile> file;
};

// `hits` is kept by reference and has to outlive this object. The path is only used in labels and
// failure hits; the text itself comes through feed().
Base64Runs::Base64Runs(fs::path file, std::vector<ThreatHit>& hits) : file_(std::move(file)), hits_(hits) {
  run_.reserve(4096);
}

Base64Runs::~Base64Runs() { drop_spill(); }

// The file is closed before its folder is removed. Does nothing without a spill, so the destructor
// can call it at any stage.
void Base64Runs::drop_spill() {
  if (!spill_) return;
  spill_->file.reset();
  remove_work_folder(spill_->folder);
  spill_.reset();
}

// Uses the current number_, so end_run() advances it before asking for the label.
std::string Base64Runs::label() { return utf8_lossy(file_.string()) + " > base64:" + std::to_string(number_); }

// May be called with text cut anywhere: a run that reaches the end of one piece goes on in the
// next. run_, spill_ and abandoned_ carry it across calls.
void Base64Runs::feed(std::span<const std::uint8_t> text) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // A stretch of Base64 characters joins the run whole; the run is never
    // longer than kMaxRun, where it is decoded into its spill.
    std::size_t end = i;
    while (end < n && is_base64_char(text[end])) ++end;
    // A whole stretch too short to be Base64 (most words of a text) would
    // only be gathered to be dropped.
    const std::size_t length = end - i;
    // Applies only when the whole run is visible in this piece: nothing is carried over and a byte
    // after it ends it. The length test is the one end_run() makes, so a stretch of 43 characters
    // is passed over here and one of 44 is gathered. Longer runs reach kMaxRun and are spilled,
    // where that test plays no part.
    if (end < n && run_.empty() && !spill_ && !abandoned_ && length < kMaxRun &&
        (length < kMinRun || length % 4 != 0)) {
      i = end + 1;
      while (i < n && !is_base64_char(text[i])) ++i;
      continue;
    }
    while (i < end && !abandoned_) {
      // Never 0, because spill() empties run_ as soon as it is full; the loop therefore always
      // moves on.
      const std::size_t take = std::min(kMaxRun - run_.size(), end - i);
      run_.append(reinterpret_cast<const char*>(text.data() + i), take);
      i += take;
      if (run_.size() >= kMaxRun) spill();
    }
    // The run may continue in the next piece, so it stays open until more text or finish() ends
    // it.
    if (end == n) return;
    // The byte at `end` ends the run; the bytes after it up to the next
    // Base64 character change nothing.
    if (!run_.empty() || spill_ || abandoned_) end_run();
    i = end + 1;
    while (i < n && !is_base64_char(text[i])) ++i;
  }
}

// Has to be called after the last feed(), since a run that touches the end of the text is examined
// only here; the destructor merely removes the spill.
void Base64Runs::finish() {
  if (!run_.empty() || spill_ || abandoned_) end_run();
}

// Decodes the full buffer and appends the bytes to a scratch file, which is created for the first
// buffer of the run. This bounds the memory a single run needs, whatever its length.
void Base64Runs::spill() {
  auto decoded = base64_decode(run_);
  run_.clear();
  if (!decoded) {
    drop_spill();
    // From here feed() passes over the remaining characters of this run without storing them,
    // until end_run() clears the flag.
    abandoned_ = true;
    return;
  }
  if (!spill_) {
    auto folder = make_scan_temp_dir();
    if (!folder.ok()) {
      abandoned_ = true;
      return;
    }
    spill_ = std::make_unique<Spill>();
    spill_->folder = *folder;
    auto file = OpenScratchFile::create(*folder, "base64-run.bin");
    if (!file.ok()) {
      drop_spill();
      abandoned_ = true;
      return;
    }
    // Built in place, as OpenScratchFile can be moved into a new object but not assigned.
    spill_->file.emplace(std::move(file.value()));
  }
  if (!spill_->file->write(bytes_of(*decoded)).ok()) {
    drop_spill();
    abandoned_ = true;
  }
}

// Closes the current run in one of three ways: an abandoned one is forgotten, a spilled one is
// completed and scanned from its file, and a short one is decoded and scanned in memory. All of
// them leave the state empty for the next run.
void Base64Runs::end_run() {
  if (abandoned_) {
    abandoned_ = false;
    run_.clear();
    return;
  }
  if (spill_) {
    // The remainder is under kMaxRun characters and may be empty. If it does not decode, the parts
    // already written are still scanned.
    if (auto rest = base64_decode(run_); rest && !rest->empty()) (void)spill_->file->write(bytes_of(*rest));
    run_.clear();
    // Stays at the maximum instead of wrapping round to numbers already used.
    if (number_ != std::numeric_limits<std::uint32_t>::max()) ++number_;
    // Copied, because the path lives in the file object that is reset two lines below.
    const fs::path spilled = spill_->file->path();
    const Status closed = spill_->file->close();
    spill_->file.reset();
    if (!closed.ok()) {
      hits_.push_back(content_unchecked_hit(file_, closed.error()));
    } else {
      auto found = scan_content(spilled, kBackgroundKind);
      if (!found.ok()) hits_.push_back(content_unchecked_hit(file_, found.error()));
      else relabel(found.value(), label(), hits_);
    }
    drop_spill();
    return;
  }
  // Most runs are words of the text, too short to be Base64: they keep the
  // buffer, and only a run that is decoded takes it along.
  if (run_.size() < kMinRun || run_.size() % 4 != 0) {
    run_.clear();
    return;
  }
  std::string run;
  run.swap(run_);
  // The swap left run_ without its buffer, so it gets a new one for the next run.
  run_.reserve(4096);
  auto decoded = base64_decode(run);
  if (!decoded || decoded->empty()) return;
  if (number_ != std::numeric_limits<std::uint32_t>::max()) ++number_;
  const std::span<const std::uint8_t> bytes = bytes_of(*decoded);
  // Scanned straight from memory, so a run below kMaxRun needs no scratch folder.
  auto found = scan_buffer_with_rules(label(), bytes, bytes.size(), kBackgroundKind);
  if (!found.ok()) hits_.push_back(content_unchecked_hit(file_, found.error()));
  else relabel(found.value(), label(), hits_);
}

std::vector<ThreatHit> scan_base64_runs(const fs::path& file, std::span<const std::uint8_t> text) {
  std::vector<ThreatHit> hits;
  Base64Runs runs(file, hits);
  runs.feed(text);
  runs.finish();
  return hits;
}

// Text of fewer than two bytes carries no mark, so a short read can be passed in as it is.
bool is_utf16_marked(std::span<const std::uint8_t> text) {
  return text.size() >= 2 && ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF));
}

// The in-memory counterpart for scripts: the text is searched for Base64 runs as it stands,
// without transcoding. An extension that is not a script's gives an empty list, not a failure hit.
std::vector<ThreatHit> extract_script_bytes(const fs::path& path, std::span<const std::uint8_t> bytes,
                                            const ScanExtSettings& settings) {
  // The checks of the file form, in its order, for a regular file of this size.
  std::vector<ThreatHit> hits;
  if (is_scan_excluded(path, settings)) {
    hits.push_back(content_unchecked_hit(path, "excluded"));
    return hits;
  }
  if (bytes.empty()) {
    hits.push_back(content_unchecked_hit(path, "not a non-empty regular file"));
    return hits;
  }
  if (!is_script_extension(file_extension_lower(path))) return hits;
  // Fed in the pieces the file form reads: the mark, then blocks.
  Base64Runs runs(path, hits);
  const std::size_t mark = std::min<std::size_t>(2, bytes.size());
  runs.feed(bytes.first(mark));
  for (std::size_t at = mark; at < bytes.size(); at += kStreamBlock)
    runs.feed(bytes.subspan(at, std::min(kStreamBlock, bytes.size() - at)));
  runs.finish();
  return hits;
}

// --- zip and the entry point ------------------------------------------------------------

Result<OpenZip> open_zip_archive(platform::UniqueFd file) {
  // The archive is given only the descriptor's number, so OpenZip holds the owner beside it and
  // keeps the file open for as long as members are read.
  auto archive = zip::Archive::open(file.get());
  if (!archive.ok()) return err(archive.error());  // `file` closes here
  return OpenZip{std::move(file), std::move(archive.value())};
}

std::vector<ThreatHit> extract_macros_and_scripts(const fs::path& path) {
  return extract_macros_and_scripts(path, scan_ext_settings_load());
}

// The checks run from cheapest to dearest, and an excluded path is answered before the file system
// is asked about it. The extension alone then picks the route; any other extension gives an empty
// list.
std::vector<ThreatHit> extract_macros_and_scripts(const fs::path& path, const ScanExtSettings& settings) {
  std::vector<ThreatHit> hits;
  if (is_scan_excluded(path, settings)) {
    hits.push_back(content_unchecked_hit(path, "excluded"));
    return hits;
  }
  platform::EntryKind kind = platform::EntryKind::Missing;
  // Links are not followed, so a symbolic link is reported as not being a regular file, whatever
  // it points to.
  std::error_code ec = platform::kind(path, platform::Links::NotFollowed, kind);
  if (ec || kind == platform::EntryKind::Missing) {
    hits.push_back(content_unchecked_hit(path, ec ? ec.message() : std::string("No such file or directory")));
    return hits;
  }
  std::uintmax_t size = 0;
  // The size is asked for only once the entry is known to be regular; `ec` then also carries a
  // failure of this call into the check below.
  if (kind == platform::EntryKind::Regular) ec = platform::file_size(path, size);
  if (kind != platform::EntryKind::Regular || ec || size == 0) {
    hits.push_back(content_unchecked_hit(path, "not a non-empty regular file"));
    return hits;
  }
  const std::string word = file_extension_lower(path);
  static constexpr std::array<std::string_view, 5> kOoxml = {"docm", "xlsm", "pptm", "dotm", "xltm"};
  if (std::find(kOoxml.begin(), kOoxml.end(), word) != kOoxml.end()) {
    scan_ooxml(path, hits);
  } else if (word == "doc" || word == "xls" || word == "ppt") {
    hits = scan_ole_macro_streams(path, display_text(path));
  } else if (is_script_extension(word)) {
    scan_script(path, hits);
  }
  return hits;
}

}  // namespace velk::scan_ext
