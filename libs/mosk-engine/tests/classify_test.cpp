/*
 * Checks how process images, file paths and argument lists are sorted into classes and traits.
 * Most tests are tables: a row pairs an input with the expected answer, and a loop runs the rows
 * and prints the failing input. The lookups work on the text alone, so the paths need not exist
 * and Windows and Unix forms can be mixed. One test also covers where an actor's class comes from:
 * a token already held for its pid, in a map or in the process graph, comes before a guess from
 * the image name.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "velk/mosk/classify.h"
#include "velk/mosk/graph.h"

namespace velk::mosk {
namespace {

using P = ProcessClass;
using F = FileClass;

// Both separators count within one path: in the first case the last one is a backslash, although a
// slash comes earlier. A path that ends in a separator has an empty last component, so "/tmp/dir/"
// gives "" and not "dir".
TEST(Classify, FileNameLowerTakesTheLastComponentOfEitherSeparator) {
  EXPECT_EQ(file_name_lower("C:\\Users\\A/Docs\\Report.PDF"), "report.pdf");
  EXPECT_EQ(file_name_lower("/tmp/dir/"), "");
  EXPECT_EQ(file_name_lower("NoSep"), "nosep");
  // The bytes C3 89 are one accented capital in UTF-8. They must come out unchanged while the T
  // between them is lowered; folding byte by byte outside ASCII would damage the sequence.
  EXPECT_EQ(file_name_lower("/x/\xC3\x89T\xC3\x89.TXT"), "\xC3\x89t\xC3\x89.txt");  // only ASCII folds
}

TEST(Classify, ProcessImages) {
  struct Case {
    std::string_view image;
    P cls;
  };
  // The folder is cut off, case is folded and one trailing ".exe" is dropped before the name is
  // looked up, so "svchost" matches with no suffix at all. The rest must match as a whole: "zsh2"
  // and "chrome.exe.bak" are not recognised. Unrecognised and empty names fall back to
  // VerifiedBinary. Near names can differ in class, as with ssh, a client, and sshd, a remote
  // admin tool.
  const Case cases[] = {
      {"C:\\Program Files\\Google\\Chrome\\Application\\CHROME.EXE", P::BrowserProcess},
      {"chrome.exe.bak", P::VerifiedBinary},
      {"svchost", P::SystemProcess},
      {".exe", P::VerifiedBinary},
      {"", P::VerifiedBinary},
      {"/usr/bin/soffice.bin", P::OfficeProcess},
      {"/usr/bin/qemu-system-x86_64", P::VirtualizationProcess},
      {"lsass.exe", P::CredentialAuthority},
      {"/opt/velk/velk-fanotify-helper", P::ProductProcess},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", P::ShellProcess},
      {"7z.exe", P::ArchiverProcess},
      {"zsh", P::ShellProcess},
      {"zsh2", P::VerifiedBinary},
      {"svchost.exe.exe", P::VerifiedBinary},  // only one ".exe" is dropped
      {"/usr/bin/ssh", P::SshClient},
      {"/usr/sbin/sshd", P::RemoteAdminTool},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_process_image(c.image), c.cls) << c.image;
}

// A token source backed by a plain map, so a test decides exactly which pids hold a token and of
// what kind.
class MapTokens final : public ProcessTokenSource {
 public:
  std::map<std::uint32_t, EntityToken> held;
  std::optional<EntityToken> process_token(std::uint32_t pid) const override {
    const auto it = held.find(pid);
    // An unknown pid must answer nullopt and not some default token, because nullopt is what sends
    // the caller on to the image name.
    if (it == held.end()) return std::nullopt;
    return it->second;
  }
};

// The three held tokens stand for three outcomes: a process class that disagrees with the image,
// an unverified binary, and a token of the wrong kind. Pid 10 holds none.
TEST(Classify, ActorPrefersTheHeldProcessTokenElseTheImage) {
  MapTokens tokens;
  tokens.held[7] = EntityToken::process(P::ScriptHost);
  tokens.held[8] = EntityToken::unverified_binary();
  tokens.held[9] = EntityToken::file(F::DocumentFile);  // not a process token: ignored
  const auto ub = EntityToken::unverified_binary();

  EXPECT_EQ(actor_process_class(tokens, 7, "chrome.exe"), (ActorProcess{.pid = 7, .token = EntityToken::process(P::ScriptHost)}));
  // An unverified token still counts as held. The name chrome.exe does not lift pid 8 to
  // BrowserProcess, so a familiar file name cannot improve what is already recorded.
  EXPECT_EQ(actor_process_class(tokens, 8, "chrome.exe"), (ActorProcess{.pid = 8, .token = ub}));
  EXPECT_EQ(actor_process_class(tokens, 9, "chrome.exe"),
            (ActorProcess{.pid = 9, .token = EntityToken::process(P::BrowserProcess)}));
  // With no token and a name that matches nothing, the result is the unverified token, although
  // classify_process_image answers VerifiedBinary for names it does not know. A caller that needs
  // this distinction has to go through actor_process_class.
  EXPECT_EQ(actor_process_class(tokens, 10, "unknown.exe"), (ActorProcess{.pid = 10, .token = ub}));

  // The process graph serves as a token source in the same way as the map: pid 42 has a node, so
  // "bash" is ignored, while pid 43 has none and is classed by its image.
  ProcessGraph graph;
  graph_process_node(graph, 42, EntityToken::process(P::DevTool));
  EXPECT_EQ(actor_process_class(graph, 42, "bash").token, EntityToken::process(P::DevTool));
  EXPECT_EQ(actor_process_class(graph, 43, "bash").token, EntityToken::process(P::ShellProcess));
}

TEST(Classify, FilePaths) {
  struct Case {
    std::string_view path;
    F cls;
  };
  // Rows under "rule order" match more than one rule or just miss one, so moving a rule in the
  // classifier shows up here. A shortcut in the Startup folder stays ShortcutFile and not
  // PersistenceFile, "config" is key material only below ".ssh", and "/etc/passwd-" misses the
  // exact name. Among the extensions, ".dat" alone means nothing: it becomes WalletFile when the
  // path holds "wallet", as in "C:\\wallets\\a.dat".
  const Case cases[] = {
      // rule order
      {"C:\\Users\\a\\Documents\\photo.WNCRY", F::RansomExtensionFile},
      {"C:\\Users\\a\\Desktop\\HOW_TO_DECRYPT.TXT", F::RansomNoteFile},
      {"C:\\Users\\a\\.ssh\\config", F::KeyMaterialFile},
      {"C:\\Users\\a\\config", F::OtherFile},
      {"/srv/tls/server.PEM", F::KeyMaterialFile},
      {"/srv/deck.key", F::KeyMaterialFile},  // never a presentation
      {"/srv/.key", F::KeyMaterialFile},
      {"/srv/key", F::OtherFile},
      {"/etc/shadow", F::CredentialFile},
      {"/etc/passwd", F::CredentialFile},
      {"/etc/passwd-", F::OtherFile},
      {"C:\\Windows\\System32\\config\\SAM", F::CredentialFile},
      {"/home/a/.config/autostart/x.desktop", F::PersistenceFile},
      {"C:\\Users\\a\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\x.lnk",
       F::ShortcutFile},
      {"/Users/a/Library/LaunchAgents/com.x.plist", F::PersistenceFile},
      {"/etc/cron.d/job", F::ScheduledTaskFile},
      {"/var/spool/cron/crontabs/root", F::ScheduledTaskFile},
      {"/etc/systemd/system/a.socket", F::OtherFile},
      {"/etc/systemd/system/a.timer", F::ServiceUnitFile},
      {"/etc/systemd/system/a.service", F::ServiceUnitFile},
      {"/home/a/.bashrc", F::ShellProfileFile},
      {"/home/a/.bash_profile", F::ShellProfileFile},
      {"C:\\Users\\a\\AppData\\Local\\Google\\Chrome\\User Data\\Default\\Login Data", F::BrowserProfileFile},
      {"/home/a/.mozilla/firefox/p/logins.json", F::BrowserProfileFile},
      {"C:\\Users\\a\\Desktop\\!000_velk_canary.xlsx", F::DecoyFile},
      {"C:\\Users\\a\\Desktop\\!000_vel.xlsx", F::SpreadsheetFile},
      // extensions
      {"C:\\wallets\\a.dat", F::WalletFile},
      {"C:\\data\\a.dat", F::OtherFile},
      {"/home/a/x.wallet", F::WalletFile},  // the name itself holds "wallet"
      {"/home/a/db.kdbx", F::WalletFile},
      {"a.DOCX", F::DocumentFile},
      {"a.pptx", F::PresentationFile},
      {"a.pdf", F::PdfFile},
      {"a.tar", F::ArchiveFile},
      {"a.sqlite3", F::DatabaseFile},
      {"a.rs", F::SourceFile},
      {"a.exe", F::ExecutableFile},
      {"a.so", F::LibraryFile},
      {"a.ps1", F::ScriptFile},
      {"a.yml", F::ConfigFile},
      {"a.log", F::LogFile},
      {"a.bak", F::BackupFile},
      {"a.vmdk", F::VmDiskFile},
      {"a.tmp", F::TempFile},
      {"a.pfx", F::CertificateFile},
      {"a.pst", F::MailStoreFile},
      {"a.iso", F::DiskImageFile},
      {"a.ko", F::KernelModuleFile},
      {"a.txt", F::TextFile},
      {"a.woff2", F::FontFile},
      {"a.unknownext", F::OtherFile},
      {"noextension", F::OtherFile},
      {"trailing.", F::OtherFile},
      {"", F::OtherFile},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_file_path(c.path), c.cls) << c.path;
}

TEST(Classify, PathTraits) {
  struct Case {
    std::string_view path;
    F cls;
    FilePathTraits traits;
  };
  // Only the extension directly before the last one counts towards double_extension.
  // "report.pdf.exe" has ".pdf" there and is flagged; in "a.jpg.b.exe" that place holds ".b", so
  // it is not. The inner extension must also be one of a known set, which takes in pdf, jpg, docx
  // and csv but not pptx. A leading dot makes a name hidden, except for the bare name ".".
  const Case cases[] = {
      {"C:\\x\\report.pdf.exe", F::ExecutableFile, {.staging_path = false, .hidden_name = false, .double_extension = true}},
      {"C:\\x\\deck.pptx.exe", F::ExecutableFile, {.staging_path = false, .hidden_name = false, .double_extension = false}},
      {"C:\\x\\report.pdf", F::PdfFile, {.staging_path = false, .hidden_name = false, .double_extension = false}},
      {"/x/a.b.JPG.vbs", F::ScriptFile, {.staging_path = false, .hidden_name = false, .double_extension = true}},
      {"/x/a.jpg.b.exe", F::ExecutableFile, {.staging_path = false, .hidden_name = false, .double_extension = false}},
      {"/x/cv.docx.locky", F::RansomExtensionFile, {.staging_path = false, .hidden_name = false, .double_extension = true}},
      {"/x/sheet.csv.exe", F::ExecutableFile, {.staging_path = false, .hidden_name = false, .double_extension = true}},
      {"/x/.pdf.exe", F::ExecutableFile, {.staging_path = false, .hidden_name = true, .double_extension = true}},
      {"/x/a..exe", F::ExecutableFile, {.staging_path = false, .hidden_name = false, .double_extension = false}},
      {"/home/a/.bashrc", F::ShellProfileFile, {.staging_path = false, .hidden_name = true, .double_extension = false}},
      {"/home/a/.", F::OtherFile, {.staging_path = false, .hidden_name = false, .double_extension = false}},
      {"C:\\Users\\a\\Downloads\\x.pdf.exe", F::ExecutableFile, {.staging_path = true, .hidden_name = false, .double_extension = true}},
  };
  // The class comes from the table and not from classify_file_path, so a failure here points at
  // the traits and not at the classifier.
  for (const Case& c : cases) EXPECT_EQ(file_path_traits(c.path, c.cls), c.traits) << c.path;
}

TEST(Classify, StagingPaths) {
  // Case is folded, so "/TMP/x" and a lower-case "downloads" match as well. Downloads and the
  // AppData temp folder are found in the middle of a path.
  for (std::string_view p : {"C:\\Users\\a\\Downloads\\x.exe", "/tmp/x", "/var/tmp/x", "/dev/shm/x", "/TMP/x",
                             "C:\\Users\\a\\AppData\\Local\\Temp\\x.ps1", "/home/a/downloads/x"}) {
    EXPECT_TRUE(is_staging_path(p)) << p;
  }
  // The near misses fix the limits: "/tmp" has nothing below it, "/tmpfile" merely shares the
  // letters, and the Unix folders must stand at the start, which rules out "/home/a/tmp/x" and
  // "x/var/tmp/y".
  for (std::string_view p : {"/tmpfile", "/tmp", "/home/a/tmp/x", "C:\\Downloads", "", "x/var/tmp/y"}) {
    EXPECT_FALSE(is_staging_path(p)) << p;
  }
}

TEST(Classify, RansomNoteNames) {
  for (std::string_view n : {"HOW_TO_DECRYPT.TXT", "readme_restore.md", "!!!READ_ME!!!.hta", "ransom.png",
                             "restore_your_files.html", "DECRYPT-INFO.htm", "!!!unlock.url", "read_me_to_decrypt.rtf",
                             "xx_how_to_decrypt.bmp", "ransom.txt"}) {
    EXPECT_TRUE(is_ransom_note_name(n)) << n;
  }
  // One weak word is not enough: "readme.txt" and "restore.txt" fail on their own, while
  // "readme_restore.md" above joins the two and passes. "decrypt" without an extension is no note
  // either.
  for (std::string_view n : {"readme.txt", "restore.log", "ab.txt", "decrypt", "restore.txt", "readme",
                             "unlock.pdf", "!!!note.txt", "readm_restore.txt", "your_files.txt", ".txt", ""}) {
    EXPECT_FALSE(is_ransom_note_name(n)) << n;
  }
}

TEST(Classify, ArgumentTests) {
  const std::vector<std::string> args = {"--path", "a", "--to", "--dry-run"};
  // The two words must be neighbours, in the given order and in the same case; the next two lines
  // turn round the order and then the case.
  EXPECT_TRUE(args_contain_pair(std::span<const std::string>(args), "--path", "a"));
  EXPECT_FALSE(args_contain_pair(std::span<const std::string>(args), "a", "--path"));
  EXPECT_FALSE(args_contain_pair(std::span<const std::string>(args), "--PATH", "a"));
  // A list of one has no pair. The same word must not be matched against itself, and the look at
  // the next element must not run past the end.
  const std::vector<std::string_view> one = {"x"};
  EXPECT_FALSE(args_contain_pair(std::span<const std::string_view>(one), "x", "x"));

  EXPECT_TRUE(has_flag(std::span<const std::string>(args), "--dry-run"));
  EXPECT_FALSE(has_flag(std::span<const std::string>(args), "--dry"));
  // The value is simply the next argument, even if it looks like a flag itself. A flag in last
  // place has no next argument and gives nullopt, the same answer as for a flag that is absent.
  EXPECT_EQ(flag_value(std::span<const std::string>(args), "--to"), "--dry-run");
  EXPECT_EQ(flag_value(std::span<const std::string>(args), "--dry-run"), std::nullopt);
  EXPECT_EQ(flag_value(std::span<const std::string>(args), "--absent"), std::nullopt);
}

}  // namespace
}  // namespace velk::mosk
