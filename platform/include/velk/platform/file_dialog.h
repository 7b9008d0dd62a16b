// The desktop's own file chooser: one folder or one file to open, or where
// to save, optionally offering file types (a name and its extensions).
//
// This machine: the desktop portal (org.freedesktop.portal.FileChooser on
// the session D-Bus) through GIO, when the session has a bus with a portal;
// otherwise the answer is Unavailable and the caller asks another way.
// Windows: the common item dialog (IFileOpenDialog / IFileSaveDialog) with
// its file types.
#pragma once

#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

enum class FileDialogKind { OpenFolder, OpenFile, Save };

// One file type: "PDF" with {"pdf"}. Extensions are given without the dot;
// the chooser shows the files whose names end in "." + one of them.
struct FileTypeFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFolder;
  std::string title;
  // Save only: the file name offered first.
  std::string default_name;
  // OpenFile and Save: the file types offered, the first chosen at the start.
  // None: every file.
  std::vector<FileTypeFilter> filters;
};

enum class FileDialogOutcome { Chosen, Cancelled, Unavailable };

struct FileDialogAnswer {
  FileDialogOutcome outcome = FileDialogOutcome::Unavailable;
  // The chosen path (Chosen); why there was no chooser (Unavailable).
  std::string text;
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Blocks until the user chooses or cancels; never call it on a thread
  // that must keep answering.
  virtual FileDialogAnswer choose(const FileDialogRequest& request) = 0;
};

inline FileDialog& file_dialog() { return current<FileDialog>(); }

}  // namespace velk::platform
