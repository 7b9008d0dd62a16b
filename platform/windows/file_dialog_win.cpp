// The file chooser on Windows: the common item dialog (IFileOpenDialog for
// a folder or one file, IFileSaveDialog, with their file types), run on its
// own apartment-threaded thread so that the caller's COM state is left
// alone. Cancelling answers Cancelled; a dialog that cannot be created
// answers Unavailable.
#include "file_types_win.h"
#include "win_text.h"
#include <objbase.h>
#include <shobjidl.h>

#include <string>
#include <thread>
#include <vector>

#include "velk/platform/file_dialog.h"

namespace velk::platform {
namespace {

using win::FileTypes;
using win::narrow;
using win::os_error_text;
using win::widen;

// Shows one modal file dialog per request and turns its outcome into a FileDialogAnswer. The
// choose method starts a thread, sets up COM there and calls run, which creates and configures the
// open or save dialog; show then displays it and extracts the path. Whoever creates a dialog
// releases it, and that must happen before COM is shut down on that thread.
FileDialogAnswer unavailable(std::string why) {
  return FileDialogAnswer{.outcome = FileDialogOutcome::Unavailable, .text = std::move(why)};
}

// Works for both dialog interfaces and leaves the caller's reference alone; the caller releases
// the dialog whatever the answer.
template <class Dialog>
FileDialogAnswer show(Dialog* dialog) {
  HRESULT hr = dialog->Show(nullptr);
  // Cancelling arrives as a failure HRESULT, so it must be tested before FAILED or it would be
  // reported as Unavailable.
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return FileDialogAnswer{.outcome = FileDialogOutcome::Cancelled, .text = ""};
  if (FAILED(hr)) return unavailable("the file dialog could not be shown (" + os_error_text(static_cast<DWORD>(hr)) + ")");
  IShellItem* item = nullptr;
  if (FAILED(dialog->GetResult(&item)) || item == nullptr) return unavailable("the file dialog returned no item");
  PWSTR path = nullptr;
  // This fails for shell items with no path on disk, such as virtual folders.
  hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
  // The path is a separate allocation, so the item can go before the path is read.
  item->Release();
  if (FAILED(hr) || path == nullptr) return unavailable("the chosen item is not a file-system path");
  FileDialogAnswer chosen{.outcome = FileDialogOutcome::Chosen, .text = narrow(path)};
  ::CoTaskMemFree(path);
  return chosen;
}

void offer_types(IFileDialog* dialog, const FileTypes& types) {
  // With no entries the dialog keeps its unfiltered default.
  if (types.entries.empty()) return;
  dialog->SetFileTypes(static_cast<UINT>(types.entries.size()), types.entries.data());
  dialog->SetFileTypeIndex(1);  // one-based
}

FileDialogAnswer run(const FileDialogRequest& request) {
  const std::wstring title = widen(request.title);
  const FileTypes types(request.filters);
  // Every kind other than Save uses the open dialog, and only OpenFolder turns it into a folder
  // picker.
  if (request.kind != FileDialogKind::Save) {
    const bool folder = request.kind == FileDialogKind::OpenFolder;
    IFileOpenDialog* dialog = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
      return unavailable(folder ? "the folder dialog is not available" : "the open dialog is not available");
    DWORD options = 0;
    // SetOptions replaces the whole set, so the dialog's defaults are read first and added to.
    dialog->GetOptions(&options);
    options |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
    dialog->SetOptions(folder ? options | FOS_PICKFOLDERS : options | FOS_FILEMUSTEXIST);
    if (!title.empty()) dialog->SetTitle(title.c_str());
    if (!folder) offer_types(dialog, types);
    FileDialogAnswer answer = show(dialog);
    dialog->Release();
    return answer;
  }
  IFileSaveDialog* dialog = nullptr;
  if (FAILED(::CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog))))
    return unavailable("the save dialog is not available");
  DWORD options = 0;
  dialog->GetOptions(&options);
  // The dialog itself asks before accepting the name of an existing file.
  dialog->SetOptions(options | FOS_FORCEFILESYSTEM | FOS_OVERWRITEPROMPT);
  if (!title.empty()) dialog->SetTitle(title.c_str());
  const std::wstring name = widen(request.default_name);
  if (!name.empty()) dialog->SetFileName(name.c_str());
  offer_types(dialog, types);
  // A name typed without an extension gets the first type's.
  if (!request.filters.empty() && !request.filters.front().extensions.empty())
    dialog->SetDefaultExtension(widen(request.filters.front().extensions.front()).c_str());
  FileDialogAnswer answer = show(dialog);
  dialog->Release();
  return answer;
}

class WinFileDialog final : public FileDialog {
 public:
  FileDialogAnswer choose(const FileDialogRequest& request) override {
    FileDialogAnswer answer;
    // The lambda writes to locals by reference; joining at once keeps them alive and makes the
    // answer complete before it is returned.
    std::thread([&] {
      // A failed start must not be paired with CoUninitialize, hence the early return.
      if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {
        answer = unavailable("COM could not be started for the file dialog");
        return;
      }
      answer = run(request);
      ::CoUninitialize();
    }).join();
    return answer;
  }
};

}  // namespace

template <>
FileDialog& host_instance<FileDialog>() {
  static WinFileDialog instance;
  return instance;
}

}  // namespace velk::platform
