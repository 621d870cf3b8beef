// SPDX-License-Identifier: MIT
// Trees on disk on Windows: the same comparisons through std::filesystem, names in UTF-8 and
// the files' times through FILETIME. No depth tricks: the Windows tests use ordinary trees.
#include "common/tree.h"
#include "common/tree_levels.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

// Does the tree comparisons with std::filesystem paths and the Win32 calls for file times.
// walk_pair recurses through both trees by path, wraps each pair of directories in PathDir for the
// shared level checks, and enters the subdirectories they return. Strings are UTF-8 at the
// interface and become wide only for the system calls. fail throws with the number from
// GetLastError, so it belongs directly after the Win32 call that failed.
void levels::fail(const std::string& what) {
    throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

namespace {

using levels::fail;

fs::path native(const std::string& utf8) {
    return fs::u8path(utf8);
}

std::string utf8(const fs::path& p) {
    return p.u8string();
}

std::wstring wide(const std::string& text) {
    return native(text).wstring();
}

constexpr int64_t EPOCH_DIFFERENCE = 11644473600LL; // 1601-01-01 to 1970-01-01, in seconds

// Seconds since 1970 of the file's last write, or -1.
int64_t mtime_seconds(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p.wstring().c_str(), GetFileExInfoStandard, &data))
        return -1;
    // A FILETIME counts steps of 100 nanoseconds from 1601, split into two 32-bit halves.
    // 116444736000000000 ticks divided by 10000000 give 11644473600 seconds, and taking off the
    // difference leaves 0, the start of 1970. Fractions of a second are dropped.
    const uint64_t ticks =
        (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return int64_t(ticks / 10000000) - EPOCH_DIFFERENCE;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(utf8(e.path().filename()));
    // The iterator promises no order, and the level checks search by binary search. Sorting after
    // the conversion to UTF-8 makes the order the one that std::string comparison expects.
    std::sort(names.begin(), names.end());
    return names;
}

enum class Kind { Directory, Regular, Other };
Kind kind_of(const fs::path& p) {
    // symlink_status does not follow links, so a link to a directory is Other and the walk does
    // not enter it.
    const fs::file_status st = fs::symlink_status(p);
    return fs::is_symlink(st)        ? Kind::Other
           : fs::is_directory(st)    ? Kind::Directory
           : fs::is_regular_file(st) ? Kind::Regular
                                     : Kind::Other;
}

// At the roots where is empty and the name stands alone, without a leading slash: "a" at the top,
// then "a/b" below it.
std::string joined(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "/" + name;
}

// A directory of a tree, by path.
class PathDir : public levels::Dir {
  public:
    explicit PathDir(const fs::path& path) : path_(path) {}
    std::vector<std::string> names() const override { return names_in(path_); }
    levels::Entry entry(const std::string& name) const override {
        const fs::path p = path_ / native(name);
        levels::Entry e;
        const Kind kind = kind_of(p);
        e.kind = int(kind);
        e.directory = kind == Kind::Directory;
        e.regular = kind == Kind::Regular;
        // The level checks use size and time for regular files only, so other kinds keep the
        // zeros.
        if (e.regular) {
            e.size = int64_t(fs::file_size(p));
            e.mtime = mtime_seconds(p);
        }
        return e;
    }
    std::string read(const std::string& name) const override {
        return read_file(utf8(path_ / native(name)));
    }

  private:
    fs::path path_;
};

// Both trees' directories below a and b, depth first, each pair looked at by check.
template <typename Check>
void walk_pair(const fs::path& a, const fs::path& b, const std::string& where, Check check,
               std::vector<std::string>& out) {
    // Refers to this call's where, which stays alive until the check and the recursion below it
    // are done.
    const auto shown = [&where](const std::string& n) { return joined(where, n); };
    // The check finishes the whole level before the walk descends, so messages for a directory
    // come before those for its subdirectories. Each level takes a stack frame.
    for (const std::string& n : check(PathDir(a), PathDir(b), shown, out))
        walk_pair(a / native(n), b / native(n), joined(where, n), check, out);
}

} // namespace

TempDir::TempDir(const std::string& prefix) {
    std::random_device seed;
    std::mt19937_64 random(seed() ^ GetCurrentProcessId() ^ GetTickCount64());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "-" + std::to_string(random() % 1000000000);
        const fs::path p = base / native(name);
        // CreateDirectoryW fails when the name exists, so success means that this process made the
        // folder. Only a taken name is worth another attempt; any other error, such as a missing
        // base folder, ends the loop at once.
        if (CreateDirectoryW(p.wstring().c_str(), nullptr)) {
            path_ = utf8(p);
            // Forward slashes match the ones that TempDir's operator/ adds.
            std::replace(path_.begin(), path_.end(), '\\', '/');
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    fail("cannot make a temporary folder");
}

void remove_tree(const std::string& path) {
    std::error_code ec;
    // Read-only files stand in the way of their removal on Windows.
    for (auto it = fs::recursive_directory_iterator(native(path), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        SetFileAttributesW(it->path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    // Runs even if the loop above stopped early, and reports through ec instead of throwing.
    fs::remove_all(native(path), ec);
}

void set_mtime(const std::string& path, int64_t mtime) {
    // FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened here, and the right to
    // write attributes is enough for SetFileTime.
    HANDLE h =
        CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("open '" + path + "' for its time");
    // The reverse of mtime_seconds: 0 becomes 116444736000000000 ticks. The cast to DWORD below
    // keeps the low 32 bits, and the shift supplies the high ones.
    const uint64_t ticks = uint64_t(mtime + EPOCH_DIFFERENCE) * 10000000;
    FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
    const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
    CloseHandle(h);
    if (!ok)
        fail("set the time of '" + path + "'");
}

int64_t file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    // A high half of 1 with a low half of 0 is 4294967296 bytes; the widening must come before the
    // shift.
    return int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

int64_t file_mtime(const std::string& path) {
    return mtime_seconds(native(path));
}

// Leaves the path untouched and gives the answer that stands for a file system without the
// feature.
bool set_immutable(const std::string&, bool) {
    return false;
}

std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual) {
    std::vector<std::string> out;
    walk_pair(native(expected), native(actual), "", levels::compare_level, out);
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    walk_pair(native(source), native(partial), "", levels::check_partial_level, out);
    return out;
}

} // namespace testkit
