// The desktop's own file chooser: one folder to open, or where to save.
//
// This machine: the desktop portal (org.freedesktop.portal.FileChooser on
// the session D-Bus) through GIO, when the session has a bus with a portal;
// otherwise the answer is Unavailable and the caller asks another way.
// Windows: the common item dialog (IFileOpenDialog / IFileSaveDialog).
#pragma once

#include <string>

#include "velk/platform/facility.h"

namespace velk::platform {

enum class FileDialogKind { OpenFolder, Save };

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFolder;
  std::string title;
  // Save only: the file name offered first.
  std::string default_name;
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
