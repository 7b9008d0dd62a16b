// Fuzz entry: the input taken at once as a command line, a file path and an
// image name, through every classifier of the mosk engine. Checks: the
// process classifier never answers the service host; the path classifier
// never answers a class that only other facts set; the double extension is
// only found on executables, scripts and ransom extensions; the file name is
// one lower-case component; the destructive-command classifier ignores
// ASCII case; the actor lookup without a held token follows the image.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/strings.h"
#include "velk/mosk/classify.h"
#include "velk/mosk/destructive.h"
#include "velk/mosk/ransom.h"

namespace {

using velk::mosk::EntityToken;
using velk::mosk::FileClass;
using velk::mosk::ProcessClass;

class NoTokens final : public velk::mosk::ProcessTokenSource {
 public:
  std::optional<EntityToken> process_token(std::uint32_t) const override { return std::nullopt; }
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const ProcessClass image = velk::mosk::classify_process_image(text);
  check(image != ProcessClass::ServiceHost && static_cast<std::size_t>(image) < velk::mosk::kProcessClassCount);
  const auto actor = velk::mosk::actor_process_class(NoTokens{}, 5, text);
  check(actor.pid == 5);
  check(actor.token == (image == ProcessClass::VerifiedBinary ? EntityToken::unverified_binary()
                                                               : EntityToken::process(image)));

  const std::string name = velk::mosk::file_name_lower(text);
  check(name.find_first_of("/\\") == std::string::npos);
  check(velk::to_lower_ascii(name) == name);

  const FileClass file = velk::mosk::classify_file_path(text);
  check(static_cast<std::size_t>(file) < velk::mosk::kFileClassCount);
  check(file != FileClass::HoneyFile && file != FileClass::Directory && file != FileClass::SystemBinaryFile);
  for (FileClass c : {file, FileClass::ExecutableFile, FileClass::DocumentFile}) {
    const auto traits = velk::mosk::file_path_traits(text, c);
    check(traits.staging_path == velk::mosk::is_staging_path(text));
    if (traits.double_extension) {
      check(c == FileClass::ExecutableFile || c == FileClass::ScriptFile || c == FileClass::RansomExtensionFile);
    }
  }
  (void)velk::mosk::is_ransom_note_name(name);

  const auto kind = velk::mosk::classify_destructive_command(text);
  if (kind) check(static_cast<unsigned>(*kind) <= 3);
  check(velk::mosk::classify_destructive_command(velk::to_upper_ascii(text)) == kind);

  const std::vector<std::string_view> words = velk::mosk::command_words(text);
  if (words.size() >= 2) check(velk::mosk::args_contain_pair(words, words[0], words[1]));
  if (!words.empty()) check(velk::mosk::has_flag(words, words.back()));
  return 0;
}
