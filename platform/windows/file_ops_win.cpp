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
#include "win_text.h"

#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "velk/platform/file_ops.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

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
  HANDLE h = os_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return std::make_error_code(std::errc::bad_file_descriptor);
  if (!::FlushFileBuffers(h)) return win::last_error_code();
  return {};
}

// Folder entries need no flush of their own on Windows (the rename is written
// through); the folder must exist.
std::error_code sync_dir(const fs::path& dir) {
  const DWORD attrs = attributes_of(dir);
  if (attrs == INVALID_FILE_ATTRIBUTES) return win::last_error_code();
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code replace_file(const fs::path& from, const fs::path& to) {
  {
    HANDLE h = ::CreateFileW(from.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      const BOOL ok = ::FlushFileBuffers(h);
      const DWORD e = ::GetLastError();
      ::CloseHandle(h);
      if (!ok) return win::to_error_code(e);
    }
  }
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return win::last_error_code();
  }
  return {};
}

std::error_code write_all(int fd, std::span<const std::uint8_t> bytes) {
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

std::error_code seek_to(int fd, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::make_error_code(std::errc::invalid_argument);
  if (::_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

namespace {

// Seconds since 1970 of a FILETIME (100 ns steps since 1601), rounded down.
std::int64_t unix_seconds(const FILETIME& t) {
  const std::int64_t ticks =
      static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  const std::int64_t since_1970 = ticks - 116444736000000000LL;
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
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return win::last_error_code();
  return {};
}

std::error_code remove_file(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
    return win::to_error_code(e);
  }
  return {};
}

}  // namespace velk::platform
