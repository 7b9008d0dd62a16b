/*
 * Turns process image paths and file paths into the token classes of the mosk vocabulary, using
 * text alone and never opening a file. Paths are first lowered in ASCII and cut at either kind of
 * slash, so Windows and Unix spellings meet the same tests. Processes go through one name table,
 * but a class already held for the pid wins over the path. Files go through an ordered chain of
 * name and folder tests, and the extension table is asked last. The path traits build on that
 * result: the caller passes in the file class, and the inner extension of a double one is
 * classified by the same chain.
 */
#include "velk/mosk/classify.h"

#include <algorithm>
#include <array>
#include <utility>

#include "velk/base/strings.h"
#include "velk/behavior/event.h"
#include "velk/mosk/graph.h"

namespace velk::mosk {
namespace {

using P = ProcessClass;
using F = FileClass;

// One table row. Lookups compare exact bytes against lowered text, so a name must be written in
// lower case: images without ".exe", extensions without their dot. A row with a capital letter
// would never be found.
template <class C>
struct Named {
  std::string_view name;
  C value;
};

// Both tables are sorted by name (checked below), so a lookup is a binary
// search over fixed text with no allocation.
constexpr auto kImages = std::to_array<Named<P>>({
    {"7z", P::ArchiverProcess},
    {"7zg", P::ArchiverProcess},
    {"alacritty", P::TerminalEmulator},
    {"anydesk", P::RemoteAdminTool},
    {"apache2", P::WebServer},
    {"apt", P::PackageManager},
    {"apt-get", P::PackageManager},
    {"bash", P::ShellProcess},
    {"bitsadmin", P::NetworkTool},
    {"borg", P::BackupTool},
    {"brave", P::BrowserProcess},
    {"brew", P::PackageManager},
    {"caddy", P::WebServer},
    {"cargo", P::DevTool},
    {"cc", P::DevTool},
    {"certutil", P::NetworkTool},
    {"chrome", P::BrowserProcess},
    {"chromium", P::BrowserProcess},
    {"clamd", P::SecurityTool},
    {"clamscan", P::SecurityTool},
    {"clang", P::DevTool},
    {"cmd", P::ShellProcess},
    {"code", P::DevTool},
    {"containerd", P::ContainerRuntime},
    {"cscript", P::ScriptHost},
    {"csrss", P::SystemProcess},
    {"curl", P::NetworkTool},
    {"dash", P::ShellProcess},
    {"dbus-daemon", P::SystemProcess},
    {"devenv", P::DevTool},
    {"discord", P::ChatClient},
    {"dnf", P::PackageManager},
    {"docker", P::ContainerRuntime},
    {"dockerd", P::ContainerRuntime},
    {"dolphin", P::FileManager},
    {"dpkg", P::InstallerProcess},
    {"evolution", P::MailClient},
    {"excel", P::OfficeProcess},
    {"explorer", P::SystemProcess},
    {"finder", P::FileManager},
    {"firefox", P::BrowserProcess},
    {"fish", P::ShellProcess},
    {"freshclam", P::SecurityTool},
    {"gcc", P::DevTool},
    {"git", P::DevTool},
    {"gnome-terminal", P::TerminalEmulator},
    {"google-chrome", P::BrowserProcess},
    {"gzip", P::ArchiverProcess},
    {"httpd", P::WebServer},
    {"init", P::SystemProcess},
    {"installer", P::InstallerProcess},
    {"kernel_task", P::SystemProcess},
    {"keynote", P::OfficeProcess},
    {"konsole", P::TerminalEmulator},
    {"launchd", P::SystemProcess},
    {"libreoffice", P::OfficeProcess},
    {"login", P::SystemProcess},
    {"lsass", P::CredentialAuthority},
    {"mail", P::MailClient},
    {"make", P::DevTool},
    {"mariadbd", P::DatabaseProcess},
    {"mongod", P::DatabaseProcess},
    {"mpcmdrun", P::SecurityTool},
    {"mpv", P::MediaPlayer},
    {"msedge", P::BrowserProcess},
    {"mshta", P::ScriptHost},
    {"msiexec", P::InstallerProcess},
    {"msmpeng", P::SecurityTool},
    {"mstsc", P::RemoteAdminTool},
    {"music", P::MediaPlayer},
    {"mysqld", P::DatabaseProcess},
    {"nautilus", P::FileManager},
    {"nc", P::NetworkTool},
    {"ncat", P::NetworkTool},
    {"nginx", P::WebServer},
    {"nmap", P::NetworkTool},
    {"node", P::ScriptHost},
    {"npm", P::PackageManager},
    {"numbers", P::OfficeProcess},
    {"onenote", P::OfficeProcess},
    {"opera", P::BrowserProcess},
    {"osascript", P::ScriptHost},
    {"outlook", P::OfficeProcess},
    {"pacman", P::PackageManager},
    {"pages", P::OfficeProcess},
    {"perl", P::ScriptHost},
    {"pip", P::PackageManager},
    {"podman", P::ContainerRuntime},
    {"postgres", P::DatabaseProcess},
    {"powerpnt", P::OfficeProcess},
    {"powershell", P::ShellProcess},
    {"pwsh", P::ShellProcess},
    {"python", P::ScriptHost},
    {"python3", P::ScriptHost},
    {"qemu-system-x86_64", P::VirtualizationProcess},
    {"restic", P::BackupTool},
    {"rsync", P::BackupTool},
    {"ruby", P::ScriptHost},
    {"rustc", P::DevTool},
    {"safari", P::BrowserProcess},
    {"scp", P::SshClient},
    {"services", P::SystemProcess},
    {"setup", P::InstallerProcess},
    {"sftp", P::SshClient},
    {"sh", P::ShellProcess},
    {"signal", P::ChatClient},
    {"slack", P::ChatClient},
    {"smss", P::SystemProcess},
    {"soffice", P::OfficeProcess},
    {"soffice.bin", P::OfficeProcess},
    {"spotify", P::MediaPlayer},
    {"sqlservr", P::DatabaseProcess},
    {"ssh", P::SshClient},
    {"sshd", P::RemoteAdminTool},
    {"svchost", P::SystemProcess},
    {"systemd", P::SystemProcess},
    {"tar", P::ArchiverProcess},
    {"teams", P::ChatClient},
    {"teamviewer", P::RemoteAdminTool},
    {"terminal", P::TerminalEmulator},
    {"thunar", P::FileManager},
    {"thunderbird", P::MailClient},
    {"timeshift", P::BackupTool},
    {"tmutil", P::BackupTool},
    {"unzip", P::ArchiverProcess},
    {"vboxheadless", P::VirtualizationProcess},
    {"veeam", P::BackupTool},
    {"veeamagent", P::BackupTool},
    {"velk", P::ProductProcess},
    {"velk-daemon", P::ProductProcess},
    {"velk-fanotify-helper", P::ProductProcess},
    {"virtualbox", P::VirtualizationProcess},
    {"vivaldi", P::BrowserProcess},
    {"vlc", P::MediaPlayer},
    {"vmware", P::VirtualizationProcess},
    {"vmware-vmx", P::VirtualizationProcess},
    {"vncserver", P::RemoteAdminTool},
    {"wezterm", P::TerminalEmulator},
    {"wget", P::NetworkTool},
    {"winget", P::PackageManager},
    {"wininit", P::SystemProcess},
    {"winlogon", P::SystemProcess},
    {"winrar", P::ArchiverProcess},
    {"winword", P::OfficeProcess},
    {"wscript", P::ScriptHost},
    {"xterm", P::TerminalEmulator},
    {"yum", P::PackageManager},
    {"zip", P::ArchiverProcess},
    {"zoom", P::ChatClient},
    {"zsh", P::ShellProcess},
});

// "dat" and "wallet" are decided apart (they need "wallet" in the path).
constexpr auto kExtensions = std::to_array<Named<F>>({
    {"7z", F::ArchiveFile},
    {"aac", F::AudioFile},
    {"accdb", F::DatabaseFile},
    {"app", F::ExecutableFile},
    {"avi", F::VideoFile},
    {"backup", F::BackupFile},
    {"bak", F::BackupFile},
    {"bat", F::ScriptFile},
    {"bin", F::ExecutableFile},
    {"bkf", F::BackupFile},
    {"bmp", F::ImageFile},
    {"bz2", F::ArchiveFile},
    {"c", F::SourceFile},
    {"cer", F::CertificateFile},
    {"cfg", F::ConfigFile},
    {"cmd", F::ScriptFile},
    {"com", F::ExecutableFile},
    {"conf", F::ConfigFile},
    {"cpp", F::SourceFile},
    {"crt", F::CertificateFile},
    {"cs", F::SourceFile},
    {"csv", F::SpreadsheetFile},
    {"db", F::DatabaseFile},
    {"desktop", F::ShortcutFile},
    {"dll", F::LibraryFile},
    {"dmg", F::DiskImageFile},
    {"doc", F::DocumentFile},
    {"docx", F::DocumentFile},
    {"dylib", F::LibraryFile},
    {"elf", F::ExecutableFile},
    {"eml", F::MailStoreFile},
    {"exe", F::ExecutableFile},
    {"flac", F::AudioFile},
    {"gif", F::ImageFile},
    {"go", F::SourceFile},
    {"gz", F::ArchiveFile},
    {"h", F::SourceFile},
    {"heic", F::ImageFile},
    {"hta", F::ScriptFile},
    {"img", F::DiskImageFile},
    {"ini", F::ConfigFile},
    {"iso", F::DiskImageFile},
    {"jar", F::ScriptFile},
    {"java", F::SourceFile},
    {"jpeg", F::ImageFile},
    {"jpg", F::ImageFile},
    {"js", F::SourceFile},
    {"json", F::ConfigFile},
    {"kdbx", F::WalletFile},
    {"kext", F::KernelModuleFile},
    {"ko", F::KernelModuleFile},
    {"ldf", F::DatabaseFile},
    {"lnk", F::ShortcutFile},
    {"log", F::LogFile},
    {"m4a", F::AudioFile},
    {"mbox", F::MailStoreFile},
    {"md", F::TextFile},
    {"mdb", F::DatabaseFile},
    {"mdf", F::DatabaseFile},
    {"mkv", F::VideoFile},
    {"mov", F::VideoFile},
    {"mp3", F::AudioFile},
    {"mp4", F::VideoFile},
    {"msi", F::ExecutableFile},
    {"numbers", F::SpreadsheetFile},
    {"ocx", F::LibraryFile},
    {"odp", F::PresentationFile},
    {"ods", F::SpreadsheetFile},
    {"odt", F::DocumentFile},
    {"ogg", F::AudioFile},
    {"old", F::BackupFile},
    {"ost", F::MailStoreFile},
    {"otf", F::FontFile},
    {"p12", F::CertificateFile},
    {"pages", F::DocumentFile},
    {"part", F::TempFile},
    {"pdf", F::PdfFile},
    {"pfx", F::CertificateFile},
    {"pif", F::ExecutableFile},
    {"png", F::ImageFile},
    {"ppt", F::PresentationFile},
    {"pptx", F::PresentationFile},
    {"ps1", F::ScriptFile},
    {"pst", F::MailStoreFile},
    {"py", F::SourceFile},
    {"qcow2", F::VmDiskFile},
    {"rar", F::ArchiveFile},
    {"raw", F::ImageFile},
    {"rs", F::SourceFile},
    {"rtf", F::DocumentFile},
    {"scr", F::ExecutableFile},
    {"sh", F::ScriptFile},
    {"so", F::LibraryFile},
    {"sql", F::DatabaseFile},
    {"sqlite", F::DatabaseFile},
    {"sqlite3", F::DatabaseFile},
    {"svg", F::ImageFile},
    {"sys", F::KernelModuleFile},
    {"tar", F::ArchiveFile},
    {"temp", F::TempFile},
    {"tgz", F::ArchiveFile},
    {"tif", F::ImageFile},
    {"tiff", F::ImageFile},
    {"tmp", F::TempFile},
    {"toml", F::ConfigFile},
    {"ts", F::SourceFile},
    {"ttf", F::FontFile},
    {"txt", F::TextFile},
    {"url", F::ShortcutFile},
    {"vbs", F::ScriptFile},
    {"vdi", F::VmDiskFile},
    {"vhd", F::VmDiskFile},
    {"vhdx", F::VmDiskFile},
    {"vmdk", F::VmDiskFile},
    {"wav", F::AudioFile},
    {"webp", F::ImageFile},
    {"wmv", F::VideoFile},
    {"woff", F::FontFile},
    {"woff2", F::FontFile},
    {"wsf", F::ScriptFile},
    {"xls", F::SpreadsheetFile},
    {"xlsx", F::SpreadsheetFile},
    {"xml", F::ConfigFile},
    {"xz", F::ArchiveFile},
    {"yaml", F::ConfigFile},
    {"yml", F::ConfigFile},
    {"zip", F::ArchiveFile},
});

template <class C, std::size_t N>
constexpr bool sorted_unique(const std::array<Named<C>, N>& table) {
  // Strictly less, so a repeated name fails as well as a misplaced one. Without this a duplicate
  // row could hide behind its twin with a different class.
  for (std::size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].name < table[i].name)) return false;
  }
  return true;
}
// A new row in the wrong place stops the build here. Otherwise the binary search could silently
// miss names that are in the table.
static_assert(sorted_unique(kImages));
static_assert(sorted_unique(kExtensions));

template <class C, std::size_t N>
std::optional<C> look_up(const std::array<Named<C>, N>& table, std::string_view name) {
  const auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Named<C>& e, std::string_view n) { return e.name < n; });
  // lower_bound gives the first row that is not less than the name, which may be a later name or
  // the end. Looking up "bas" lands on "bash", so equality has to be checked before the value is
  // used.
  if (it == table.end() || it->name != name) return std::nullopt;
  return it->value;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// ASCII lower case with every "\" turned into "/".
std::string slash_lower(std::string_view path) {
  std::string out(path);
  for (char& c : out) c = c == '\\' ? '/' : ascii_lower(c);
  return out;
}

// The text after the last dot, as a view into `name`. No dot, or a dot at the very end, gives an
// empty extension, which matches no table row; "a.tar.gz" gives "gz".
std::string_view extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

}  // namespace

// Both separators count on every platform, because the path may come from either kind of system. A
// path that ends in a separator gives an empty name.
std::string file_name_lower(std::string_view path) {
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  return to_lower_ascii(name);
}

// "C:\Windows\CMD.EXE" becomes "cmd.exe", then "cmd", and is found as a shell. VerifiedBinary is
// the answer for a name without a row; it does not mean that anything was verified, and
// actor_process_class turns it into the unverified token.
ProcessClass classify_process_image(std::string_view image_path) {
  const std::string name = file_name_lower(image_path);
  std::string_view stem = name;
  // Only ".exe" is dropped. Other endings stay part of the name, which is why "soffice.bin" has a
  // row of its own beside "soffice".
  if (stem.ends_with(".exe")) stem.remove_suffix(4);
  return look_up(kImages, stem).value_or(P::VerifiedBinary);
}

std::optional<EntityToken> GraphProcessTokens::process_token(std::uint32_t pid) const {
  return graph_process_token(graph_, pid);
}

ActorProcess actor_process_class(const ProcessTokenSource& source, std::uint32_t pid, std::string_view image_path) {
  // A token already held for the pid wins, so a process keeps its class whatever image path comes
  // with the event. A held token of another kind, such as a file, cannot describe an actor and is
  // passed over in favour of the path.
  if (const auto held = source.process_token(pid); held && held->process_like()) {
    return {.pid = pid, .token = *held};
  }
  const ProcessClass cls = classify_process_image(image_path);
  // An image without a row becomes the unverified binary rather than a process of class
  // VerifiedBinary, so an unknown program is not presented as a known one.
  const EntityToken token = cls == P::VerifiedBinary ? EntityToken::unverified_binary() : EntityToken::process(cls);
  return {.pid = pid, .token = token};
}

ActorProcess actor_process_class(const ProcessGraph& graph, std::uint32_t pid, std::string_view image_path) {
  // The temporary adapter lives until the end of this full expression, so it is valid throughout
  // the call.
  return actor_process_class(GraphProcessTokens(graph), pid, image_path);
}

// The first matching test wins, so the order is part of the result: signs of ransom come first,
// then sensitive places and names, then the plain extension. Moving a test changes the class of
// every path that meets two of them.
FileClass classify_file_path(std::string_view path) {
  // Asked before any folder test, so a file carrying a ransom extension is reported as such even
  // inside "/.ssh/" or an autostart folder.
  if (behavior::classify_file_extension(path) == "ransom_extension") return F::RansomExtensionFile;
  const std::string name = file_name_lower(path);
  if (is_ransom_note_name(name)) return F::RansomNoteFile;
  const std::string lpath = slash_lower(path);
  // The slash before ".ssh" ties the match to a whole folder name, so "/my.ssh/" does not count.
  // The ".pem" and ".key" endings count in any folder.
  if (contains(lpath, "/.ssh/") || (name.size() >= 4 && (name.ends_with(".pem") || name.ends_with(".key")))) {
    return F::KeyMaterialFile;
  }
  // The two "/etc" files are matched as path endings, so copies under another root, such as
  // "/mnt/etc/shadow", count too. "sam" must be the whole file name, in any folder.
  if (lpath.ends_with("/etc/shadow") || lpath.ends_with("/etc/passwd") || name == "sam") return F::CredentialFile;
  if (contains(lpath, "/autostart/") || contains(lpath, "/launchagents/") || contains(lpath, "/launchdaemons/")) {
    return F::PersistenceFile;
  }
  // With no closing slash this also covers "/etc/crontab", "/etc/cron.d/" and "/var/spool/cron/".
  if (contains(lpath, "/cron")) return F::ScheduledTaskFile;  // "/etc/cron" included
  // Other files in the systemd folders fall through to the later tests: "/etc/systemd/system.conf"
  // ends as a ConfigFile by its extension.
  if (contains(lpath, "/systemd/") && (name.ends_with(".service") || name.ends_with(".timer"))) {
    return F::ServiceUnitFile;
  }
  // These need whole-name tests because the extension lookup would see ".bashrc" as the extension
  // "bashrc", which has no row, and answer OtherFile.
  if (name == ".zshrc" || name == ".bashrc" || name == ".profile" || name == ".zprofile" || name == ".bash_profile") {
    return F::ShellProfileFile;
  }
  // Must come before the extension table, where "logins.json" would be an ordinary ConfigFile.
  if (contains(lpath, "/login data") || contains(lpath, "/cookies") || name == "logins.json") {
    return F::BrowserProfileFile;
  }
  // Tested by prefix and ahead of the extension, so a decoy is recognised whatever kind of
  // document it imitates.
  if (name.starts_with("!000_velk")) return F::DecoyFile;
  const std::string_view ext = extension_of(name);
  // The word may stand anywhere in the path: "/home/u/wallet.dat" is a WalletFile, while
  // "ntuser.dat" in a folder without the word is an OtherFile. An extension of "wallet" brings the
  // word with it.
  if (ext == "dat" || ext == "wallet") return contains(lpath, "wallet") ? F::WalletFile : F::OtherFile;
  return look_up(kExtensions, ext).value_or(F::OtherFile);
}

// `file_class` should be the class of this same path, since it alone decides whether the
// double-extension test runs. The staging and hidden traits are set for every class.
FilePathTraits file_path_traits(std::string_view path, FileClass file_class) {
  const std::string name = file_name_lower(path);
  FilePathTraits traits{.staging_path = is_staging_path(path),
                        .hidden_name = name.size() > 1 && name.front() == '.',
                        .double_extension = false};
  // A double extension matters only when the outer one runs code or marks a ransomed file, so
  // "notes.pdf.txt" stops here with the flag unset.
  if (file_class != F::ExecutableFile && file_class != F::ScriptFile && file_class != F::RansomExtensionFile) {
    return traits;
  }
  const std::size_t last = name.rfind('.');
  // A last dot at position 0 leaves no room for an inner extension, and `last - 1` below would
  // wrap around to the largest size.
  if (last == std::string::npos || last == 0) return traits;
  const std::size_t second = name.rfind('.', last - 1);
  if (second == std::string::npos) return traits;
  // For "invoice.pdf.exe" the dots are at 7 and 11, so this takes 11 - 7 - 1 = 3 characters from
  // position 8: "pdf".
  const std::string_view inner = std::string_view(name).substr(second + 1, last - second - 1);
  // The inner extension is put on a neutral name without a folder, so that the folder and name
  // tests cannot answer for the real path. "x.pdf" gives PdfFile and sets the flag; the "tar" of
  // "a.tar.exe" gives ArchiveFile and does not.
  std::string probe = "x.";
  probe.append(inner);
  const FileClass inner_class = classify_file_path(probe);
  traits.double_extension = inner_class == F::DocumentFile || inner_class == F::SpreadsheetFile ||
                            inner_class == F::PdfFile || inner_class == F::ImageFile;
  return traits;
}

// The Unix folders must start the path, so "/home/u/tmp/a" does not count, while the other two may
// stand anywhere because they lie below a user's home. The closing slash means that a path naming
// only the folder itself is not a match.
bool is_staging_path(std::string_view path) {
  const std::string p = slash_lower(path);
  return p.starts_with("/tmp/") || p.starts_with("/var/tmp/") || p.starts_with("/dev/shm/") ||
         contains(p, "/appdata/local/temp/") || contains(p, "/downloads/");
}

// Expects a bare file name, in any letter case. The extension must be one a person can open as a
// note, and then the words of the stem decide.
bool is_ransom_note_name(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  const std::size_t dot = lower.rfind('.');
  // A name without a dot is never taken for a note, so a plain "README" is not one.
  if (dot == std::string::npos) return false;
  const std::string_view stem = std::string_view(lower).substr(0, dot);
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  constexpr std::array<std::string_view, 9> kNoteExtensions = {"txt", "htm", "hta", "rtf", "url",
                                                               "png", "bmp", "md",  "html"};
  if (std::find(kNoteExtensions.begin(), kNoteExtensions.end(), ext) == kNoteExtensions.end()) return false;
  const auto any_of = [stem](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [stem](std::string_view w) { return contains(stem, w); });
  };
  // `a` holds words about getting files back, `b` words about whose files or how. Either alone is
  // common in ordinary names, "restore.txt" or "database.txt", so both are needed:
  // "how_to_restore_files.txt" has "restore" and "file".
  const bool a = any_of({"decrypt", "recover", "restore", "unlock", "ransom"});
  const bool b = any_of({"file", "data", "instruction", "your", "how_to", "how-to", "howto", "info"});
  if (a && b) return true;
  // Phrases strong enough alone. "read_me_to_decrypt" has to be listed because it holds no word of
  // `b`: "read_me_to" is not "how_to".
  if (any_of({"ransom", "how_to_decrypt", "read_me_to_decrypt"})) return true;
  if (stem.size() < 3) return false;
  // With only a recovery word, the name must also open like a notice: "readme_unlock.txt" counts,
  // "unlock.txt" does not.
  if (a) return (stem.size() >= 6 && stem.starts_with("readme")) || stem.starts_with("!!!");
  // Without a recovery word, both the "!!!" opening and a readme are needed, so "!!!readme.txt" is
  // a note and an ordinary "readme.md" is not.
  return stem.starts_with("!!!") && (contains(stem, "readme") || contains(stem, "read_me"));
}

}  // namespace velk::mosk
