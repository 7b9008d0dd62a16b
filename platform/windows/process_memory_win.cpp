// Process memory on Windows: OpenProcess for query and read, the regions of
// VirtualQueryEx from address 0 up, ReadProcessMemory.
#include "win_text.h"

#include "velk/platform/process_memory.h"

namespace velk::platform {
namespace {

RegionType region_type(DWORD type) {
  if (type == MEM_IMAGE) return RegionType::Image;
  if (type == MEM_MAPPED) return RegionType::Mapped;
  return RegionType::Private;
}

class WinReader final : public ProcessMemoryReader {
 public:
  explicit WinReader(win::Handle process) : process_(std::move(process)) {}

  // Free address ranges are not regions of the process and are left out;
  // reserved ones are listed as not committed.
  std::vector<MemoryRegion> regions() override {
    std::vector<MemoryRegion> out;
    std::uintptr_t address = 0;
    for (;;) {
      MEMORY_BASIC_INFORMATION info{};
      if (::VirtualQueryEx(process_.get(), reinterpret_cast<LPCVOID>(address), &info, sizeof info) == 0) break;
      const auto base = reinterpret_cast<std::uintptr_t>(info.BaseAddress);
      if (info.State != MEM_FREE) {
        MemoryRegion r;
        r.base = base;
        r.size = info.RegionSize;
        r.committed = info.State == MEM_COMMIT;
        r.guard = (info.Protect & PAGE_GUARD) != 0;
        r.protection = info.Protect & 0xFF;
        r.type = region_type(info.Type);
        out.push_back(r);
      }
      const std::uintptr_t next = base + info.RegionSize;
      if (info.RegionSize == 0 || next <= address) break;
      address = next;
    }
    return out;
  }

  Result<std::size_t> read(std::uint64_t address, std::span<std::byte> out) override {
    if (out.empty()) return std::size_t{0};
    SIZE_T got = 0;
    if (::ReadProcessMemory(process_.get(), reinterpret_cast<LPCVOID>(static_cast<std::uintptr_t>(address)),
                            out.data(), out.size(), &got))
      return static_cast<std::size_t>(got);
    const DWORD code = ::GetLastError();
    // A read that ran into an inaccessible page keeps what came before it.
    if (code == ERROR_PARTIAL_COPY && got > 0) return static_cast<std::size_t>(got);
    return err(win::system_message(code));
  }

 private:
  win::Handle process_;
};

class WinProcessMemory final : public ProcessMemory {
 public:
  Result<std::unique_ptr<ProcessMemoryReader>> open(std::uint32_t pid) const override {
    win::Handle process(::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    if (!process) return err(win::system_message(::GetLastError()));
    return std::unique_ptr<ProcessMemoryReader>(new WinReader(std::move(process)));
  }
};

}  // namespace

template <>
ProcessMemory& host_instance<ProcessMemory>() {
  static WinProcessMemory instance;
  return instance;
}

}  // namespace velk::platform
