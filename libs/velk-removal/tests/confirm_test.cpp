// Confirmation tokens (on a fake monotonic clock) and the held-item purge.

#include "velk/removal/confirm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "fake_random.h"

#include "removal_fixtures.h"
#include "velk/removal/perms.h"

namespace velk::removal::test {
namespace {

using std::chrono::seconds;

// The override is declared after the clock it refers to. Members are destroyed in reverse order,
// so the override ends while the clock still exists.
class ConfirmTest : public RemovalTest {
 protected:
  // Puts a token of known text straight into the shared store, past the checks and random bytes of
  // issue_purge_confirmation. The locked handle is local, so it is released on return, before a
  // test calls the verifying functions.
  void issue(const std::string& token, const std::string& subject) {
    auto store = confirmation_store().lock();
    ASSERT_TRUE(store);
    // The store keeps an absolute deadline on the monotonic clock, not a duration.
    store->insert(token, subject, clock_.monotonic_now() + kConfirmationLifetime);
  }
  platform::testing::FakeClock clock_;
  ScopedOverride<platform::Clock> use_clock_{clock_};
};

TEST_F(ConfirmTest, TheCheckRefusesInOrderAndConsumesOnce) {
  issue("tok-a", "purge-batch:opt-1");
  // The checks run in a fixed order: blank token, unknown token, then wrong subject. A token made
  // only of blanks counts as missing, not as unknown.
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-1", " \t\n").error(),
            "permanent delete refused: confirmation token is required");
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-1", "unknown").error(),
            "permanent delete refused: confirmation token is not valid");
  // Another subject: refused, and the token still serves its own.
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-2", "tok-a").error(),
            "permanent delete refused: confirmation token does not match this item");
  // The subject is compared exactly when verifying, so one trailing blank is a mismatch. The token
  // itself is trimmed, as the successful call below shows.
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-1 ", "tok-a").error(),
            "permanent delete refused: confirmation token does not match this item");
  EXPECT_TRUE(verify_purge_confirmation("purge-batch:opt-1", "  tok-a\r\n"));
  // A used token has left the store, so it gets the same answer as one that was never issued.
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-1", "tok-a").error(),
            "permanent delete refused: confirmation token is not valid");
}

TEST_F(ConfirmTest, TheConsentGateAsksForConsentBeforeItLooksAtTheToken) {
  const std::string bin = "cleanup-irreversible:empty_recycle_bin";
  const std::string wu = "cleanup-irreversible:purge_wu_download";
  issue("tok-bin", bin);
  // Without consent the token is not looked at and stays valid.
  EXPECT_EQ(require_permanent_delete_consent(bin, false, std::string("tok-bin")).error(),
            "permanent delete refused: explicit consent is required");
  // An absent token and a blank one must give the same refusal.
  for (const std::optional<std::string>& none : {std::optional<std::string>{}, std::optional<std::string>{" \t "}}) {
    EXPECT_EQ(require_permanent_delete_consent(bin, true, none).error(),
              "permanent delete refused: confirmation token is required");
  }
  EXPECT_EQ(require_permanent_delete_consent(wu, true, std::string("tok-bin")).error(),
            "permanent delete refused: confirmation token does not match this item");
  // The same token passes here only because neither the missing consent nor the wrong subject
  // above used it up.
  EXPECT_TRUE(require_permanent_delete_consent(bin, true, std::string("tok-bin")));
  EXPECT_EQ(require_permanent_delete_consent(bin, true, std::string("tok-bin")).error(),
            "permanent delete refused: confirmation token is not valid");
}

TEST_F(ConfirmTest, ATokenExpiresExactlyAtItsLifetimeOnTheMonotonicClock) {
  issue("tok-early", "browser-purge");
  // Two tokens with the same deadline are needed, because the successful check just before expiry
  // consumes the first.
  issue("tok-late", "browser-purge");
  // The wall clock going back changes nothing.
  clock_.set(std::chrono::system_clock::time_point{});
  // One nanosecond before the deadline the token is still good. The next step lands exactly on the
  // deadline, which already counts as expired.
  clock_.advance(kConfirmationLifetime - std::chrono::nanoseconds(1));
  EXPECT_TRUE(verify_purge_confirmation("browser-purge", "tok-early"));
  clock_.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(verify_purge_confirmation("browser-purge", "tok-late").error(),
            "permanent delete refused: confirmation token has expired");
  EXPECT_EQ(verify_purge_confirmation("browser-purge", "tok-late").error(),
            "permanent delete refused: confirmation token is not valid");  // removed when found expired
}

TEST_F(ConfirmTest, IssuedTokensAreFreshBoundToTheTrimmedSubjectAndRefusedForUnknownActions) {
  const auto a = issue_purge_confirmation("  purge-batch:opt-7 \t");
  const auto b = issue_purge_confirmation("purge-batch:opt-7");
  ASSERT_TRUE(a && b);
  // The same trimmed subject gives a different token each time, and both stay valid side by side.
  EXPECT_NE(*a, *b);
  for (const std::string& t : {*a, *b}) {
    // 64 lowercase hexadecimal digits carry 32 bytes.
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-8", *a).error(),
            "permanent delete refused: confirmation token does not match this item");
  EXPECT_TRUE(verify_purge_confirmation("purge-batch:opt-7", *a));
  // Using one token leaves the other token for the same subject untouched.
  EXPECT_TRUE(verify_purge_confirmation("purge-batch:opt-7", *b));
  EXPECT_EQ(verify_purge_confirmation("purge-batch:opt-7", *a).error(),
            "permanent delete refused: confirmation token is not valid");
  // Only the prefix is judged; case, blanks and a missing prefix are not forgiven.
  EXPECT_TRUE(issue_purge_confirmation("purge-batch:"));
  // Text after a known prefix is accepted when issuing, even without a colon. The token is still
  // bound to that full text.
  EXPECT_TRUE(issue_purge_confirmation("browser-purge and more"));
  // These fail for different reasons: nothing left after trimming, wrong case, the colon missing,
  // and words that are not known actions.
  for (const char* subject : {"", "  ", "Purge-batch:x", "purge-batch", "restore", "unknown:x"}) {
    SCOPED_TRACE(subject);
    EXPECT_EQ(issue_purge_confirmation(subject).error(), "confirmation refused: unknown action");
  }
}

TEST_F(ConfirmTest, AnIssueSweepsExpiredTokensAndFailsWithoutRandomBytes) {
  const auto old = issue_purge_confirmation("tm-thin");
  ASSERT_TRUE(old);
  // Past the deadline, the next issue drops the old token. Without that sweep the check below
  // would say "has expired" instead of "not valid".
  clock_.advance(kConfirmationLifetime + seconds(1));
  ASSERT_TRUE(issue_purge_confirmation("tm-thin"));
  EXPECT_EQ(verify_purge_confirmation("tm-thin", *old).error(),
            "permanent delete refused: confirmation token is not valid");  // swept, not "expired"

  platform::testing::FakeRandom random;
  ScopedOverride<platform::Random> use_random(random);
  // With no random bytes the issue has to fail with an error; it must not hand out a token.
  random.set_failing(true);
  EXPECT_EQ(issue_purge_confirmation("tm-thin").error(), "the system random source failed");
}

TEST_F(ConfirmTest, SubjectsAndLiveTokensAreBounded) {
  {
    // The block gives the lock back before the issuing calls below. The store outlives a single
    // test, and leftovers would upset the count of live tokens.
    auto store = confirmation_store().lock();  // what earlier tests left
    ASSERT_TRUE(store);
    store->sweep(clock_.monotonic_now() + std::chrono::hours(1));
  }
  // The longest subject a delete can ask for: a Windows path of 32,767
  // UTF-16 units, each up to three UTF-8 bytes, after the longest prefix.
  EXPECT_EQ(kConfirmationSubjectMaxBytes, std::string_view("software-delete:").size() + 3 * 32767);
  // The prefix has 16 bytes, so the limit is 16 + 98,301 = 98,317 bytes and this subject reaches
  // it exactly. One more byte is refused below.
  const std::string longest = "software-delete:" + std::string(kConfirmationSubjectMaxBytes - 16, 'p');
  auto issued = issue_purge_confirmation("  " + longest + "\n");  // blanks around it do not count
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_TRUE(verify_purge_confirmation(longest, *issued));
  EXPECT_EQ(issue_purge_confirmation(longest + "p").error(), "confirmation refused: subject too long");

  std::vector<std::string> live;
  // The token issued above has been used, so the store starts empty and takes exactly the maximum
  // number.
  for (std::size_t i = 0; i < kConfirmationLiveMax; ++i) {
    auto t = issue_purge_confirmation("purge-batch:opt-" + std::to_string(i));
    ASSERT_TRUE(t) << i << ": " << t.error();
    live.push_back(*t);
  }
  EXPECT_EQ(issue_purge_confirmation("tm-thin").error(), "confirmation refused: too many confirmations are pending");
  // A token used, or expired, makes room again.
  EXPECT_TRUE(verify_purge_confirmation("purge-batch:opt-0", live[0]));
  // The freed place is taken again here, which is why the very next issue fails.
  ASSERT_TRUE(issue_purge_confirmation("tm-thin"));
  EXPECT_FALSE(issue_purge_confirmation("tm-thin"));
  // This brings all live tokens to their deadline, and the next issue sweeps them before it checks
  // for room.
  clock_.advance(kConfirmationLifetime);
  EXPECT_TRUE(issue_purge_confirmation("tm-thin"));
}

TEST_F(ConfirmTest, SweepRemovesWhatIsDueAndInsertReplaces) {
  // The lock is held for the whole test, so it works on the store directly and calls none of the
  // functions that would lock it.
  auto store = confirmation_store().lock();
  ASSERT_TRUE(store);
  const auto now = clock_.monotonic_now();
  // A deadline equal to the sweep time counts as due, matching the expiry rule of the check.
  store->insert("x", "a", now);
  store->insert("y", "a", now + seconds(1));
  // Inserting under an existing token replaces both its subject and its deadline.
  store->insert("y", "b", now + seconds(2));
  store->sweep(now);
  EXPECT_FALSE(store->lookup("x"));
  ASSERT_TRUE(store->lookup("y"));
  EXPECT_EQ(store->lookup("y")->subject, "b");
  store->remove("y");
  EXPECT_FALSE(store->lookup("y"));
}

TEST_F(ConfirmTest, OfTwoThreadsConsumingOneTokenExactlyOneSucceeds) {
  for (int round = 0; round < 50; ++round) {
    const std::string token = "race-" + std::to_string(round);
    issue(token, "m365-clear");
    std::atomic<int> ok{0};
    // Each thread writes only its own slot, so the strings need no lock of their own.
    std::vector<std::string> refusals(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // The index is captured by value, because the loop variable changes while the thread runs.
      threads.emplace_back([&, t] {
        auto st = verify_purge_confirmation("m365-clear", token);
        if (st) {
          ++ok;
        } else {
          refusals[t] = st.error();
        }
      });
    }
    // Joining both threads makes their writes visible before the results are read.
    for (auto& t : threads) t.join();
    ASSERT_EQ(ok.load(), 1);
    // The winner's slot stays empty, so the joined text must be exactly one refusal. It also shows
    // that the loser finds the token gone.
    EXPECT_EQ(refusals[0] + refusals[1], "permanent delete refused: confirmation token is not valid");
  }
}

TEST_F(ConfirmTest, TheHeldPurgeDeletesOnlyInsideTheHoldFolder) {
  const fs::path hold = hold_folder();
  fs::create_directories(hold / "dir" / "sub");
  velk::testing::write_file(hold / "dir" / "sub" / "f", "x");
  ASSERT_TRUE(write_permission_sidecar(hold / "dir", no_sidecar_record()));
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  velk::testing::write_file(outside / "keep", "k");
  // A link inside the hold folder that leads out of it, used below both as a path to pass through
  // and as an item to delete.
  fs::create_symlink(outside, hold / "link");

  // Every call gets a fresh token made for exactly this path. Confirmation therefore passes, and a
  // refusal comes from the judgement of the path itself.
  const auto purge = [&](const std::string& path) {
    issue("t-" + path, "purge-held:" + path);
    return purge_held_item(path, "t-" + path);
  };
  // A token for an empty path is consumed and the delete refused.
  EXPECT_EQ(purge("").error(), "refusing to delete an empty path");
  EXPECT_EQ(verify_purge_confirmation("purge-held:", "t-").error(),
            "permanent delete refused: confirmation token is not valid");
  // The cases are a path outside, the hold folder itself, a way out through "..", a way out
  // through the link, and "dir/..", which is the hold folder again.
  for (const fs::path& p : {outside, hold, hold / ".." / "outside", hold / "link" / "keep", hold / "dir" / ".."}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(purge(p.string()).error(), "refusing to delete outside the hold folder");
  }
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_EQ(purge("").error(), "refusing to delete an empty path");
  // Without a token nothing is judged.
  EXPECT_EQ(purge_held_item((hold / "dir").string(), "").error(),
            "permanent delete refused: confirmation token is required");

  EXPECT_TRUE(purge((hold / "dir").string()));
  EXPECT_FALSE(fs::exists(hold / "dir"));
  EXPECT_FALSE(fs::exists(permission_sidecar_path(hold / "dir")));
  // The link inside the hold folder goes, not what it points at; an item
  // already gone only loses its leftover sidecar.
  EXPECT_TRUE(purge((hold / "link").string()));
  // symlink_status looks at the link itself and does not follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(hold / "link")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // The item was never created; only its sidecar exists, and the purge still succeeds.
  ASSERT_TRUE(write_permission_sidecar(hold / "gone", no_sidecar_record()));
  EXPECT_TRUE(purge((hold / "gone").string()));
  EXPECT_FALSE(fs::exists(permission_sidecar_path(hold / "gone")));
}

}  // namespace
}  // namespace velk::removal::test
