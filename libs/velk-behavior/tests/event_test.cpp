// The event model's path functions and the watcher's file events.
#include "velk/behavior/event.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::behavior {
namespace {

// Going through every code up to kEventKindCount catches a kind added without a word, or with a
// word that another kind already uses.
TEST(BehaviorEvent, KindWordsRoundTripAndAreCaseSensitive) {
  for (std::uint8_t code = 0; code < kEventKindCount; ++code) {
    const auto kind = static_cast<EventKind>(code);
    EXPECT_EQ(kind_from_word(kind_word(kind)), kind) << int(code);
  }
  EXPECT_EQ(kind_word(EventKind::FileRename), "file_rename");
  EXPECT_EQ(kind_word(EventKind::HandleOpen), "handle_open");
  EXPECT_EQ(kind_from_word("File_write"), std::nullopt);
  // A code outside the known range gives an empty word instead of failing.
  EXPECT_EQ(kind_word(static_cast<EventKind>(12)), "");
}

TEST(BehaviorEvent, PathFunctions) {
  struct Case {
    std::string path, basename, extension, cls;
  };
  // Trailing separators are dropped before the last part is taken, so dir/sub/ gives sub and //
  // gives nothing. The extension is what follows the last dot of that part, in lower case: a dot
  // in a folder name is ignored, while the leading dot of .bashrc counts.
  const Case cases[] = {
      {"C:\\Users\\a\\Doc.TXT", "Doc.TXT", "txt", "document"},
      {"dir/sub/", "sub", "", "other"},
      {"name", "name", "", "other"},
      {"//", "", "", "other"},
      {"Report.DOCX", "Report.DOCX", "docx", "document"},
      {"archive.tar.gz", "archive.tar.gz", "gz", "other"},
      {"ends.", "ends.", "", "other"},
      {"C:\\x.y\\name", "name", "", "other"},
      {".bashrc", ".bashrc", "bashrc", "other"},
      {"a/b/photo.WNCRY", "photo.WNCRY", "wncry", "ransom_extension"},
      {"data.Json", "data.Json", "json", "document"},
      {"tool.exe", "tool.exe", "exe", "other"},
      {"x\\y.locky\\", "y.locky", "locky", "ransom_extension"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_basename(c.path), c.basename) << c.path;
    EXPECT_EQ(file_extension_lower(c.path), c.extension) << c.path;
    EXPECT_EQ(classify_file_extension(c.path), c.cls) << c.path;
  }
}

TEST(BehaviorEvent, WatcherFileEvents) {
  struct Case {
    std::string path;
    bool renamed;
    EventKind kind;
  };
  // The second row was not renamed but still becomes a rename event, because its extension is in
  // the ransom class; an ordinary new file stays a write.
  const Case cases[] = {
      {"C:\\u\\moved.docx", true, EventKind::FileRename},
      {"C:\\u\\new.locky", false, EventKind::FileRename},
      {"C:\\u\\new.txt", false, EventKind::FileWrite},
  };
  for (const Case& c : cases) {
    const BehaviorEvent e = file_change_event(c.path, c.renamed, 1234);
    EXPECT_EQ(e.kind, c.kind) << c.path;
    EXPECT_EQ(e.path, c.path);
    EXPECT_EQ(e.ts_ms, 1234u);
    EXPECT_EQ(e.platform, kPlatformWindows);
    // A file change carries no process, signature or entropy, so these fields must keep their
    // neutral values.
    EXPECT_EQ(e.pid, 0u);
    EXPECT_FALSE(e.is_signed);
    EXPECT_FALSE(e.entropy.has_value());
  }
  // The decoy layer's copy takes its kind from the rename alone.
  EXPECT_EQ(decoy_file_event("C:\\u\\new.locky", false, 1).kind, EventKind::FileWrite);
}

TEST(BehaviorEvent, WatcherPathIsCutAtACharacterBoundary) {
  // Six bytes more than the limit of 1,024, all of them single-byte characters, so the cut falls
  // exactly on the limit.
  const std::string ascii(1030, 'a');
  EXPECT_EQ(file_change_event(ascii, false, 0).path, std::string(1024, 'a'));
  // A two-byte character at bytes 1023 and 1024 (0-based 1023, 1024) is left out whole.
  const std::string wide = std::string(1023, 'a') + "\xC3\xA9" + "bcdef";
  // A cut at 1,024 would keep the first byte of the pair and leave invalid UTF-8, so the cut moves
  // back to 1,023. The literal is split after the escape because the b that follows would
  // otherwise be read as another hex digit.
  EXPECT_EQ(file_change_event(wide, false, 0).path, std::string(1023, 'a'));
  // The decoy layer's copy is not cut.
  EXPECT_EQ(decoy_file_event(ascii, false, 0).path, ascii);
}

}  // namespace
}  // namespace velk::behavior
