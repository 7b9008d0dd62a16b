// Compound-file double: documents scripted as a list of streams (path and
// bytes; the storages on their paths are listed before them), served for
// any file or bytes whose content equals a scripted key, and refused with
// `refusal` otherwise.
#pragma once

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <velk/platform/compound_file.h>

namespace velk::platform::testing {

// Both ways of opening end in one exact lookup: open_file reads the whole file and passes its
// bytes to open_bytes, which hands a copy of the matching streams to a new Storage. The Storage
// builds its node list once, on construction, and open_stream gives out Streams that own their
// bytes and read position. Changing `documents` therefore affects later opens, not storages
// already open.
class FakeCompoundFiles : public CompoundFiles {
 public:
  std::string refusal = "not a compound document";
  // The streams of the document whose bytes are the key.
  std::map<std::string, std::map<std::string, std::string>> documents;

  Result<std::unique_ptr<CompoundStorage>> open_file(const std::filesystem::path& path) const override {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string("No such file or directory"));
    return open_bytes(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  Result<std::unique_ptr<CompoundStorage>> open_bytes(std::string bytes) const override {
    const auto it = documents.find(bytes);
    if (it == documents.end()) return err(refusal);
    return std::unique_ptr<CompoundStorage>(new Storage(it->second));
  }

 private:
  class Stream : public CompoundStream {
   public:
    explicit Stream(std::string bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read(std::span<std::uint8_t> out) override {
      // pos_ never passes the size, so the subtraction cannot wrap; 10 bytes read 4 at a time give
      // 4, 4, 2, then 0 at the end.
      const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
      std::memcpy(out.data(), bytes_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    std::uint64_t size() const override { return bytes_.size(); }

   private:
    std::string bytes_;
    std::size_t pos_ = 0;
  };
  class Storage : public CompoundStorage {
   public:
    explicit Storage(std::map<std::string, std::string> streams) : streams_(std::move(streams)) {
      for (const auto& [path, bytes] : streams_) {
        // Each slash ends one storage path: "a/b/c" yields "a", then "a/b", and the stream itself
        // follows after the loop.
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
          const std::string dir = path.substr(0, slash);
          // Streams that share a storage must not list it twice.
          if (std::none_of(nodes_.begin(), nodes_.end(), [&](const CompoundNode& n) { return n.path == dir; }))
            nodes_.push_back({dir, true});
        }
        nodes_.push_back({path, false});
      }
    }
    const std::vector<CompoundNode>& nodes() const override { return nodes_; }
    Result<std::unique_ptr<CompoundStream>> open_stream(std::string_view path) const override {
      const auto it = streams_.find(std::string(path));
      // Only streams are found here; a storage path from nodes() fails too.
      if (it == streams_.end()) return err("stream not found: " + std::string(path));
      return std::unique_ptr<CompoundStream>(new Stream(it->second));
    }

   private:
    std::map<std::string, std::string> streams_;
    std::vector<CompoundNode> nodes_;
  };
};

}  // namespace velk::platform::testing
