// Verdict cache: a second scan of an unchanged file (same path, size and
// modification time) is answered without reading it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "vantrel/engine/records.h"

namespace velk::engine {

struct FileIdentity {
  std::uint64_t zero = 0, pathHash = 0, mtime = 0, size = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct ContentKey {
  std::string sha256;
  FileIdentity identity;
  bool operator==(const ContentKey&) const = default;
};

FileIdentity identity_from(const std::filesystem::path& path, const FileFacts& facts);
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

inline constexpr std::size_t kVerdictCacheCapacity = 100000;

class VerdictCache {
 public:
  explicit VerdictCache(std::size_t capacity = kVerdictCacheCapacity) : capacity_(capacity) {}

  std::optional<ScanOutcome> lookup(const std::filesystem::path& path);
  // Lookup with an identity the caller has already computed.
  std::optional<ScanOutcome> lookup(const FileIdentity& id);
  void store(const std::filesystem::path& path, ScanOutcome outcome);
  // Store with the identity and the whole file's digest already known (the
  // scan computes both while reading the file).
  void store_known(const FileIdentity& id, std::string sha256_hex, ScanOutcome outcome);

  struct Counters {
    std::uint64_t hits = 0, misses = 0, evictions = 0, stores = 0;
    std::size_t entries = 0;
  };
  Counters counters() const;

 private:
  struct IdHash {
    std::size_t operator()(const FileIdentity& i) const;
  };
  struct KeyHash {
    std::size_t operator()(const ContentKey& k) const;
  };
  struct Entry {
    ScanOutcome outcome;
    std::uint64_t lastUse = 0;
  };

  mutable std::mutex lock_;
  std::size_t capacity_;
  std::unordered_map<FileIdentity, ContentKey, IdHash> identities_;
  std::unordered_map<ContentKey, Entry, KeyHash> contents_;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<ContentKey>> paths_;
  std::uint64_t hits_ = 0, misses_ = 0, evictions_ = 0, stores_ = 0;
};

inline std::optional<ScanOutcome> verdict_cache_lookup(VerdictCache& c, const std::filesystem::path& p) { return c.lookup(p); }
inline void verdict_cache_store(VerdictCache& c, const std::filesystem::path& p, ScanOutcome o) { c.store(p, std::move(o)); }

}  // namespace velk::engine
