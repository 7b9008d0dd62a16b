// What a process is and what kind of file it touches: the classifiers that
// pick the process and file tokens of an event, three traits of a file path
// and the ransom-note name test they share with the detector.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velk/mosk/args.h"
#include "velk/mosk/tokenizer.h"

namespace velk::mosk {

class ProcessGraph;

// The text after the last "/" or "\" with ASCII letters lower-cased.
std::string file_name_lower(std::string_view path);

// The class of an image by its file name (a final ".exe" dropped), matched
// exactly. VerifiedBinary (code 0) means the name has no class; ServiceHost
// is never answered.
ProcessClass classify_process_image(std::string_view image_path);

// Where the actor lookup asks for a process's token first.
class ProcessTokenSource {
 public:
  virtual ~ProcessTokenSource() = default;
  // The token held for `pid`, if any (of any entity kind).
  virtual std::optional<EntityToken> process_token(std::uint32_t pid) const = 0;
};

// The process graph as a token source.
class GraphProcessTokens final : public ProcessTokenSource {
 public:
  explicit GraphProcessTokens(const ProcessGraph& graph) : graph_(graph) {}
  std::optional<EntityToken> process_token(std::uint32_t pid) const override;

 private:
  const ProcessGraph& graph_;
};

struct ActorProcess {
  std::uint32_t pid = 0;
  EntityToken token;
  bool operator==(const ActorProcess&) const = default;
};

// The token the source holds for `pid` when it is the unverified binary or a
// process class; otherwise the class of `image_path`, or the unverified
// binary when that has no class.
ActorProcess actor_process_class(const ProcessTokenSource& source, std::uint32_t pid, std::string_view image_path);
ActorProcess actor_process_class(const ProcessGraph& graph, std::uint32_t pid, std::string_view image_path);

// The file class of a path. Never HoneyFile, Directory or SystemBinaryFile:
// those come from other facts.
FileClass classify_file_path(std::string_view path);

struct FilePathTraits {
  bool staging_path = false;
  bool hidden_name = false;
  bool double_extension = false;
  bool operator==(const FilePathTraits&) const = default;
};

// staging_path: is_staging_path. hidden_name: the name begins with "." and
// is longer than one character. double_extension: an executable, script or
// ransom-extension file whose inner extension ("pdf" of "a.pdf.exe") is a
// document, spreadsheet, PDF or image.
FilePathTraits file_path_traits(std::string_view path, FileClass file_class);

// Below /tmp/, /var/tmp/ or /dev/shm/, or holding /appdata/local/temp/ or
// /downloads/ (any letter case, "\" read as "/").
bool is_staging_path(std::string_view path);

// The note-name test on a file name (the last path component): a text-like
// extension and a stem that speaks of decrypting, restoring or reading.
bool is_ransom_note_name(std::string_view name);

}  // namespace velk::mosk
