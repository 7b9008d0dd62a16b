// The peripheral overview end to end through velk-invoke: on this machine
// PowerShell cannot be started, so every section is unreadable; with scripted
// answers, a desktop, a laptop and a USB query that times out come out as a
// Windows machine would give them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::peripheral {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::json::Value;

// Expected for a section whose query failed, whether PowerShell did not start or the script
// answered ok:false; a time-out has its own text.
constexpr std::string_view kUnreadable = "Unavailable: We could not read this information.";
// A whole row as JSON text, not just its value: the tests put brackets around it to form the
// expected section. It is the same with PowerShell absent and with scripted answers.
constexpr std::string_view kThunderbolt =
    R"({"label":"Thunderbolt","value":"NotApplicable / Unavailable on typical Windows & Boot Camp hosts — check Device Manager if a dock is expected."})";
constexpr std::string_view kCameraNote =
    "Camera and microphone live tests run in the UI via getUserMedia. If they fail, check Settings → Privacy & "
    "security → Camera / Microphone for VELK. VELK never fakes a working camera.";

// Runs the overview in a child process that takes its input from the environment set here and,
// when script() is used, from a file of scripted answers. Call script() before overview(), because
// the variable naming that file must be set before the child starts.
class PeripheralCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    // Cleared so that scripted answers named in the surrounding environment cannot reach a test
    // that wants none.
    env_.unset("VELK_INVOKE_SCRIPTED_RUNS");
  }
  void script(const Value& rules) {
    const fs::path file = home_.path() / "runs.json";
    json::Writer w;
    w.value(Value::object({{"powershell", rules}}));
    // Inside a helper this assertion leaves only script(); the test body would go on with the
    // variable still unset.
    ASSERT_TRUE(velk::testing::write_file(file, w.take()));
    env_.set("VELK_INVOKE_SCRIPTED_RUNS", file.string());
  }
  static Value rule(std::string_view contains, std::string_view stdout_text) {
    return Value::object({{"contains", contains}, {"stdout", stdout_text}});
  }
  Value overview() {
    const auto a = velk::testing::run_invoke_worded(VELK_INVOKE_PATH, {"peripheral_overview"}, home_.path());
    // A function that returns a value cannot use ASSERT, so a wrong count is recorded here and an
    // empty list gives a null Value, on which the callers' is_object check stops the test.
    EXPECT_EQ(a.size(), 1u);
    if (a.empty()) return Value();
    const std::string& answer = a[0];
    EXPECT_THAT(answer, StartsWith("ok {\"displays\":["));
    // Drops the three characters of "ok " so that only JSON reaches the parser; text that does not
    // parse also ends as a null Value.
    auto v = json::parse(answer.substr(3));
    return v ? std::move(*v) : Value();
  }
  // Writes a section back as text so that one string comparison covers its rows, members and their
  // order. The pointer comes from find() and is dereferenced at once, so it must not be null.
  static std::string compact(const Value* v) {
    json::Writer w;
    w.value(*v);
    return w.take();
  }

  // Declared before env_ and so destroyed after it: the folder outlives the object that set the
  // variables naming it.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(PeripheralCommands, WithoutPowerShellEverySectionIsUnreadable) {
  const Value o = overview();
  ASSERT_TRUE(o.is_object());
  std::vector<std::string> keys;
  // Collected in iteration order, so the comparison checks the order of the sections as well as
  // their names.
  for (const auto& m : o.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"displays", "audio", "usb", "thunderbolt", "battery", "cameraNote",
                                            "scannedAt"}));
  EXPECT_EQ(compact(o.find("displays")), R"([{"label":"Displays","value":")" + std::string(kUnreadable) + "\"}]");
  EXPECT_EQ(compact(o.find("audio")), R"([{"label":"Audio","value":")" + std::string(kUnreadable) + "\"}]");
  EXPECT_EQ(compact(o.find("usb")), R"([{"label":"USB","value":")" + std::string(kUnreadable) + "\"}]");
  EXPECT_EQ(compact(o.find("thunderbolt")), "[" + std::string(kThunderbolt) + "]");
  // The battery is one object and not a list of rows, so its failure shows in condition, with the
  // cause in detail.
  const Value& battery = *o.find("battery");
  EXPECT_FALSE(battery.find("present")->as_bool());
  EXPECT_EQ(battery.find("condition")->as_string(), kUnreadable);
  EXPECT_THAT(battery.find("detail")->as_string(), HasSubstr("powershell.exe"));
  EXPECT_EQ(o.find("cameraNote")->as_string(), kCameraNote);
  // The time differs on each run; only the UTC offset at its end can be compared.
  EXPECT_THAT(o.find("scannedAt")->as_string(), ::testing::EndsWith("+00:00"));
}

// Tells three kinds of nothing apart: an empty list of rows, a query that reports an error, and a
// battery query that worked but found none.
TEST_F(PeripheralCommands, ADesktopWithoutBatteryOrSoundDevices) {
  script(Value::array({
      rule("Win32_VideoController",
           R"({"ok":true,"Rows":[{"Label":"NVIDIA GeForce GTX 1060","Value":"Driver=31.0.15.3623; Status=OK"},)"
           R"({"Label":"Generic PnP Monitor","Value":"1920x1080"}]})"),
      rule("Win32_SoundDevice", R"({"ok":true,"Rows":[]})"),
      rule("Win32_PnPEntity", R"({"ok":false,"__error":"Access is denied.","Rows":[]})"),
      rule("Win32_Battery", R"({"ok":true,"Present":false,"Detail":"No Win32_Battery instance."})"),
  }));
  const Value o = overview();
  ASSERT_TRUE(o.is_object());
  EXPECT_EQ(compact(o.find("displays")),
            R"([{"label":"NVIDIA GeForce GTX 1060","value":"Driver=31.0.15.3623; Status=OK"},)"
            R"({"label":"Generic PnP Monitor","value":"1920x1080"}])");
  // ok:true with no rows still gives one row saying so, which differs from the unreadable text
  // used for USB below.
  EXPECT_EQ(compact(o.find("audio")), R"([{"label":"Audio","value":"No devices returned."}])");
  // The scripted "Access is denied." does not appear in the row; the general text stands in its
  // place.
  EXPECT_EQ(compact(o.find("usb")), R"([{"label":"USB","value":")" + std::string(kUnreadable) + "\"}]");
  EXPECT_EQ(compact(o.find("battery")),
            R"({"present":false,"percent":"—","condition":"No battery (desktop / Boot Camp without Win32_Battery).",)"
            R"("cycleCount":"—","maxCapacity":"—","detail":"No Win32_Battery instance."})");
}

TEST_F(PeripheralCommands, ALaptopWhoseUsbQueryTimesOut) {
  // Built by hand because rule() can only give standard output, not a time-out.
  Value usb = Value::object({{"contains", "Win32_PnPEntity"}, {"timedOut", true}});
  script(Value::array({
      rule("Win32_VideoController", R"({"ok":true,"Rows":[{"Label":"Intel(R) Iris(R) Xe Graphics","Value":"Driver=31; Status=OK"}]})"),
      rule("Win32_SoundDevice", R"({"ok":true,"Rows":[{"Label":"Realtek Audio","Value":"Realtek; OK"}]})"),
      usb,
      rule("Win32_Battery", R"({"ok":true,"Present":true,"Percent":"85","Status":"2","Name":"DELL 7FHF","Detail":"Availability : 2"})"),
  }));
  const Value o = overview();
  ASSERT_TRUE(o.is_object());
  // One query timing out costs only its own section; the audio and battery answers below still
  // come through.
  EXPECT_EQ(compact(o.find("usb")), R"([{"label":"USB","value":"Unavailable: This check did not complete in time."}])");
  EXPECT_EQ(compact(o.find("audio")), R"([{"label":"Realtek Audio","value":"Realtek; OK"}])");
  // Percent "85" gains its sign and Status "2" becomes "BatteryStatus=2", while the scripted Name
  // is not shown. The J delimiter is needed because the text contains a parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(compact(o.find("battery")),
            R"J({"present":true,"percent":"85%","condition":"BatteryStatus=2","cycleCount":"Unavailable (Win32_Battery)",)J"
            R"J("maxCapacity":"Unavailable (Win32_Battery)","detail":"Availability : 2"})J");
  EXPECT_EQ(compact(o.find("thunderbolt")), "[" + std::string(kThunderbolt) + "]");
}

}  // namespace
}  // namespace velk::commands::peripheral
