/*
 * Remembers scan outcomes so that an unchanged file need not be scanned again. A file's path hash,
 * mtime and size form an identity, which leads to a content key (digest plus identity), which
 * leads to the stored outcome. Lookups and stores share these maps and the counters under one
 * mutex, while file reads and hashing happen before it is taken. When full, the cache drops the
 * least recently used entry.
 */
#include "vantrel/engine/verdict_cache.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "support/clock.h"
#include "velk/base/fnv.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::engine {

namespace {
// Saturates at the maximum instead of wrapping to zero.
void bump(std::uint64_t& c) {
  if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}
std::size_t mix(std::size_t h, std::uint64_t v) {
  return h ^ (std::hash<std::uint64_t>{}(v) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
}
}  // namespace

FileIdentity identity_from(const std::filesystem::path& path, const FileFacts& facts) {
  return FileIdentity{0, velk::fnv1a64(utf8_lossy(path.string())), facts.mtime, facts.size};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  const FileFacts f = file_facts(path);
  if (!f.readable) return std::nullopt;
  return identity_from(path, f);
}

std::size_t VerdictCache::IdHash::operator()(const FileIdentity& i) const {
  return mix(mix(mix(mix(0, i.zero), i.pathHash), i.mtime), i.size);
}

std::size_t VerdictCache::KeyHash::operator()(const ContentKey& k) const {
  return mix(std::hash<std::string>{}(k.sha256), IdHash{}(k.identity));
}

std::optional<ScanOutcome> VerdictCache::lookup(const std::filesystem::path& path) {
  const auto id = file_identity(path);
  // An unreadable file returns here without counting as a miss.
  if (!id) return std::nullopt;
  return lookup(*id);
}

std::optional<ScanOutcome> VerdictCache::lookup(const FileIdentity& id) {
  std::lock_guard lk(lock_);
  if (const auto i = identities_.find(id); i != identities_.end()) {
    if (const auto c = contents_.find(i->second); c != contents_.end()) {
      // Refreshing the time on a hit is what makes eviction follow use rather than insertion.
      c->second.lastUse = velk::unix_now_ms();
      bump(hits_);
      return c->second.outcome;
    }
  }
  bump(misses_);
  return std::nullopt;
}

void VerdictCache::store(const std::filesystem::path& path, ScanOutcome outcome) {
  const auto id = file_identity(path);
  if (!id) return;
  auto digest = sha256_file_hex(path);
  if (!digest.ok()) return;
  store_known(*id, std::move(digest).value(), std::move(outcome));
}

void VerdictCache::store_known(const FileIdentity& id, std::string sha256_hex, ScanOutcome outcome) {
  if (sha256_hex.size() != 64) return;
  sha256_hex = velk::to_lower_ascii(sha256_hex);
  // Inconclusive outcomes are not stored, so they never replace an earlier conclusive one.
  if (std::holds_alternative<ScanInconclusive>(outcome)) return;
  ContentKey key{std::move(sha256_hex), id};
  std::lock_guard lk(lock_);
  // Overwriting an existing key does not grow the map, so it evicts nothing even at capacity.
  if (contents_.size() >= capacity_ && !contents_.contains(key)) {
    auto oldest = contents_.end();
    // Linear scan for the smallest lastUse: with capacity 2 and times 100 and 250, the entry at
    // 100 goes.
    for (auto it = contents_.begin(); it != contents_.end(); ++it) {
      if (oldest == contents_.end() || it->second.lastUse < oldest->second.lastUse) oldest = it;
    }
    if (oldest != contents_.end()) {
      // Copied because erasing the entry destroys its key, which the paths_ cleanup still needs.
      const ContentKey victim = oldest->first;
      if (const auto i = identities_.find(victim.identity); i != identities_.end()) identities_.erase(i);
      contents_.erase(oldest);
      const auto pk = std::make_pair(victim.identity.zero, victim.identity.pathHash);
      if (const auto p = paths_.find(pk); p != paths_.end()) std::erase(p->second, victim);
      bump(evictions_);
    }
  }
  paths_[{id.zero, id.pathHash}].push_back(key);
  if (const auto i = identities_.find(id); i != identities_.end()) {
    // Same identity but a different digest: the old outcome would no longer be reachable through
    // identities_, so it is removed.
    if (!(i->second == key)) contents_.erase(i->second);
    i->second = key;
  } else {
    identities_.emplace(id, key);
  }
  const std::uint64_t now = velk::unix_now_ms();
  if (const auto c = contents_.find(key); c != contents_.end()) {
    c->second.outcome = std::move(outcome);
    c->second.lastUse = now;
  } else {
    // The key can be moved only now, after paths_ and identities_ have taken their copies.
    contents_.emplace(std::move(key), Entry{std::move(outcome), now});
  }
  bump(stores_);
}

VerdictCache::Counters VerdictCache::counters() const {
  // Holding the lock makes all five values one consistent snapshot.
  std::lock_guard lk(lock_);
  return {hits_, misses_, evictions_, stores_, contents_.size()};
}

}  // namespace velk::engine
