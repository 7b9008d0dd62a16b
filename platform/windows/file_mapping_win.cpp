// Whole files as read-only views: CreateFileMapping + MapViewOfFile. While a
// view exists Windows refuses to shorten the file, so reading it never faults.
#include "win_text.h"

#include <limits>

#include "velk/platform/file_mapping.h"

namespace velk::platform {
namespace {

// Maps a file's whole length and hands back a WinView that owns the mapping and unmaps it when
// destroyed. The span from bytes is valid only while that object lives. File and section handles
// are needed only during map_read_only, since a mapped view keeps its section alive. Failures come
// back as error text.
class WinView final : public MappedFile {
 public:
  WinView(const void* base, std::size_t size) : base_(base), size_(size) {}
  ~WinView() override {
    // The base is null only for the view of an empty file, which has nothing to unmap.
    if (base_ != nullptr) ::UnmapViewOfFile(base_);
  }
  // A copy would unmap the same address a second time.
  WinView(const WinView&) = delete;
  WinView& operator=(const WinView&) = delete;
  std::span<const std::uint8_t> bytes() const override {
    return {static_cast<const std::uint8_t*>(base_), size_};
  }

 private:
  const void* base_;
  std::size_t size_;
};

class WinFileMapping final : public FileMapping {
 public:
  Result<std::unique_ptr<MappedFile>> map_read_only(const std::filesystem::path& path) const override {
    win::Handle file(::CreateFileW(win::wide_path(path).c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return err(win::system_message(::GetLastError()));
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) return err(win::system_message(::GetLastError()));
    const auto length = static_cast<std::uint64_t>(size.QuadPart);
    // Keeps the length within what pointer differences and SIZE_T can hold: a 32-bit build refuses
    // a 3 GiB file, as its limit is 2147483647.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()))
      return err(std::string(kMapLengthOverflow));
    // An empty file cannot be mapped; its view is empty.
    if (length == 0) return std::unique_ptr<MappedFile>(new WinView(nullptr, 0));
    // A maximum size of zero makes the section as long as the file is now.
    win::Handle section(::CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!section) return err(win::system_message(::GetLastError()));
    const void* base = ::MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
    if (base == nullptr) return err(win::system_message(::GetLastError()));
    return std::unique_ptr<MappedFile>(new WinView(base, static_cast<std::size_t>(length)));
  }
};

}  // namespace

template <>
FileMapping& host_instance<FileMapping>() {
  static WinFileMapping instance;
  return instance;
}

}  // namespace velk::platform
