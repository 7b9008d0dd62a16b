// One-time confirmation tokens for permanent deletes and risky restores, and
// the removal library's own permanent delete, the purge of a held item.
//
// The process-wide store maps a token to the subject it was issued for and
// its expiry on the monotonic clock (changing the system time neither
// extends nor shortens a token). It lives only in memory. Every operation
// runs under the store's one lock, so a token is consumed at most once.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <array>

#include "velk/base/result.h"

namespace velk::removal {

inline constexpr std::chrono::seconds kConfirmationLifetime{120};
// The longest subject a token is issued for: the longest item the subjects
// name, a Windows path of 32,767 UTF-16 units (each at most three bytes in
// UTF-8), after the longest prefix that takes a path ("software-delete:").
inline constexpr std::size_t kConfirmationSubjectMaxBytes = 16 + 3 * 32767;
// How many tokens may wait to be used at once.
inline constexpr std::size_t kConfirmationLiveMax = 256;

struct ConfirmationRecord {
  std::string subject;
  std::chrono::steady_clock::time_point expiry;
};

class ConfirmationStore {
 public:
  // The store's operations, valid while the lock is held.
  class Locked {
   public:
    // Adds a record (creating the store); one with the same token is replaced.
    void insert(const std::string& token, std::string subject, std::chrono::steady_clock::time_point expiry);
    // Removes every record whose expiry is at or before `now`.
    void sweep(std::chrono::steady_clock::time_point now);
    // Nothing also when the store was never created.
    std::optional<ConfirmationRecord> lookup(const std::string& token) const;
    void remove(const std::string& token);
    // How many records the store holds (none when it was never created).
    std::size_t size() const;

   private:
    friend class ConfirmationStore;
    Locked(ConfirmationStore& store, std::unique_lock<std::timed_mutex> lock)
        : store_(&store), lock_(std::move(lock)) {}
    ConfirmationStore* store_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  // The lock, or nothing when it could not be taken within a short wait.
  std::optional<Locked> lock();

 private:
  std::timed_mutex mu_;
  std::optional<std::map<std::string, ConfirmationRecord>> records_;
};

// The one store of this process: every token is issued into it and every
// check consults it.
ConfirmationStore& confirmation_store();

// The actions a token can be issued for: a subject must start with one of
// these (compared byte for byte); a prefix ending in ":" is followed by the
// identifier of the item that the checking command appends.
inline constexpr std::array<std::string_view, 15> kConfirmationSubjects = {
    "purge-batch:",     "purge-entry:",          "purge-held:",   "restore:",
    "av-stall:",        "av-quarantine:",        "field-care-purge", "perf-cache-clear",
    "cleanup-irreversible:", "browser-purge",    "dev-clean-irreversible", "software-delete:",
    "m365-clear",       "tm-thin",               "runbook-delete:"};

// Issues a fresh token (64 lower-case hex digits of 32 random bytes) for
// `subject` trimmed of white space, valid for kConfirmationLifetime on the
// monotonic clock. Refusals: "confirmation refused: unknown action" (no
// known prefix), "confirmation store locked", or the random source's error
// text (no token is issued without random bytes).
Result<std::string> issue_purge_confirmation(std::string_view subject);

// Consumes the token when it was issued for exactly `subject` (compared byte
// for byte) and has not expired; the token is trimmed of white space first.
// Otherwise the refusal text.
Status verify_purge_confirmation(std::string_view subject, std::string_view token);

// The one gate of every permanent delete and irreversible system action:
// without explicit consent it refuses with "permanent delete refused:
// explicit consent is required" and leaves the token alone (it can still be
// presented with consent); with consent it is verify_purge_confirmation of
// the subject and the token (a missing token counts as empty text), whose
// answer it passes on unchanged.
Status require_permanent_delete_consent(std::string_view subject, bool consent,
                                        const std::optional<std::string>& token);

// The folder the removal library holds items in: "quarantine" in the
// removal state folder.
std::filesystem::path hold_folder();

// Deletes the held item at `path` (and its permission sidecar) once the
// token for "purge-held:" + path has been checked. Only a path that lies
// strictly inside the hold folder is ever deleted.
Status purge_held_item(std::string_view path, std::string_view token);

}  // namespace velk::removal
