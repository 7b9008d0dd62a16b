// Sign-in start on this machine: an XDG autostart entry for the logon task,
// the registry store for the Run value. Answers are shaped as the Windows
// tools' runs, so that callers classify them in one way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "velk/platform/environment.h"
#include "velk/platform/folders.h"
#include "velk/platform/registry.h"
#include "velk/platform/signin_start.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

LaunchOutcome success(std::string text) {
  LaunchOutcome out;
  out.exit_code = 0;
  out.stdout_bytes = std::move(text);
  return out;
}

LaunchOutcome failure(std::string text) {
  LaunchOutcome out;
  out.exit_code = 1;
  out.stderr_bytes = "ERROR: " + std::move(text);
  return out;
}

// Takes the error number as an argument because errno may change before the text is built.
std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// The first absolute path wins: XDG_CONFIG_HOME, then HOME, then the profile folder. A relative
// value is passed over like an unset one, since it would make the entry's place depend on the
// working directory.
fs::path autostart_folder() {
  if (auto v = environment().get("XDG_CONFIG_HOME"); v && !v->empty() && v->front() == '/') {
    return fs::path(*v) / "autostart";
  }
  if (auto v = environment().get("HOME"); v && !v->empty() && v->front() == '/') {
    return fs::path(*v) / ".config" / "autostart";
  }
  return folders().get(KnownFolder::UserProfile) / ".config" / "autostart";
}

// One argument of an Exec line: in double quotes, with the characters the
// Desktop Entry rules reserve escaped, then the string-value escape of "\".
std::string exec_argument(std::string_view arg) {
  // Two layers of escaping, undone in reverse order by the reader of the entry. In the first pass
  // $ becomes \$ and % becomes %%, as a single % would start a field code. The second pass doubles
  // each backslash, so $ ends as \\$ and one backslash in the argument ends as four.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    // The cast matters where char is signed: bytes of UTF-8 text above 0x7f would be negative
    // there and count as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Writes `bytes` to `path` through an exclusive owner-only sibling and a rename.
int write_private_atomically(const fs::path& path, const std::string& bytes) {
  // Returns 0 or an errno value. The temporary file lies in the target's own folder, so the rename
  // stays within one file system.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name already taken is worth another attempt; any other error would meet the next name
    // too.
    if (fd < 0 && errno != EEXIST) return errno;
  }
  if (fd < 0) return EEXIST;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept first, since close and unlink may overwrite it.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename replaces an existing entry in one step: a reader finds the old text or the new one,
  // never half of it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return e;
  }
  return 0;
}

class HostSigninStart final : public SigninStart {
 public:
  // The entry is built from the name, executable and argument alone; the task file is not read. An
  // entry of the same name is replaced.
  LaunchOutcome create_logon_task(std::string_view name, const fs::path& /*task_file*/, std::string_view executable,
                                  std::string_view argument) override {
    // Checked before anything touches the disk. A line break in a value would start a new key in
    // the entry, and a "/" in the name would put the file outside the autostart folder.
    if (has_control(name) || has_control(executable) || has_control(argument) ||
        name.find('/') != std::string_view::npos || name.empty()) {
      return failure("The task definition holds characters an autostart entry cannot carry.");
    }
    const fs::path folder = autostart_folder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failure("The autostart folder " + folder.string() + " could not be created: " + ec.message());
    std::string entry = "[Desktop Entry]\nType=Application\nName=";
    entry += name;
    entry += "\nExec=" + exec_argument(executable) + " " + exec_argument(argument) + "\n";
    entry += "NoDisplay=true\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    const fs::path file = folder / (std::string(name) + ".desktop");
    if (const int e = write_private_atomically(file, entry); e != 0) {
      return failure("The autostart entry " + file.string() + " could not be written: " + errno_text(e));
    }
    return success("SUCCESS: The scheduled task \"" + std::string(name) + "\" has successfully been created.");
  }

  LaunchOutcome delete_logon_task(std::string_view name) override {
    // create_logon_task refuses these names, so no such task can come from it; the answer is the
    // same as for a missing file.
    if (name.empty() || name.find('/') != std::string_view::npos || has_control(name)) {
      return failure("The specified task name \"" + std::string(name) + "\" does not exist in the system.");
    }
    const fs::path file = autostart_folder() / (std::string(name) + ".desktop");
    if (::unlink(file.c_str()) != 0) {
      const int e = errno;
      if (e == ENOENT) {
        return failure("The specified task name \"" + std::string(name) + "\" does not exist in the system.");
      }
      return failure(file.string() + ": " + errno_text(e));
    }
    return success("SUCCESS: The scheduled task \"" + std::string(name) + "\" was successfully deleted.");
  }

  LaunchOutcome set_run_value(std::string_view name, std::string_view command) override {
    // The value goes through the registry store and writes no autostart entry, so the Run value
    // and the logon task are set and removed independently.
    const RegistryStatus st = registry().set_value(RegistryRoot::CurrentUser, kRunKey, name,
                                                   registry_string_value(command));
    if (!st.ok()) return failure(st.error);
    return success("The operation completed successfully.");
  }

  LaunchOutcome delete_run_value(std::string_view name) override {
    const RegistryStatus st = registry().delete_value(RegistryRoot::CurrentUser, kRunKey, name);
    // Tested before ok() so that a missing value gets its own text instead of the store's error.
    if (st.not_found()) return failure("The system was unable to find the specified registry key or value.");
    if (!st.ok()) return failure(st.error);
    return success("The operation completed successfully.");
  }
};

}  // namespace

template <>
SigninStart& host_instance<SigninStart>() {
  // Built on the first call and shared by all later ones; the language makes that first
  // construction happen once even when threads race.
  static HostSigninStart instance;
  return instance;
}

}  // namespace velk::platform
