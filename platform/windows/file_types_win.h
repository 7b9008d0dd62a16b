// File types as the common item dialog takes them: "PDF" with "*.pdf", a
// type of several extensions with "*.a;*.b", one without any with "*.*".
#pragma once

#include "win_text.h"
#include <shobjidl.h>

#include <string>
#include <vector>

#include "velk/platform/file_dialog.h"

namespace velk::platform::win {

// The texts live as long as the object; `entries` point into them.
struct FileTypes {
  std::vector<std::wstring> names, specs;
  std::vector<COMDLG_FILTERSPEC> entries;

  explicit FileTypes(const std::vector<FileTypeFilter>& filters) {
    for (const FileTypeFilter& f : filters) {
      std::wstring spec;
      for (const std::string& ext : f.extensions) {
        if (!spec.empty()) spec += L';';
        spec += L"*." + widen(ext);
      }
      names.push_back(widen(f.name));
      specs.push_back(spec.empty() ? std::wstring(L"*.*") : spec);
    }
    for (std::size_t i = 0; i < names.size(); ++i) entries.push_back({names[i].c_str(), specs[i].c_str()});
  }
  FileTypes(const FileTypes&) = delete;
  FileTypes& operator=(const FileTypes&) = delete;
};

}  // namespace velk::platform::win
