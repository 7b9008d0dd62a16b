// Compound files through libgsf (GLib objects, released with g_object_unref).
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-utils.h>

#include <mutex>

#include "velk/platform/compound_file.h"

namespace velk::platform {
namespace {

// Takes over the caller's reference without adding one. The deleter also runs for a null pointer,
// hence its check.
std::shared_ptr<void> shared_gobject(void* p) {
  return std::shared_ptr<void>(p, [](void* o) {
    if (o != nullptr) g_object_unref(o);
  });
}

void gsf_once() {
  static std::once_flag once;
  std::call_once(once, [] { gsf_init(); });
}

// Consumes `e`: the message is copied before the error is freed, so callers must not touch it
// afterwards.
std::string gerror_text(GError* e, std::string_view fallback) {
  std::string text = (e != nullptr && e->message != nullptr) ? std::string(e->message) : std::string(fallback);
  if (e != nullptr) g_error_free(e);
  return text;
}

// Depth-first walk; a storage is a child that reports children (>= 0).
void walk(GsfInfile* dir, const std::string& prefix, std::vector<CompoundNode>& nodes, int depth) {
  // The root is depth 0, so paths of up to 65 names are listed; a storage at that limit is listed
  // without its contents.
  if (depth > 64) return;
  const int n = gsf_infile_num_children(dir);
  for (int i = 0; i < n; ++i) {
    GsfInput* raw_child = gsf_infile_child_by_index(dir, i);
    if (raw_child == nullptr) continue;
    std::shared_ptr<void> child = shared_gobject(raw_child);
    const char* raw = gsf_input_name(raw_child);
    // Child "B" of storage "A" becomes "A/B", the form open_stream splits again.
    const std::string path = prefix.empty() ? std::string(raw ? raw : "") : prefix + "/" + (raw ? raw : "");
    // The type check comes first because the cast needs it. An empty storage reports 0 children
    // and still counts as one.
    const bool storage = GSF_IS_INFILE(raw_child) && gsf_infile_num_children(GSF_INFILE(raw_child)) >= 0;
    nodes.push_back({path, storage});
    if (storage) walk(GSF_INFILE(raw_child), path, nodes, depth + 1);
  }
}

// Reads forward from the start; `done_` follows the input's own position, so nothing else may read
// from the same input.
class GsfStream final : public CompoundStream {
 public:
  GsfStream(std::shared_ptr<void> input, std::shared_ptr<void> keep, std::uint64_t size)
      : input_(std::move(input)), keep_(std::move(keep)), size_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (done_ >= size_ || out.empty()) return std::size_t{0};
    // gsf fails a read past the end instead of shortening it, so the request is cut first: with
    // size 10, 8 done and room for 4, n is 2 and the next call returns 0.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - done_));
    if (gsf_input_read(static_cast<GsfInput*>(input_.get()), n, out.data()) == nullptr)
      return err("stream could not be read");
    done_ += n;
    return n;
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::shared_ptr<void> input_;
  std::shared_ptr<void> keep_;  // the document the stream belongs to
  std::uint64_t size_;
  std::uint64_t done_ = 0;
};

class GsfStorage final : public CompoundStorage {
 public:
  GsfStorage(std::shared_ptr<void> root, std::shared_ptr<std::string> bytes) : root_(std::move(root)), bytes_(std::move(bytes)) {
    walk(static_cast<GsfInfile*>(root_.get()), "", nodes_, 0);
  }
  const std::vector<CompoundNode>& nodes() const override { return nodes_; }

  // Resolves one name per round: "A/B" opens "A" as a storage, then "B" inside it as the stream.
  Result<std::unique_ptr<CompoundStream>> open_stream(std::string_view path) const override {
    GsfInfile* dir = static_cast<GsfInfile*>(root_.get());
    std::shared_ptr<void> held;  // the storage being walked, when not the root
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      const std::string part(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      GsfInput* child = gsf_infile_child_by_name(dir, part.c_str());
      if (child == nullptr) return err("stream not found: " + std::string(path));
      std::shared_ptr<void> owned = shared_gobject(child);
      if (slash == std::string_view::npos) {
        const gsf_off_t size = gsf_input_size(child);
        // Checked before the cast, since -1 would turn into a huge unsigned size and defeat the
        // limit in read().
        if (size < 0) return err("stream size unknown");
        return std::unique_ptr<CompoundStream>(
            new GsfStream(std::move(owned), keep_alive(), static_cast<std::uint64_t>(size)));
      }
      if (!GSF_IS_INFILE(child)) return err("stream not found: " + std::string(path));
      dir = GSF_INFILE(child);
      // `dir` is a bare pointer, so `held` must own its object. The previous storage is released
      // here, after the child was fetched from it.
      held = std::move(owned);
      start = slash + 1;
    }
  }

 private:
  // The root and the bytes a memory document reads from, for a stream that
  // outlives this object.
  std::shared_ptr<void> keep_alive() const {
    auto both = std::make_shared<std::pair<std::shared_ptr<void>, std::shared_ptr<std::string>>>(root_, bytes_);
    // Shares ownership of the pair, so one untyped pointer keeps both members alive.
    return std::shared_ptr<void>(both, both.get());
  }

  std::shared_ptr<void> root_;
  // Null for a document opened from a file.
  std::shared_ptr<std::string> bytes_;
  std::vector<CompoundNode> nodes_;
};

class GsfCompoundFiles final : public CompoundFiles {
 public:
  Result<std::unique_ptr<CompoundStorage>> open_file(const std::filesystem::path& path) const override {
    gsf_once();
    GError* e = nullptr;
    GsfInput* raw_in = gsf_input_stdio_new(path.c_str(), &e);
    if (raw_in == nullptr) return err(gerror_text(e, "file could not be opened"));
    std::shared_ptr<void> in = shared_gobject(raw_in);
    // An error may be set even though the open succeeded; it is freed here.
    if (e != nullptr) g_error_free(e);
    return open_input(raw_in, nullptr);
  }

  Result<std::unique_ptr<CompoundStorage>> open_bytes(std::string bytes) const override {
    gsf_once();
    // On the heap so that the buffer's address survives passing on ownership: gsf neither copies
    // nor frees it (FALSE), and moving a short string itself would relocate its characters.
    auto held = std::make_shared<std::string>(std::move(bytes));
    GsfInput* raw_in = gsf_input_memory_new(reinterpret_cast<const guint8*>(held->data()),
                                            static_cast<gsf_off_t>(held->size()), FALSE);
    if (raw_in == nullptr) return err("document could not be opened");
    std::shared_ptr<void> in = shared_gobject(raw_in);
    return open_input(raw_in, std::move(held));
  }

 private:
  static Result<std::unique_ptr<CompoundStorage>> open_input(GsfInput* in, std::shared_ptr<std::string> bytes) {
    GError* e = nullptr;
    // The document takes its own reference to the input, so the callers may drop theirs on return.
    GsfInfile* doc = gsf_infile_msole_new(in, &e);
    if (doc == nullptr) return err(gerror_text(e, "not a compound document"));
    if (e != nullptr) g_error_free(e);
    return std::unique_ptr<CompoundStorage>(new GsfStorage(shared_gobject(doc), std::move(bytes)));
  }
};

}  // namespace

template <>
CompoundFiles& host_instance<CompoundFiles>() {
  static GsfCompoundFiles instance;
  return instance;
}

}  // namespace velk::platform
