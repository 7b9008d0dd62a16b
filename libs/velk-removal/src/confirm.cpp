/*
 * Guards permanent deletion with single-use confirmation tokens and deletes held items once a
 * token matches. issue_purge_confirmation stores a random token with the subject it was issued for
 * and an expiry; verify_purge_confirmation looks the token up, checks both and removes it on
 * success. The tokens live in one process-wide store, reached through a Locked handle that holds
 * the mutex. purge_held_item runs that check first, then confines the path to the hold folder
 * before it removes the item and its permission sidecar.
 */
#include "velk/removal/confirm.h"

#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/folder_walk.h>

#include "support/path_within.h"
#include "support/random.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/removal/perms.h"
#include "velk/removal/seal.h"
#include "velk/removal/vault.h"

namespace velk::removal {

namespace fs = std::filesystem;

void ConfirmationStore::Locked::insert(const std::string& token, std::string subject,
                                       std::chrono::steady_clock::time_point expiry) {
  if (!store_->records_) store_->records_.emplace();
  (*store_->records_)[token] = ConfirmationRecord{std::move(subject), expiry};
}

void ConfirmationStore::Locked::sweep(std::chrono::steady_clock::time_point now) {
  if (!store_->records_) return;
  // A record counts as expired from the exact moment of its expiry, the same boundary
  // verify_purge_confirmation uses.
  std::erase_if(*store_->records_, [now](const auto& kv) { return kv.second.expiry <= now; });
}

std::optional<ConfirmationRecord> ConfirmationStore::Locked::lookup(const std::string& token) const {
  if (!store_->records_) return std::nullopt;
  auto it = store_->records_->find(token);
  if (it == store_->records_->end()) return std::nullopt;
  return it->second;
}

void ConfirmationStore::Locked::remove(const std::string& token) {
  if (store_->records_) store_->records_->erase(token);
}

std::size_t ConfirmationStore::Locked::size() const { return store_->records_ ? store_->records_->size() : 0; }

// Waits at most two seconds, so a holder that is stuck leads to a refusal instead of a hang. An
// empty result means the lock was not obtained and the store must not be touched.
std::optional<ConfirmationStore::Locked> ConfirmationStore::lock() {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::seconds(2))) return std::nullopt;
  return Locked(*this, std::move(lock));
}

ConfirmationStore& confirmation_store() {
  static ConfirmationStore store;
  return store;
}

Result<std::string> issue_purge_confirmation(std::string_view subject) {
  const std::string_view bare = trim_white_space(subject);
  if (bare.size() > kConfirmationSubjectMaxBytes) return err("confirmation refused: subject too long");
  const std::string trimmed(bare);
  bool known = false;
  for (std::string_view prefix : kConfirmationSubjects) known = known || trimmed.starts_with(prefix);
  if (!known) return err("confirmation refused: unknown action");
  auto token = random_hex(32);  // drawn before the store is locked
  if (!token) return err(token.error());
  auto store = confirmation_store().lock();
  if (!store) return err("confirmation store locked");
  const auto now = platform::clock().monotonic_now();
  // Swept before the count, so expired tokens do not use up the limit.
  store->sweep(now);
  if (store->size() >= kConfirmationLiveMax) return err("confirmation refused: too many confirmations are pending");
  store->insert(*token, trimmed, now + kConfirmationLifetime);
  return std::move(*token);
}

Status verify_purge_confirmation(std::string_view subject, std::string_view token) {
  const std::string key(trim_ascii(token));
  if (key.empty()) return err("permanent delete refused: confirmation token is required");
  // Lookup, checks and removal share one hold of the lock, so two callers cannot both spend the
  // same token.
  auto store = confirmation_store().lock();
  if (!store) return err("confirmation store locked");
  const auto record = store->lookup(key);
  if (!record) return err("permanent delete refused: confirmation token is not valid");
  if (!(platform::clock().monotonic_now() < record->expiry)) {
    store->remove(key);
    return err("permanent delete refused: confirmation token has expired");
  }
  // A mismatch leaves the token stored, so it still works for the item it was issued for.
  if (record->subject != subject) {
    return err("permanent delete refused: confirmation token does not match this item");
  }
  store->remove(key);
  return {};
}

Status require_permanent_delete_consent(std::string_view subject, bool consent,
                                        const std::optional<std::string>& token) {
  // Consent is checked before the token, so a refusal here does not spend it. An absent token is
  // passed on as empty text, which the verification refuses.
  if (!consent) return err("permanent delete refused: explicit consent is required");
  return verify_purge_confirmation(subject, token ? std::string_view(*token) : std::string_view());
}

fs::path hold_folder() { return removal_state_root() / "quarantine"; }

namespace {

// The path with its folder resolved (links and ".." followed) and its last
// component kept as it is, so that a link inside the hold folder names the
// link itself. Nothing when it does not lie strictly inside the hold folder.
std::optional<fs::path> inside_hold_folder(const fs::path& path) {
  fs::path hold;
  if (platform::weakly_canonical(hold_folder(), hold) || hold.empty()) return std::nullopt;
  fs::path absolute;
  if (platform::absolute(path, absolute)) return std::nullopt;
  absolute = absolute.lexically_normal();
  fs::path name = absolute.filename();
  fs::path parent = absolute.parent_path();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path folder;
  if (platform::weakly_canonical(parent, folder)) return std::nullopt;
  // The hold folder itself is refused here: for "/s/quarantine" the parent is "/s", which does not
  // lie within it. "/s/quarantine/link" passes and comes back under that name, with the link not
  // resolved.
  if (!path_within(folder, hold)) return std::nullopt;
  return folder / name;
}

}  // namespace

Status purge_held_item(std::string_view path, std::string_view token) {
  std::string subject = "purge-held:";
  subject.append(path);
  if (auto st = verify_purge_confirmation(subject, token); !st) return st;
  if (path.empty()) return err("refusing to delete an empty path");
  const auto target = inside_hold_folder(utf8_path(path));
  if (!target) return err("refusing to delete outside the hold folder");
  // The sidecar goes after the item, so an item that could not be removed keeps its permission
  // record. A failure to remove the sidecar is ignored, since the item is gone by then.
  if (auto st = remove_path(*target); !st) return st;  // a missing item is no error
  (void)remove_permission_sidecar(*target);
  return {};
}

}  // namespace velk::removal
