#!/usr/bin/env bash
# The seam check: no operating-system header or call above platform/.
#
# Scans every C and C++ source and header in base/, support/, formats/,
# libs/, src/ and tools/ for operating-system headers (<unistd.h>, <fcntl.h>,
# <sys/...>, <dirent.h>, <pwd.h>, <poll.h>, <spawn.h>, <signal.h>,
# <pthread.h>, <dlfcn.h>, <windows.h> and the other Win32 headers ...),
# preprocessor tests of the operating system (#if _WIN32, #ifdef __linux__
# ...) and calls (getenv/setenv and the rest of the environment,
# ::open/::read/::write/::close/::mkdir/::stat and the other global POSIX file
# calls, fork/exec*/kill/waitpid/mmap,
# pthread_*, sigaction, the Win32 calls ...). Such code belongs in platform/,
# behind a facility (platform/include/velk/platform/).
#
# Exempt: platform/ itself (platform/testing included), tests (any tests/
# folder), test doubles and test support (any testing/ folder), benchmarks
# (bench/) and fuzz harnesses (any fuzz/ folder): they set up and inspect
# the real machine on purpose.
#
# The same files may not reach the file system through std::filesystem
# either (exists, status, is_directory, directory_iterator, canonical,
# remove, create_directories, ...): a path's kind, existence and the walk of
# a folder come from the platform (velk/platform/folder_walk.h), files and
# folders from its file facility. std::filesystem::path as a type is fine.
# The files that still have such operations are named, one a line, in
# scripts/seams-filesystem-allow.txt while they move; the list must match
# the tree exactly (a file that no longer has any must leave it).
#
# Comments and string literals are not scanned. Each offence is printed as
# "path:line: what"; the exit status is 1 when there is any, else 0 with
# "seams: clean".
#
#   scripts/check-seams.sh [TREE]   TREE defaults to this repository
set -euo pipefail
here=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$here"
export VELK_SEAMS_FS_ALLOW="$here/scripts/seams-filesystem-allow.txt"

roots=()
for r in base support formats libs src tools; do [ -d "$r" ] && roots+=("$r"); done
if [ ${#roots[@]} -eq 0 ]; then echo "seams: clean"; exit 0; fi

find "${roots[@]}" -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' \
     -o -name '*.h' -o -name '*.hh' -o -name '*.hpp' -o -name '*.hxx' -o -name '*.inl' -o -name '*.ipp' \) \
  -not -path '*/tests/*' -not -path '*/testing/*' -not -path '*/bench/*' -not -path '*/fuzz/*' -print0 |
  sort -z |
  perl -0 -e '
use strict;
use warnings;

# Headers of the operating system (POSIX, Linux, Win32), as written in an
# #include line.
my $posix_header = qr{
    (?:unistd|fcntl|dirent|pwd|grp|poll|spawn|signal|pthread|dlfcn|termios|utime|sched|
    semaphore|syslog|netdb|ifaddrs|libgen|glob|fnmatch|wordexp|mqueue|aio|link|execinfo|ucontext|
    utmp|utmpx|paths|sys/.+|linux/.+|netinet/.+|arpa/.+|net/.+|asm/.+)\.h|csignal
}x;
my $win_header = qr{
    windows|windef|winbase|winnt|winternl|winerror|winuser|winreg|winsock2?|ws2tcpip|ws2def|
    wincrypt|winsvc|winioctl|wtsapi32|shlobj|shlwapi|shellapi|shobjidl|objbase|combaseapi|
    io|direct|process|conio|tlhelp32|psapi|sddl|aclapi|accctrl|bcrypt|ncrypt|dpapi|userenv|
    lmcons|ntstatus|ntdef|fltuser|powrprof|versionhelpers|comdef|wbemidl|
    [a-z]+api|[a-z]+apiset|securitybaseapi
}x;

# Preprocessor tests of the operating system: which system this build is
# for is answered by platform/ (velk/platform/build_target.h).
my $os_macro = qr{_WIN32|_WIN64|__WIN32__|__CYGWIN__|__MINGW32__|__MINGW64__|__linux__|__linux|__gnu_linux__|
    __APPLE__|__MACH__|__unix__|__unix|__FreeBSD__|__NetBSD__|__OpenBSD__|__ANDROID__}x;

# Calls. Global-qualified POSIX file and process calls ("::open(") are
# caught in that form only, since the bare names are also ordinary members
# (read_file, stream.read(...)); distinctive names are caught bare too.
my $global_only = qr{
    open|openat|creat|read|write|close|pread|pwrite|readv|writev|lseek|fsync|fdatasync|
    ftruncate|truncate|mkdir|mkdirat|rmdir|stat|fstat|lstat|fstatat|statx|access|faccessat|
    chmod|fchmod|chown|fchown|lchown|unlink|unlinkat|rename|renameat|renameat2|link|linkat|
    symlink|symlinkat|readlink|readlinkat|realpath|opendir|fdopendir|readdir|closedir|dup|dup2|dup3|
    pipe|pipe2|fcntl|ioctl|flock|mmap|munmap|mprotect|msync|getpid|getppid|getuid|geteuid|getgid|
    getegid|setuid|setgid|kill|killpg|fork|vfork|wait|waitpid|isatty|sysconf|chdir|getcwd|sleep|
    usleep|nanosleep|select|poll|socket|bind|listen|accept|connect|send|recv|sendto|recvfrom|
    umask|setsid|setpgid|raise|signal|getpwuid|getpwuid_r|getpwnam|getgrgid|uname|gethostname|
    dlopen|dlsym|dlclose|tcgetattr|tcsetattr|mkstemp|mkdtemp|utime|utimes|futimens|utimensat|
    sendfile|copy_file_range|posix_fadvise|fallocate|sync|syncfs
}x;
my $bare = qr{
    fork|vfork|execl|execlp|execle|execv|execvp|execvpe|execve|fexecve|posix_spawn|posix_spawnp|
    posix_spawn_\w+|waitpid|wait3|wait4|kill|killpg|mmap|munmap|mprotect|pthread_\w+|
    sigaction|sigaltstack|sigemptyset|sigfillset|sigaddset|sigprocmask|sigwait|sigsuspend|
    pread|pwrite|pread64|pwrite64|lseek|fsync|fdatasync|ftruncate|openat|renameat2?|linkat|
    symlinkat|unlinkat|mkdirat|fstatat|statx|opendir|fdopendir|readdir|closedir|getpid|getppid|
    getuid|geteuid|getgid|getegid|isatty|sysconf|pipe2|dup2|dup3|ioctl|flock|prctl|syscall|
    setsid|setpgid|inotify_\w+|fanotify_(?:init|mark)|epoll_\w+|eventfd|memfd_create|dlopen|dlsym|dlclose|
    getpwuid|getpwuid_r|getpwnam|getpwnam_r|getgrgid|getgrgid_r|sysinfo|uname|popen|pclose
}x;
my $std_or_bare = qr{getenv|secure_getenv|setenv|unsetenv|putenv|clearenv|system|signal|raise}x;
my $win_call = qr{
    _wgetenv|_wgetenv_s|_dupenv_s|_wdupenv_s|_putenv|_putenv_s|_wputenv|_wputenv_s|_wfopen|
    _wopen|_open|_read|_write|_close|_lseek|_lseeki64|_fstat|_fstat64|_stat|_stat64|_wstat|
    _wstat64|_mkdir|_wmkdir|_unlink|_wunlink|_getpid|_spawn\w*|_wspawn\w*|_beginthread\w*|_popen|_wpopen|
    GetEnvironmentVariable[AW]?|SetEnvironmentVariable[AW]?|GetEnvironmentStrings[AW]?|
    ExpandEnvironmentStrings[AW]?|CreateFile[AW2]?|ReadFile|WriteFile|CloseHandle|DeleteFile[AW]?|
    MoveFileEx?[AW]?|CopyFileEx?[AW]?|CreateDirectory[AW]?|RemoveDirectory[AW]?|
    GetFileAttributes(?:Ex)?[AW]?|FindFirstFile\w*|FindNextFile[AW]?|CreateProcess[AW]?|
    CreateThread|OpenProcess|TerminateProcess|CreateMutex[AW]?|OpenMutex[AW]?|CreateEvent[AW]?|
    WaitForSingleObject|WaitForMultipleObjects|LoadLibrary\w*|GetProcAddress|GetModuleHandle\w*|
    GetModuleFileName\w*|Reg[A-Z]\w+|SHGetKnownFolderPath|SHGetFolderPath[AW]?|GetTempPath2?[AW]?|
    ShellExecute\w*|MessageBox[AW]?|CryptProtectData|CryptUnprotectData|DeviceIoControl|
    VirtualAlloc\w*|VirtualProtect\w*|GetLastError|SetLastError|GetCurrentProcessId|
    SetUnhandledExceptionFilter|AddVectoredExceptionHandler|CreateToolhelp32Snapshot
}x;

# Operations of std::filesystem (reached as std::filesystem:: or fs::), and
# its folder iterators and entries.
my $fs_op = qr{
    absolute|canonical|weakly_canonical|relative|proximate|copy|copy_file|copy_symlink|create_directory|
    create_directories|create_hard_link|create_symlink|create_directory_symlink|current_path|exists|
    equivalent|file_size|hard_link_count|last_write_time|permissions|read_symlink|remove|remove_all|rename|
    resize_file|space|status|symlink_status|temp_directory_path|is_block_file|is_character_file|
    is_directory|is_empty|is_fifo|is_other|is_regular_file|is_socket|is_symlink|status_known
}x;
my $fs_type = qr{recursive_directory_iterator|directory_iterator|directory_entry};
my %fs_allowed;
my $allow_file = $ENV{VELK_SEAMS_FS_ALLOW};
if (defined $allow_file && -e $allow_file) {
    open(my $afh, "<", $allow_file) or die "check-seams: $allow_file: $!\n";
    local $/ = "\n";
    while (my $l = <$afh>) {
        $l =~ s/#.*//;
        $l =~ s/^\s+|\s+$//g;
        $fs_allowed{$l} = 0 if length $l;
    }
    close $afh;
}

my $status = 0;
local $/ = "\0";
while (my $path = <STDIN>) {
    chomp $path;
    open(my $fh, "<", $path) or die "check-seams: $path: $!\n";
    local $/;
    my $text = <$fh>;
    close $fh;

    my @hits;
    # Include lines, read before comments and strings are blanked (a quoted
    # include is a string).
    my $n = 0;
    my $in_block = 0;
    for my $line (split /\n/, $text, -1) {
        $n++;
        my $code = $line;
        if ($in_block) {
            next unless $code =~ s{^.*?\*/}{};
            $in_block = 0;
        }
        $code =~ s{/\*.*?\*/}{}g;
        if ($code =~ s{/\*.*$}{}) { $in_block = 1; }
        if ($code =~ m{^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*?\b($os_macro)\b}) {
            push @hits, [$n, "operating-system test $1"];
        }
        if ($code =~ m{^\s*#\s*include\s*[<"]\s*([^>"]+?)\s*[>"]}) {
            my $written = $1;
            my $h = lc $written;
            if ($h =~ m{^(?:$posix_header)$} || $h =~ m{^(?:$win_header)\.h$}) {
                push @hits, [$n, "header <$written>"];
            }
        }
    }

    # Comments and string or character literals become blanks, newlines
    # kept, so that the line numbers stay.
    my $blank = sub { my $s = shift; $s =~ s/[^\n]/ /g; $s };
    $text =~ s{
        ( //[^\n]*
        | /\*.*?\*/
        | \b(?:u8|u|U|L)?R"([^(\s\\]{0,16})\(.*?\)\2"
        | "(?:\\.|[^"\\\n])*"
        | (?<![0-9A-Za-z_])\x27(?:\\.|[^\x27\\\n])+\x27
        )
    }{ $blank->($1) }gsex;

    my @lines = split /\n/, $text, -1;
    for my $i (0 .. $#lines) {
        my $code = $lines[$i];
        my %seen;
        # One report per name and line.
        my $note = sub {
            my ($name, $what) = @_;
            push @hits, [$i + 1, $what] unless $seen{$name}++;
        };
        while ($code =~ m{(?<![\w.>:])::\s*($global_only)\s*\(}g) { $note->($1, "call ::$1"); }
        while ($code =~ m{(?<![\w.>:])(?:::\s*)?($bare)\s*\(}g) { $note->($1, "call $1"); }
        while ($code =~ m{(?<![\w.>:])(?:(?:std\s*)?::\s*)?($std_or_bare)\s*\(}g) { $note->($1, "call $1"); }
        while ($code =~ m{(?<![\w.>:])(?:::\s*)?($win_call)\s*\(}g) { $note->($1, "call $1"); }
        $note->("environ", "uses environ") if $code =~ m{(?<![\w.>:])(?:::\s*)?environ\b(?!\s*\()};
        my @fs;
        while ($code =~ m{(?<![\w.>])(?:std\s*::\s*filesystem|fs)\s*::\s*($fs_op)\s*\(}g) { push @fs, $1; }
        while ($code =~ m{(?<![\w.>])($fs_type)\b}g) { push @fs, $1; }
        for my $op (@fs) {
            if (exists $fs_allowed{$path}) { $fs_allowed{$path}++; next; }
            $note->("fs:$op", "std::filesystem $op (use velk/platform/folder_walk.h or the file facility)");
        }
    }

    for my $h (sort { $a->[0] <=> $b->[0] } @hits) {
        print "$path:$h->[0]: $h->[1]\n";
        $status = 1;
    }
}
for my $p (sort keys %fs_allowed) {
    next if $fs_allowed{$p};
    print "$p: listed in scripts/seams-filesystem-allow.txt but has no std::filesystem operation: take it off the list\n";
    $status = 1;
}
exit $status;
' && { echo "seams: clean"; exit 0; }
exit 1
