// The common item dialog's file types, built from the chooser's filters.
#include <gtest/gtest.h>

#include "file_types_win.h"

namespace velk::platform {
namespace {

TEST(WinFileDialog, FiltersBecomeTheDialogsFileTypes) {
  // Extensions are given without a dot and become patterns joined by semicolons; a filter with no
  // extensions becomes "*.*". The entries expose plain pointers, so the object stays in a named
  // variable while they are read.
  const win::FileTypes types({{.name = "PDF", .extensions = {"pdf"}},
                              {.name = "VELK Handover", .extensions = {"json", "velk"}},
                              {.name = "Every file", .extensions = {}}});
  ASSERT_EQ(types.entries.size(), 3u);
  EXPECT_EQ(std::wstring(types.entries[0].pszName), L"PDF");
  EXPECT_EQ(std::wstring(types.entries[0].pszSpec), L"*.pdf");
  EXPECT_EQ(std::wstring(types.entries[1].pszName), L"VELK Handover");
  EXPECT_EQ(std::wstring(types.entries[1].pszSpec), L"*.json;*.velk");
  EXPECT_EQ(std::wstring(types.entries[2].pszSpec), L"*.*");
  // No filters give no entries, not a default one.
  EXPECT_TRUE(win::FileTypes({}).entries.empty());
}

}  // namespace
}  // namespace velk::platform
