/*
 * Checks a signed runbook library and presents it as Windows guidance that a person carries out by
 * hand. The text goes through verify_runbook_library, which parses it, checks version, signature
 * and step actions, and returns the library or an error; runbook_library_run_windows then pairs
 * its runbooks by id with a table of Windows texts built into this code. build_library_listing
 * reports that pairing, and run_library_runbook repeats verification and pairing before it returns
 * one runbook's steps as text. Nothing here starts a program. The signature covers the signed
 * library alone, not the Windows table.
 */
#include "fleet/runbooks/library.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"
#include "velk/removal/confirm.h"

namespace velk::fleet::detail {

// What the signature covers: the library without its signature.
struct SigningBody {
  // The order of these members matters: runbook_signing_json fills them by position, and both
  // version numbers have the same type, so exchanging the two would still compile and put the
  // wrong values under the signature.
  std::uint32_t schemaVersion = 0;
  std::string bundleId;
  std::uint32_t libraryVersion = 0;
  std::vector<LibraryRunbook> runbooks;
};

}  // namespace velk::fleet::detail

// Fixes the field names that go into the signing JSON. The signature is checked over a hash of
// that JSON, so a field renamed, added or dropped here makes signatures made earlier fail.
template <>
struct velk::json::RecordShape<velk::fleet::detail::SigningBody> {
  using T = velk::fleet::detail::SigningBody;
  static constexpr std::string_view name = "SignedLibrary";
  static constexpr auto fields =
      std::tuple{field("schemaVersion", &T::schemaVersion), field("bundleId", &T::bundleId),
                 field("libraryVersion", &T::libraryVersion), field("runbooks", &T::runbooks)};
};

namespace velk::fleet {

namespace {

// sodium_init gives 0 on first success, 1 when the library is already set up and -1 on failure,
// hence the test for zero or more. The static runs it once, even with several threads. A failure
// is remembered too, and a verification that gets as far as the key check then ends in the public
// key error.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lower-case hex only: the digits and a to f, in pairs.
std::optional<std::vector<std::uint8_t>> decode_lower_hex(std::string_view hex) {
  // An upper-case digit stops here, so a signature has one accepted spelling: "0a" goes on, "0A"
  // does not. An empty text passes this test and is left to the checks that follow.
  const bool lower =
      std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!lower) return std::nullopt;
  return from_hex(hex);
}

// Sent as the platform note of a listing whose library verified; a failed listing carries the
// error text there instead.
constexpr std::string_view kOverlayNote =
    "Phase 3 content port only — signed JSON unchanged; run() is Unavailable (no Windows mutation dispatch). "
    "Steps are noop:manual guidance (sc.exe / taskkill.exe / ipconfig; legacy WMI CLI never).";

// ---- The Windows overlay ----------------------------------------------------

struct OverlayStep {
  // Views of string literals, which last as long as the process, so copying an entry copies no
  // text. There is no member for an action because manual_step gives each step the same one.
  std::string_view id, label, instruction;
};

struct OverlayRunbook {
  // Joins the entry to the signed library: it must equal a signed runbook's id exactly, or the
  // entry is left out of the result.
  std::string_view id;
  std::string_view name;
  std::string_view preconditions;
  // The pairing reads both places by index, so an entry needs two texts; with a single one the
  // second would be empty.
  std::array<std::string_view, 2> evidence;
  std::vector<OverlayStep> steps;
  std::string_view postCheck;
  std::string_view valueNote;
};

// Built on the first call and only read afterwards. The order of the entries is the order of the
// listing. Adding or removing an entry also means changing the count that build_library_listing
// compares with, and a new id must exist in the signed library to appear at all.
const std::vector<OverlayRunbook>& windows_overlay() {
  static const std::vector<OverlayRunbook> overlay = {
      {"rb01_printer_subsystem_reset",
       "Printer Subsystem Reset",
       "Print jobs failing, stuck in queue, or printer appears offline while hardware is powered.",
       {"List pending jobs in Settings → Bluetooth & devices → Printers before clear",
        "Confirm printers still present after spooler restart"},
       {{"stop_spooler", "Stop Print Spooler (manual — sc.exe)",
         "From an elevated Command Prompt run \"sc.exe stop Spooler\", then \"sc.exe query Spooler\" until it shows "
         "STOPPED. VELK does not run this step for you in this phase; the legacy WMI command line is out of policy."},
        {"clear_queue", "Clear stuck jobs under %SystemRoot%\\System32\\spool\\PRINTERS (manual)",
         "With the Spooler stopped, delete the files in %SystemRoot%\\System32\\spool\\PRINTERS, then run "
         "\"sc.exe start Spooler\". Printers and their drivers stay as they are."},
        {"post_manual", "Submit a test page (manual)",
         "Open Settings → Bluetooth & devices → Printers & scanners, choose the printer and print a test page."}},
       "Test page prints or job completes; spooler Running; queue empty.",
       "Windows content port — guidance only; Spooler mutation Unavailable this phase."},
      {"rb02_teams_cache_repair",
       "Microsoft Teams Cache Repair",
       "Teams slow, crashing, or failing to load chats/meetings.",
       {"Note Teams classic vs new before clear", "Confirm user can sign in after relaunch"},
       {{"quit_teams", "Quit Teams processes (manual — taskkill / Stop-Process)",
         "Ask the user to save their work and quit Teams. If it hangs, run \"taskkill.exe /IM ms-teams.exe /F\" "
         "(new Teams) or \"taskkill.exe /IM Teams.exe /F\" (classic). VELK does not end processes for you in this "
         "phase."},
        {"clear_cache_paths", "Clear Teams cache folders under LOCALAPPDATA (manual / M27 later)",
         "Delete the cache of new Teams in %LOCALAPPDATA%\\Packages\\MSTeams_8wekyb3d8bbwe\\LocalCache, or of classic "
         "Teams in %APPDATA%\\Microsoft\\Teams. OneDrive sync roots are never touched."},
        {"relaunch", "Relaunch Teams and sign in (manual)",
         "Start Teams again, let the user sign in and open one chat and one meeting."}},
       "Teams launches; user can sign in; launch feels responsive.",
       "Content port — automated M27 clear Unavailable on Windows this phase."},
      {"rb03_outlook_cache_profile_repair",
       "Outlook Cache & Profile Repair",
       "Outlook slow, search broken, or frequent hangs.",
       {"Note whether search fails vs UI lag", "Confirm mailbox sync after repair"},
       {{"quit_outlook", "Quit Outlook (manual — taskkill if hung)",
         "Ask the user to quit Outlook. If it hangs, run \"taskkill.exe /IM OUTLOOK.EXE /F\". VELK does not end "
         "processes for you in this phase."},
        {"clear_roam", "Clear Outlook RoamCache (manual / M27 later)",
         "Delete the contents of the RoamCache folder in %LOCALAPPDATA%\\Microsoft\\Outlook; Outlook rebuilds it on "
         "its next start. Mail stores (OST and PST files) are never touched."},
        {"ost_guidance", "OST / profile rebuild (guidance only)",
         "If Outlook stays slow or search stays broken, rebuilding the OST file or the mail profile is the "
         "technician's decision with the user, once the mailbox is fully synced. VELK does not do it."}},
       "Outlook launches; search returns results; no mailbox data deleted.",
       "Content port — profile/OST mutation Unavailable; RoamCache guidance only."},
      {"rb04_wifi_connectivity_soft_repair",
       "Wi-Fi / DHCP Soft Repair",
       "Connection drops or fails to obtain an address on a known network.",
       {"Current adapter / lease state (ipconfig)", "DNS resolution after renew"},
       {{"renew", "Renew DHCP (manual — ipconfig)",
         "From a Command Prompt run \"ipconfig /release\", then \"ipconfig /renew\", and check with \"ipconfig\" that "
         "the adapter has an address. VELK does not run this step for you in this phase."},
        {"flush", "Flush DNS (manual — ipconfig /flushdns)", "After the renew, run \"ipconfig /flushdns\"."},
        {"scope_note", "Forget / rebuild Wi-Fi profile (not automated)",
         "Forgetting the network in Settings → Network & internet → Wi-Fi deletes its saved key; do it only with the "
         "user and the key at hand. VELK never changes Wi-Fi profiles."}},
       "Adapter has an address; ping + DNS succeed for ~60s.",
       "Soft-repair content — DHCP/DNS mutation via library run Unavailable."},
      {"rb05_dns_fault_remediation",
       "DNS Fault Remediation",
       "Sites not loading, stale hostnames, or “internet is slow” with otherwise healthy link.",
       {"Connectivity / DNS before flush", "Retry a known hostname after flush"},
       {{"flush_dns", "Flush DNS resolver cache (manual)",
         "From a Command Prompt run \"ipconfig /flushdns\". VELK does not run this step for you in this phase and "
         "never rewrites the DNS server settings."},
        {"verify", "Verify resolution (manual)",
         "Run \"nslookup\" with a known host name, for example \"nslookup www.microsoft.com\", and open that site."}},
       "Hostname resolution succeeds for a known site.",
       "Flush guidance only — no DNS server rewrite from this book."},
      {"rb06_search_index_rebuild",
       "Search Index Rebuild",
       "Windows Search returns no or wrong results for known files.",
       {"Note a file path that should be findable", "Confirm indexer high CPU after rebuild is expected"},
       {{"rebuild", "Rebuild Windows Search index (manual)",
         "Open Settings → Privacy & security → Searching Windows → Advanced indexing options, choose Advanced, then "
         "Rebuild. The indexer works hard for a while afterwards. VELK does not run this step for you in this "
         "phase."}},
       "After re-index settles, search returns the known file.",
       "NotApplicable vs Spotlight; Windows Search rebuild is guidance-only."},
      {"rb07_time_sync_guidance",
       "Time Sync Guidance",
       "Clock wrong, certificate errors, or auth failures tied to time skew.",
       {"Compare taskbar clock to a trusted source", "Note certificate or SSO errors"},
       {{"guide", "Set time automatically (manual)",
         "Open Settings → Time & language → Date & time, turn on Set time automatically and press Sync now. If the "
         "clock still drifts, run \"w32tm /resync\" only from a prompt you open outside VELK; VELK does not change "
         "the clock."}},
       "Clock within ~1s of a trusted source; cert/auth errors clear after retry.",
       "Guidance-only — outcome NotApplicable for automated time CLI."},
      {"rb08_profile_temp_bloat_cleanup",
       "Profile / Temp Bloat Cleanup",
       "User profile consuming disproportionate space; Temp/Caches/Logs bloated.",
       {"Note free space before", "List largest cache/temp folders in Storage Cleanup or Declutter"},
       {{"open_cleanup", "Open Storage Cleanup / Declutter and review sizes (manual)",
         "Open Storage Cleanup or Declutter and review the largest temporary, cache and log folders before choosing "
         "anything."},
        {"quarantine_selected", "Quarantine technician-selected targets (manual in module)",
         "Select only targets that rebuild themselves (temporary files, caches, logs) and quarantine them in the "
         "module. Mail, photos, documents and OneDrive sync roots are never touched."}},
       "Free space increased; user apps still launch; no mail/photos data removed.",
       "Manual orchestration of existing Cleanup engines — no new CLI."},
      {"rb09_cups_deep_reset",
       "Print Spooler Deep Reset",
       "RB-01 did not resolve; driver-level print issues suspected.",
       {"Confirm RB-01 already attempted", "List installed printers before any deep reset"},
       {{"soft_clear", "Repeat soft spooler clear (manual — sc.exe)",
         "From an elevated Command Prompt run \"sc.exe stop Spooler\", delete the files in "
         "%SystemRoot%\\System32\\spool\\PRINTERS, then run \"sc.exe start Spooler\"."},
        {"deep_warn", "Remove/re-add printer drivers (manual — removes printer bindings)",
         "Removing the printer and its driver in Settings → Bluetooth & devices → Printers & scanners (Print server "
         "properties, Drivers) removes that printer for every user; note its settings first. VELK does not run this "
         "step."},
        {"readd_test", "Re-add the printer and print a test page (manual)",
         "Add the printer again with the maker's current driver and print a test page."}},
       "Test page prints from the re-added printer.",
       "CUPS NotApplicable; Windows spooler deep reset is guidance-only."},
      {"rb10_browser_performance_reset",
       "Browser Performance Reset",
       "Browser extremely slow, unresponsive, or high memory.",
       {"Note launch time / memory before", "List browsers in use"},
       {{"quit_browsers", "Quit browsers (manual — taskkill if needed)",
         "Ask the user to save open work and quit every browser. If one hangs, run \"taskkill.exe /IM msedge.exe /F\" "
         "or \"taskkill.exe /IM chrome.exe /F\"."},
        {"purge_defaults", "Purge cache + history (M25 defaults — Unavailable until Windows engine)",
         "Clear cached files and browsing history from the browser's own privacy settings, leaving passwords and "
         "bookmarks unticked. VELK does not run this purge on Windows in this phase."},
        {"extensions", "Review high-resource extensions (manual)",
         "Open the browser's extensions page and turn off heavy extensions the user does not need."},
        {"relaunch", "Relaunch browsers and spot-check (manual)",
         "Start the browser again and check its start time, a few sites, the bookmarks and the saved passwords."}},
       "Browser launches faster / uses less memory; passwords and bookmarks preserved.",
       "M25 Windows purge Unavailable — content + manual clear guidance only."},
  };
  return overlay;
}

// The actions that call for consent. Overlay steps carry "noop:manual", which is not among them,
// so a listing from build_library_listing passes the gate in run_library_runbook unasked; the gate
// acts on a listing whose steps name one of these.
constexpr std::array<std::string_view, 3> kDestructiveActions = {"browser:purge_cache_session_defaults",
                                                                 "m365:clear_teams_caches", "m365:clear_outlook_roam"};

LibraryRunResult run_result(std::string_view runbook_id, std::string outcome, std::string summary, std::string detail,
                            std::string platform_note, std::string name = {}) {
  // Members not assigned below keep the defaults of LibraryRunResult. The name stays empty unless
  // the caller gives one, so a run that ends early shows just the id that was asked for.
  LibraryRunResult r;
  r.runbookId = std::string(runbook_id);
  r.name = std::move(name);
  r.outcome = std::move(outcome);
  r.summary = std::move(summary);
  r.detail = std::move(detail);
  r.platformNote = std::move(platform_note);
  return r;
}

}  // namespace

// The reference stays valid for the whole process. Verification reads the key from its
// LibrarySource rather than from here, so a caller that wants this key has to put it there.
const RunbookPublicKey& runbook_library_public_key() {
  // The maker's signing key is kept outside the repository; see
  // tools/velk-sign-runbooks.
  static constexpr RunbookPublicKey key = {0xcd, 0x3d, 0xac, 0xf6, 0x07, 0x6e, 0x50, 0x7a, 0xbe, 0xa4, 0x21,
                                           0x93, 0x3f, 0x0e, 0x8f, 0xf1, 0xc2, 0x55, 0xdf, 0x49, 0xca, 0x0a,
                                           0x14, 0xc5, 0x87, 0x0d, 0x40, 0x7a, 0x13, 0x68, 0xe5, 0x87};
  return key;
}

// Encodes the parsed values anew instead of reusing the source text, so white space between the
// fields of the source does not influence the signature, while a change to a covered value does.
// signatureHex stays out because a signature cannot cover itself.
Result<std::string> runbook_signing_json(const SignedLibrary& library) {
  const detail::SigningBody body{library.schemaVersion, library.bundleId, library.libraryVersion, library.runbooks};
  return json::encode(body);
}

// Makes the 33 bytes that are signed: one leading byte, then the 32 bytes of the SHA-256 digest at
// positions 1 to 32. The signing side has to build the same bytes, or no signature will match.
Result<std::array<std::uint8_t, 33>> runbook_signing_message(const SignedLibrary& library) {
  Result<std::string> body = runbook_signing_json(library);
  if (!body) return err(std::move(body).error());
  const Digest32 digest = sha256(*body);
  std::array<std::uint8_t, 33> message{};
  // Part of the signed message, so another value here would invalidate existing signatures just as
  // another digest would.
  message[0] = 1;
  std::copy(digest.begin(), digest.end(), message.begin() + 1);
  return message;
}

// Stops at the first failing check and returns that check's error. The library is handed out only
// at the end, so a caller never holds one that passed just some of the checks.
Result<SignedLibrary> verify_runbook_library(const LibrarySource& source) {
  // 1. Parse.
  Result<SignedLibrary> parsed = json::decode_text<SignedLibrary>(source.text);
  // The prefix tells a parse failure from the later errors, since a listing passes this text on to
  // its reader.
  if (!parsed) return err("embedded library parse: " + std::move(parsed).error());
  SignedLibrary library = std::move(*parsed);
  // 2. Schema version.
  if (library.schemaVersion != 1)
    return err("unsupported runbook library schemaVersion " + std::to_string(library.schemaVersion));
  // 3 and 4. The signature's encoding and length.
  const std::optional<std::vector<std::uint8_t>> signature = decode_lower_hex(library.signatureHex);
  if (!signature) return err(std::string("invalid signatureHex encoding"));
  // crypto_sign_verify_detached takes a bare pointer and reads 64 bytes from it, so the length
  // must be settled before step 8. In the library text that is 128 hex digits.
  if (signature->size() != crypto_sign_BYTES) return err(std::string("signature must be 64 bytes"));
  // 5. The key.
  if (!sodium_ready() || crypto_core_ed25519_is_valid_point(source.key.data()) != 1)
    return err(std::string("invalid runbook public key"));
  // 6 and 7. The signing JSON and the message.
  Result<std::array<std::uint8_t, 33>> message = runbook_signing_message(library);
  // Comes from the JSON encoding, the one part of building the message that can return an error.
  if (!message) return err(std::move(message).error());
  // 8. The signature (libsodium refuses an unreduced scalar and small-order points).
  if (crypto_sign_verify_detached(signature->data(), message->data(), message->size(), source.key.data()) != 0)
    return err(std::string("runbook library signature verification failed"));
  // 9. Every step's action.
  for (const LibraryRunbook& runbook : library.runbooks) {
    // Looks at the signed steps, though the overlay later puts its own texts in their place.
    // Because this runs after the signature check, an integrity error concerns content that the
    // key did sign. A runbook without steps passes.
    for (const LibraryStep& step : runbook.steps) {
      // The comparison is exact, and a single unlisted action rejects the whole library, not just
      // its runbook.
      if (std::find(kRunbookActionAllowlist.begin(), kRunbookActionAllowlist.end(), step.action) ==
          kRunbookActionAllowlist.end())
        return err("library integrity: non-allowlisted action " + step.action);
    }
  }
  // 10.
  return library;
}

// The action and the false after it are fixed, so an overlay text cannot bring in an action of its
// own. The values match the members of LibraryStep by position and must follow a change of their
// order.
LibraryStep manual_step(std::string id, std::string label, std::string instruction) {
  return LibraryStep{std::move(id), std::move(label), "noop:manual", false, std::move(instruction)};
}

std::vector<LibraryRunbook> runbook_library_run_windows(const std::vector<LibraryRunbook>& verified) {
  std::vector<LibraryRunbook> out;
  // Walks the table rather than the signed list, which settles order and size: signed runbooks
  // rb02, an unknown one and rb01 give rb01, then rb02, and the unknown one is dropped. As the ten
  // table ids differ, the result has at most ten entries and no repeats.
  for (const OverlayRunbook& port : windows_overlay()) {
    // If the signed list repeats an id, its first runbook supplies the version and the later ones
    // are ignored.
    const auto signed_runbook =
        std::find_if(verified.begin(), verified.end(), [&](const LibraryRunbook& r) { return r.id == port.id; });
    if (signed_runbook == verified.end()) continue;
    LibraryRunbook r;
    // Just the id and the version come from the signed runbook. Its texts and its steps, with
    // their actions, are not carried over.
    r.id = signed_runbook->id;
    r.version = signed_runbook->version;
    r.name = std::string(port.name);
    r.preconditions = std::string(port.preconditions);
    r.evidence = {std::string(port.evidence[0]), std::string(port.evidence[1])};
    for (const OverlayStep& s : port.steps)
      r.steps.push_back(manual_step(std::string(s.id), std::string(s.label), std::string(s.instruction)));
    r.postCheck = std::string(port.postCheck);
    // Set for each entry; the signed runbook's own platforms are neither copied nor used to
    // filter.
    r.platforms = {"windows"};
    r.valueNote = std::string(port.valueNote);
    out.push_back(std::move(r));
  }
  return out;
}

LibraryListing build_library_listing(const LibrarySource& source) {
  LibraryListing listing;
  Result<SignedLibrary> verified = verify_runbook_library(source);
  if (!verified) {
    // Copies the error text, while the next line moves it out of the result, so the two must keep
    // this order.
    listing.summary = "Runbook library unavailable: " + verified.error();
    listing.platformNote = std::move(verified).error();
    // The runbooks, bundle id, library version and signature mark keep their initial values on
    // this path; they are filled in only after a successful verification.
    return listing;
  }
  listing.runbooks = runbook_library_run_windows(verified->runbooks);
  // A valid signature is not enough: if the signed library lacks one of the ten ids, the size is 9
  // and ok is false, while signatureValid below is still true. The number has to follow the count
  // of table entries.
  listing.ok = listing.runbooks.size() == 10;
  listing.summary = std::to_string(listing.runbooks.size()) +
                    " Windows content runbooks (RB-01…RB-10) over signed library v" +
                    std::to_string(verified->libraryVersion) + " (signature valid; not re-signed).";
  listing.bundleId = verified->bundleId;
  listing.libraryVersion = verified->libraryVersion;
  listing.signatureValid = true;
  listing.platformNote = std::string(kOverlayNote);
  return listing;
}

// Answers whether an action is destructive, not whether it is known: "m365:clear_teams_caches"
// gives true, while "noop:manual" and an unknown text both give false.
bool runbook_catalog_lookup(std::string_view action) {
  return std::find(kDestructiveActions.begin(), kDestructiveActions.end(), action) != kDestructiveActions.end();
}

// Produces a report and runs nothing. The listing serves the consent gate alone; the steps
// reported come from the source, verified again, so an outdated listing cannot change them. The
// outcome is "inconclusive" for a refused gate or a failed verification, and "notApplicable" both
// for an unknown id and for a runbook that was found.
LibraryRunResult run_library_runbook(const LibraryListing& listing, const LibrarySource& source,
                                     std::string_view runbook_id, bool consent,
                                     const std::optional<std::string>& confirmation_token) {
  // 1. The consent gate, at the listed runbook's first destructive step.
  const auto listed = std::find_if(listing.runbooks.begin(), listing.runbooks.end(),
                                   [&](const LibraryRunbook& r) { return r.id == runbook_id; });
  // An id that is not listed skips the gate and is left to the lookup in the fresh overlay.
  if (listed != listing.runbooks.end()) {
    const bool destructive = std::any_of(listed->steps.begin(), listed->steps.end(),
                                         [](const LibraryStep& s) { return runbook_catalog_lookup(s.action); });
    // One destructive step is enough to ask. A refused gate returns before the source is parsed,
    // with the gate's error as the summary.
    if (destructive) {
      // Names the one runbook the consent is for, as in "runbook-delete:rb02_teams_cache_repair",
      // so the subject differs from runbook to runbook.
      const std::string subject = "runbook-delete:" + std::string(runbook_id);
      if (Status gate = removal::require_permanent_delete_consent(subject, consent, confirmation_token); !gate)
        return run_result(runbook_id, "inconclusive", std::move(gate).error(), {}, {});
    }
  }
  // 2. The library, verified again.
  Result<SignedLibrary> verified = verify_runbook_library(source);
  if (!verified) {
    // Moved into a string of its own because the summary and the detail below both need the text.
    std::string error = std::move(verified).error();
    return run_result(runbook_id, "inconclusive", "Unavailable — library verify failed: " + error, error,
                      "signature_verify=fail");
  }
  // 3 and 4. The Windows overlay's runbook.
  const std::vector<LibraryRunbook> overlay = runbook_library_run_windows(verified->runbooks);
  // The iterator points into the local overlay, which must stay unchanged until the last use of
  // found in the final return.
  const auto found =
      std::find_if(overlay.begin(), overlay.end(), [&](const LibraryRunbook& r) { return r.id == runbook_id; });
  // Covers two cases: an id that the table lacks, and a table id for which the signed library has
  // no runbook.
  if (found == overlay.end()) {
    return run_result(runbook_id, "notApplicable", "Unavailable — unknown runbook id for Windows content port.",
                      "No Windows overlay for “" + std::string(runbook_id) + "”.", "NotApplicable");
  }
  // 5. Its manual steps.
  std::vector<std::string> lines;
  // Gives one line per step in the table's order, such as "• Verify resolution (manual)
  // [noop:manual]: " followed by the instruction.
  for (const LibraryStep& s : found->steps) lines.push_back("• " + s.label + " [" + s.action + "]: " + s.instruction);
  std::string detail =
      "Follow the listed manual steps outside VELK if the client consents. Automated dispatch stays off.\n\n" +
      join(lines, "\n");
  // A runbook that was found still ends in "notApplicable". What sets it apart from an unknown id
  // is the name, passed only here, and the platform note.
  return run_result(runbook_id, "notApplicable",
                    "Unavailable — Windows M22 execution not implemented this phase (content-only port; no mutation).",
                    std::move(detail), "Unavailable:mutation_surface=none;signing=unchanged;overlay=windows_content",
                    found->name);
}

}  // namespace velk::fleet
