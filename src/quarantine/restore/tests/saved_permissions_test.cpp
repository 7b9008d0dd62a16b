// The text rules of a restore: saved-permission warnings over SDDL texts and
// the match of an autostart undo record against an original path.
#include "quarantine/restore/saved_permissions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velk::quarantine;
using Warnings = std::vector<std::string>;

TEST(SavedPermissionWarnings, TableOfAccessLists) {
  const std::string P(kWarnProtected), E(kWarnEveryoneWrite), U(kWarnUsersWrite), D(kWarnDenyDelete);
  struct Case {
    const char* sddl;
    Warnings want;
  } cases[] = {
      {"", {}},
      {"O:BAG:SY", {}},
      {"D:(A;;FA;;;OW)", {}},
      {"D:P(A;;FA;;;OW)", {P}},
      {"d:pai(a;;fa;;;ow)", {P}},
      {"O:BAD:AI(A;;FR;;;WD)", {}},
      {"D:(A;;FRFW;;;WD)", {E}},
      {"D:(A;;GR;;;WD)(A;;GW;;;S-1-1-0)(A;OICI;0x00000002;;;Users)", {E, U}},  // 0x2 is FILE_WRITE_DATA
      {"D:(A;;0x+120089;;;WD)", {}},                               // read rights only
      {"D:(A;;0x1FFFFFFFF;;;WD)", {}},                             // does not fit 32 bits
      {"D:(A;;0x;;;WD)(A;;F;;;WD)(A;;FAX;;;BU)", {}},              // neither form
      {"D:(OA;; GW ;;; bu )", {U}},
      {"D:(D;;SD;;;S-1-5-21-1-2-3-1001)", {D}},
      {"D:(D;;0x10000;;;AU)", {D}},
      {"D:(D;;SD;;;SY)(D;;FW;;;WD)", {}},                         // not the user; write is not delete
      {"D:(D;;DC;;;S-1-5-21)", {}},                                // no account after the prefix
      {"D:P(A;;FA;;;WD)(A;;FA;;;BU)(D;;GA;;;WD)", {P, E, U, D}},
      {"D:(A;;FA;;;OW)S:(A;;FA;;;WD)", {}},                        // the system list is not the DACL
      {"D:(A;;FA;;;OW)(A;;(x);;;WD)(A;;FA;;;WD)", {E}},
  };
  for (const Case& c : cases) EXPECT_EQ(saved_permission_warnings(c.sddl), c.want) << c.sddl;
}

TEST(SavedPermissionWarnings, DefaultAccessNamesTheUser) {
  EXPECT_EQ(default_restore_sddl("S-1-22-1-1000"), "D:(A;;GA;;;S-1-22-1-1000)(A;;FA;;;SY)(A;;FA;;;BA)");
}

TEST(PersistenceRecordMatches, LocationsAndWholeWordMentions) {
  auto record = [](std::string location, std::string original, std::string content) {
    velk::removal::PersistenceRemoval r;
    r.location = std::move(location);
    r.originalLocation = std::move(original);
    r.previousContent = std::move(content);
    return r;
  };
  struct Case {
    velk::removal::PersistenceRemoval r;
    const char* path;
    bool want;
  } cases[] = {
      {record("/home/u/a.sh", "", ""), "  /home/u/a.sh ", true},
      {record("/home/u/A.sh", "", ""), "/home/u/a.sh", false},           // exact on this kind of path
      {record("", " C:\\Users\\U\\A.EXE", ""), "c:\\users\\u\\a.exe", true},
      {record("x", "", "Exec=\"/home/u/a.sh\" --now"), "/home/u/a.sh", true},
      {record("x", "", "Exec=/home/u/a.sh"), "/home/u/a.sh", true},
      {record("x", "", "/home/u/a.sh|tee"), "/home/u/a.sh", true},
      {record("x", "", "Exec=/home/u/a.sh.bak"), "/home/u/a.sh", false},   // part of a longer path
      {record("x", "", "/opt/home/u/a.sh"), "/home/u/a.sh", false},
      {record("x", "", "/home/u/a.shx /home/u/a.sh"), "/home/u/a.sh", true},  // a later mention counts
      {record("x", "", "run 'C:\\TOOLS\\A.EXE'"), "c:\\tools\\a.exe", true},
      {record("x", "", "anything"), "   ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(persistence_record_matches(c.r, c.path), c.want) << c.r.previousContent << " / " << c.path;
}
