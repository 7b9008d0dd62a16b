// File primitives on Windows. The descriptors are C runtime descriptors over
// Win32 handles opened with CreateFileW (sharing read, write and delete, so
// that a file can be replaced while a reader has it open), and the atomic
// replacement is MoveFileExW with MOVEFILE_REPLACE_EXISTING and
// MOVEFILE_WRITE_THROUGH.
//
// Access modes: a folder made by make_private_dir gets a protected access
// list that lets only its owner (and SYSTEM) in; files take their access
// from the folder they are made in, so the mode argument of create_exclusive
// and open_for_append is not applied.
//
// Anchored folders: every step is NtCreateFile relative to the handle of the
// folder before it (OBJECT_ATTRIBUTES.RootDirectory) with
// FILE_OPEN_REPARSE_POINT, so that a link or junction is opened itself and
// refused by its attributes; renames and removals relative to a folder work
// on a handle opened the same way (NtSetInformationFile, the disposition of
// the checked handle).
#include "win_text.h"
#include "reparse_data_win.h"

#include <winternl.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>
#include <aclapi.h>
#include <sddl.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <vector>

#include "velk/platform/file_ops.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Too many symbolic link levels when the open `h` is a reparse point (below).
std::error_code refuse_reparse_point(HANDLE h);
// The metadata of the open `h` (below).
std::error_code stat_handle(HANDLE h, FileInfo& out);

OpenedFile wrap(HANDLE h, int crt_flags) {
  OpenedFile out;
  if (h == INVALID_HANDLE_VALUE) {
    out.error = win::last_error_code();
    return out;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    out.error = std::make_error_code(std::errc::too_many_files_open);
    return out;
  }
  out.fd.reset(fd);
  return out;
}

HANDLE os_handle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

DWORD attributes_of(const fs::path& p) { return ::GetFileAttributesW(p.c_str()); }

// A security descriptor that lets only the owner and SYSTEM in, not
// inherited from above and inherited by what is made inside. Freed with
// LocalFree; null with `error` set when it cannot be built.
PSECURITY_DESCRIPTOR owner_only_descriptor(std::error_code& error) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
    error = win::last_error_code();
    return nullptr;
  }
  return sd;
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = fd;
}

std::error_code UniqueFd::close() {
  if (fd_ < 0) return {};
  const int rc = ::_close(fd_);
  fd_ = -1;
  if (rc != 0) return std::make_error_code(std::errc::io_error);
  return {};
}

// CREATE_NEW fails on any existing entry, a link included, and never follows one.
OpenedFile create_exclusive(const fs::path& path, unsigned /*mode*/) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return wrap(h, _O_WRONLY);
}

// Files on Windows never make an open or a read wait, so `wait` changes nothing.
OpenedFile open_for_read(const fs::path& path, ReadWait /*wait*/) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  return wrap(h, _O_RDONLY);
}

// FILE_FLAG_OPEN_REPARSE_POINT: a link at `path` is opened itself, and then refused.
OpenedFile open_for_read_nofollow(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    if (auto ec = refuse_reparse_point(h)) {
      ::CloseHandle(h);
      OpenedFile out;
      out.error = ec;
      return out;
    }
  }
  return wrap(h, _O_RDONLY);
}

// Opening a file never waits on Windows; what is judged is the opened
// object: a folder (opened here with FILE_FLAG_BACKUP_SEMANTICS, so that it
// can be told from a refusal), a device or a pipe is refused unread.
OpenedFile open_regular_for_read(const fs::path& path, LinkAtPath link) {
  const DWORD flags =
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (link == LinkAtPath::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    std::error_code ec = link == LinkAtPath::Refuse ? refuse_reparse_point(h) : std::error_code{};
    FileInfo info;
    if (!ec) ec = stat_handle(h, info);
    if (!ec && !info.regular) {
      BY_HANDLE_FILE_INFORMATION attrs{};
      const bool folder = ::GetFileInformationByHandle(h, &attrs) && (attrs.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
      ec = std::make_error_code(folder ? std::errc::is_a_directory : std::errc::invalid_argument);
    }
    if (ec) {
      ::CloseHandle(h);
      OpenedFile out;
      out.error = ec;
      return out;
    }
  }
  return wrap(h, _O_RDONLY);
}

// FILE_FLAG_OPEN_REPARSE_POINT: a link at `path` is opened itself, never followed.
OpenedFile open_for_overwrite(const fs::path& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  return wrap(h, _O_WRONLY);
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end.
OpenedFile open_for_append(const fs::path& path, unsigned create_mode) {
  HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                           create_mode != 0 ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  return wrap(h, _O_WRONLY | _O_APPEND);
}

std::error_code make_private_dir(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::vector<fs::path> missing;
  fs::path cur = path;
  while (true) {
    const DWORD attrs = attributes_of(cur);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return win::to_error_code(e);
    missing.push_back(cur);
    fs::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) break;
    cur = parent;
  }
  if (missing.empty()) return {};
  std::error_code sd_error;
  PSECURITY_DESCRIPTOR sd = owner_only_descriptor(sd_error);
  if (sd == nullptr) return sd_error;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::error_code result;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::CreateDirectoryW(it->c_str(), &sa)) continue;
    const DWORD e = ::GetLastError();
    if (e != ERROR_ALREADY_EXISTS) {
      result = win::to_error_code(e);
      break;
    }
    const DWORD attrs = attributes_of(*it);  // made by someone else meanwhile: leave it as it is
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      result = std::make_error_code(std::errc::not_a_directory);
      break;
    }
  }
  ::LocalFree(sd);
  return result;
}

namespace {

bool sid_is(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// The calling process's user.
bool same_as_token_user(PSID sid) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  win::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<std::uint8_t> buf(size);
  if (!::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return false;
  return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid) != FALSE;
}

bool broad_group(PSID sid) {
  return sid_is(sid, WinWorldSid) || sid_is(sid, WinAuthenticatedUserSid) || sid_is(sid, WinBuiltinUsersSid) ||
         sid_is(sid, WinAnonymousSid);
}

}  // namespace

std::string private_folder_problem(const fs::path& path) {
  const std::string shown = win::narrow(path.wstring());
  win::Handle h(::CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return shown + ": " + win::last_error_code().message();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return shown + ": " + win::last_error_code().message();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return shown + " is not a folder";
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return shown + ": " + win::to_error_code(rc).message();
  std::string problem;
  if (owner == nullptr || !(same_as_token_user(owner) || sid_is(owner, WinBuiltinAdministratorsSid) ||
                            sid_is(owner, WinLocalSystemSid))) {
    problem = shown + " belongs to another user";
  } else if (dacl == nullptr) {
    problem = shown + " can be written by other users";  // a null access list lets everyone in
  } else {
    constexpr ACCESS_MASK kWrites = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_DATA | FILE_APPEND_DATA |
                                    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                    GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount && problem.empty(); ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & kWrites) != 0 && broad_group(reinterpret_cast<PSID>(&allowed->SidStart))) {
        problem = shown + " can be written by other users";
      }
    }
  }
  ::LocalFree(sd);
  return problem;
}

std::error_code create_private_dir_exclusive(const fs::path& path) {
  if (path.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::error_code sd_error;
  PSECURITY_DESCRIPTOR sd = owner_only_descriptor(sd_error);
  if (sd == nullptr) return sd_error;
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::error_code result;
  if (!::CreateDirectoryW(path.c_str(), &sa)) {
    const DWORD e = ::GetLastError();
    result = e == ERROR_ALREADY_EXISTS ? std::make_error_code(std::errc::file_exists) : win::to_error_code(e);
  }
  ::LocalFree(sd);
  return result;
}

std::error_code sync_file(int fd) {
  if (auto ec = injected_fault(FileOp::Sync, {})) return ec;
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  if (!::FlushFileBuffers(h)) return win::last_error_code();
  return {};
}

// Folder entries need no flush of their own on Windows (the rename is written
// through); the folder must exist.
std::error_code sync_dir(const fs::path& dir) {
  if (FolderSyncBatch::defer(dir)) return {};
  if (auto ec = injected_fault(FileOp::Sync, dir)) return ec;
  const DWORD attrs = attributes_of(dir);
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::last_error_code();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code replace_file(const fs::path& from, const fs::path& to, SourceFlush source) {
  if (source == SourceFlush::Again) {
    HANDLE h = ::CreateFileW(from.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const BOOL ok = ::FlushFileBuffers(h);
      const DWORD e = ::GetLastError();
      ::CloseHandle(h);
      if (!ok) return win::to_error_code(e);
    }
  }
  if (auto ec = injected_fault(FileOp::Rename, to)) return ec;
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::last_error_code();
  }
  return {};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (auto ec = injected_fault(FileOp::Write, {})) return ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t left = bytes.size() - done;
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : static_cast<unsigned>(left);
    const int n = ::_write(fd, bytes.data() + done, chunk);
    if (n < 0) return std::error_code(errno, std::generic_category());
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code write_all(int fd, std::string_view bytes) {
  return write_all(fd, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::ptrdiff_t read_some(int fd, std::span<std::uint8_t> out, std::error_code& error) {
  const unsigned chunk = out.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(out.size());
  const int n = ::_read(fd, out.data(), chunk);
  if (n < 0) {
    error = std::error_code(errno, std::generic_category());
    return -1;
  }
  error.clear();
  return n;
}

// ReadFile at the offset an OVERLAPPED names (the handle is synchronous, so
// the call waits; the file position moves past what was read).
std::ptrdiff_t read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset, std::error_code& error) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) {
    error = std::make_error_code(std::errc::bad_file_descriptor);
    return -1;
  }
  const DWORD chunk = out.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(out.size());
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (!::ReadFile(h, out.data(), chunk, &done, &at)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_HANDLE_EOF) {
      error.clear();
      return 0;
    }
    error = win::to_error_code(e);
    return -1;
  }
  error.clear();
  return static_cast<std::ptrdiff_t>(done);
}

void advise_sequential(int) {}

// The cache manager writes and drops a file's pages on its own; there is no
// call that asks for one file's pages to go.
void drop_cached_pages(int) { (void)injected_fault(FileOp::DropCache, {}); }

std::error_code seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::make_error_code(std::errc::invalid_argument);
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

namespace {

// Seconds since 1970 of a FILETIME (100 ns steps since 1601), rounded down.
// 100-ns units since 1970 of a time in 100-ns units since 1601.
std::int64_t unix_ticks(std::int64_t ticks_since_1601) { return ticks_since_1601 - 116444736000000000LL; }

std::int64_t unix_ticks(const FILETIME& t) {
  return unix_ticks(
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime));
}

std::int64_t unix_seconds(const FILETIME& t) {
  const std::int64_t since_1970 = unix_ticks(t);
  const std::int64_t secs = since_1970 / 10000000;
  return since_1970 % 10000000 < 0 ? secs - 1 : secs;
}

std::error_code stat_handle(HANDLE h, FileInfo& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win::last_error_code();
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.regular = (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                ::GetFileType(h) == FILE_TYPE_DISK;
  // What the C runtime reports: read for everyone, write unless read-only.
  out.mode = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
  out.mtime = unix_seconds(info.ftLastWriteTime);
  out.links = info.nNumberOfLinks;
  return {};
}

}  // namespace

std::error_code stat_fd(int fd, FileInfo& out) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  return stat_handle(h, out);
}

// Opened for its attributes only (folders too: FILE_FLAG_BACKUP_SEMANTICS);
// links are followed, as the open follows them.
std::error_code stat_path(const fs::path& path, FileInfo& out) {
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return win::last_error_code();
  return stat_handle(h.get(), out);
}

std::error_code link_file(const fs::path& existing, const fs::path& new_name) {
  if (!::CreateHardLinkW(new_name.c_str(), existing.c_str(), nullptr)) return win::last_error_code();
  return {};
}

// Without MOVEFILE_REPLACE_EXISTING an existing target fails the move.
std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::Rename, to)) return ec;
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return win::last_error_code();
  return {};
}

bool is_local_absolute_path(std::string_view path) { return is_local_windows_drive_path(path); }

std::error_code copy_file_attributes(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::ModeChange, to)) return ec;
  const DWORD source = ::GetFileAttributesW(from.c_str());
  if (source == INVALID_FILE_ATTRIBUTES) return win::last_error_code();
  const DWORD target = ::GetFileAttributesW(to.c_str());
  if (target == INVALID_FILE_ATTRIBUTES) return win::last_error_code();
  constexpr DWORD kCopied =
      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  DWORD wanted = (target & ~kCopied & ~FILE_ATTRIBUTE_NORMAL & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_TEMPORARY)) |
                 (source & kCopied);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileAttributesW(to.c_str(), wanted)) return win::last_error_code();
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (auto ec = injected_fault(FileOp::Remove, path)) return ec;
  if (!::DeleteFileW(path.c_str())) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return win::to_error_code(e);
  }
  return {};
}

// CopyFileExW with COPY_FILE_FAIL_IF_EXISTS never replaces; the copy takes
// the access of its new folder. It is then flushed through a handle of its own.
std::error_code copy_to_new_file(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::Copy, to)) return ec;
  BOOL cancel = FALSE;
  if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, &cancel, COPY_FILE_FAIL_IF_EXISTS)) {
    return win::last_error_code();
  }
  win::Handle h(::CreateFileW(to.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr));
  DWORD e = ERROR_SUCCESS;
  if (!h) {
    e = ::GetLastError();
  } else if (!::FlushFileBuffers(h.get())) {
    e = ::GetLastError();
  }
  if (e != ERROR_SUCCESS) {
    h.reset();
    ::DeleteFileW(to.c_str());
    return win::to_error_code(e);
  }
  return {};
}

// CopyFileExW clones the blocks by itself where the volume can (ReFS and
// Dev Drive volumes on current Windows) and copies them elsewhere; it never
// links. Not flushed here.
std::error_code clone_to_new_file(const fs::path& from, const fs::path& to) {
  if (auto ec = injected_fault(FileOp::Copy, to)) return ec;
  BOOL cancel = FALSE;
  if (!::CopyFileExW(from.c_str(), to.c_str(), nullptr, nullptr, &cancel, COPY_FILE_FAIL_IF_EXISTS)) {
    return win::last_error_code();
  }
  return {};
}

// CopyFileExW carries the file's attributes along with its content.
std::error_code copy_file_keeping_attributes(const fs::path& from, const fs::path& to) {
  return clone_to_new_file(from, to);
}

// Whether the system's copy clones depends on the volume: never assumed.
std::error_code clones_into(const fs::path& /*sample*/, const fs::path& /*folder*/, bool& out) {
  out = false;
  return {};
}

std::error_code canonical_path(const fs::path& path, fs::path& out) {
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return win::last_error_code();
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win::last_error_code();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  out = fs::path(buf);
  return {};
}

namespace {

// One kind of information about this process's token, in `out` (the buffer
// the kind names: TOKEN_USER, TOKEN_OWNER, ...).
std::error_code token_information(TOKEN_INFORMATION_CLASS kind, std::vector<std::uint8_t>& out) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return win::last_error_code();
  win::Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  if (size == 0) return win::last_error_code();
  out.resize(size);
  if (!::GetTokenInformation(token.get(), kind, out.data(), size, &size)) return win::last_error_code();
  return {};
}

// The token user of this process, in `out` (a TOKEN_USER buffer).
std::error_code token_user(std::vector<std::uint8_t>& out) { return token_information(TokenUser, out); }

bool is_trusted_sid(PSID sid, PSID user) {
  return ::EqualSid(sid, user) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::IsWellKnownSid(sid, WinLocalSystemSid);
}

}  // namespace

std::error_code written_only_by_owner_or_admin(int fd, bool& out) {
  out = false;
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  std::vector<std::uint8_t> user_buf;
  if (auto ec = token_user(user_buf)) return ec;
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                     &owner, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::to_error_code(rc);
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  // No access list lets everyone in.
  if (owner == nullptr || dacl == nullptr || !is_trusted_sid(owner, user)) return {};
  constexpr ACCESS_MASK kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                  WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return {};
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
        header->AceType == SYSTEM_AUDIT_ACE_TYPE) {
      continue;
    }
    // Allowing entries of a kind not read here count as granting write.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return {};
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
    PSID sid = const_cast<DWORD*>(&ace->SidStart);
    if ((ace->Mask & kWrites) != 0 && !is_trusted_sid(sid, user)) return {};
  }
  out = true;
  return {};
}

std::error_code owned_by_caller(int fd, bool& out) {
  out = false;
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  std::vector<std::uint8_t> user_buf;
  if (auto ec = token_information(TokenUser, user_buf)) return ec;
  std::vector<std::uint8_t> owner_buf;
  if (auto ec = token_information(TokenOwner, owner_buf)) return ec;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return win::to_error_code(rc);
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  if (owner == nullptr) return {};
  out = ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user_buf.data())->User.Sid) ||
        ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(owner_buf.data())->Owner);
  return {};
}

// A reparse point counts as a link when its tag is a name surrogate
// (symbolic links, junctions); other reparse points (deduplicated or cloud
// files) are what their attributes say.
std::error_code entry_kind(const fs::path& path, EntryKind& out) {
  const DWORD attrs = attributes_of(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
      out = EntryKind::Missing;
      return {};
    }
    return win::to_error_code(e);
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    WIN32_FIND_DATAW found{};
    HANDLE find = ::FindFirstFileW(path.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return win::last_error_code();
    ::FindClose(find);
    if (IsReparseTagNameSurrogate(found.dwReserved0)) {
      out = EntryKind::Link;
      return {};
    }
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    out = EntryKind::Folder;
  } else if (attrs & FILE_ATTRIBUTE_DEVICE) {
    out = EntryKind::Other;
  } else {
    out = EntryKind::Regular;
  }
  return {};
}

std::error_code entry_info(const fs::path& path, EntryInfo& out) {
  out = EntryInfo{};
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return win::to_error_code(e);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) return win::last_error_code();
  const std::uint64_t length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    constexpr DWORD kReparseDataLimit = 16 * 1024;  // the most reparse data a link can hold
    std::vector<unsigned char> data(kReparseDataLimit);
    DWORD got = 0;
    if (::DeviceIoControl(h.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), kReparseDataLimit, &got,
                          nullptr) &&
        got >= sizeof(ULONG)) {
      ULONG tag = 0;
      std::memcpy(&tag, data.data(), sizeof tag);
      if (IsReparseTagNameSurrogate(tag)) {
        out.kind = EntryKind::Link;
        out.link_target = win::reparse_link_text(std::span<const unsigned char>(data.data(), got));
        out.size = got;
        return {};
      }
    } else {
      // Without its data the tag comes from the listing, as entry_kind reads it.
      EntryKind kind = EntryKind::Missing;
      if (!entry_kind(path, kind) && kind == EntryKind::Link) {
        out.kind = EntryKind::Link;
        return {};
      }
    }
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = EntryKind::Folder;
    return {};
  }
  out.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) ? EntryKind::Other : EntryKind::Regular;
  out.size = length;
  out.names = info.nNumberOfLinks > 0 ? info.nNumberOfLinks : 1;
  return {};
}

namespace {

// The kind of a listed entry from the listing's attributes and reparse tag: a
// name-surrogate reparse point (symbolic link, junction) is a Link.
EntryKind listed_kind(DWORD attributes, DWORD reparse_tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparse_tag)) {
    return EntryKind::Link;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Folder;
  return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::Other : EntryKind::Regular;
}

// Folders and links are listed with no length.
bool is_sized(EntryKind kind) { return kind != EntryKind::Folder && kind != EntryKind::Link; }

}  // namespace

// The listing's own attributes and reparse tag give each entry's kind and
// size; no entry is opened.
std::error_code list_folder(const fs::path& folder, ListFolderLink link,
                            const std::function<bool(const ListedEntry&)>& visit) {
  const DWORD attrs = attributes_of(folder);
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::last_error_code();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::make_error_code(std::errc::not_a_directory);
  if (link == ListFolderLink::Refuse && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    EntryKind kind = EntryKind::Folder;
    if (auto ec = entry_kind(folder, kind)) return ec;
    if (kind == EntryKind::Link) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  }
  WIN32_FIND_DATAW found{};
  const fs::path pattern = folder / L"*";
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? std::error_code{} : win::to_error_code(e);
  }
  ListedEntry entry;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    entry.name = fs::path(std::wstring(name));
    entry.kind = listed_kind(found.dwFileAttributes, found.dwReserved0);
    entry.size = is_sized(entry.kind)
                     ? (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow
                     : 0;
    entry.mtime_ticks = is_sized(entry.kind) ? unix_ticks(found.ftLastWriteTime) : 0;
    if (!visit(entry)) break;
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return {};
}

// ---------------------------------------------------------------- anchored folders

namespace {

// The few NTSTATUS values told apart here (ntstatus.h does not mix with windows.h).
constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);

std::error_code errc(std::errc e) { return std::make_error_code(e); }

std::error_code nt_error(NTSTATUS status) {
  if (status == kNameCollision) return errc(std::errc::file_exists);
  if (status == kNotADirectory) return errc(std::errc::not_a_directory);
  if (status == kIsADirectory) return errc(std::errc::is_a_directory);
  return win::to_error_code(::RtlNtStatusToDosError(status));
}

// Opens `name` relative to the folder `dir`, a link or junction as itself.
// A folder made here takes the security descriptor `sd` when it is given.
NTSTATUS open_relative(HANDLE dir, const std::wstring& name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       win::Handle& out, PSECURITY_DESCRIPTOR sd = nullptr) {
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.c_str());
  text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                     disposition, options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (NT_SUCCESS(status)) out.reset(h);
  return status;
}

std::error_code information(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
  if (!::GetFileInformationByHandle(h, &info)) return win::last_error_code();
  return {};
}

// A link or junction opened as itself is refused as one.
std::error_code refuse_reparse_point(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h, info)) return ec;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return errc(std::errc::too_many_symbolic_link_levels);
  return {};
}

FileId id_from(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The handle as a descriptor of the C runtime, as every other open here.
OpenedFile wrap_handle(win::Handle h, int crt_flags) { return wrap(h.release(), crt_flags); }

// "\\?\C:\" or "\\?\UNC\server\share\" for the root of `path`.
std::wstring volume_root(const fs::path& path) {
  const std::wstring name = path.root_name().wstring();
  if (name.size() > 2 && (name[0] == L'\\' || name[0] == L'/') && (name[1] == L'\\' || name[1] == L'/')) {
    return L"\\\\?\\UNC\\" + name.substr(2) + L"\\";
  }
  return L"\\\\?\\" + name + L"\\";
}

constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

}  // namespace

OpenedDir open_dir_nofollow(const fs::path& path, MissingDirs missing) {
  OpenedDir out;
  // A path in the long form ("\\?\C:\...", as canonical_path gives it) is
  // taken apart in its ordinary form: parsed as it stands, it has no root
  // name, and "?" and "C:" would be steps.
  const fs::path plain(win::without_long_prefix(path.wstring()));
  std::vector<fs::path> parts;
  out.error = anchored_steps(plain, parts);
  if (out.error) return out;
  win::Handle cur(::CreateFileW(volume_root(plain).c_str(), kFolderAccess | SYNCHRONIZE, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!cur) {
    out.error = win::last_error_code();
    return out;
  }
  for (const fs::path& part : parts) {
    win::Handle next;
    const ULONG disposition = missing == MissingDirs::Create ? FILE_OPEN_IF : FILE_OPEN;
    const NTSTATUS status =
        open_relative(cur.get(), part.wstring(), kFolderAccess, disposition, FILE_DIRECTORY_FILE, next);
    if (!NT_SUCCESS(status)) {
      out.error = nt_error(status);
      return out;
    }
    if (auto ec = refuse_reparse_point(next.get())) {
      out.error = ec;
      return out;
    }
    cur = std::move(next);
  }
  OpenedFile wrapped = wrap_handle(std::move(cur), _O_RDONLY);
  if (!wrapped.ok()) {
    out.error = wrapped.error;
    return out;
  }
  out.dir = DirHandle(std::move(wrapped.fd), path);
  return out;
}

namespace {
// Opens the entry `name` (one component) of `dir` without going through
// anything the name does not say.
std::error_code open_entry_at(const DirHandle& dir, const fs::path& name, ACCESS_MASK access, ULONG disposition,
                              ULONG options, win::Handle& h) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  const NTSTATUS status = open_relative(os_handle(dir.fd()), name.wstring(), access, disposition, options, h);
  return NT_SUCCESS(status) ? std::error_code{} : nt_error(status);
}
}  // namespace

OpenedFile open_at_for_read(const DirHandle& dir, const fs::path& name) {
  OpenedFile out;
  win::Handle h;
  if (auto ec = open_entry_at(dir, name, GENERIC_READ, FILE_OPEN, 0, h)) {
    out.error = ec;
    return out;
  }
  if (auto ec = refuse_reparse_point(h.get())) {
    out.error = ec;
    return out;
  }
  return wrap_handle(std::move(h), _O_RDONLY);
}

OpenedFile create_exclusive_at(const DirHandle& dir, const fs::path& name, unsigned /*mode*/) {
  OpenedFile out;
  win::Handle h;
  if (auto ec = open_entry_at(dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_NON_DIRECTORY_FILE, h)) {
    out.error = ec;
    return out;
  }
  return wrap_handle(std::move(h), _O_WRONLY);
}

std::error_code file_id_of(int fd, FileId& out) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return errc(std::errc::bad_file_descriptor);
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h, info)) return ec;
  out = id_from(info);
  return {};
}

std::error_code file_id_of_path(const fs::path& path, FileId& out) {
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return win::last_error_code();
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h.get(), info)) return ec;
  out = id_from(info);
  return {};
}

std::error_code real_path_of(int fd, fs::path& out) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return errc(std::errc::bad_file_descriptor);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win::last_error_code();
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.assign(n + 1, L'\0');
  }
  out = fs::path(win::without_long_prefix(std::move(buf)));
  return {};
}

namespace {

// Marks the open file for deletion: exactly the file the handle holds.
std::error_code delete_by_handle(HANDLE h) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) {
    return win::last_error_code();
  }
  return {};
}

// Gives the open file `file` the name `target` in the folder `dir`; over a
// file already there only when `replace`.
std::error_code rename_relative(HANDLE file, HANDLE dir, const std::wstring& target, bool replace) {
  const std::size_t bytes = offsetof(FILE_RENAME_INFORMATION, FileName) + target.size() * sizeof(wchar_t);
  std::vector<std::uint8_t> buffer(bytes + sizeof(wchar_t), 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = dir;
  rename->FileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.data(), target.size() * sizeof(wchar_t));
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = ::NtSetInformationFile(file, &io, rename, static_cast<ULONG>(bytes), FileRenameInformation);
  if (!NT_SUCCESS(status)) return nt_error(status);
  return {};
}

}  // namespace

std::error_code remove_at_if_same(const DirHandle& dir, const fs::path& name, const FileId& id) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  win::Handle h;
  const NTSTATUS status = open_relative(os_handle(dir.fd()), name.wstring(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(status)) return nt_error(status);
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h.get(), info)) return ec;
  if (!(id_from(info) == id)) return errc(std::errc::operation_canceled);
  return delete_by_handle(h.get());
}

std::error_code remove_at(const DirHandle& dir, const fs::path& name) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  win::Handle h;
  const NTSTATUS status =
      open_relative(os_handle(dir.fd()), name.wstring(), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(status)) {
    const std::error_code ec = nt_error(status);
    return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  }
  return delete_by_handle(h.get());
}

std::error_code rename_at_no_replace(const DirHandle& dir, const fs::path& from, const fs::path& to) {
  if (!anchored_name_ok(from) || !anchored_name_ok(to)) return errc(std::errc::invalid_argument);
  win::Handle h;
  const NTSTATUS opened = open_relative(os_handle(dir.fd()), from.wstring(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(opened)) return nt_error(opened);
  // The rename below never replaces; this look first only gives a taken name
  // its own answer where the system words the refusal otherwise (wine).
  {
    win::Handle taken;
    if (NT_SUCCESS(open_relative(os_handle(dir.fd()), to.wstring(), FILE_READ_ATTRIBUTES, FILE_OPEN, 0, taken))) {
      return errc(std::errc::file_exists);
    }
  }
  return rename_relative(h.get(), os_handle(dir.fd()), to.wstring(), false);
}

std::error_code replace_at(const DirHandle& dir, const fs::path& from, const fs::path& to) {
  if (!anchored_name_ok(from) || !anchored_name_ok(to)) return errc(std::errc::invalid_argument);
  if (auto ec = injected_fault(FileOp::Rename, dir.path() / to)) return ec;
  win::Handle h;
  const NTSTATUS opened = open_relative(os_handle(dir.fd()), from.wstring(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_OPEN, FILE_NON_DIRECTORY_FILE, h);
  if (!NT_SUCCESS(opened)) return nt_error(opened);
  return rename_relative(h.get(), os_handle(dir.fd()), to.wstring(), true);
}

std::error_code list_dir_at(const DirHandle& dir, std::vector<ListedEntry>& out, std::size_t limit) {
  out.clear();
  HANDLE h = os_handle(dir.fd());
  // Aligned for the records the system writes into it.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (out.size() < limit) {
    if (!::GetFileInformationByHandleEx(h, cls, buffer.data(), static_cast<DWORD>(buffer.size() * 8))) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_NO_MORE_FILES) return {};
      return win::to_error_code(error);
    }
    cls = FileFullDirectoryInfo;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_FULL_DIR_INFO*>(bytes);
      const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        ListedEntry entry;
        entry.name = win::path_from_wide(name);
        // For a reparse point the listing gives its tag in place of the EA size.
        entry.kind = listed_kind(info->FileAttributes, info->EaSize);
        if (is_sized(entry.kind)) {
          entry.size = static_cast<std::uint64_t>(info->EndOfFile.QuadPart);
          entry.mtime_ticks = unix_ticks(static_cast<std::int64_t>(info->LastWriteTime.QuadPart));
        }
        out.push_back(std::move(entry));
        if (out.size() == limit) return {};
      }
      if (info->NextEntryOffset == 0) break;
      bytes += info->NextEntryOffset;
    }
  }
  return {};
}

namespace {
// The entry `name` of `dir`, opened as itself in `h`, as a folder handle:
// refused when it is a link or junction, or no folder.
OpenedDir folder_handle(win::Handle h, const DirHandle& dir, const fs::path& name) {
  OpenedDir out;
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h.get(), info)) {
    out.error = ec;
    return out;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.error = errc(std::errc::too_many_symbolic_link_levels);
    return out;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    out.error = errc(std::errc::not_a_directory);
    return out;
  }
  OpenedFile wrapped = wrap_handle(std::move(h), _O_RDONLY);
  if (!wrapped.ok()) {
    out.error = wrapped.error;
    return out;
  }
  out.dir = DirHandle(std::move(wrapped.fd), dir.path() / name);
  return out;
}
}  // namespace

OpenedDir open_dir_at_nofollow(const DirHandle& dir, const fs::path& name) {
  win::Handle h;
  if (auto ec = open_entry_at(dir, name, kFolderAccess, FILE_OPEN, 0, h)) return OpenedDir{{}, ec};
  return folder_handle(std::move(h), dir, name);
}

OpenedDir make_private_dir_at(const DirHandle& dir, const fs::path& name, ExistingDir existing) {
  OpenedDir out;
  if (!anchored_name_ok(name)) {
    out.error = errc(std::errc::invalid_argument);
    return out;
  }
  std::error_code sd_error;
  PSECURITY_DESCRIPTOR sd = owner_only_descriptor(sd_error);
  if (sd == nullptr) {
    out.error = sd_error;
    return out;
  }
  win::Handle h;
  const ULONG disposition = existing == ExistingDir::Use ? FILE_OPEN_IF : FILE_CREATE;
  const NTSTATUS status = open_relative(os_handle(dir.fd()), name.wstring(), kFolderAccess | FILE_WRITE_ATTRIBUTES,
                                        disposition, FILE_DIRECTORY_FILE, h, sd);
  ::LocalFree(sd);
  if (!NT_SUCCESS(status)) {
    out.error = nt_error(status);
    return out;
  }
  return folder_handle(std::move(h), dir, name);
}

std::error_code modified_ticks_of(int fd, std::int64_t& out) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return errc(std::errc::bad_file_descriptor);
  FILETIME written{};
  if (!::GetFileTime(h, nullptr, nullptr, &written)) return win::last_error_code();
  out = unix_ticks(written);
  return {};
}

std::error_code modified_ticks_of_entry(const fs::path& path, std::int64_t& out) {
  win::Handle h(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return win::last_error_code();
  FILETIME written{};
  if (!::GetFileTime(h.get(), nullptr, nullptr, &written)) return win::last_error_code();
  out = unix_ticks(written);
  return {};
}

std::error_code set_modified_ticks(int fd, std::int64_t ticks) {
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return errc(std::errc::bad_file_descriptor);
  const auto since_1601 = static_cast<std::uint64_t>(ticks + 116444736000000000LL);
  FILETIME written{static_cast<DWORD>(since_1601 & 0xFFFFFFFFu), static_cast<DWORD>(since_1601 >> 32)};
  if (!::SetFileTime(h, nullptr, nullptr, &written)) return win::last_error_code();
  return {};
}

std::error_code remove_dir_at(const DirHandle& dir, const fs::path& name) {
  if (!anchored_name_ok(name)) return errc(std::errc::invalid_argument);
  if (auto ec = injected_fault(FileOp::Remove, dir.path() / name)) return ec;
  win::Handle h;
  const NTSTATUS status =
      open_relative(os_handle(dir.fd()), name.wstring(), DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0, h);
  if (!NT_SUCCESS(status)) {
    const std::error_code ec = nt_error(status);
    return ec == std::errc::no_such_file_or_directory ? std::error_code{} : ec;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (auto ec = information(h.get(), info)) return ec;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return errc(std::errc::not_a_directory);
  }
  return delete_by_handle(h.get());
}

// Entries made through a folder handle need no flush of their own here.
std::error_code sync_dir(const DirHandle& dir) {
  if (!dir.valid()) return errc(std::errc::bad_file_descriptor);
  return {};
}

// ---------------------------------------------------------------- free space

namespace {

class WinFileSpace final : public FileSpace {
 public:
  std::error_code free_bytes(const fs::path& folder, std::uint64_t& out) const override {
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return win::last_error_code();
    out = available.QuadPart;
    return {};
  }
};

}  // namespace

template <>
FileSpace& host_instance<FileSpace>() {
  static WinFileSpace instance;
  return instance;
}

}  // namespace velk::platform
