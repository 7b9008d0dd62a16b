/*
 * Pins the token vocabulary: its words, the id of each, the digest over them, and the words that
 * enum members and entity tokens map to. The expected list and digest are made here without the
 * library's own builder, so a library change cannot silently change the expectation too. An id is
 * a word's position, which makes order as binding as spelling: a word put in the middle moves all
 * later ids and changes the fingerprint. The last test fixes the order in which modifiers come
 * out.
 */
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/mosk/tokenizer.h"

namespace velk::mosk {
namespace {

// The vocabulary word by word, written out independently of the library.
const std::vector<std::string> kExpectedWords = {
    "<PAD>", "<BOS>", "<EOS>", "<UNK>", "<SEP>", "UNVERIFIED_BINARY",
    // process classes
    "VERIFIED_BINARY", "BROWSER_PROCESS", "SYSTEM_PROCESS", "OFFICE_PROCESS", "SCRIPT_HOST", "SHELL_PROCESS",
    "INSTALLER_PROCESS", "SERVICE_HOST", "DEV_TOOL", "SECURITY_TOOL", "BACKUP_TOOL", "ARCHIVER_PROCESS",
    "PACKAGE_MANAGER", "REMOTE_ADMIN_TOOL", "DATABASE_PROCESS", "MAIL_CLIENT", "MEDIA_PLAYER", "CHAT_CLIENT",
    "VIRTUALIZATION_PROCESS", "FILE_MANAGER", "CREDENTIAL_AUTHORITY", "PRODUCT_PROCESS", "TERMINAL_EMULATOR",
    "NETWORK_TOOL", "WEB_SERVER", "CONTAINER_RUNTIME", "SSH_CLIENT",
    // file classes
    "DOCUMENT_FILE", "SPREADSHEET_FILE", "PRESENTATION_FILE", "PDF_FILE", "IMAGE_FILE", "VIDEO_FILE", "AUDIO_FILE",
    "ARCHIVE_FILE", "DATABASE_FILE", "SOURCE_FILE", "EXECUTABLE_FILE", "LIBRARY_FILE", "SCRIPT_FILE",
    "SHORTCUT_FILE", "PERSISTENCE_FILE", "CREDENTIAL_FILE", "KEY_MATERIAL_FILE", "CONFIG_FILE", "LOG_FILE",
    "BACKUP_FILE", "VM_DISK_FILE", "TEMP_FILE", "RANSOM_EXTENSION_FILE", "RANSOM_NOTE_FILE", "DECOY_FILE",
    "HONEY_FILE", "OTHER_FILE", "DIRECTORY", "CERTIFICATE_FILE", "BROWSER_PROFILE_FILE", "WALLET_FILE",
    "MAIL_STORE_FILE", "DISK_IMAGE_FILE", "SYSTEM_BINARY_FILE", "KERNEL_MODULE_FILE", "SCHEDULED_TASK_FILE",
    "SERVICE_UNIT_FILE", "SHELL_PROFILE_FILE", "TEXT_FILE", "FONT_FILE",
    // registry classes
    "RUN_KEY_USER", "RUN_KEY_MACHINE", "SERVICE_KEY", "SECURITY_POLICY_KEY", "SHELL_EXTENSION_KEY",
    "STARTUP_APPROVED_KEY", "IFEO_KEY", "OTHER_KEY_USER", "OTHER_KEY_MACHINE", "WINLOGON_KEY", "APPINIT_KEY",
    "COM_CLASS_KEY", "BROWSER_POLICY_KEY", "DEFENDER_POLICY_KEY",
    // network classes
    "TCP_WEB", "TCP_SMB", "TCP_RDP", "TCP_SSH", "TCP_OTHER", "UDP_DNS", "UDP_OTHER", "LOOPBACK_SOCKET", "TCP_MAIL",
    "TCP_FTP", "TCP_DATABASE", "TCP_ALT_WEB",
    // object classes
    "BACKUP_STORE", "RECOVERY_CONFIG", "SERVICE_TARGET", "EVENT_LOG", "SECURITY_CONTROL", "KERNEL_SPACE",
    // actions
    "START", "EXIT", "OPEN_PROCESS_QUERY", "OPEN_PROCESS_READ", "OPEN_PROCESS_WRITE", "OPEN_PROCESS_ALL",
    "ALLOC_VIRTUAL_MEM", "WRITE_PROCESS_MEM", "RESUME_THREAD", "CREATE_REMOTE_THREAD", "QUEUE_APC",
    "SET_THREAD_CONTEXT", "LOAD_IMAGE", "READ_FILE", "WRITE_FILE", "RENAME", "DELETE", "ENUMERATE_DIR",
    "CREATE_REG_KEY", "SET_REG_VALUE", "CONNECT", "DELETE_SHADOW_COPY", "DELETE_BACKUP", "DISABLE_RECOVERY",
    "STOP_SERVICE", "CHANGE_PERMISSION", "LOAD_KERNEL_MODULE", "PTRACE_ATTACH", "SET_PRELOAD", "CLEAR_EVENT_LOG",
    "DISABLE_SECURITY_TOOL", "SCHEDULE_TASK", "CREATE_SERVICE", "MOUNT_VOLUME",
    // modifiers
    "HIGH_ENTROPY", "EXTENSION_CHANGED", "HONEY_HIT", "CROSS_PROCESS", "FROM_TEMP_PATH", "FROM_USER_WRITABLE_PATH",
    "FROM_NETWORK_SHARE", "HIDDEN_NAME", "DOUBLE_EXTENSION", "ENCODED_COMMAND", "FORCED_FLAG", "QUIET_FLAG",
    "REPEAT_2", "REPEAT_4", "REPEAT_8", "REPEAT_32", "REPEAT_MANY"};

// SHA-256 straight through OpenSSL, over the bytes the fingerprint is defined on.
std::string evp_fingerprint(const std::vector<std::string>& words) {
  // The length 4 is needed because the literal holds zero bytes; without it the string would end
  // after 01.
  std::string bytes("\x01\x00\x00\x00", 4);
  for (const std::string& w : words) {
    bytes += w;
    // The zero byte makes word borders count: {"AB"} gives 41 42 00, while {"A", "B"} gives 41 00
    // 42 00.
    bytes.push_back('\0');
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len, which is 32 for SHA-256.
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr), 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High half of the byte first, then the low half: 0x3a becomes "3a", so 32 bytes give 64
  // lower-case characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

TEST(TokenVocabulary, HoldsEveryWordAtItsDenseId) {
  const TokenVocabulary v = build_token_vocabulary();
  // Guards the list above as well: a forgotten comma would join two neighbouring literals into one
  // word and leave 155.
  ASSERT_EQ(kExpectedWords.size(), 156u);
  EXPECT_EQ(v.tokens, kExpectedWords);
  ASSERT_EQ(v.ids.size(), 156u);
  // This also shows that no word occurs twice, since id_of could not return two different
  // positions for the same word.
  for (std::size_t i = 0; i < kExpectedWords.size(); ++i) EXPECT_EQ(v.id_of(kExpectedWords[i]), i) << kExpectedWords[i];

  // Mostly the borders of the groups: 27 process classes take ids 6 to 32, 40 file classes 33 to
  // 72, 34 actions 105 to 138. The numbers are written out, so a shift is noticed even if the word
  // list was edited along with the library. When a group grows, the landmarks behind it have to
  // move.
  const std::pair<std::string_view, int> landmarks[] = {{"<PAD>", 0},         {"UNVERIFIED_BINARY", 5},
                                                        {"VERIFIED_BINARY", 6}, {"SSH_CLIENT", 32},
                                                        {"DOCUMENT_FILE", 33}, {"FONT_FILE", 72},
                                                        {"BACKUP_STORE", 99},  {"START", 105},
                                                        {"MOUNT_VOLUME", 138}, {"HIGH_ENTROPY", 139},
                                                        {"REPEAT_MANY", 155}};
  for (const auto& [word, id] : landmarks) EXPECT_EQ(v.id_of(word), id) << word;
  EXPECT_EQ(v.id_of("NOT_A_TOKEN"), std::nullopt);
  // Lookup goes by exact case: START has id 105, its lower-case form has none.
  EXPECT_EQ(v.id_of("start"), std::nullopt);
  EXPECT_EQ(v.ids.size(), 156u);  // asking did not add anything
}

TEST(TokenVocabulary, FingerprintIsTheDigestOfTheDefinedBytes) {
  const TokenVocabulary a = build_token_vocabulary();
  const std::string fp = vocabulary_fingerprint(a);
  EXPECT_EQ(fp, evp_fingerprint(kExpectedWords));
  EXPECT_EQ(fp.size(), 64u);

  // Two separate builds must agree in order, ids and digest, or ids made with one could not be
  // read with the other.
  const TokenVocabulary b = build_token_vocabulary();
  EXPECT_EQ(b.tokens, a.tokens);
  EXPECT_EQ(b.ids, a.ids);
  EXPECT_EQ(vocabulary_fingerprint(b), fp);

  // A single-token vocabulary hashes exactly 01 00 00 00 41 00.
  TokenVocabulary one;
  // ids is left unfilled here, so the digest has to come from tokens alone.
  one.tokens = {"A"};
  EXPECT_EQ(vocabulary_fingerprint(one), evp_fingerprint({"A"}));
  TokenVocabulary changed = a;
  // Replacing one word at the very end, with the count unchanged, must be enough to change the
  // digest.
  changed.tokens.back() = "REPEAT_LOTS";
  EXPECT_NE(vocabulary_fingerprint(changed), fp);
}

TEST(TokenWords, EachEnumerationGivesItsWordsAndEntityTokensTheirClassWord) {
  // Apart from the modifier, these are the last words of their groups, where a name table with an
  // entry missing or added in the middle shows up.
  EXPECT_EQ(process_class_name(ProcessClass::SshClient), "SSH_CLIENT");
  EXPECT_EQ(file_class_name(FileClass::FontFile), "FONT_FILE");
  EXPECT_EQ(registry_class_name(RegistryClass::DefenderPolicyKey), "DEFENDER_POLICY_KEY");
  EXPECT_EQ(network_class_name(NetworkClass::TcpAltWeb), "TCP_ALT_WEB");
  EXPECT_EQ(object_class_name(ObjectClass::KernelSpace), "KERNEL_SPACE");
  EXPECT_EQ(action_token_name(ActionToken::MountVolume), "MOUNT_VOLUME");
  EXPECT_EQ(modifier_token_name(ModifierToken::ForcedFlag), "FORCED_FLAG");
  // The 27 process words belong to members 0 to 26, so 27 is the first value past the end and must
  // fall back to <UNK>.
  EXPECT_EQ(process_class_name(static_cast<ProcessClass>(27)), "<UNK>");

  EXPECT_EQ(entity_token_name(EntityToken::unverified_binary()), "UNVERIFIED_BINARY");
  EXPECT_EQ(entity_token_name(EntityToken::process(ProcessClass::ScriptHost)), "SCRIPT_HOST");
  EXPECT_EQ(entity_token_name(EntityToken::file(FileClass::DecoyFile)), "DECOY_FILE");
  EXPECT_EQ(entity_token_name(EntityToken::registry(RegistryClass::IfeoKey)), "IFEO_KEY");
  EXPECT_EQ(entity_token_name(EntityToken::network(NetworkClass::UdpDns)), "UDP_DNS");
  EXPECT_EQ(entity_token_name(EntityToken::object(ObjectClass::EventLog)), "EVENT_LOG");
  // Both indexes are checked against their ends: the six kinds of token take variants 0 to 5, and
  // the 40 file words take members 0 to 39.
  EXPECT_EQ(entity_token_name(EntityToken{.variant = 6, .member = 0}), "<UNK>");
  EXPECT_EQ(entity_token_name(EntityToken{.variant = 2, .member = 40}), "<UNK>");

  // The compact form: variant index, then member index.
  const EntityToken t = EntityToken::network(NetworkClass::TcpRdp);
  // Network is variant 4, counted from the unverified binary at 0; TCP_RDP follows TCP_WEB and
  // TCP_SMB, which makes it member 2.
  EXPECT_EQ(t.variant, 4);
  EXPECT_EQ(t.member, 2);
  // An unverified binary is made by its own factory and not by process(), yet it counts as
  // process-like, so a check for process classes alone would miss it.
  EXPECT_TRUE(EntityToken::unverified_binary().process_like());
  EXPECT_TRUE(EntityToken::process(ProcessClass::VerifiedBinary).process_like());
  EXPECT_FALSE(EntityToken::file(FileClass::DocumentFile).process_like());
}

TEST(ModifierTokens, FollowTheFlagOrderNotTheMemberOrder) {
  using M = ModifierToken;
  EXPECT_TRUE(modifier_tokens(false, {}).empty());
  // CrossProcess comes from the separate bool and not from the flags, so it can appear alone.
  EXPECT_EQ(modifier_tokens(true, {}), std::vector<M>{M::CrossProcess});
  const ModifierFlags all{.high_entropy = true, .extension_changed = true, .honey_hit = true, .from_temp_path = true,
                          .hidden_name = true, .double_extension = true, .forced_flag = true,
                          .encoded_command = true};
  // CrossProcess leads although its vocabulary id, 142, is higher than that of HighEntropy, 139.
  // Sorting the result by id would therefore break this order.
  EXPECT_EQ(modifier_tokens(true, all),
            (std::vector<M>{M::CrossProcess, M::HighEntropy, M::ExtensionChanged, M::HoneyHit, M::FromTempPath,
                            M::HiddenName, M::DoubleExtension, M::ForcedFlag, M::EncodedCommand}));
  // The pair whose two orders differ: the vocabulary has ENCODED_COMMAND (148) before FORCED_FLAG
  // (149), the output has them the other way round.
  const ModifierFlags two{.high_entropy = false, .extension_changed = false, .honey_hit = false,
                          .from_temp_path = false, .hidden_name = false, .double_extension = false,
                          .forced_flag = true, .encoded_command = true};
  EXPECT_EQ(modifier_tokens(false, two), (std::vector<M>{M::ForcedFlag, M::EncodedCommand}));
}

}  // namespace
}  // namespace velk::mosk
