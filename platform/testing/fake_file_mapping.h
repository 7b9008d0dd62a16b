// File-mapping double: serves the real file's bytes (or a scripted refusal)
// and records every path it was asked to map.
#pragma once

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <velk/platform/file_mapping.h>

namespace velk::platform::testing {

// Records each requested path, then either returns the scripted refusal or reads the whole file
// into a buffer that the returned object owns. Tests set `refusal` beforehand and read `mapped()`
// afterwards.
class FakeFileMapping : public FileMapping {
 public:
  std::optional<std::string> refusal;

  std::vector<std::filesystem::path> mapped() const {
    std::lock_guard g(mu_);
    return mapped_;
  }

  Result<std::unique_ptr<MappedFile>> map_read_only(const std::filesystem::path& path) const override {
    {
      std::lock_guard g(mu_);
      // Recorded before the refusal and the open, so failed attempts are listed too; the lock ends
      // before file reading starts.
      mapped_.push_back(path);
    }
    if (refusal) return err(*refusal);
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string("No such file or directory"));
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::unique_ptr<MappedFile>(new Copy(std::move(bytes)));
  }

 private:
  class Copy : public MappedFile {
   public:
    explicit Copy(std::vector<std::uint8_t> b) : bytes_(std::move(b)) {}
    std::span<const std::uint8_t> bytes() const override { return bytes_; }

   private:
    // The span from bytes() points in here, so it must not outlive this object.
    std::vector<std::uint8_t> bytes_;
  };
  mutable std::mutex mu_;
  mutable std::vector<std::filesystem::path> mapped_;
};

}  // namespace velk::platform::testing
