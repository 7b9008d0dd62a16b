// The mosk token vocabulary: what a process does is written as a sentence of
// upper-case words from a closed list, each with a fixed id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::mosk {

inline constexpr std::string_view kSpecialTokens[] = {"<PAD>", "<BOS>", "<EOS>", "<UNK>", "<SEP>"};
inline constexpr std::string_view kUnverifiedBinaryWord = "UNVERIFIED_BINARY";

// Each enumeration's value is its member index; its word is its name.
enum class ProcessClass : std::uint8_t {
  VerifiedBinary, BrowserProcess, SystemProcess, OfficeProcess, ScriptHost, ShellProcess, InstallerProcess,
  ServiceHost, DevTool, SecurityTool, BackupTool, ArchiverProcess, PackageManager, RemoteAdminTool,
  DatabaseProcess, MailClient, MediaPlayer, ChatClient, VirtualizationProcess, FileManager, CredentialAuthority,
  ProductProcess, TerminalEmulator, NetworkTool, WebServer, ContainerRuntime, SshClient,
};
inline constexpr std::size_t kProcessClassCount = 27;

enum class FileClass : std::uint8_t {
  DocumentFile, SpreadsheetFile, PresentationFile, PdfFile, ImageFile, VideoFile, AudioFile, ArchiveFile,
  DatabaseFile, SourceFile, ExecutableFile, LibraryFile, ScriptFile, ShortcutFile, PersistenceFile,
  CredentialFile, KeyMaterialFile, ConfigFile, LogFile, BackupFile, VmDiskFile, TempFile, RansomExtensionFile,
  RansomNoteFile, DecoyFile, HoneyFile, OtherFile, Directory, CertificateFile, BrowserProfileFile, WalletFile,
  MailStoreFile, DiskImageFile, SystemBinaryFile, KernelModuleFile, ScheduledTaskFile, ServiceUnitFile,
  ShellProfileFile, TextFile, FontFile,
};
inline constexpr std::size_t kFileClassCount = 40;

enum class RegistryClass : std::uint8_t {
  RunKeyUser, RunKeyMachine, ServiceKey, SecurityPolicyKey, ShellExtensionKey, StartupApprovedKey, IfeoKey,
  OtherKeyUser, OtherKeyMachine, WinlogonKey, AppinitKey, ComClassKey, BrowserPolicyKey, DefenderPolicyKey,
};
inline constexpr std::size_t kRegistryClassCount = 14;

enum class NetworkClass : std::uint8_t {
  TcpWeb, TcpSmb, TcpRdp, TcpSsh, TcpOther, UdpDns, UdpOther, LoopbackSocket, TcpMail, TcpFtp, TcpDatabase,
  TcpAltWeb,
};
inline constexpr std::size_t kNetworkClassCount = 12;

enum class ObjectClass : std::uint8_t {
  BackupStore, RecoveryConfig, ServiceTarget, EventLog, SecurityControl, KernelSpace,
};
inline constexpr std::size_t kObjectClassCount = 6;

enum class ActionToken : std::uint8_t {
  Start, Exit, OpenProcessQuery, OpenProcessRead, OpenProcessWrite, OpenProcessAll, AllocVirtualMem,
  WriteProcessMem, ResumeThread, CreateRemoteThread, QueueApc, SetThreadContext, LoadImage, ReadFile, WriteFile,
  Rename, Delete, EnumerateDir, CreateRegKey, SetRegValue, Connect, DeleteShadowCopy, DeleteBackup,
  DisableRecovery, StopService, ChangePermission, LoadKernelModule, PtraceAttach, SetPreload, ClearEventLog,
  DisableSecurityTool, ScheduleTask, CreateService, MountVolume,
};
inline constexpr std::size_t kActionTokenCount = 34;

enum class ModifierToken : std::uint8_t {
  HighEntropy, ExtensionChanged, HoneyHit, CrossProcess, FromTempPath, FromUserWritablePath, FromNetworkShare,
  HiddenName, DoubleExtension, EncodedCommand, ForcedFlag, QuietFlag, Repeat2, Repeat4, Repeat8, Repeat32,
  RepeatMany,
};
inline constexpr std::size_t kModifierTokenCount = 17;

// Member words; static text. An index outside the enumeration gives "<UNK>".
std::string_view process_class_name(ProcessClass c);
std::string_view file_class_name(FileClass c);
std::string_view registry_class_name(RegistryClass c);
std::string_view network_class_name(NetworkClass c);
std::string_view object_class_name(ObjectClass c);
std::string_view action_token_name(ActionToken a);
std::string_view modifier_token_name(ModifierToken m);

// The variants of an entity token; the value is the variant index.
enum class EntityKind : std::uint8_t { UnverifiedBinary = 0, Process = 1, File = 2, Registry = 3, Network = 4, Object = 5 };

// The thing an action is done by or done to, in its compact two-byte form:
// the variant index, then the carried class's member index (0, and without
// meaning, for the unverified binary).
struct EntityToken {
  std::uint8_t variant = 0;
  std::uint8_t member = 0;

  static constexpr EntityToken unverified_binary() { return {.variant = 0, .member = 0}; }
  static constexpr EntityToken process(ProcessClass c) { return {.variant = 1, .member = static_cast<std::uint8_t>(c)}; }
  static constexpr EntityToken file(FileClass c) { return {.variant = 2, .member = static_cast<std::uint8_t>(c)}; }
  static constexpr EntityToken registry(RegistryClass c) { return {.variant = 3, .member = static_cast<std::uint8_t>(c)}; }
  static constexpr EntityToken network(NetworkClass c) { return {.variant = 4, .member = static_cast<std::uint8_t>(c)}; }
  static constexpr EntityToken object(ObjectClass c) { return {.variant = 5, .member = static_cast<std::uint8_t>(c)}; }

  // The unverified binary or a process (variants 0 and 1).
  constexpr bool process_like() const { return variant <= 1; }
  constexpr bool is_file() const { return variant == 2; }
  bool operator==(const EntityToken&) const = default;
};

// "UNVERIFIED_BINARY", or the word of the carried class; "<UNK>" for a
// token whose bytes name no variant or no member.
std::string_view entity_token_name(EntityToken t);

struct TokenVocabulary {
  std::vector<std::string> tokens;                      // id = position
  std::map<std::string, std::uint16_t, std::less<>> ids;  // word -> id

  std::optional<std::uint16_t> id_of(std::string_view word) const;
};

// The five special tokens, the unverified binary, then every member of the
// seven enumerations in order, each word once: 156 dense ids.
TokenVocabulary build_token_vocabulary();

// Lower-case hex SHA-256 over the 32-bit little-endian 1, then every token
// in id order followed by one zero byte.
std::string vocabulary_fingerprint(const TokenVocabulary& vocabulary);

// The event flags that become modifier tokens, in the order they are emitted.
struct ModifierFlags {
  bool high_entropy = false;
  bool extension_changed = false;
  bool honey_hit = false;
  bool from_temp_path = false;
  bool hidden_name = false;
  bool double_extension = false;
  bool forced_flag = false;
  bool encoded_command = false;
  bool operator==(const ModifierFlags&) const = default;
};

// CROSS_PROCESS first when `cross_process`, then one token per set flag in
// the flag order above (so FORCED_FLAG precedes ENCODED_COMMAND).
std::vector<ModifierToken> modifier_tokens(bool cross_process, const ModifierFlags& flags);

}  // namespace velk::mosk
