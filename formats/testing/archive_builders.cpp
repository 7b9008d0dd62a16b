/*
 * Builds archives as byte strings. The zip, tar and VBA containers are laid out by hand, so that
 * single fields can be set to chosen values, while zlib, bzip2 and libarchive produce the
 * compressed streams and the 7z file. ZipWriter carries state between calls: each add() extends
 * the central directory and the running offset, and finish() closes the archive with them, so the
 * pieces must be joined in call order from offset 0.
 */
#include "formats/testing/archive_builders.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace velk::testarc {
namespace {

// Little-endian, and bits above the low 16 are dropped. put32() and put64() build on it, low half
// first, so 0x04034B50 comes out as 50 4B 03 04.
void put16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put64(std::string& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

// zlib's deflate with the given window bits: -15 a raw stream, 31 a gzip member.
static std::string zlib_deflate(std::string_view data, int level, int window_bits) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // deflateBound() needs the initialised stream. Its bound lets the single Z_FINISH call below do
  // the whole job without a loop.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string raw_deflate(std::string_view data, int level) { return zlib_deflate(data, level, -15); }

std::string ZipWriter::add(const ZipMember& m) {
  const std::string body = m.deflate ? raw_deflate(m.data) : m.data;
  // The CRC covers the uncompressed data, also for a deflated member.
  std::uint32_t crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
  // XOR with a nonzero constant cannot give back the same value, so the recorded CRC is sure to be
  // wrong.
  if (m.bad_crc) crc ^= 0xA5A5A5A5u;
  const std::uint16_t flags = m.encrypted ? 0x0001 : 0x0000;
  const std::uint16_t method = m.deflate ? 8 : 0;
  std::uint32_t csize = static_cast<std::uint32_t>(body.size());
  std::uint32_t usize = m.declared_size.value_or(static_cast<std::uint32_t>(m.data.size()));
  std::string extra;
  // Overrides declared_size as well: both 32-bit sizes become the marker that sends readers to the
  // extra field. Its 16 bytes hold the uncompressed size first, as given, then the true compressed
  // size.
  if (m.zip64_size) {
    csize = 0xFFFFFFFFu;
    usize = 0xFFFFFFFFu;
    put16(extra, 1);
    put16(extra, 16);
    put64(extra, *m.zip64_size);
    put64(extra, body.size());
  }
  // The fields a local header and a directory entry share, from the version needed on.
  std::string common;
  put16(common, 20);
  put16(common, flags);
  put16(common, method);
  put32(common, 0);
  put32(common, crc);
  put32(common, csize);
  put32(common, usize);
  put16(common, static_cast<std::uint32_t>(m.name.size()));
  put16(common, static_cast<std::uint32_t>(extra.size()));

  // The fixed part is 30 bytes, 4 of signature and 26 shared. A stored member "a" holding "hi"
  // takes 33 bytes, so the next one starts at offset 33.
  std::string local;
  put32(local, 0x04034B50);
  local += common;
  local += m.name;
  local += extra;
  local += body;

  put32(dir_, 0x02014B50);
  put16(dir_, 20);
  dir_ += common;
  put16(dir_, 0);
  put16(dir_, 0);
  put16(dir_, 0);
  put32(dir_, 0);
  // Written before offset_ advances, so that the entry points at this member's own local header.
  put32(dir_, static_cast<std::uint32_t>(offset_));
  dir_ += m.name;
  dir_ += extra;
  offset_ += local.size();
  ++count_;
  return local;
}

std::string ZipWriter::finish() {
  std::string out = dir_;
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  // The count field has 16 bits; a larger count is held at 0xFFFF instead of wrapping.
  const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(count_, 0xFFFF));
  put16(out, n);
  put16(out, n);
  put32(out, static_cast<std::uint32_t>(dir_.size()));
  // After the last add(), offset_ is the total of all local parts, which is where the directory
  // begins.
  put32(out, static_cast<std::uint32_t>(offset_));
  put16(out, 0);
  return out;
}

std::string zip_of(const std::vector<ZipMember>& members) {
  ZipWriter w;
  std::string out;
  for (const ZipMember& m : members) out += w.add(m);
  return out + w.finish();
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members, bool deflate) {
  std::vector<ZipMember> all;
  all.reserve(members.size());
  for (const auto& [name, data] : members) all.emplace_back(name, data, deflate);
  return zip_of(all);
}

std::string tar_header(std::string_view name, std::uint64_t size) {
  std::string h(512, '\0');
  // A name over 100 bytes is cut, and one of exactly 100 has no NUL after it.
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644u);
  std::snprintf(h.data() + 108, 8, "%07o", 0u);
  std::snprintf(h.data() + 116, 8, "%07o", 0u);
  // Eleven octal digits and the NUL from snprintf fill the 12-byte field, enough for sizes below 8
  // GiB.
  std::snprintf(h.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(h.data() + 136, 12, "%011o", 0u);
  h[156] = !name.empty() && name.back() == '/' ? '5' : '0';
  // Six bytes, so the literal's own NUL goes in as well.
  std::memcpy(h.data() + 257, "ustar", 6);
  h[263] = '0';
  h[264] = '0';
  // The checksum counts its own field as spaces, so this and the summing must come after every
  // other field is set. The sum is at most 130560, or 377000 in octal, and so fits six digits.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

std::string tar_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, data] : members) {
    out += tar_header(name, data.size());
    out += data;
    // Data of 700 bytes gets 324 NULs to reach 1024. The outer modulo turns a padding of 512 into
    // 0 when the data already ends on a block.
    out.append((512 - data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of the archive.
  out.append(1024, '\0');
  return out;
}

std::string gzip_of(std::string_view data) { return zlib_deflate(data, 6, 31); }

std::string bzip2_of(std::string_view data) {
  // Room for incompressible input, which bzip2 may enlarge by 1% plus 600 bytes. The call takes
  // len as the capacity and sets it to the size used.
  unsigned int len = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  std::string out(len, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()),
                               9, 0, 30) != BZ_OK)
    throw std::runtime_error("BZ2_bzBuffToBuffCompress");
  out.resize(len);
  return out;
}

std::string seven_zip_of(const std::vector<std::pair<std::string, std::string>>& members) {
  // The memory target does not grow, so the buffer is sized generously up front and cut to the
  // used length at the end.
  std::size_t cap = 4096;
  for (const auto& m : members) cap += m.first.size() + m.second.size() + 256;
  std::string out(cap * 2, '\0');
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& [name, data] : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes out what the format still holds back, so the used length is final only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// Each chunk of 4096 bytes is coded on its own, as groups of a flag byte and up to eight items.
// Worked through, "abcabcabc" becomes three literals and one copy token with offset 3 and length
// 6: the flag byte is 0x08, the token 0x2003, the body 6 bytes and the chunk header 0xB005. Empty
// data gives the signature byte alone.
std::string ovba_compress(std::string_view data) {
  std::string out(1, '\x01');
  for (std::size_t start = 0; start < data.size(); start += 4096) {
    const std::string_view chunk = data.substr(start, 4096);
    std::string body;
    std::size_t pos = 0;
    while (pos < chunk.size()) {
      // The flag byte is reserved now and filled in after its items, when it is known which of
      // them are copies.
      const std::size_t flag_at = body.size();
      body.push_back('\0');
      std::uint8_t flags = 0;
      for (int bit = 0; bit < 8 && pos < chunk.size(); ++bit) {
        // The token's split between offset and length bits depends on the position in the chunk:
        // at 16 the offset has 4 bits, at 17 it has 5. A decoder derives the same split, so
        // nothing records it.
        unsigned n = 4;
        while (n < 12 && (std::size_t{1} << n) < pos) ++n;
        const std::size_t max_len = (0xFFFFu >> n) + 3;
        const std::size_t max_off = std::min<std::size_t>(pos, std::size_t{1} << n);
        std::size_t best_len = 0;
        std::size_t best_off = 0;
        // A match may run past the current position into bytes it produces itself, which is how
        // length 6 at offset 3 works. Among equal lengths the nearest offset wins.
        for (std::size_t off = 1; off <= max_off; ++off) {
          std::size_t len = 0;
          while (len < max_len && pos + len < chunk.size() && chunk[pos + len - off] == chunk[pos + len]) ++len;
          if (len > best_len) {
            best_len = len;
            best_off = off;
          }
        }
        // The token stores the length minus 3, so shorter matches go out as literals.
        if (best_len >= 3) {
          flags |= static_cast<std::uint8_t>(1u << bit);
          const std::uint16_t token =
              static_cast<std::uint16_t>(((best_off - 1) << (16 - n)) | (best_len - 3));
          put16(body, token);
          pos += best_len;
        } else {
          body.push_back(chunk[pos++]);
        }
      }
      body[flag_at] = static_cast<char>(flags);
    }
    if (body.size() > 4096) {  // no gain: the chunk is stored as it is
      put16(out, 0x3000u | static_cast<std::uint32_t>(chunk.size() - 1));
      out += chunk;
      continue;
    }
    // The low 12 bits hold the body size minus 1; the check above keeps the body within 4096
    // bytes, so the value fits.
    put16(out, 0xB000u | static_cast<std::uint32_t>(body.size() - 1));
    out += body;
  }
  return out;
}

}  // namespace velk::testarc
