/*
 * Walks a 7z archive with libarchive, which pulls its input through read, seek and skip callbacks
 * that share one file position in Impl. open() wires the callbacks and decodes the first entry
 * header at once, so a bad archive fails there. next() hands out that kept entry first and then
 * decodes one header per call, and read() takes data from the entry whose header was decoded last.
 */
#include "formats/seven_zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <velk/platform/file_ops.h>

namespace velk::sevenzip {

struct Archive::Impl {
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  struct archive* a = nullptr;
  std::array<std::uint8_t, 65536> buf{};
  bool first_pending = false;  // the first header was read by open()
  Entry first;

  // Runs before the members go, so the buffer and position still exist while libarchive shuts
  // down. The descriptor is left open, as it belongs to the caller.
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }

  std::string error_text(std::string_view fallback) const {
    const char* e = a != nullptr ? archive_error_string(a) : nullptr;
    return e != nullptr ? std::string(e) : std::string(fallback);
  }

  // libarchive uses the bytes after this returns, which is why they sit in Impl and not on the
  // stack. A result of 0 tells it the file has ended.
  static la_ssize_t on_read(struct archive* a, void* self, const void** out) {
    auto* s = static_cast<Impl*>(self);
    std::error_code ec;
    const std::ptrdiff_t got = platform::read_at(s->fd, s->buf, s->pos, ec);
    if (got < 0) {
      archive_set_error(a, EIO, "%s", ec.message().c_str());
      return -1;
    }
    s->pos += static_cast<std::uint64_t>(got);
    *out = s->buf.data();
    return got;
  }

  // Moves only the position; the next on_read() applies it. With size 1000, SEEK_END and offset
  // -32 give 968, while SEEK_SET leaves the base at 0.
  static la_int64_t on_seek(struct archive*, void* self, la_int64_t offset, int whence) {
    auto* s = static_cast<Impl*>(self);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(s->pos);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(s->size);
    const std::int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    s->pos = static_cast<std::uint64_t>(target);
    return target;
  }

  static la_int64_t on_skip(struct archive*, void* self, la_int64_t request) {
    auto* s = static_cast<Impl*>(self);
    if (request <= 0) return 0;
    // Stops the skip at the file's end: with size 1000, position 900 and a request of 500, it
    // moves and reports 100.
    const std::uint64_t left = s->pos >= s->size ? 0 : s->size - s->pos;
    const std::uint64_t step = std::min<std::uint64_t>(left, static_cast<std::uint64_t>(request));
    s->pos += step;
    return static_cast<la_int64_t>(step);
  }

  Result<std::optional<Entry>> read_header() {
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) return std::optional<Entry>{};
    // A warning still leaves a usable entry, so only worse results fail.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return err(error_text("damaged 7z header"));
    Entry out;
    // The UTF-8 name is null when libarchive cannot convert the stored one; the plain form is then
    // tried, and an empty name is the last resort.
    const char* utf8 = archive_entry_pathname_utf8(e);
    const char* plain = utf8 != nullptr ? utf8 : archive_entry_pathname(e);
    out.name = plain != nullptr ? plain : "";
    if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0)
      out.size = static_cast<std::uint64_t>(archive_entry_size(e));
    out.folder = archive_entry_filetype(e) == AE_IFDIR;
    return std::optional<Entry>(std::move(out));
  }
};

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::~Archive() = default;

Result<std::unique_ptr<Archive>> Archive::open(int fd) {
  auto impl = std::make_unique<Impl>();
  platform::FileInfo info;
  if (auto ec = platform::stat_fd(fd, info)) return err(ec.message());
  impl->fd = fd;
  impl->size = info.size;
  impl->a = archive_read_new();
  if (impl->a == nullptr) return err("the 7z reader could not be set up");
  archive_read_support_format_7zip(impl->a);
  archive_read_support_filter_none(impl->a);
  // The callbacks get the address of the heap object, which stays the same when the unique_ptr
  // moves into the Archive.
  archive_read_set_callback_data(impl->a, impl.get());
  archive_read_set_read_callback(impl->a, &Impl::on_read);
  archive_read_set_seek_callback(impl->a, &Impl::on_seek);
  archive_read_set_skip_callback(impl->a, &Impl::on_skip);
  if (archive_read_open1(impl->a) != ARCHIVE_OK) return err(impl->error_text("not a 7z archive"));
  auto first = impl->read_header();
  if (!first.ok()) return err(first.error());
  if (first.value()) {
    impl->first_pending = true;
    impl->first = std::move(*first.value());
  }
  return std::unique_ptr<Archive>(new Archive(std::move(impl)));
}

Result<std::optional<Entry>> Archive::next() {
  if (impl_->first_pending) {
    impl_->first_pending = false;
    return std::optional<Entry>(std::move(impl_->first));
  }
  return impl_->read_header();
}

Result<std::size_t> Archive::read(std::span<std::uint8_t> out) {
  // An empty buffer returns early, since 0 from libarchive means the end of the entry's data.
  if (out.empty()) return std::size_t{0};
  const la_ssize_t got = archive_read_data(impl_->a, out.data(), out.size());
  if (got < 0) return err(impl_->error_text("archive entry failed"));
  return static_cast<std::size_t>(got);
}

}  // namespace velk::sevenzip
