// SPDX-License-Identifier: MIT
// The platform layer on Windows: Win32 and Winsock 2.2. Handles are numbers of a table of the
// layer's own. One part of a path opens through its directory's handle (NtCreateFile with a
// root directory, as openat); a directory's entry keeps its path as well, for listings and for
// paths of the user's. Names are UTF-8 up to here and UTF-16 at every Windows call.
#include "engine/platform/platform.h"

#include "engine/platform/address.h"
#include "engine/platform/sockets.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
// Winsock first: windows.h would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <mstcpip.h>
#include <windows.h>

#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

namespace plat {

namespace {

// ---- text ----------------------------------------------------------------------------------

std::wstring wide(const std::string& text) {
    // MultiByteToWideChar takes a length of 0 for an error, so an empty text is answered before
    // it. Otherwise the first call, with no buffer, counts the UTF-16 units and the second fills a
    // string of that size.
    if (text.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    // A count of 0 here means that the conversion failed; the caller then gets an empty string and
    // no error is set.
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

// With the default length of -1 the text is read up to its NUL, and Windows counts that NUL in the
// result; with a length given it does not. So "ab" gives n = 3 and is cut back to 2 characters in
// the first case, and gives n = 2 in the second.
std::string narrow(const wchar_t* text, int length = -1) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(std::size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], n, nullptr, nullptr);
    if (length < 0)
        out.pop_back(); // the terminating NUL
    return out;
}

// ---- errors --------------------------------------------------------------------------------

// The Windows code behind the last code set from one, so its text is Windows' own.
thread_local DWORD t_system_code = 0;
// The errno value that t_system_code stands behind, or 0 where errno_of() knew a counterpart.
// error_text() uses Windows' words only when it is asked about this very value.
thread_local int t_system_errno = 0;

// Win32 and Winsock codes go through one switch, as Winsock's numbers start at 10000 and do not
// meet the others listed. The result is 0 where there is no counterpart, which set_system_error()
// turns into EIO.
int errno_of(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_READY:
        return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
        return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES:
        return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
    case WSAEMFILE:
        return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    // name_holdable() and opened_as_named() set the same code, so a name that Windows refuses
    // reads like one that the layer refuses itself.
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return INVALID_NAME;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case WSAESHUTDOWN:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
    case WSAEINVAL:
        return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
        return ENOSYS;
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case WSAEINPROGRESS:
        return EINPROGRESS;
    case WSAEINTR:
        return EINTR;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAECONNABORTED:
        return ECONNABORTED;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAENOTCONN:
        return ENOTCONN;
    case WSAENETRESET:
        return ENETRESET;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENETDOWN:
        return ENETDOWN;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAENOTSOCK:
        return ENOTSOCK;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    default:
        return 0;
    }
}

// ERROR_DISK_FULL sets errno to ENOSPC and t_system_errno to 0, so error_text() takes the table's
// words. A code that errno_of() does not know sets both to EIO, and error_text(EIO) then asks
// Windows for its message. The raw code is kept in both cases, because saved_error() packs it.
void set_system_error(DWORD code) {
    const int mapped = errno_of(code);
    errno = mapped != 0 ? mapped : EIO;
    t_system_code = code;
    // A code with a <cerrno> counterpart reads as that one does; the others in Windows' words.
    t_system_errno = mapped != 0 ? 0 : EIO;
}

// Has to come straight after the failed call: another Windows call in between, even a CloseHandle,
// may replace the last error. That is why the callers close their handles after this and not
// before.
void fail_last() {
    set_system_error(GetLastError());
}

void fail_socket() {
    set_system_error(DWORD(WSAGetLastError()));
}

// The C library's texts as Linux words them: the Windows runtime has none for many codes
// (EBADMSG, ELOOP, ...) and other words for some, and the logs of both ends should agree.
struct CodeText {
    int code;
    const char* text;
};
// EAGAIN and EWOULDBLOCK, like ENOTSUP and EOPNOTSUPP, are separate numbers in the Windows
// runtime, so each needs its own row although the words are the same.
const CodeText POSIX_TEXTS[] = {
    {INVALID_NAME, "Invalid name"},
    {ESTALE, "Stale file handle"},
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted system call"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Exec format error"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Resource temporarily unavailable"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
    {ENOMEM, "Cannot allocate memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "Invalid cross-device link"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Inappropriate ioctl for device"},
    {ETXTBSY, "Text file busy"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Illegal seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {EDOM, "Numerical argument out of domain"},
    {ERANGE, "Numerical result out of range"},
    {EDEADLK, "Resource deadlock avoided"},
    {ENAMETOOLONG, "File name too long"},
    {ENOLCK, "No locks available"},
    {ENOSYS, "Function not implemented"},
    {ENOTEMPTY, "Directory not empty"},
    {EILSEQ, "Invalid or incomplete multibyte or wide character"},
    {ELOOP, "Too many levels of symbolic links"},
    {EBADMSG, "Bad message"},
    {EPROTO, "Protocol error"},
    {EOVERFLOW, "Value too large for defined data type"},
    {ECANCELED, "Operation canceled"},
    {ENODATA, "No data available"},
    {ETIME, "Timer expired"},
    {ENOTSUP, "Operation not supported"},
    {EOPNOTSUPP, "Operation not supported"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {EAFNOSUPPORT, "Address family not supported by protocol"},
    {EALREADY, "Operation already in progress"},
    {EINPROGRESS, "Operation now in progress"},
    {ECONNABORTED, "Software caused connection abort"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNRESET, "Connection reset by peer"},
    {EDESTADDRREQ, "Destination address required"},
    {EHOSTUNREACH, "No route to host"},
    {EISCONN, "Transport endpoint is already connected"},
    {EMSGSIZE, "Message too long"},
    {ENETDOWN, "Network is down"},
    {ENETRESET, "Network dropped connection on reset"},
    {ENETUNREACH, "Network is unreachable"},
    {ENOBUFS, "No buffer space available"},
    {ENOPROTOOPT, "Protocol not available"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {ENOTSOCK, "Socket operation on non-socket"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {EPROTOTYPE, "Protocol wrong type for socket"},
    {ETIMEDOUT, "Connection timed out"},
};

// A linear search that gives nullptr for a code without a row; error_text() then falls back to the
// bare number.
const char* posix_text(int code) {
    for (const CodeText& t : POSIX_TEXTS)
        if (t.code == code)
            return t.text;
    return nullptr;
}

std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // Windows allocates the buffer itself, so it has to go back through LocalFree.
    // FORMAT_MESSAGE_IGNORE_INSERTS is needed because some messages hold placeholders such as %1,
    // for which there are no arguments here.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer)
        text = narrow(buffer, int(n));
    if (buffer)
        LocalFree(buffer);
    // Windows ends its messages with a full stop and a line break. Both go, so that the text can
    // stand inside a longer line as the table's texts do.
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// ---- paths ---------------------------------------------------------------------------------

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// True for "C:" and "C:name" as well as for "C:\name". Whether a separator follows, which decides
// if the path is absolute, is left to the caller.
bool has_drive(const std::string& p) {
    return p.size() >= 2 && p[1] == ':' &&
           ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

std::string current_dir() {
    // Asked with no buffer, Windows returns the size with the NUL; the second call returns the
    // length without it. For "C:\a" that is 5 and then 4, and narrow() gets the 4.
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buffer(n, L'\0');
    const DWORD got = GetCurrentDirectoryW(n, &buffer[0]);
    return narrow(buffer.data(), int(got));
}

// An absolute path with "." and ".." taken out and one kind of separator: the long-path prefix
// turns off Windows' own clean-up, so it is done here. The root (drive or share) stays.
std::string normalize(const std::string& path) {
    std::string p = path;
    for (char& c : p)
        if (c == '/')
            c = '\\';
    std::string root;
    std::size_t i = 0;
    // A path that already has the long-path prefix loses it here, as native() puts it back later.
    // "\\?\C:\a" becomes "C:\a", and "\\?\UNC\srv\share\a" becomes "\\srv\share\a".
    if (p.compare(0, 4, "\\\\?\\") == 0) {
        p.erase(0, 4);
        if (p.compare(0, 4, "UNC\\") == 0)
            p = "\\\\" + p.substr(4);
    }
    if (p.compare(0, 2, "\\\\") == 0) {
        // \\server\share
        std::size_t server_end = p.find('\\', 2);
        // Server and share form the root together: "\\srv\share\a\b" gives the root "\\srv\share",
        // and i stands on the separator before "a". Where nothing follows the share, the whole
        // text is the root and the loop below has nothing to do.
        std::size_t share_end =
            server_end == std::string::npos ? std::string::npos : p.find('\\', server_end + 1);
        root = p.substr(0, share_end);
        i = share_end == std::string::npos ? p.size() : share_end;
    } else if (has_drive(p)) {
        root = p.substr(0, 2);
        i = 2;
    }
    std::vector<std::string> parts;
    while (i < p.size()) {
        // A run of separators counts as one. A trailing run leaves an empty part, which is skipped
        // below.
        while (i < p.size() && p[i] == '\\')
            ++i;
        std::size_t end = p.find('\\', i);
        if (end == std::string::npos)
            end = p.size();
        std::string part = p.substr(i, end - i);
        i = end;
        if (part.empty() || part == ".")
            continue;
        // At the root there is nothing left to take away, so ".." stays there: "C:\..\a" gives
        // "C:\a", and no path climbs out of its drive or share.
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out = root;
    for (const std::string& part : parts)
        out += "\\" + part;
    // A bare root gets a separator at its end, as "C:\", while a path with parts ends in the last
    // part's own characters. is_root() tells the two apart by this.
    if (parts.empty())
        out += "\\";
    return out;
}

// Holds only for what normalize() returned: a path as the user typed it may end in a separator
// without being a root.
bool is_root(const std::string& normalized) {
    return !normalized.empty() && normalized.back() == '\\';
}

// Empty for a root, since nothing follows its final separator.
std::string last_part(const std::string& normalized) {
    const std::size_t at = normalized.rfind('\\');
    return at == std::string::npos ? normalized : normalized.substr(at + 1);
}

// For a Windows call: UTF-16 with the long-path prefix.
std::wstring native(const std::string& normalized) {
    // "\\srv\share\a" becomes "\\?\UNC\srv\share\a", and "C:\a" becomes "\\?\C:\a". The prefix
    // lifts the MAX_PATH limit, but Windows then takes the rest literally, "." and "/" included,
    // so the path must have been through normalize().
    if (normalized.compare(0, 2, "\\\\") == 0)
        return wide("\\\\?\\UNC\\" + normalized.substr(2));
    if (has_drive(normalized))
        return wide("\\\\?\\" + normalized);
    return wide(normalized);
}

// ---- the handle table ----------------------------------------------------------------------

struct Entry {
    // INVALID_HANDLE_VALUE marks a free slot of the table. close() resets the whole entry to this
    // state, and add_entry() looks for it.
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path; // normalized; empty for what was not opened by path
    bool directory = false;
    // A file's reads and writes name their offset, kept here: a read at an offset on another
    // thread moves the handle's own position, which a writer then would follow.
    bool positioned = false;
    // Starts at 0, is moved by advance() by the bytes that a call really transferred, and is set
    // by seek(). It has no meaning while positioned is false.
    int64_t position = 0;
    // The volume's serial number where it is known: asking it costs more than the rest of a
    // file's status, and a file opened through a directory is on the directory's volume.
    int64_t dev = -1;
};

// Numbers from 3 up, so that no handle of the layer is mistaken for a standard stream.
constexpr fd_t FIRST_FD = 3;

// Guards g_table and is held for the lookup or the change alone, not during a read or an open, so
// a call that blocks on one handle does not hold up the others.
std::mutex g_table_mutex;
std::vector<Entry> g_table;

// Takes over the handle. The first free slot is used before the table grows, so a number given
// back by close() is soon handed out again and must not be used after that.
fd_t add_entry(HANDLE handle, std::string path, bool directory, bool positioned = false,
               int64_t dev = -1) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    Entry entry{handle, std::move(path), directory, positioned, 0, dev};
    for (std::size_t i = 0; i < g_table.size(); ++i) {
        if (g_table[i].handle == INVALID_HANDLE_VALUE) {
            g_table[i] = std::move(entry);
            return fd_t(i) + FIRST_FD;
        }
    }
    // With five slots in use the new one has index 5, and its number is 5 + 3 = 8.
    g_table.push_back(std::move(entry));
    return fd_t(g_table.size() - 1) + FIRST_FD;
}

// The caller holds g_table_mutex and keeps holding it for as long as it uses the pointer, since a
// push_back in add_entry() may move the entries. t_system_code is cleared, so that error_text()
// does not bring up an older Windows message.
Entry* entry_locked(fd_t fd) {
    const std::size_t i = std::size_t(fd - FIRST_FD);
    if (fd < FIRST_FD || i >= g_table.size() || g_table[i].handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        t_system_code = 0;
        return nullptr;
    }
    return &g_table[i];
}

// The handle and, for a positioned file, where its next read or write goes.
bool file_position(fd_t fd, HANDLE& h, bool& positioned, int64_t& position) {
    // The position is copied here and moved later by advance(), under a lock of its own. Two reads
    // or writes through one number must therefore not overlap, or both would start at the same
    // offset; read_at() on another thread is no such call.
    std::lock_guard<std::mutex> lock(g_table_mutex);
    const Entry* e = entry_locked(fd);
    if (!e)
        return false;
    h = e->handle;
    positioned = e->positioned;
    position = e->position;
    return true;
}

// Adds to the position instead of setting it, and does so only after the transfer, so a failed
// read or write leaves the position where it was.
void advance(fd_t fd, int64_t by) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    if (Entry* e = entry_locked(fd))
        e->position += by;
}

// The offset is split into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The
// event stays null, as the handles are synchronous and the call itself waits.
OVERLAPPED at_offset(int64_t offset) {
    OVERLAPPED at{};
    at.Offset = DWORD(uint64_t(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    return at;
}

// Hands out a copy, so that it can be used after the lock is let go. The copy does not keep the
// handle open: no other thread may close the number while it is in use.
bool find_entry(fd_t fd, Entry& out) {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    const std::size_t i = std::size_t(fd - FIRST_FD);
    if (fd < FIRST_FD || i >= g_table.size() || g_table[i].handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        t_system_code = 0;
        return false;
    }
    out = g_table[i];
    return true;
}

HANDLE handle_of(fd_t fd) {
    Entry e;
    return find_entry(fd, e) ? e.handle : INVALID_HANDLE_VALUE;
}

// The path of `name` as seen from the directory `dir`.
bool resolve(fd_t dir, const char* name, std::string& out) {
    const std::string n = name;
    // These paths are complete, so dir plays no part, not even to be checked. "C:name" and "\name"
    // still depend on a drive or a directory and are settled below.
    if (n.compare(0, 2, "\\\\") == 0 || n.compare(0, 2, "//") == 0 ||
        (has_drive(n) && n.size() > 2 && is_separator(n[2]))) {
        out = normalize(n);
        return true;
    }
    std::string base;
    if (dir == CURRENT_DIR) {
        base = current_dir();
    } else {
        Entry e;
        if (!find_entry(dir, e))
            return false;
        // Only directories are entered in the table with a path. A name below a plain file is
        // ENOTDIR, as on POSIX.
        if (e.path.empty()) {
            errno = ENOTDIR;
            t_system_code = 0;
            return false;
        }
        base = e.path;
    }
    if (!n.empty() && is_separator(n[0])) {
        // rooted on the drive or share of the directory
        const std::string b = normalize(base);
        // The root ends after two characters for a drive, and for a share at the separator behind
        // the share's name. From the base "\\srv\share\dir" the name "\a" gives "\\srv\share\a".
        const std::size_t root_end = has_drive(b) ? 2 : b.find('\\', b.find('\\', 2) + 1);
        out = normalize(b.substr(0, root_end) + n);
        return true;
    }
    if (has_drive(n)) {
        // "C:name", relative to that drive's current directory
        wchar_t buffer[MAX_PATH];
        // Windows keeps a current directory for each drive, and GetFullPathNameW is the call that
        // fills it in. A bare "C:" comes here too.
        const DWORD got = GetFullPathNameW(wide(n).c_str(), MAX_PATH, buffer, nullptr);
        if (got == 0 || got >= MAX_PATH) {
            fail_last();
            return false;
        }
        out = normalize(narrow(buffer, int(got)));
        return true;
    }
    // Joined as plain text: normalize() removes the doubled separator after a root and resolves
    // "." and "..". An empty name gives the directory itself.
    out = normalize(base + "\\" + n);
    return true;
}

// ---- status and times ----------------------------------------------------------------------

// FILETIME counts 100 ns since 1601-01-01.
constexpr int64_t EPOCH_DIFFERENCE_S = 11644473600LL;
constexpr int64_t TICKS_PER_S = 10000000;

// A count of 116444736005000000 ticks is 11644473600 s and 5000000 ticks over, which gives second
// 0 of the Unix epoch and 500000000 ns.
Time from_filetime(FILETIME ft) {
    const int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    int64_t sec = ticks / TICKS_PER_S;
    int64_t rest = ticks % TICKS_PER_S;
    return {sec - EPOCH_DIFFERENCE_S, long(rest * 100)};
}

// The inverse of from_filetime(), in steps of 100 ns: 250 ns count as 2 ticks. A time before 1601
// would be negative and is raised to 0, because a FILETIME is unsigned.
FILETIME to_filetime(Time t) {
    int64_t ticks = (t.sec + EPOCH_DIFFERENCE_S) * TICKS_PER_S + t.nsec / 100;
    if (ticks < 0)
        ticks = 0;
    FILETIME ft;
    ft.dwLowDateTime = DWORD(uint64_t(ticks) & 0xffffffffu);
    ft.dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
    return ft;
}

// The order of the tests matters. A junction or a link to a directory has the reparse and the
// directory attribute, and has to be told as a link where links are not followed.
Kind kind_of(DWORD attributes, bool follow) {
    if (!follow && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Kind::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Kind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE)
        return Kind::Other;
    return Kind::Regular;
}

// The status of an open handle; dev >= 0: the volume's serial, known already.
bool fill(HANDLE h, bool follow, FileInfo& info, int64_t dev = -1) {
    // What was opened through a directory is on its disk.
    const DWORD type = dev >= 0 ? FILE_TYPE_DISK : GetFileType(h);
    // A pipe or a console has no file data to ask for, so it gets its handle's value as the inode.
    // FILE_TYPE_UNKNOWN goes on, since GetFileType also returns it on failure; the query below
    // then sets the error.
    if (type != FILE_TYPE_DISK && type != FILE_TYPE_UNKNOWN) {
        info = FileInfo{};
        info.kind = Kind::Other;
        info.ino = uint64_t(reinterpret_cast<uintptr_t>(h));
        return true;
    }
    if (dev < 0) {
        BY_HANDLE_FILE_INFORMATION bh;
        if (!GetFileInformationByHandle(h, &bh)) {
            fail_last();
            return false;
        }
        info.kind = kind_of(bh.dwFileAttributes, follow);
        info.size = int64_t((uint64_t(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
        info.mtime = from_filetime(bh.ftLastWriteTime);
        info.atime = from_filetime(bh.ftLastAccessTime);
        info.dev = bh.dwVolumeSerialNumber;
        info.ino = (uint64_t(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
        info.links = bh.nNumberOfLinks;
        return true;
    }
    // The same numbers as above, without the volume's.
    FILE_BASIC_INFO basic;
    // Three queries replace the single one above: attributes and times, then size and link count,
    // then the file's index. None of them asks for the volume, whose serial the caller has passed
    // in.
    FILE_STANDARD_INFO standard;
    FILE_INTERNAL_INFORMATION internal;
    IO_STATUS_BLOCK io;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        fail_last();
        return false;
    }
    // The native call returns its failure as a status instead of setting the last error, so the
    // status is translated into a Windows code before errno_of() can map it.
    const NTSTATUS status =
        NtQueryInformationFile(h, &io, &internal, sizeof internal, FileInternalInformation);
    if (status < 0) {
        set_system_error(RtlNtStatusToDosError(status));
        return false;
    }
    const auto filetime = [](LARGE_INTEGER t) {
        FILETIME ft;
        ft.dwLowDateTime = t.LowPart;
        ft.dwHighDateTime = DWORD(t.HighPart);
        return ft;
    };
    info.kind = kind_of(basic.FileAttributes, follow);
    info.size = standard.EndOfFile.QuadPart;
    info.mtime = from_filetime(filetime(basic.LastWriteTime));
    info.atime = from_filetime(filetime(basic.LastAccessTime));
    info.dev = uint64_t(dev);
    info.ino = uint64_t(internal.IndexNumber.QuadPart);
    info.links = standard.NumberOfLinks;
    return true;
}

// Others may go on reading, writing, renaming and deleting what the layer holds open, as on POSIX.
// Without FILE_SHARE_DELETE an open handle would block a rename or a removal of the file.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path must be normalized, as native() puts the literal prefix before it. A directory opens
// only with FILE_FLAG_BACKUP_SEMANTICS among the flags.
HANDLE open_path(const std::string& path, DWORD access, DWORD disposition, DWORD flags) {
    HANDLE h =
        CreateFileW(native(path).c_str(), access, SHARE_ALL, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail_last();
    return h;
}

// Judges the last part alone, the one that is about to be created or written. A root has an empty
// last part and is refused with it.
bool refuse_unholdable(const std::string& path) {
    return !name_holdable(last_part(path).c_str());
}

// A name that is opened through its directory's handle: one part of a path, or "." for the
// directory itself. Anything else (a path of the user's, "..") goes by path.
bool relative_part(const char* name) {
    // The native open does no clean-up of names, so ".." has to be worked out as text by
    // normalize().
    if (!*name || std::strcmp(name, "..") == 0)
        return false;
    // A colon would name a drive or one of the file's alternate streams, which makes the name more
    // than one plain part.
    for (const char* c = name; *c; ++c)
        if (*c == '\\' || *c == '/' || *c == ':')
            return false;
    return true;
}

// The directory handle to open `name` through, where that is how it is opened.
bool through_directory(fd_t dir, const char* name, Entry& e) {
    // On false the callers go on to resolve(), which reports what is wrong with dir where the name
    // needs it: EBADF for a number that is not open, ENOTDIR for one that is a file.
    if (dir == CURRENT_DIR || !relative_part(name))
        return false;
    return find_entry(dir, e) && e.directory;
}

// The counterpart of openat: `name` in the directory of the handle `dir` ("" for the directory
// itself), never by a path rebuilt from names, so a directory renamed or replaced since it was
// entered is not followed. INVALID_HANDLE_VALUE with the error set on failure.
HANDLE open_relative(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG disposition,
                     ULONG options) {
    // An empty name relative to a root directory opens that directory itself, which is what "."
    // asks for.
    const std::wstring part = name == "." ? std::wstring() : wide(name);
    // The lengths below are 16-bit counts of bytes: 32767 units make 65534 bytes and still fit,
    // while 32768 units would make 65536 and wrap to 0, which would open the directory itself.
    if (part.size() > 32767) {
        set_error(ENAMETOOLONG);
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING text;
    // The structure only points into part, so part has to live until the call is over. The
    // const_cast is there because the field's type has no const.
    text.Buffer = const_cast<PWSTR>(part.c_str());
    text.Length = USHORT(part.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    // The root directory given here is what makes the open relative. Case is ignored, as it is by
    // CreateFileW.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io;
    HANDLE h = INVALID_HANDLE_VALUE;
    // FILE_SYNCHRONOUS_IO_NONALERT needs the SYNCHRONIZE right. Together they make each later
    // ReadFile and WriteFile on the handle finish before it returns, on which read() and write()
    // depend.
    const NTSTATUS status =
        NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                     SHARE_ALL, disposition, options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        set_system_error(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// The opened file's path on its volume with every part in its long form; false with the
// error set. FileNameInfo is not enough: NTFS gives there the name as it was opened, a short
// one included.
bool long_path(HANDLE h, std::wstring& out) {
    // Windows 8 on; wine and older systems have GetFinalPathNameByHandleW.
    static std::atomic<bool> normalized_class{true};
    // Cleared once, when the system turns out not to know the class; every later call then goes
    // straight to GetFinalPathNameByHandleW. Relaxed order is enough, as the flag guards no other
    // data: a thread that sees the old value merely tries once more.
    if (normalized_class.load(std::memory_order_relaxed)) {
        std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFORMATION) + 1024 * sizeof(wchar_t));
        for (;;) {
            IO_STATUS_BLOCK io;
            const NTSTATUS status =
                NtQueryInformationFile(h, &io, buffer.data(), ULONG(buffer.size()),
                                       FILE_INFORMATION_CLASS(48)); // FileNormalizedNameInformation
            const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.data());
            if (status >= 0) {
                // FileNameLength counts bytes, and the name has no terminating NUL, so the length
                // is divided and passed along.
                out.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
                return true;
            }
            if (status == NTSTATUS(0x80000005L) && buffer.size() < 70000) { // buffer overflow
                // The first buffer holds 1024 characters, enough for nearly all paths. This one
                // holds 32768, and a Windows path has at most 32767.
                buffer.resize(sizeof(FILE_NAME_INFORMATION) + 32768 * sizeof(wchar_t));
                continue;
            }
            // These three statuses say that the system does not offer the class, and lead to the
            // other way below. Any other one is a failure of this file and is reported, without
            // switching the class off for the rest.
            if (status != NTSTATUS(0xC0000002L) && status != NTSTATUS(0xC0000003L) &&
                status != NTSTATUS(0xC000000DL)) { // not implemented, no such class, parameter
                set_system_error(RtlNtStatusToDosError(status));
                return false;
            }
            normalized_class.store(false, std::memory_order_relaxed);
            break;
        }
    }
    out.resize(1024);
    for (;;) {
        // Where the path fits, the result is its length without the NUL; otherwise it is the size
        // needed with the NUL. A path of 1500 characters first gives 1501, more than the 1024
        // offered, and the next round has room. VOLUME_NAME_NONE leaves the drive out, as the
        // query above does.
        const DWORD n = GetFinalPathNameByHandleW(h, &out[0], DWORD(out.size()),
                                                  FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
        if (n == 0) {
            fail_last();
            return false;
        }
        if (n < out.size()) {
            out.resize(n);
            return true;
        }
        out.resize(n + 1);
    }
}

// Whether the file that the handle opened has the name asked for as its own last name, case
// aside: Windows also opens a file by its short (8.3) name, so that a name sent may reach
// another file than the one of that name.
bool opened_as_named(HANDLE h, const std::string& name) {
    // The directory itself was opened, and its own name was not what the caller asked for.
    if (name == ".")
        return true;
    std::wstring full;
    if (!long_path(h, full))
        return false;
    const std::size_t slash = full.find_last_of(L'\\');
    const std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    const std::wstring asked = wide(name);
    // The comparison follows Windows' own case table and no locale. "README" matches a file called
    // "readme"; "LONGNA~1.TXT", which opened "long name.txt", does not and is refused as
    // INVALID_NAME.
    if (CompareStringOrdinal(full.c_str() + start, int(full.size() - start), asked.c_str(),
                             int(asked.size()), TRUE) == CSTR_EQUAL)
        return true;
    set_error(INVALID_NAME);
    return false;
}

// open_relative, then the name compared; with FILE_OPEN_REPARSE_POINT a reparse point is
// refused, unless the caller is to see it (`links`).
HANDLE open_checked(const Entry& dir, const char* name, ACCESS_MASK access, ULONG disposition,
                    ULONG options, FILE_BASIC_INFO* basic = nullptr, bool links = false) {
    HANDLE h = open_relative(dir.handle, name, access, disposition, options);
    if (h == INVALID_HANDLE_VALUE)
        return h;
    // A creation makes the name asked for: an alias of another file collides instead.
    if (disposition != FILE_CREATE && !opened_as_named(h, name)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    // What FILE_CREATE made is a plain file or directory, nothing to look at.
    if (disposition == FILE_CREATE && !basic)
        return h;
    FILE_BASIC_INFO own;
    // A caller that passes a block gets the attributes in it and need not ask again, as
    // open_directory() does for its directory test.
    if (!basic)
        basic = &own;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, basic, sizeof *basic)) {
        fail_last();
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    // The test is made on the open handle, so what is judged is the very thing that was opened.
    // Without FILE_OPEN_REPARSE_POINT in the options the caller wanted links followed, and nothing
    // is refused.
    if (!links && (options & FILE_OPEN_REPARSE_POINT) &&
        (basic->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link or junction where the received tree goes, refused as O_NOFOLLOW does.
        CloseHandle(h);
        set_error(ELOOP);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// After a creation that found something of the name: where that is another file's alias,
// the name is one this folder cannot hold, not one that exists.
void tell_alias(const Entry& dir, const char* name) {
    // errno must still be the one of the failed creation. Any other failure has nothing to do with
    // names and is left as it is.
    if (errno != EEXIST)
        return;
    HANDLE h = open_relative(dir.handle, name, FILE_READ_ATTRIBUTES, FILE_OPEN,
                             FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT);
    if (h == INVALID_HANDLE_VALUE) {
        // open_relative() has put its own error in place of the creation's, so EEXIST is set
        // again.
        set_error(EEXIST);
        return;
    }
    // Where the names agree, the file really exists. Where they do not, the error that
    // opened_as_named() has just set stays: creating "LONGNA~1.TXT" beside "long name.txt" ends as
    // INVALID_NAME.
    if (opened_as_named(h, name))
        set_error(EEXIST);
    CloseHandle(h);
}

} // namespace

// ---- errors --------------------------------------------------------------------------------

int error() {
    return errno;
}

// Dropping the Windows code is part of the job: without that, error_text(EIO) could show the
// message of an earlier, unrelated failure.
void set_error(int code) {
    errno = code;
    t_system_code = 0;
}

std::string error_text(int code) {
    // This is the case of an EIO that stands for a Windows code without a counterpart. Where
    // Windows has no text for it either, the table's words follow.
    if (t_system_code != 0 && code == t_system_errno) {
        std::string text = system_text(t_system_code);
        if (!text.empty())
            return text;
    }
    if (const char* text = posix_text(code))
        return text;
    return "Unknown error " + std::to_string(code);
}

bool name_holdable(const char* name) {
    const std::size_t length = std::strlen(name);
    // Windows' ordinary calls drop a dot or a space at the end, so "a.txt." would reach "a.txt".
    // The same test refuses "." and "..".
    bool holdable = length > 0 && name[length - 1] != '.' && name[length - 1] != ' ';
    // Bytes that are no UTF-8 have no UTF-16 name: each would become U+FFFD, and two such
    // names one file.
    if (holdable &&
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, int(length), nullptr, 0) == 0)
        holdable = false;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and pass
    // for control characters. The loop stops before the NUL, which strchr would otherwise find in
    // the list.
    for (const char* c = name; holdable && *c; ++c)
        if (static_cast<unsigned char>(*c) < 32 || std::strchr("<>:\"|?*\\/", *c))
            holdable = false;
    if (holdable && std::strcmp(name, "..") != 0) {
        // A device name takes the place of a file, whatever extension follows it.
        std::string stem(name, std::strcspn(name, "."));
        while (!stem.empty() && stem.back() == ' ')
            stem.pop_back();
        // Device names are matched without regard to case. With the cut at the first dot and the
        // spaces dropped, "nul .tar.gz" becomes "NUL" and is refused, while "console.txt" becomes
        // "CONSOLE" and passes.
        for (char& c : stem)
            if (c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
        static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
        for (const char* d : devices)
            if (stem == d)
                holdable = false;
        // COM0 to COM9 and the superscript digits too (UTF-8 of U+00B9, U+00B2, U+00B3).
        const bool port = stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0;
        // What follows the three letters, where they are COM or LPT: "com1.txt" leaves "1" and is
        // refused, while "COM10" leaves "10" and "COM" leaves nothing, and both pass.
        const std::string digit = port ? stem.substr(3) : std::string();
        if (port && ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') ||
                     digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3"))
            holdable = false;
    }
    if (!holdable) {
        errno = INVALID_NAME;
        t_system_code = 0;
    }
    return holdable;
}

// ---- handles and files ---------------------------------------------------------------------

bool close(fd_t fd) {
    // A negative number counts as closed already, so clean-up code can pass on the result of an
    // open that failed.
    if (fd < 0)
        return true;
    HANDLE h = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        const std::size_t i = std::size_t(fd - FIRST_FD);
        if (fd < FIRST_FD || i >= g_table.size() || g_table[i].handle == INVALID_HANDLE_VALUE) {
            errno = EBADF;
            t_system_code = 0;
            return false;
        }
        // The slot is emptied under the lock and the handle closed after it. Of two threads that
        // close the same number at once, only one gets the handle; CloseHandle itself holds nobody
        // up.
        h = g_table[i].handle;
        g_table[i] = Entry{};
    }
    if (!CloseHandle(h)) {
        fail_last();
        return false;
    }
    return true;
}

fd_t duplicate(fd_t fd) {
    Entry e;
    if (!find_entry(fd, e))
        return NO_FD;
    HANDLE copy = INVALID_HANDLE_VALUE;
    // With DUPLICATE_SAME_ACCESS the access argument, 0 here, is ignored and the copy has the
    // rights of the first handle.
    if (!DuplicateHandle(GetCurrentProcess(), e.handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        fail_last();
        return NO_FD;
    }
    return add_entry(copy, e.path, e.directory);
}

bool stat(fd_t fd, FileInfo& info) {
    HANDLE h = INVALID_HANDLE_VALUE;
    int64_t dev = -1;
    {
        // Only the two numbers are taken from the entry, where find_entry() would copy the path
        // too for each status.
        std::lock_guard<std::mutex> lock(g_table_mutex);
        const Entry* e = entry_locked(fd);
        if (!e)
            return false;
        h = e->handle;
        dev = e->dev;
    }
    return fill(h, false, info, dev);
}

bool stat_at(fd_t dir, const char* name, bool follow, FileInfo& info) {
    Entry e;
    if (through_directory(dir, name, e)) {
        // FILE_READ_ATTRIBUTES is all that fill() needs, and it is often granted where reading the
        // data is not. The last argument lets a link through, which is then reported as Kind::Link
        // instead of being refused.
        HANDLE h = open_checked(
            e, name, FILE_READ_ATTRIBUTES, FILE_OPEN,
            FILE_OPEN_FOR_BACKUP_INTENT | (follow ? 0 : FILE_OPEN_REPARSE_POINT), nullptr, true);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        // Followed, a directory may be another volume's.
        const bool ok = fill(h, follow, info, follow ? -1 : e.dev);
        CloseHandle(h);
        return ok;
    }
    std::string path;
    if (!resolve(dir, name, path))
        return false;
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory at all.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    if (h != INVALID_HANDLE_VALUE) {
        const bool ok = fill(h, follow, info);
        CloseHandle(h);
        return ok;
    }
    // Something that cannot be opened may still show its attributes; what is not there, not.
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    // This query reads the directory's entry and needs no handle on the file. It does not tell
    // volume, index or link count, so these keep the defaults of FileInfo.
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(native(path).c_str(), GetFileExInfoStandard, &data))
        return false; // the open's error tells
    info = FileInfo{};
    info.kind = kind_of(data.dwFileAttributes, follow);
    info.size = int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    info.mtime = from_filetime(data.ftLastWriteTime);
    info.atime = from_filetime(data.ftLastAccessTime);
    return true;
}

fd_t open_read(fd_t dir, const char* name) {
    Entry e;
    if (through_directory(dir, name, e)) {
        // Followed, a link may lead to another volume.
        HANDLE h = open_checked(e, name, FILE_GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
        // The entry gets no path, so the number cannot serve as a directory in resolve(), and it
        // is positioned, so read() names its offset each time.
        return h == INVALID_HANDLE_VALUE ? NO_FD : add_entry(h, std::string(), false, true);
    }
    std::string path;
    if (!resolve(dir, name, path))
        return NO_FD;
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open here, which matches
    // FILE_NON_DIRECTORY_FILE above.
    HANDLE h = open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (h == INVALID_HANDLE_VALUE)
        return NO_FD;
    return add_entry(h, std::string(), false, true);
}

fd_t open_write(fd_t dir, const char* name, bool create, uint32_t) {
    Entry e;
    if (through_directory(dir, name, e)) {
        // The native open would create names that ordinary programs cannot reach afterwards, such
        // as one with a final dot, so the name is judged before anything is made.
        if (!name_holdable(name))
            return NO_FD;
        // With create the file must not exist yet; without it the file must exist, and its
        // contents are kept, not cut off.
        HANDLE h = open_checked(e, name, FILE_GENERIC_READ | FILE_GENERIC_WRITE,
                                create ? FILE_CREATE : FILE_OPEN,
                                FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
        if (h == INVALID_HANDLE_VALUE) {
            if (create)
                tell_alias(e, name);
            return NO_FD;
        }
        // Reparse points were refused just before, so the file is on the directory's volume and
        // the serial can be handed on. open_read() cannot do that.
        return add_entry(h, std::string(), false, true, e.dev);
    }
    std::string path;
    if (!resolve(dir, name, path) || refuse_unholdable(path))
        return NO_FD;
    HANDLE h = open_path(path, GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                         create ? CREATE_NEW : OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return NO_FD;
    BY_HANDLE_FILE_INFORMATION bh;
    if (GetFileInformationByHandle(h, &bh) &&
        (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link (or junction) where a file is to be written is refused, as O_NOFOLLOW does.
        CloseHandle(h);
        set_error(ELOOP);
        return NO_FD;
    }
    return add_entry(h, std::string(), false, true);
}

fd_t open_unnamed(fd_t, uint32_t) {
    // The same answer that Linux gives on a file system without O_TMPFILE. name_unnamed() matches
    // it, as there is never an unnamed file to name.
    set_error(EOPNOTSUPP);
    return NO_FD;
}

bool name_unnamed(fd_t, fd_t, const char*) {
    set_error(EOPNOTSUPP);
    return false;
}

namespace {

fd_t open_directory(fd_t dir, const char* name, bool follow) {
    Entry e;
    if (through_directory(dir, name, e)) {
        FILE_BASIC_INFO basic;
        // The right to list is not asked for: Listing searches by the path kept in the entry, and
        // this handle serves for status and as the root of relative opens.
        HANDLE h = open_checked(
            e, name, FILE_READ_ATTRIBUTES | FILE_TRAVERSE, FILE_OPEN,
            FILE_OPEN_FOR_BACKUP_INTENT | (follow ? 0 : FILE_OPEN_REPARSE_POINT), &basic);
        if (h == INVALID_HANDLE_VALUE)
            return NO_FD;
        // The open takes files as well, so the kind is checked afterwards, with the attributes
        // that open_checked() has already fetched.
        if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            CloseHandle(h);
            set_error(ENOTDIR);
            return NO_FD;
        }
        int64_t dev = e.dev;
        if (follow && std::strcmp(name, ".") != 0) {
            // Through a link or a mount point: perhaps another volume.
            BY_HANDLE_FILE_INFORMATION bh;
            dev = GetFileInformationByHandle(h, &bh) ? int64_t(bh.dwVolumeSerialNumber) : -1;
        }
        std::string path = std::strcmp(name, ".") == 0 ? e.path : e.path + "\\" + name;
        return add_entry(h, std::move(path), true, false, dev);
    }
    std::string path;
    if (!resolve(dir, name, path))
        return NO_FD;
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, flags);
    if (h == INVALID_HANDLE_VALUE)
        return NO_FD;
    // This is where the volume's serial enters the table. Directories and files opened through
    // this entry later inherit it, and their status needs no volume query.
    BY_HANDLE_FILE_INFORMATION bh;
    if (!GetFileInformationByHandle(h, &bh)) {
        fail_last();
        CloseHandle(h);
        return NO_FD;
    }
    // Without follow the handle is on the link or junction itself. With follow Windows has gone
    // through it, and the attributes are those of the target.
    if (!follow && (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        set_error(ELOOP);
        return NO_FD;
    }
    if (!(bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(h);
        set_error(ENOTDIR);
        return NO_FD;
    }
    return add_entry(h, std::move(path), true, false, int64_t(bh.dwVolumeSerialNumber));
}

} // namespace

fd_t open_dir(fd_t dir, const char* name, bool follow) {
    return open_directory(dir, name, follow);
}

// Follows a link at the name, so that a link to a directory can be listed. The handle is of the
// same kind as open_dir()'s.
fd_t open_listable(fd_t dir, const char* name) {
    return open_directory(dir, name, true);
}

bool make_dir(fd_t dir, const char* name, uint32_t) {
    Entry e;
    if (through_directory(dir, name, e)) {
        if (!name_holdable(name))
            return false;
        // FILE_CREATE together with FILE_DIRECTORY_FILE makes a directory and fails where the name
        // is taken. The open handle is a by-product and is closed at once.
        HANDLE h = open_relative(e.handle, name, FILE_LIST_DIRECTORY, FILE_CREATE,
                                 FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    }
    std::string path;
    if (!resolve(dir, name, path) || refuse_unholdable(path))
        return false;
    if (CreateDirectoryW(native(path).c_str(), nullptr))
        return true;
    fail_last();
    return false;
}

bool may_enter(fd_t dir) {
    Entry e;
    // CURRENT_DIR has no entry, so it is looked up as NO_FD, which finds none, and the last
    // comparison makes it true. Any other number is true only if it is open and a directory.
    return find_entry(dir == CURRENT_DIR ? NO_FD : dir, e) ? e.directory : dir == CURRENT_DIR;
}

bool may_create_in(fd_t dir) {
    // Windows tells by access lists that only an attempt reads reliably; the attempt is the
    // creation itself, whose error is reported for its file.
    (void)dir;
    return true;
}

bool try_lock(fd_t file, bool& busy) {
    busy = false;
    HANDLE h = handle_of(file);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Windows' byte-range locks are mandatory: a byte far past any end keeps reads and writes
    // of the data free, while a second lock of the same byte is refused.
    OVERLAPPED at{};
    // The two halves make the offset 0x7ffffffffffffffe, next to the greatest that a signed 64-bit
    // offset can name. Windows lets a range beyond the end of the file be locked.
    at.Offset = 0xfffffffeu;
    at.OffsetHigh = 0x7fffffffu;
    // Fails at once instead of waiting for the holder. There is no call to unlock: Windows drops
    // the lock when the handle is closed.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
        return true;
    const DWORD code = GetLastError();
    set_system_error(code);
    // busy is read from the raw code, because errno_of() gives EACCES for a lock held by someone
    // else and for a plain denial alike.
    busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
    return false;
}

bool seek(fd_t file, int64_t offset) {
    {
        std::lock_guard<std::mutex> lock(g_table_mutex);
        Entry* e = entry_locked(file);
        if (!e)
            return false;
        // For such a file seeking is just a change of the entry. An offset beyond the end is
        // accepted, and a negative one is refused as SetFilePointerEx would refuse it.
        if (e->positioned) {
            if (offset < 0) {
                set_system_error(ERROR_NEGATIVE_SEEK);
                return false;
            }
            e->position = offset;
            return true;
        }
    }
    // Reached only after the block above has released the mutex: handle_of() takes it again, and
    // std::mutex cannot be locked twice by one thread.
    HANDLE h = handle_of(file);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
        return true;
    fail_last();
    return false;
}

int64_t read(fd_t fd, void* buffer, std::size_t length) {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool positioned = false;
    int64_t position = 0;
    if (!file_position(fd, h, positioned, position))
        return -1;
    DWORD got = 0;
    // Windows takes a 32-bit length, and 4 GiB cast straight to DWORD would be 0, which reads like
    // the end of the file. So at most 1 GiB is asked for, and the caller gets a short count.
    const DWORD ask = length > 0x40000000u ? 0x40000000u : DWORD(length);
    OVERLAPPED at = at_offset(position);
    // With an offset given, a synchronous handle reads there and still waits for the data. Without
    // one, as for a pipe, it goes on from the handle's own position.
    if (ReadFile(h, buffer, ask, &got, positioned ? &at : nullptr)) {
        if (positioned)
            advance(fd, got);
        return got;
    }
    const DWORD code = GetLastError();
    // The end of the data shows in two ways: a pipe whose writers are gone gives
    // ERROR_BROKEN_PIPE, and a read with an offset at or past the end of a file gives
    // ERROR_HANDLE_EOF. Both become the 0 of a POSIX read.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF)
        return 0;
    set_system_error(code);
    return -1;
}

int64_t write(fd_t fd, const void* buffer, std::size_t length) {
    HANDLE h = INVALID_HANDLE_VALUE;
    bool positioned = false;
    int64_t position = 0;
    if (!file_position(fd, h, positioned, position))
        return -1;
    DWORD put = 0;
    const DWORD ask = length > 0x40000000u ? 0x40000000u : DWORD(length);
    OVERLAPPED at = at_offset(position);
    // The count may be smaller than the length asked for, at least because of the limit above, so
    // callers with more to write have to loop, as Splice::give() does.
    if (WriteFile(h, buffer, ask, &put, positioned ? &at : nullptr)) {
        if (positioned)
            advance(fd, put);
        return put;
    }
    fail_last();
    return -1;
}

namespace {

bool set_handle_times(HANDLE h, Time atime, Time mtime) {
    const FILETIME a = to_filetime(atime), m = to_filetime(mtime);
    // A null pointer tells SetFileTime to leave that time alone, so the value converted from an
    // OMIT_NSEC time is never used. The first argument, the creation time, is always left alone.
    if (SetFileTime(h, nullptr, atime.nsec == OMIT_NSEC ? nullptr : &a,
                    mtime.nsec == OMIT_NSEC ? nullptr : &m))
        return true;
    fail_last();
    return false;
}

bool set_path_times(const std::string& path, Time atime, Time mtime) {
    // The flags let the path be a directory, and make it the link itself whose times change where
    // the path is one.
    HANDLE h = open_path(path, FILE_WRITE_ATTRIBUTES, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = set_handle_times(h, atime, mtime);
    CloseHandle(h);
    return ok;
}

Time now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return from_filetime(ft);
}

} // namespace

bool set_times(fd_t file, Time atime, Time mtime) {
    Entry e;
    if (!find_entry(file, e))
        return false;
    if (!e.directory)
        return set_handle_times(e.handle, atime, mtime);
    // A directory's handle is opened to read: its times go through a handle of the same
    // directory opened for that, never through its path.
    HANDLE h = open_relative(e.handle, ".", FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                             FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = set_handle_times(h, atime, mtime);
    CloseHandle(h);
    return ok;
}

bool set_times_at(fd_t dir, const char* name, Time atime, Time mtime) {
    Entry e;
    if (through_directory(dir, name, e)) {
        HANDLE h = open_checked(e, name, FILE_WRITE_ATTRIBUTES, FILE_OPEN,
                                FILE_OPEN_FOR_BACKUP_INTENT | FILE_OPEN_REPARSE_POINT);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        const bool ok = set_handle_times(h, atime, mtime);
        CloseHandle(h);
        return ok;
    }
    std::string path;
    return resolve(dir, name, path) && set_path_times(path, atime, mtime);
}

bool touch_at(fd_t dir, const char* name) {
    // One reading of the clock serves both, so the access and the modification time come out
    // equal.
    const Time t = now();
    return set_times_at(dir, name, t, t);
}

void advise_sequential(fd_t file) {
    // The cache manager reads ahead on its own once it sees sequential reads.
    (void)file;
}

int64_t read_at(fd_t fd, void* buffer, std::size_t length, int64_t offset) {
    // This moves the handle's own position, which no read or write of a file here relies on.
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    // The entry's position is neither used nor moved, so a read() in progress on the same file
    // goes on where it was.
    OVERLAPPED at = at_offset(offset);
    DWORD got = 0;
    const DWORD ask = length > 0x40000000u ? 0x40000000u : DWORD(length);
    if (ReadFile(h, buffer, ask, &got, &at))
        return got;
    const DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF)
        return 0;
    set_system_error(code);
    return -1;
}

bool truncate(fd_t file, int64_t size) {
    HANDLE h = handle_of(file);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // Sets the end through the handle without moving any position, which SetEndOfFile would need.
    // A size beyond the present end makes the file longer.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end))
        return true;
    fail_last();
    return false;
}

bool set_mode(fd_t, uint32_t) {
    // No such bits: access is the folder's inherited ACL, which the receiving end keeps.
    return true;
}

uint32_t creation_mask() {
    return 0;
}

namespace {

// What a Listing's impl_ points to. The search's first entry arrives together with its handle and
// waits in data until next() asks for it. name owns the text that next() returns, so that pointer
// is good only until the following call.
struct Find {
    fd_t dir = NO_FD;
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    bool pending = false; // data holds an entry not given yet
    std::string name;
};

// Ends the search and closes the directory's number as well, since the listing has owned it from
// its constructor on.
void end_find(void* impl) {
    Find* f = static_cast<Find*>(impl);
    if (f->find != INVALID_HANDLE_VALUE)
        FindClose(f->find);
    close(f->dir);
    delete f;
}

} // namespace

Listing::Listing(fd_t dir) {
    Entry e;
    // The listing takes over dir whatever happens: it is closed here on failure, and by end_find()
    // otherwise. An entry without a path is a file, with nothing to list.
    if (!find_entry(dir, e) || e.path.empty()) {
        close(dir);
        return;
    }
    auto* f = new Find;
    f->dir = dir;
    // The search goes by path, not by handle: "C:\a" becomes "\\?\C:\a\*". A root ends in a
    // separator already and gets no second one.
    std::wstring pattern = native(e.path);
    if (pattern.empty() || pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    // FindExInfoBasic leaves out the short names, which are not used here, and the large fetch
    // brings more entries with each request. Both make long listings faster.
    f->find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &f->data, FindExSearchNameMatch,
                               nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (f->find == INVALID_HANDLE_VALUE) {
        // Kept before end_find(), whose own calls may change the last error, and set after it for
        // the same reason.
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) { // an empty root lists nothing, not even "."
            end_find(f);
            set_system_error(code);
            return;
        }
    } else {
        f->pending = true;
    }
    impl_ = f;
}

Listing::~Listing() {
    if (impl_)
        end_find(impl_);
}

// The source is left empty, so the search and the directory are closed once, by whichever object
// holds them last.
Listing::Listing(Listing&& other) noexcept : impl_(other.impl_) {
    other.impl_ = nullptr;
}

Listing& Listing::operator=(Listing&& other) noexcept {
    if (this != &other) {
        if (impl_)
            end_find(impl_);
        impl_ = other.impl_;
        other.impl_ = nullptr;
    }
    return *this;
}

fd_t Listing::fd() const {
    return impl_ ? static_cast<Find*>(impl_)->dir : NO_FD;
}

const char* Listing::next(Kind& kind, uint64_t& ino) {
    // Needs a listing that opened, since impl_ is used without a test.
    Find* f = static_cast<Find*>(impl_);
    if (!f->pending) {
        // nullptr stands for the end and for a failure alike. The end leaves the error as it was,
        // so a caller that wants to tell them apart clears it first. A root without entries has no
        // search handle and ends at once.
        if (f->find == INVALID_HANDLE_VALUE || !FindNextFileW(f->find, &f->data)) {
            if (f->find != INVALID_HANDLE_VALUE && GetLastError() != ERROR_NO_MORE_FILES)
                fail_last();
            return nullptr;
        }
    }
    f->pending = false;
    kind = kind_of(f->data.dwFileAttributes, false);
    ino = 0; // the listing does not tell
    // The entries "." and ".." are passed on like the others, as readdir does, and it is for the
    // caller to skip them.
    f->name = narrow(f->data.cFileName);
    return f->name.c_str();
}

bool directory_name(fd_t at, const char* path, std::string& name) {
    std::string full;
    // The path is resolved first, so that "." and ".." give a real name: ".." seen from "C:\a\b"
    // gives "a". A root has no name, and the answer is false.
    if (!resolve(at, path, full) || is_root(full))
        return false;
    name = last_part(full);
    return true;
}

std::size_t open_files_limit() {
    // The handle table grows as needed, so there is no limit to ask the system for and none to
    // raise below.
    return 1 << 16;
}

void raise_open_files_limit() {}

// ---- clock and pause -----------------------------------------------------------------------

int64_t monotonic_ns() {
    // The counter's frequency is fixed while the system runs, so it is asked once, by the first
    // caller.
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return int64_t(f.QuadPart);
    }();
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    const int64_t ticks = c.QuadPart;
    // Whole seconds and the rest are converted apart: ticks * 1000000000 would overflow 64 bits
    // after about 15 minutes at 10 MHz. At that rate 25000003 ticks give 2 s and 5000003 ticks
    // over, together 2500000300 ns.
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
}

int64_t wall_clock_us() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const int64_t ticks = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // Ten ticks make a microsecond; the seconds between 1601 and 1970 are then taken off. Unlike
    // monotonic_ns() this follows the system's clock, which can be set back, so it is no measure
    // for a wait.
    return ticks / 10 - EPOCH_DIFFERENCE_S * 1000000;
}

// ---- sockets ------------------------------------------------------------------------------

namespace {

std::once_flag g_winsock_once;
bool g_winsock_started = false;

// Goes by way of unsigned, so that a number with its top bit set is not spread with sign bits over
// a 64-bit SOCKET. Windows uses only the low 32 bits of a handle, so the way through int loses
// nothing.
SOCKET native_socket(int sock) {
    return SOCKET(static_cast<unsigned int>(sock));
}

int from_native(SOCKET s) {
    return s == INVALID_SOCKET ? NO_SOCKET : static_cast<int>(s);
}

// Windows cannot ask a socket whether it blocks: the layer remembers the ones it made
// non-blocking.
std::mutex g_nonblocking_mutex;
// This is what callers asked for through set_blocking(), not the mode that Windows has the socket
// in. transfer() reads it to decide whether it may wait.
std::unordered_set<int> g_nonblocking;

bool is_nonblocking(int sock) {
    std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
    return g_nonblocking.count(sock) != 0;
}

// Changes the mode in Windows alone and leaves g_nonblocking untouched. The bool selects this
// overload and not the one that takes a file and its permission bits.
void set_mode(int sock, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    ioctlsocket(native_socket(sock), FIONBIO, &nonblocking);
}

socket_t make_stream_socket(int family = AF_INET) {
    // Each socket that the layer makes comes through here, so no caller has to start the library
    // first.
    if (!start_socket_library())
        return NO_SOCKET;
    // WSA_FLAG_NO_HANDLE_INHERIT sets the property in the same step as the creation, so a process
    // started on another thread at that moment cannot inherit the socket.
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        fail_socket();
    return from_native(s);
}

// Has to follow the socket call directly, as it reads WSAGetLastError() for a negative n. A result
// of 0 is the end of the stream, which holds for a receive; send() corrects it for its own case.
Io io_result(int n, bool receiving) {
    Io io;
    if (n > 0) {
        io.count = n;
        return io;
    }
    if (n == 0) {
        io.status = Io::Closed;
        return io;
    }
    const int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
        errno = EAGAIN;
        t_system_code = 0;
        io.status = Io::WouldBlock;
        return io;
    }
    // On a receive these codes mean that the stream is over. On a send WSAESHUTDOWN is a failure
    // and becomes EPIPE through errno_of().
    if (receiving && (code == WSAESHUTDOWN || code == WSAEDISCON)) {
        io.status = Io::Closed;
        return io;
    }
    set_system_error(DWORD(code));
    io.status = Io::Failed;
    return io;
}

using sys::CHECK_PEER_S;

} // namespace

bool start_socket_library() {
    // The first caller starts the library while others wait; later ones only read the outcome.
    // WSAStartup returns its code itself, since WSAGetLastError() cannot be relied on before the
    // library runs.
    std::call_once(g_winsock_once, [] {
        WSADATA data;
        const int rc = WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0)
            set_system_error(DWORD(rc));
        g_winsock_started = rc == 0;
    });
    return g_winsock_started;
}

void stop_socket_library() {
    // Winsock stays for the rest of the process: the console's wake is a pair of sockets that
    // lives until exit.
}

Wake::Wake() {
    if (!start_socket_library())
        return;
    // A connected pair on the loopback, so that one WSAPoll waits on the wake and a socket.
    sys::SocketHolder listener(make_stream_socket());
    if (listener.sock == NO_SOCKET)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which lets the system choose a free one; getsockname then
    // writes the chosen port back for the connect below. All three calls return 0 on success, so
    // the chain stops at the first that fails.
    int len = sizeof addr;
    if (::bind(native_socket(listener.sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
        ::listen(native_socket(listener.sock), 1) ||
        getsockname(native_socket(listener.sock), reinterpret_cast<sockaddr*>(&addr), &len))
        return;
    // Both sockets still block here, and one thread can do both ends: the connect completes
    // against the listener's backlog before accept is called.
    sys::SocketHolder writer(make_stream_socket());
    if (writer.sock == NO_SOCKET ||
        ::connect(native_socket(writer.sock), reinterpret_cast<sockaddr*>(&addr), sizeof addr))
        return;
    SOCKET reader = ::accept(native_socket(listener.sock), nullptr, nullptr);
    if (reader == INVALID_SOCKET)
        return;
    int on = 1;
    setsockopt(native_socket(writer.sock), IPPROTO_TCP, TCP_NODELAY,
               reinterpret_cast<const char*>(&on), sizeof on);
    // The members are set only once both ends exist, so a Wake has the whole pair or nothing.
    // After any return above, the holders close what was made.
    read_ = from_native(reader);
    write_ = writer.release();
    // Both ends are non-blocking with a reason. clear() ends when there is nothing left to read,
    // and signal() does not hang on a full buffer; a byte lost there does no harm, since the
    // unread ones keep the wake readable.
    set_mode(read_, false);
    set_mode(write_, false);
}

Wake::~Wake() {
    close_socket(read_);
    close_socket(write_);
}

void Wake::signal() {
    // One byte is enough: the wake stays readable, for every wait on it, until clear() has read
    // it. Several signals before that count as one.
    if (write_ != NO_SOCKET) {
        const char one = 1;
        ::send(native_socket(write_), &one, 1, 0);
    }
}

void Wake::clear() {
    // Reads until a receive finds nothing, so that bytes from several signals do not leave the
    // wake readable.
    char scratch[64];
    while (read_ != NO_SOCKET && ::recv(native_socket(read_), scratch, sizeof scratch, 0) > 0) {
    }
}

namespace sys {

bool resolve(const char* host, uint16_t port, bool passive, std::vector<Address>& out,
             std::string& resolver_text) {
    const ADDRINFOW hints = hints_for<ADDRINFOW>(passive);
    ADDRINFOW* found = nullptr;
    const int rc = GetAddrInfoW(wide(host).c_str(), std::to_wstring(port).c_str(), &hints, &found);
    if (take_addresses(rc, found, FreeAddrInfoW, out))
        return true;
    // GetAddrInfoW returns a Winsock code that Windows has a text for. A lookup that succeeded
    // without any address has no code, and is worded as an unknown host.
    resolver_text = system_text(DWORD(rc != 0 ? rc : WSAHOST_NOT_FOUND));
    return false;
}

socket_t create_stream(bool v6) {
    const socket_t sock = make_stream_socket(v6 ? AF_INET6 : AF_INET);
    // Only Windows' mode is set, so that connect and accept do not block. Once connected, a socket
    // is listed as blocking for its users by set_blocking().
    if (sock != NO_SOCKET)
        set_mode(sock, false);
    return sock;
}

// Windows' SO_REUSEADDR would let a second program take the port; exclusive use instead.
void keep_port(socket_t sock) {
    int on = 1;
    setsockopt(native_socket(sock), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

bool set_v6only(socket_t sock, bool only) {
    // Windows starts an IPv6 socket as IPv6 only, so taking IPv4 peers too has to be asked for
    // expressly. It must be set before the bind.
    const DWORD value = only ? 1 : 0;
    if (setsockopt(native_socket(sock), IPPROTO_IPV6, IPV6_V6ONLY,
                   reinterpret_cast<const char*>(&value), sizeof value) == 0)
        return true;
    fail_socket();
    return false;
}

bool bind_to(socket_t sock, const Address& at) {
    if (::bind(native_socket(sock), reinterpret_cast<const sockaddr*>(at.bytes), at.length) == 0)
        return true;
    fail_socket();
    return false;
}

bool start_listening(socket_t sock, int backlog) {
    if (::listen(native_socket(sock), backlog) == 0)
        return true;
    fail_socket();
    return false;
}

Started start_connect(socket_t sock, const Address& to) {
    if (::connect(native_socket(sock), reinterpret_cast<const sockaddr*>(to.bytes), to.length) == 0)
        return Started::Connected;
    // Winsock reports a connect under way as WSAEWOULDBLOCK, where POSIX systems say EINPROGRESS.
    // fail_socket() reads the same code again, as no other call has come between.
    if (WSAGetLastError() == WSAEWOULDBLOCK)
        return Started::Pending;
    fail_socket();
    return Started::Failed;
}

// select, not WSAPoll: some Windows versions never report a refused connection to WSAPoll,
// while select shows it among the exceptions.
Ended wait_connect(socket_t sock, const Wake* wake, int timeout_ms) {
    const SOCKET s = native_socket(sock);
    const SOCKET w = wake ? native_socket(wake->fd()) : INVALID_SOCKET;
    for (;;) {
        // select writes its result into the sets it is given, so they are filled anew for each
        // round.
        fd_set writable, failed, readable;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_ZERO(&readable);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        if (w != INVALID_SOCKET)
            FD_SET(w, &readable);
        // 1500 ms become 1 s and 500000 microseconds. A negative limit is not used: select then
        // gets a null pointer and waits without end.
        timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        const int n = ::select(0, &readable, &writable, &failed, timeout_ms < 0 ? nullptr : &limit);
        if (n < 0) {
            fail_socket();
            return Ended::Failed;
        }
        if (n == 0) {
            // select sets no error when its time runs out, so one is set here for the caller to
            // report.
            set_system_error(DWORD(WSAETIMEDOUT));
            return Ended::Failed;
        }
        // The wake is looked at first, so a stop wins over a connect that ended in the same
        // moment.
        if (w != INVALID_SOCKET && FD_ISSET(w, &readable))
            return Ended::Woken;
        // This tells only that the attempt is over. Whether it succeeded is for
        // connect_succeeded() to read from the socket.
        if (FD_ISSET(s, &writable) || FD_ISSET(s, &failed))
            return Ended::Ended;
    }
}

bool connect_succeeded(socket_t sock) {
    // SO_ERROR holds the result of the finished connect, 0 for success. A refused one gives
    // WSAECONNREFUSED, which ends up as "Connection refused".
    int err = 0;
    int len = sizeof err;
    if (getsockopt(native_socket(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err),
                   &len) != 0)
        err = WSAGetLastError();
    if (err == 0)
        return true;
    set_system_error(DWORD(err));
    return false;
}

bool sleep_for(int wake_fd, int64_t microseconds) {
    const int ms = microseconds >= INT_MAX / 1000 ? INT_MAX : int((microseconds + 999) / 1000);
    if (wake_fd == NO_FD) {
        Sleep(DWORD(ms));
        // True makes pause() compare with the monotonic clock and sleep again for whatever is
        // left.
        return true;
    }
    WSAPOLLFD p{native_socket(wake_fd), POLLRDNORM, 0};
    return WSAPoll(&p, 1, ms) == 0; // else woken, or the wait itself failed
}

bool poll_sockets(Waited* handles, std::size_t count, const Wake* wake, int timeout_ms,
                  Ready& ready) {
    const int wake_fd = wake ? wake->fd() : NO_FD;
    // The list keeps the order of handles with the wake at the end, and poll_found() relies on
    // that to match the answers to the handles.
    std::vector<WSAPOLLFD> fds =
        poll_list<WSAPOLLFD>(handles, count, wake_fd, POLLRDNORM, POLLWRNORM, native_socket);
    // WSAPoll returns the number of entries with something to report, 0 when the time has run out,
    // and a negative number for an error, which does not reach poll_found().
    const int n = WSAPoll(fds.data(), ULONG(fds.size()), timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0) {
        fail_socket();
        return false;
    }
    ready = poll_found(n, handles, count, wake_fd, fds);
    return true;
}

socket_t take_peer(socket_t listening, std::string& peer_text, bool& again) {
    sockaddr_storage from{};
    int len = sizeof from;
    const SOCKET peer =
        ::accept(native_socket(listening), reinterpret_cast<sockaddr*>(&from), &len);
    if (peer != INVALID_SOCKET) {
        peer_text = address_text(reinterpret_cast<sockaddr*>(&from), len);
        return from_native(peer);
    }
    const int code = WSAGetLastError();
    // The waiting peer may give up or be taken between the poll and the accept. That is no failure
    // of the listening socket: no error is set, and the caller goes back to waiting.
    again = code == WSAEINTR || code == WSAECONNRESET || code == WSAEWOULDBLOCK;
    if (!again)
        set_system_error(DWORD(code));
    return NO_SOCKET;
}

// Where the code came from Windows, its text is Windows' own again.
uint64_t saved_error() {
    // The Windows code takes the upper 32 bits and errno the lower. Both are needed, since
    // set_error() leaves no Windows code and an unmapped Windows code shows in errno only as EIO.
    return uint64_t(t_system_code) << 32 | uint32_t(errno);
}

void restore_error(uint64_t saved) {
    const DWORD code = DWORD(saved >> 32);
    // The Windows code is mapped again, which restores errno and t_system_errno with it. The errno
    // in the lower half counts only where there was no Windows code.
    if (code != 0)
        set_system_error(code);
    else
        set_error(int(uint32_t(saved)));
}

} // namespace sys

void close_socket(socket_t sock) {
    if (sock == NO_SOCKET)
        return;
    {
        std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
        // Erased before the socket is closed: Windows may give the same number to a new socket
        // right away, and a later erase could remove that one's entry.
        g_nonblocking.erase(sock);
    }
    closesocket(native_socket(sock));
}

void tune_connected(socket_t sock) {
    const SOCKET s = native_socket(sock);
    // Windows takes these two limits as a DWORD of milliseconds, 5000 here, and not as the timeval
    // of POSIX systems.
    const DWORD check_ms = CHECK_PEER_S * 1000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&check_ms),
               sizeof check_ms);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&check_ms),
               sizeof check_ms);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    set_mode(sock, false); // for good: see transfer()
    // The fields are on, the idle time and the interval, both in milliseconds: 60000 and 10000.
    // SO_KEEPALIVE alone would use the system's times, which are far longer. No result is checked,
    // as a connection works without these settings.
    tcp_keepalive alive{1, sys::KEEPALIVE_IDLE_S * 1000, sys::KEEPALIVE_INTERVAL_S * 1000};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &alive, sizeof alive, nullptr, 0, &returned, nullptr, nullptr);
}

void ensure_buffer(socket_t sock, bool receiving, int bytes) {
    const int option = receiving ? SO_RCVBUF : SO_SNDBUF;
    int current = 0;
    int len = sizeof current;
    // The buffer is only ever raised: one that is large enough already keeps the size the system
    // gave it. If the size cannot be read, the new one is set anyway.
    if (getsockopt(native_socket(sock), SOL_SOCKET, option, reinterpret_cast<char*>(&current),
                   &len) == 0 &&
        current >= bytes)
        return;
    setsockopt(native_socket(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

void reset_on_close(socket_t sock) {
    // Lingering switched on with a time of 0 makes closesocket drop what is unsent and reset the
    // connection, so the peer sees an error and not an orderly end.
    linger abort_now{1, 0};
    setsockopt(native_socket(sock), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abort_now), sizeof abort_now);
}

// Only the layer's own note changes; Windows' mode stays as create_stream() or tune_connected()
// set it.
void set_blocking(socket_t sock, bool blocking) {
    std::lock_guard<std::mutex> lock(g_nonblocking_mutex);
    if (blocking)
        g_nonblocking.erase(sock);
    else
        g_nonblocking.insert(sock);
}

namespace {

int clamp(std::size_t length) {
    // Winsock takes lengths as int. A longer buffer is used in part, and the count returned shows
    // how much.
    return length > std::size_t(INT_MAX) ? INT_MAX : int(length);
}

// Connected sockets stay non-blocking for Windows, which has no MSG_DONTWAIT and cannot tell a
// partial blocking send that timed out: a call that is to wait waits in WSAPoll instead, as
// long as SO_RCVTIMEO and SO_SNDTIMEO would let it on POSIX.
template <typename Call> Io transfer(socket_t sock, bool wait, short events, Call call) {
    for (;;) {
        const int n = call();
        // Waits only where both the call and the socket allow it; otherwise WSAEWOULDBLOCK goes to
        // io_result() and back to the caller.
        if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK && wait && !is_nonblocking(sock)) {
            WSAPOLLFD p{native_socket(sock), events, 0};
            // A 0 means that 5 s passed with nothing to do, and the caller gets WouldBlock, which
            // gives it the chance to look at its peer. Ready or failed, any other result leads to
            // another try of the call, whose own result then tells.
            if (WSAPoll(&p, 1, CHECK_PEER_S * 1000) == 0) {
                errno = EAGAIN;
                t_system_code = 0;
                return {Io::WouldBlock, 0};
            }
            continue;
        }
        return io_result(n, events == POLLRDNORM);
    }
}

} // namespace

Io send(socket_t sock, const void* buffer, std::size_t length, bool wait) {
    // One send, not a loop over the whole buffer: the socket may take only a part, and the caller
    // goes on from io.count.
    Io io = transfer(sock, wait, POLLWRNORM, [&] {
        return ::send(native_socket(sock), static_cast<const char*>(buffer), clamp(length), 0);
    });
    if (io.status == Io::Closed) // a send of 0 bytes takes nothing; no end of stream
        io.status = Io::Failed;
    return io;
}

Io receive(socket_t sock, void* buffer, std::size_t length, bool wait) {
    return transfer(sock, wait, POLLRDNORM, [&] {
        return ::recv(native_socket(sock), static_cast<char*>(buffer), clamp(length), 0);
    });
}

bool shutdown_write(socket_t sock) {
    // The peer reads the end of the stream after everything sent so far, while this side can still
    // receive.
    if (::shutdown(native_socket(sock), SD_SEND) == 0)
        return true;
    fail_socket();
    return false;
}

void shutdown_both(socket_t sock) {
    ::shutdown(native_socket(sock), SD_BOTH);
}

bool has_peer_info() {
    return false;
}

bool peer_info(socket_t sock, PeerInfo& info) {
    (void)sock;
    (void)info;
    set_error(ENOSYS);
    return false;
}

// ---- zero copy -----------------------------------------------------------------------------

// No zero copy on Windows; but each receive costs about as much as its bytes (under wine a
// fraction of a millisecond), so the layer takes a file's bytes from the socket itself, 1 MiB
// at a time, where the caller's buffers take a block. A file is still sent by copy (ENOSYS).
bool has_zero_copy() {
    return true;
}

Io send_file(socket_t sock, fd_t file, int64_t offset, std::size_t length) {
    (void)sock;
    (void)file;
    (void)offset;
    (void)length;
    set_error(ENOSYS);
    return {Io::Failed, 0};
}

namespace {

constexpr std::size_t SPLICE_PIECE = 1 << 20;

// What take() received and give() writes: the same thread calls both, one after the other.
unsigned char* splice_buffer() {
    // Made at a thread's first use and kept until the thread ends. Each take() writes from the
    // start again, so give() has to have written everything before the next one.
    thread_local std::vector<unsigned char> buffer(SPLICE_PIECE);
    return buffer.data();
}

} // namespace

Splice::~Splice() {}

bool Splice::ready() {
    return true;
}

Io Splice::take(socket_t sock, std::size_t length) {
    // Does not wait: with nothing to receive the result is WouldBlock, and the caller does the
    // waiting. At most 1 MiB comes in one call, however large the length.
    return receive(sock, splice_buffer(), length < SPLICE_PIECE ? length : SPLICE_PIECE, false);
}

bool Splice::give(fd_t file, int64_t count, void* scratch, std::size_t scratch_size) {
    (void)scratch;
    (void)scratch_size;
    const unsigned char* from = splice_buffer();
    for (int64_t done = 0; done < count;) {
        // write() may put less than asked, so the rest is tried again. It also moves the file's
        // position, so the pieces of successive calls follow one another.
        const int64_t n = write(file, from + done, std::size_t(count - done));
        if (n <= 0) {
            // A write that puts nothing and reports no error would keep this loop going for ever,
            // so it is taken as a full disk.
            if (n == 0)
                set_error(ENOSPC);
            return false;
        }
        done += n;
    }
    return true;
}

// ---- the console ---------------------------------------------------------------------------

namespace {

HANDLE standard_handle(int stream) {
    const DWORD which = stream == 0   ? STD_INPUT_HANDLE
                        : stream == 1 ? STD_OUTPUT_HANDLE
                                      : STD_ERROR_HANDLE;
    return GetStdHandle(which);
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console, which makes it the test. GetStdHandle gives null
    // where the process has no such stream, so that is ruled out first.
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

} // namespace

int console_width() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Measured on the standard error stream. -1 also where that stream is redirected, because the
    // call fails for anything but a console.
    if (!GetConsoleScreenBufferInfo(standard_handle(2), &info))
        return -1;
    // The window counts, not the screen buffer, which may be wider. Both edges are inclusive: 0 to
    // 119 are 120 columns.
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? columns : -1;
}

bool is_terminal(int stream) {
    return is_console(standard_handle(stream));
}

bool is_regular(int stream) {
    HANDLE h = standard_handle(stream);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK;
}

bool same_place(int a, int b) {
    HANDLE ha = standard_handle(a), hb = standard_handle(b);
    if (ha == nullptr || hb == nullptr || ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE)
        return false;
    if (ha == hb)
        return true;
    if (is_console(ha) && is_console(hb))
        return true; // one console per process
    BY_HANDLE_FILE_INFORMATION ia, ib;
    // Two different handles are the same file when the volume's serial and the file's index agree.
    // Pipes have neither, so they count as different unless the handles are equal.
    if (GetFileType(ha) != FILE_TYPE_DISK || GetFileType(hb) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(ha, &ia) || !GetFileInformationByHandle(hb, &ib))
        return false;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool wait_writable(int stream, const Wake* wake, bool once) {
    // Windows has no readiness for consoles, files or anonymous pipes: a write that waits for
    // its reader is the one way to tell.
    (void)stream;
    (void)wake;
    (void)once;
    return true;
}

std::size_t stream_room() {
    return 4096;
}

int64_t write_stream(int stream, const void* data, std::size_t size) {
    HANDLE h = standard_handle(stream);
    DWORD put = 0;
    const DWORD ask = size > 0x40000000u ? 0x40000000u : DWORD(size);
    if (WriteFile(h, data, ask, &put, nullptr))
        return put;
    fail_last();
    return -1;
}

void attach_parent_console() {
    // Fails where the parent has no console or this process has one already; then there is nothing
    // to set up.
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        // Has to run before prepare_standard_streams(), which puts NUL into the empty places: they
        // would then pass for redirected here.
        HANDLE h = GetStdHandle(which[fd]);
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            continue; // redirected by the caller: that stays
        // Output is opened for reading as well, because asking for the console's mode or window
        // size needs that right.
        h = CreateFileW(fd == 0 ? L"CONIN$" : L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE)
            SetStdHandle(which[fd], h);
    }
}

void prepare_standard_streams() {
    SetConsoleOutputCP(CP_UTF8);
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int fd = 0; fd <= 2; ++fd) {
        HANDLE h = GetStdHandle(which[fd]);
        // A program without a console may have no standard streams. With NUL in their place reads
        // find the end at once and writes go nowhere, instead of failing.
        if (h == nullptr || h == INVALID_HANDLE_VALUE) {
            h = CreateFileW(L"NUL", fd == 0 ? GENERIC_READ : GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            SetStdHandle(which[fd], h);
        }
        // The C library's descriptors follow, for stdio.
        if (_get_osfhandle(fd) == -1 || _get_osfhandle(fd) == -2) {
            const int made = _open_osfhandle(intptr_t(h), fd == 0 ? 0 : 1 /* _O_WRONLY */);
            if (made >= 0 && made != fd) {
                _dup2(made, fd);
                _close(made);
            }
        }
    }
}

namespace {

struct StopState {
    HANDLE stop = nullptr; // set by the console's handler
    HANDLE over = nullptr; // set when the work has ended
};

// Windows calls the handler with nothing but the event, so it finds its state through this
// pointer. That allows for one StopSignals at a time.
std::atomic<StopState*> g_stop_state{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    StopState* s = g_stop_state.load();
    // FALSE passes the event on to the next handler, in the end to Windows' own, which ends the
    // process.
    if (!s)
        return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        // Only sets an event and returns. TRUE tells Windows that the event is dealt with, so the
        // process goes on and can end in order.
        SetEvent(s->stop);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The process ends when this returns: the transfer gets its stop, and the time to
        // end, first.
        SetEvent(s->stop);
        // Released early by the destructor, which sets over; otherwise the work has 5 s to end.
        WaitForSingleObject(s->over, 5000);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

struct StopSignals::Impl {
    StopState state;
    std::thread watcher;
};

StopSignals::StopSignals(std::function<void(StopSignal)> on_stop,
                         std::function<void(StopSignal)> on_late, int64_t grace_ms)
    : impl_(new Impl) {
    // Both events are reset by hand only (TRUE) and start unset. Once set they stay so, which lets
    // the watcher and the handler both see over, and makes a second Ctrl+C change nothing.
    impl_->state.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    impl_->state.over = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The state is complete and stored before the handler is installed, so an event that comes at
    // once finds it.
    g_stop_state.store(&impl_->state);
    SetConsoleCtrlHandler(on_console_event, TRUE);
    StopState* s = &impl_->state;
    // The handler runs on a thread that Windows makes for it; on_stop takes mutexes, so it
    // runs here, woken by the handler.
    impl_->watcher = std::thread([s, on_stop, on_late, grace_ms] {
        // over stands first because the wait reports the lowest index when both are set. Work that
        // has ended is thus not told to stop; index 1 means stop alone.
        HANDLE both[2] = {s->over, s->stop};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            return;
        if (WaitForSingleObject(s->over, 0) == WAIT_OBJECT_0)
            return;
        on_stop(INTERRUPT);
        // A negative grace counts as none, and one too long for the wait as INFINITE, in which
        // case on_late is never called.
        const DWORD grace = grace_ms < 0 ? 0 : grace_ms > 0x7fffffff ? INFINITE : DWORD(grace_ms);
        // Only a wait that ran out calls on_late. If over is set during the grace, the thread just
        // ends.
        if (WaitForSingleObject(s->over, grace) == WAIT_TIMEOUT)
            on_late(INTERRUPT);
    });
}

StopSignals::~StopSignals() {
    // The order matters. over releases the watcher, and join waits until a callback that is
    // running has returned; the events are closed last. The object must not be destroyed from
    // within its own callbacks, as the join would wait for itself.
    SetEvent(impl_->state.over);
    impl_->watcher.join();
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_stop_state.store(nullptr);
    CloseHandle(impl_->state.stop);
    CloseHandle(impl_->state.over);
    delete impl_;
}

bool read_secret_line(const char* prompt, std::string& line) {
    // Opens the console itself and not standard input, so the question still reaches the user
    // where the input is redirected. Without a console the error is ENOTTY.
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        set_error(ENOTTY);
        return false;
    }
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    GetConsoleMode(in, &mode);
    // Only the echo is switched off. Line input stays on, so the user can correct the line with
    // backspace before Enter. The old mode is put back after the loop, whichever way that ended.
    SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
    DWORD written = 0;
    if (out != INVALID_HANDLE_VALUE)
        WriteConsoleA(out, prompt, static_cast<DWORD>(strlen(prompt)), &written, nullptr);
    std::wstring wide;
    bool ok = false;
    for (;;) {
        wchar_t c;
        DWORD got = 0;
        // The end of the input or a failed read leaves ok false: a line counts only once its line
        // feed has arrived. Enter sends "\r\n", and the "\r" is dropped below.
        if (!ReadConsoleW(in, &c, 1, &got, nullptr) || got == 0)
            break;
        if (c == L'\n') {
            ok = true;
            break;
        }
        if (c != L'\r')
            wide += c;
    }
    SetConsoleMode(in, mode);
    if (out != INVALID_HANDLE_VALUE) {
        // The user's Enter was not echoed either, so the line is ended here.
        WriteConsoleA(out, "\r\n", 2, &written, nullptr);
        CloseHandle(out);
    }
    CloseHandle(in);
    line.clear();
    // Converted in one piece at the end, so that the two halves of a surrogate pair are not torn
    // apart. An empty line is a valid answer: line stays empty and the result is true.
    if (!wide.empty()) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
        line.resize(static_cast<std::size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), line.data(), n,
                            nullptr, nullptr);
    }
    if (!ok)
        set_error(EIO);
    return ok;
}

namespace {

// The bytes written to stream go into an anonymous pipe, and the reader thread takes them out at
// the other end and hands them to a function. read is borrowed from the pipe's descriptor, which
// the thread closes when it ends.
struct Pipe {
    std::FILE* stream = nullptr;
    HANDLE read = INVALID_HANDLE_VALUE;
    std::thread reader;
    std::atomic<bool> busy{false}; // the reader holds bytes that it has not written yet
};
std::vector<Pipe*> g_pipes; // made on one thread before any write; never freed

// At exit, what the streams hold still reaches their writers before the process ends.
void close_pipes() {
    // Three passes: all streams are flushed while all readers still run, then all are closed, and
    // only then are the threads joined. Closing the writing end is what ends a reader's loop, so a
    // join before it would not return.
    for (Pipe* pipe : g_pipes)
        fflush(pipe->stream);
    for (auto it = g_pipes.rbegin(); it != g_pipes.rend(); ++it)
        fclose((*it)->stream);
    for (auto it = g_pipes.rbegin(); it != g_pipes.rend(); ++it)
        (*it)->reader.join();
}

} // namespace

std::FILE* stream_over(StreamWrite write) {
    int fds[2];
    // A pipe of 65536 bytes, binary so that a line feed is not turned into two characters on the
    // way. A writer that fills it waits for the reader.
    if (_pipe(fds, 1 << 16, _O_BINARY) != 0)
        return nullptr;
    Pipe* p = new Pipe;
    p->read = reinterpret_cast<HANDLE>(_get_osfhandle(fds[0]));
    p->reader = std::thread([p, write, fd = fds[0]] {
        char buffer[4096];
        DWORD got = 0;
        // Returns as soon as there is something, up to 4096 bytes, and fails once the writing end
        // is closed and the pipe is empty. The function is called on this thread, not on the
        // writer's.
        while (ReadFile(p->read, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            p->busy.store(true);
            write(buffer, got);
            p->busy.store(false);
        }
        _close(fd);
    });
    // The stream owns the writing descriptor from here on, so fclose() closes that end of the
    // pipe.
    p->stream = _fdopen(fds[1], "wb");
    // Registered with the first pipe only, as one call of close_pipes() deals with all of them.
    if (g_pipes.empty())
        std::atexit(close_pipes);
    g_pipes.push_back(p);
    return p->stream;
}

void flush_stream(std::FILE* stream) {
    // This moves the bytes only as far as the pipe. For a stream of stream_over() the loop below
    // also waits for the pipe to drain; any other stream is merely flushed.
    fflush(stream);
    for (Pipe* pipe : g_pipes) {
        if (pipe->stream != stream)
            continue;
        for (;;) {
            DWORD waiting = 0;
            // Counts the bytes in the pipe without taking any. A failure means that there is no
            // pipe left to wait for.
            if (!PeekNamedPipe(pipe->read, nullptr, 0, nullptr, &waiting, nullptr))
                return;
            if (waiting == 0 && !pipe->busy.load())
                return;
            Sleep(0);
        }
    }
}

bool may_enter_folder(const char* path, bool& not_folder, std::string& why) {
    // There are three results: true; false with why filled in where the path cannot be read; and
    // false with not_folder set where it is something else, in which case why is left alone.
    // Access rights are not tested.
    not_folder = false;
    // By its UTF-16 name: the narrow calls would take the ANSI code page.
    struct _stat64 st;
    if (_wstat64(wide(path).c_str(), &st) < 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!(st.st_mode & _S_IFDIR)) {
        not_folder = true;
        return false;
    }
    return true;
}

void allow_foreground_window() {
    // Windows keeps a process in the background from bringing its window to the front unless the
    // process that has the right passes it on. ASFW_ANY passes it to any process, and a failure is
    // ignored.
    AllowSetForegroundWindow(ASFW_ANY);
}

} // namespace plat
