// Compound files through the system's structured-storage API (ole32):
// StgOpenStorageEx for a file, StgOpenStorageOnILockBytes over an HGLOBAL
// lock-bytes object for bytes in memory. Storages are opened read-only and
// shared (STGM_READ | STGM_SHARE_DENY_WRITE at the root, STGM_SHARE_EXCLUSIVE
// below it, as the API requires for nested elements).
#include "win_text.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>

#include "velk/platform/compound_file.h"

namespace velk::platform {
namespace {

// Owns one reference to a COM object. Declaring the copy operations leaves it without a move, so
// std::move on it copies: the count goes up, and the source gives up its own reference when it is
// destroyed.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr& o) : p_(o.p_) {
    if (p_ != nullptr) p_->AddRef();
  }
  ComPtr& operator=(const ComPtr& o) {
    if (this != &o) {
      // Takes the new reference before dropping the old one, because both may point to the same
      // object and the release could be its last.
      if (o.p_ != nullptr) o.p_->AddRef();
      reset();
      p_ = o.p_;
    }
    return *this;
  }
  // For calls that return a pointer already counted for the caller. Whatever was held is released
  // first, so it does not leak.
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// COM for this thread, once; a thread that already chose another model keeps it.
void com_once() {
  // A thread_local initializer runs once per thread, so repeated calls cost nothing more.
  thread_local const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  (void)hr;
}

std::string hresult_text(HRESULT hr) { return win::system_message(static_cast<DWORD>(hr)); }

constexpr DWORD kChildMode = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Lists depth first, each storage ahead of its contents, with paths joined by '/': stream "b" in
// storage "a" is "a/b". A storage that cannot be opened or listed is simply left without children.
void walk(IStorage* dir, const std::string& prefix, std::vector<CompoundNode>& nodes, int depth) {
  // Bounds the recursion for deeply nested input; anything below this depth is missing from the
  // list.
  if (depth > 64) return;
  ComPtr<IEnumSTATSTG> it;
  if (FAILED(dir->EnumElements(0, nullptr, 0, it.put()))) return;
  STATSTG st;
  // Next allocates a name for each element, and the caller has to free it. That happens last in
  // the loop, since OpenStorage still needs it.
  while (it->Next(1, &st, nullptr) == S_OK) {
    const std::string name = st.pwcsName != nullptr ? win::narrow(st.pwcsName) : std::string();
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    const bool storage = st.type == STGTY_STORAGE;
    if (st.type == STGTY_STORAGE || st.type == STGTY_STREAM) nodes.push_back({path, storage});
    if (storage) {
      ComPtr<IStorage> child;
      if (SUCCEEDED(dir->OpenStorage(st.pwcsName, nullptr, kChildMode, nullptr, 0, child.put())))
        walk(child.get(), path, nodes, depth + 1);
    }
    ::CoTaskMemFree(st.pwcsName);
  }
}

class StgStream final : public CompoundStream {
 public:
  StgStream(ComPtr<IStream> stream, std::vector<ComPtr<IStorage>> parents, std::uint64_t size)
      : stream_(std::move(stream)), parents_(std::move(parents)), size_(size) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // Zero means the end, but an empty buffer also gives zero.
    if (done_ >= size_ || out.empty()) return std::size_t{0};
    // Never asks past the known size: with 10 bytes in all and 8 done, a buffer of 4 reads 2. The
    // cap of 2^30 keeps the count within a ULONG.
    const auto n = static_cast<ULONG>(std::min<std::uint64_t>({out.size(), size_ - done_, std::uint64_t{1} << 30}));
    ULONG got = 0;
    const HRESULT hr = stream_->Read(out.data(), n, &got);
    if (FAILED(hr)) return err("stream could not be read: " + hresult_text(hr));
    // An early end is an error, so a cut-off stream is not taken for a complete one.
    if (got == 0) return err("stream ended before its size");
    done_ += got;
    return static_cast<std::size_t>(got);
  }
  std::uint64_t size() const override { return size_; }

 private:
  ComPtr<IStream> stream_;
  // The root and every storage on the way: a stream whose parent is
  // released is reverted (STG_E_REVERTED) and reads nothing.
  std::vector<ComPtr<IStorage>> parents_;
  std::uint64_t size_;
  std::uint64_t done_ = 0;
};

class StgStorage final : public CompoundStorage {
 public:
  // The tree is walked once, here, and nodes() returns that list from then on.
  explicit StgStorage(ComPtr<IStorage> root) : root_(std::move(root)) { walk(root_.get(), "", nodes_, 0); }
  const std::vector<CompoundNode>& nodes() const override { return nodes_; }

  // Follows the path one part at a time: "a/b/c" opens storages "a" and "b", then stream "c". A
  // failure at any part gives the same message with the whole path.
  Result<std::unique_ptr<CompoundStream>> open_stream(std::string_view path) const override {
    com_once();
    const std::string missing = "stream not found: " + std::string(path);
    std::vector<ComPtr<IStorage>> parents{root_};
    std::size_t start = 0;
    while (true) {
      const std::size_t slash = path.find('/', start);
      const std::wstring part = win::widen(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) {
        ComPtr<IStream> stream;
        if (FAILED(parents.back()->OpenStream(part.c_str(), nullptr, kChildMode, 0, stream.put()))) return err(missing);
        STATSTG st;
        // STATFLAG_NONAME leaves the name out, so there is nothing to free.
        if (FAILED(stream->Stat(&st, STATFLAG_NONAME))) return err("stream size unknown");
        // The chain of open storages moves into the stream, which therefore stays readable after
        // this StgStorage is gone.
        return std::unique_ptr<CompoundStream>(new StgStream(std::move(stream), std::move(parents), st.cbSize.QuadPart));
      }
      ComPtr<IStorage> child;
      if (FAILED(parents.back()->OpenStorage(part.c_str(), nullptr, kChildMode, nullptr, 0, child.put())))
        return err(missing);
      parents.push_back(std::move(child));
      start = slash + 1;
    }
  }

 private:
  ComPtr<IStorage> root_;
  std::vector<CompoundNode> nodes_;
};

class StgCompoundFiles final : public CompoundFiles {
 public:
  Result<std::unique_ptr<CompoundStorage>> open_file(const std::filesystem::path& path) const override {
    com_once();
    ComPtr<IStorage> root;
    const HRESULT hr = ::StgOpenStorageEx(win::wide_path(path).c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                          STGFMT_DOCFILE, 0, nullptr, nullptr, IID_IStorage,
                                          reinterpret_cast<void**>(root.put()));
    if (FAILED(hr)) return err(hresult_text(hr));
    return std::unique_ptr<CompoundStorage>(new StgStorage(std::move(root)));
  }

  Result<std::unique_ptr<CompoundStorage>> open_bytes(std::string bytes) const override {
    com_once();
    // A movable block of zero bytes would come back discarded, so empty input still gets one byte.
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes.empty() ? 1 : bytes.size());
    if (memory == nullptr) return err(win::system_message(::GetLastError()));
    if (void* p = ::GlobalLock(memory)) {
      if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
      ::GlobalUnlock(memory);
    }
    ComPtr<ILockBytes> lock_bytes;
    // TRUE hands the memory to the lock-bytes object, which frees it on its last release. Only
    // when this call fails is it still ours to free.
    HRESULT hr = ::CreateILockBytesOnHGlobal(memory, TRUE, lock_bytes.put());
    if (FAILED(hr)) {
      ::GlobalFree(memory);
      return err(hresult_text(hr));
    }
    // The HGLOBAL is as large as the bytes, or one byte for none.
    ULARGE_INTEGER size;
    // Sets the exact length, which for empty input takes the spare byte off again.
    size.QuadPart = bytes.size();
    lock_bytes->SetSize(size);
    ComPtr<IStorage> root;
    hr = ::StgOpenStorageOnILockBytes(lock_bytes.get(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0,
                                      root.put());
    if (FAILED(hr)) return err(hresult_text(hr));
    return std::unique_ptr<CompoundStorage>(new StgStorage(std::move(root)));
  }
};

}  // namespace

template <>
CompoundFiles& host_instance<CompoundFiles>() {
  static StgCompoundFiles instance;
  return instance;
}

}  // namespace velk::platform
