/*
 * Maps the numeric classes, actions and modifiers of a sentence to fixed words, and builds from
 * the same tables the vocabulary that numbers those words. Name lookups index a table by enum
 * value and fall back to an unknown word. The vocabulary adds the tables in a set order, so a
 * word's id depends on all that comes before it. A fingerprint over the ordered words lets two
 * vocabularies be compared, and a last function lists the modifier tokens of an edge in a fixed
 * order.
 */
#include "velk/mosk/tokenizer.h"

#include <array>
#include <span>

#include "support/hash.h"

namespace velk::mosk {
namespace {

constexpr std::string_view kUnknown = "<UNK>";

// In this table and those below, a word's position is the numeric value of its enum member, so a
// new word has to go where its member stands. The array size comes from the class count: too many
// words fail to compile, while too few leave empty words at the end.
constexpr std::array<std::string_view, kProcessClassCount> kProcessWords = {
    "VERIFIED_BINARY", "BROWSER_PROCESS", "SYSTEM_PROCESS", "OFFICE_PROCESS", "SCRIPT_HOST", "SHELL_PROCESS",
    "INSTALLER_PROCESS", "SERVICE_HOST", "DEV_TOOL", "SECURITY_TOOL", "BACKUP_TOOL", "ARCHIVER_PROCESS",
    "PACKAGE_MANAGER", "REMOTE_ADMIN_TOOL", "DATABASE_PROCESS", "MAIL_CLIENT", "MEDIA_PLAYER", "CHAT_CLIENT",
    "VIRTUALIZATION_PROCESS", "FILE_MANAGER", "CREDENTIAL_AUTHORITY", "PRODUCT_PROCESS", "TERMINAL_EMULATOR",
    "NETWORK_TOOL", "WEB_SERVER", "CONTAINER_RUNTIME", "SSH_CLIENT"};

constexpr std::array<std::string_view, kFileClassCount> kFileWords = {
    "DOCUMENT_FILE", "SPREADSHEET_FILE", "PRESENTATION_FILE", "PDF_FILE", "IMAGE_FILE", "VIDEO_FILE",
    "AUDIO_FILE", "ARCHIVE_FILE", "DATABASE_FILE", "SOURCE_FILE", "EXECUTABLE_FILE", "LIBRARY_FILE",
    "SCRIPT_FILE", "SHORTCUT_FILE", "PERSISTENCE_FILE", "CREDENTIAL_FILE", "KEY_MATERIAL_FILE", "CONFIG_FILE",
    "LOG_FILE", "BACKUP_FILE", "VM_DISK_FILE", "TEMP_FILE", "RANSOM_EXTENSION_FILE", "RANSOM_NOTE_FILE",
    "DECOY_FILE", "HONEY_FILE", "OTHER_FILE", "DIRECTORY", "CERTIFICATE_FILE", "BROWSER_PROFILE_FILE",
    "WALLET_FILE", "MAIL_STORE_FILE", "DISK_IMAGE_FILE", "SYSTEM_BINARY_FILE", "KERNEL_MODULE_FILE",
    "SCHEDULED_TASK_FILE", "SERVICE_UNIT_FILE", "SHELL_PROFILE_FILE", "TEXT_FILE", "FONT_FILE"};

constexpr std::array<std::string_view, kRegistryClassCount> kRegistryWords = {
    "RUN_KEY_USER", "RUN_KEY_MACHINE", "SERVICE_KEY", "SECURITY_POLICY_KEY", "SHELL_EXTENSION_KEY",
    "STARTUP_APPROVED_KEY", "IFEO_KEY", "OTHER_KEY_USER", "OTHER_KEY_MACHINE", "WINLOGON_KEY", "APPINIT_KEY",
    "COM_CLASS_KEY", "BROWSER_POLICY_KEY", "DEFENDER_POLICY_KEY"};

constexpr std::array<std::string_view, kNetworkClassCount> kNetworkWords = {
    "TCP_WEB", "TCP_SMB", "TCP_RDP", "TCP_SSH", "TCP_OTHER", "UDP_DNS", "UDP_OTHER", "LOOPBACK_SOCKET",
    "TCP_MAIL", "TCP_FTP", "TCP_DATABASE", "TCP_ALT_WEB"};

constexpr std::array<std::string_view, kObjectClassCount> kObjectWords = {
    "BACKUP_STORE", "RECOVERY_CONFIG", "SERVICE_TARGET", "EVENT_LOG", "SECURITY_CONTROL", "KERNEL_SPACE"};

constexpr std::array<std::string_view, kActionTokenCount> kActionWords = {
    "START", "EXIT", "OPEN_PROCESS_QUERY", "OPEN_PROCESS_READ", "OPEN_PROCESS_WRITE", "OPEN_PROCESS_ALL",
    "ALLOC_VIRTUAL_MEM", "WRITE_PROCESS_MEM", "RESUME_THREAD", "CREATE_REMOTE_THREAD", "QUEUE_APC",
    "SET_THREAD_CONTEXT", "LOAD_IMAGE", "READ_FILE", "WRITE_FILE", "RENAME", "DELETE", "ENUMERATE_DIR",
    "CREATE_REG_KEY", "SET_REG_VALUE", "CONNECT", "DELETE_SHADOW_COPY", "DELETE_BACKUP", "DISABLE_RECOVERY",
    "STOP_SERVICE", "CHANGE_PERMISSION", "LOAD_KERNEL_MODULE", "PTRACE_ATTACH", "SET_PRELOAD", "CLEAR_EVENT_LOG",
    "DISABLE_SECURITY_TOOL", "SCHEDULE_TASK", "CREATE_SERVICE", "MOUNT_VOLUME"};

constexpr std::array<std::string_view, kModifierTokenCount> kModifierWords = {
    "HIGH_ENTROPY", "EXTENSION_CHANGED", "HONEY_HIT", "CROSS_PROCESS", "FROM_TEMP_PATH",
    "FROM_USER_WRITABLE_PATH", "FROM_NETWORK_SHARE", "HIDDEN_NAME", "DOUBLE_EXTENSION", "ENCODED_COMMAND",
    "FORCED_FLAG", "QUIET_FLAG", "REPEAT_2", "REPEAT_4", "REPEAT_8", "REPEAT_32", "REPEAT_MANY"};

template <std::size_t N>
std::string_view word_at(const std::array<std::string_view, N>& words, std::uint8_t index) {
  // The index can come from a raw token byte, so it is checked against the table size. With a
  // table of 12 words, index 11 gives the last word and 12 gives the unknown word.
  return index < N ? words[index] : kUnknown;
}

}  // namespace

std::string_view process_class_name(ProcessClass c) { return word_at(kProcessWords, static_cast<std::uint8_t>(c)); }
std::string_view file_class_name(FileClass c) { return word_at(kFileWords, static_cast<std::uint8_t>(c)); }
std::string_view registry_class_name(RegistryClass c) {
  return word_at(kRegistryWords, static_cast<std::uint8_t>(c));
}
std::string_view network_class_name(NetworkClass c) { return word_at(kNetworkWords, static_cast<std::uint8_t>(c)); }
std::string_view object_class_name(ObjectClass c) { return word_at(kObjectWords, static_cast<std::uint8_t>(c)); }
std::string_view action_token_name(ActionToken a) { return word_at(kActionWords, static_cast<std::uint8_t>(a)); }
std::string_view modifier_token_name(ModifierToken m) {
  return word_at(kModifierWords, static_cast<std::uint8_t>(m));
}

std::string_view entity_token_name(EntityToken t) {
  // The variant picks the table and the member picks the word in it. An unverified binary has one
  // word for all members. There is no default case; a variant byte outside the enum falls out of
  // the switch to the unknown word.
  switch (static_cast<EntityKind>(t.variant)) {
    case EntityKind::UnverifiedBinary: return kUnverifiedBinaryWord;
    case EntityKind::Process: return word_at(kProcessWords, t.member);
    case EntityKind::File: return word_at(kFileWords, t.member);
    case EntityKind::Registry: return word_at(kRegistryWords, t.member);
    case EntityKind::Network: return word_at(kNetworkWords, t.member);
    case EntityKind::Object: return word_at(kObjectWords, t.member);
  }
  return kUnknown;
}

std::optional<std::uint16_t> TokenVocabulary::id_of(std::string_view word) const {
  // A word that is not in the vocabulary gives nullopt, not the id of the unknown word, so the
  // caller has to choose the fallback.
  auto it = ids.find(word);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// Gives each new word the current token count as its id, so tokens[id] is the word and ids run
// from 0 without gaps. The order of the calls below fixes the numbering: a word added to the
// process table shifts the ids of the files, registry, network, object, action and modifier words
// after it. Data stored with old ids would then no longer match.
TokenVocabulary build_token_vocabulary() {
  TokenVocabulary v;
  auto add = [&v](std::string_view word) {
    if (v.ids.find(word) != v.ids.end()) return;  // each word once, so ids stay dense
    v.ids.emplace(std::string(word), static_cast<std::uint16_t>(v.tokens.size()));
    v.tokens.emplace_back(word);
  };
  for (std::string_view w : kSpecialTokens) add(w);
  add(kUnverifiedBinaryWord);
  auto add_all = [&add](std::span<const std::string_view> words) {
    for (std::string_view w : words) add(w);
  };
  add_all(kProcessWords);
  add_all(kFileWords);
  add_all(kRegistryWords);
  add_all(kNetworkWords);
  add_all(kObjectWords);
  add_all(kActionWords);
  add_all(kModifierWords);
  return v;
}

// Hashes a four-byte format prefix and then the words in id order, so a word added, changed or
// moved gives a different fingerprint.
std::string vocabulary_fingerprint(const TokenVocabulary& vocabulary) {
  Sha256 h;
  constexpr std::uint8_t kFormat[4] = {1, 0, 0, 0};
  h.update(std::span<const std::uint8_t>(kFormat));
  constexpr std::uint8_t kZero[1] = {0};
  // The zero byte after each word marks where it ends. Without it, the words AB, C and the words
  // A, BC would feed the same bytes and share a fingerprint.
  for (const std::string& t : vocabulary.tokens) {
    h.update(std::string_view(t));
    h.update(std::span<const std::uint8_t>(kZero));
  }
  const Digest32 d = h.finish();
  return to_hex(std::span<const std::uint8_t>(d));
}

// The output order is set here and is not the enum order: the cross-process token comes first, and
// the forced flag precedes the encoded command. An edge that is cross-process with high entropy
// and a hidden name gives CrossProcess, HighEntropy, HiddenName. With nothing set the result is
// empty.
std::vector<ModifierToken> modifier_tokens(bool cross_process, const ModifierFlags& f) {
  std::vector<ModifierToken> out;
  if (cross_process) out.push_back(ModifierToken::CrossProcess);
  const std::pair<bool, ModifierToken> in_order[] = {
      {f.high_entropy, ModifierToken::HighEntropy},       {f.extension_changed, ModifierToken::ExtensionChanged},
      {f.honey_hit, ModifierToken::HoneyHit},             {f.from_temp_path, ModifierToken::FromTempPath},
      {f.hidden_name, ModifierToken::HiddenName},         {f.double_extension, ModifierToken::DoubleExtension},
      {f.forced_flag, ModifierToken::ForcedFlag},         {f.encoded_command, ModifierToken::EncodedCommand},
  };
  for (const auto& [set, token] : in_order) {
    if (set) out.push_back(token);
  }
  return out;
}

}  // namespace velk::mosk
