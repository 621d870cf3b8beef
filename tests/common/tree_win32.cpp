// SPDX-License-Identifier: MIT
// Trees on disk on Windows: the same comparisons through std::filesystem, names in UTF-8 and
// the files' times through FILETIME. No depth tricks: the Windows tests use ordinary trees.
#include "common/tree.h"

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace fs = std::filesystem;

namespace {

// Builds, compares and removes directory trees through std::filesystem, with UTF-8 strings at the
// interface and native paths inside. compare_trees and check_resumable hand two roots to a
// recursive function that lists both sides sorted, matches the names and appends its findings to
// one shared list. Times pass through mtime_seconds and set_mtime, which convert between FILETIME
// and seconds since 1970 in opposite directions. TempDir makes a folder under a random name and
// gives it to remove_tree at the end.
fs::path native(const std::string& utf8) {
    return fs::u8path(utf8);
}

std::string utf8(const fs::path& p) {
    return p.u8string();
}

std::wstring wide(const std::string& text) {
    return native(text).wstring();
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": error " + std::to_string(GetLastError()));
}

constexpr int64_t EPOCH_DIFFERENCE = 11644473600LL; // 1601-01-01 to 1970-01-01, in seconds

// Seconds since 1970 of the file's last write, or -1.
int64_t mtime_seconds(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p.wstring().c_str(), GetFileExInfoStandard, &data))
        return -1;
    // FILETIME counts steps of 100 nanoseconds, ten million to a second. 116444736000000000 ticks
    // are 11644473600 seconds and so give 0; a fraction of a second is dropped.
    const uint64_t ticks =
        (uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return int64_t(ticks / 10000000) - EPOCH_DIFFERENCE;
}

// Sorted for the binary search in has(). A folder that cannot be listed throws from the iterator.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        names.push_back(utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

bool has(const std::vector<std::string>& sorted, const std::string& name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

enum class Kind { Directory, Regular, Other };
// symlink_status looks at the entry itself, so a link counts as Other and the comparisons never
// descend through one.
Kind kind_of(const fs::path& p) {
    const fs::file_status st = fs::symlink_status(p);
    return fs::is_symlink(st)        ? Kind::Other
           : fs::is_directory(st)    ? Kind::Directory
           : fs::is_regular_file(st) ? Kind::Regular
                                     : Kind::Other;
}

// An empty where stands for the root: "a" stays "a" there, while "b" inside "a" becomes "a/b".
std::string joined(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "/" + name;
}

// Takes a as the expected side and b as the actual one. It recurses only into directories that
// both have, so a missing directory gives a single message.
void compare_dir(const fs::path& a, const fs::path& b, const std::string& where,
                 std::vector<std::string>& out) {
    const std::vector<std::string> want = names_in(a), have = names_in(b);
    for (const std::string& n : want)
        if (!has(have, n))
            out.push_back("missing " + joined(where, n));
    for (const std::string& n : have)
        if (!has(want, n))
            out.push_back("unexpected " + joined(where, n));
    for (const std::string& n : want) {
        if (!has(have, n))
            continue;
        const fs::path pa = a / native(n), pb = b / native(n);
        const Kind ka = kind_of(pa), kb = kind_of(pb);
        if (ka != kb) {
            out.push_back("other kind of entry: " + joined(where, n));
        } else if (ka == Kind::Directory) {
            compare_dir(pa, pb, joined(where, n), out);
        } else if (ka == Kind::Regular) {
            const std::string ca = read_file(utf8(pa)), cb = read_file(utf8(pb));
            if (ca.size() != cb.size())
                out.push_back("size " + std::to_string(cb.size()) + " instead of " +
                              std::to_string(ca.size()) + ": " + joined(where, n));
            else if (ca != cb)
                out.push_back("other bytes: " + joined(where, n));
            // Compared in whole seconds and apart from the contents, so one file can be reported
            // for both.
            const int64_t ta = mtime_seconds(pa), tb = mtime_seconds(pb);
            if (ta != tb)
                out.push_back("modification time " + std::to_string(tb) + " instead of " +
                              std::to_string(ta) + ": " + joined(where, n));
        }
    }
}

// Walks the names in part alone, as entries that the transfer had not reached are allowed to be
// missing.
void check_partial_dir(const fs::path& src, const fs::path& part, const std::string& where,
                       std::vector<std::string>& out) {
    const std::vector<std::string> want = names_in(src);
    for (const std::string& n : names_in(part)) {
        if (!has(want, n)) {
            out.push_back("unexpected " + joined(where, n));
            continue;
        }
        const fs::path ps = src / native(n), pp = part / native(n);
        const Kind ks = kind_of(ps), kp = kind_of(pp);
        if (ks == Kind::Directory && kp == Kind::Directory) {
            check_partial_dir(ps, pp, joined(where, n), out);
        } else if (ks == Kind::Regular && kp == Kind::Regular) {
            const std::string source = read_file(utf8(ps)), got = read_file(utf8(pp));
            // The length is tested first; after that the start of the source must equal all of
            // got. An empty file passes as a prefix of anything.
            if (got.size() > source.size() || source.compare(0, got.size(), got) != 0)
                out.push_back("not a prefix of its source: " + joined(where, n));
            else if (got.size() == source.size() && mtime_seconds(ps) != mtime_seconds(pp))
                out.push_back("full length without the source's time: " + joined(where, n));
        } else {
            out.push_back("other kind of entry: " + joined(where, n));
        }
    }
}

} // namespace

TempDir::TempDir(const std::string& prefix) {
    std::random_device seed;
    // The process id and tick count are mixed in, so that processes started together are less
    // likely to draw the same names.
    std::mt19937_64 random(seed() ^ GetCurrentProcessId() ^ GetTickCount64());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + "-" + std::to_string(random() % 1000000000);
        const fs::path p = base / native(name);
        // Creation fails if the name exists, so success means that this call made the folder and
        // no other process shares it.
        if (CreateDirectoryW(p.wstring().c_str(), nullptr)) {
            path_ = utf8(p);
            // With forward slashes throughout, the path matches what operator/ appends to it.
            std::replace(path_.begin(), path_.end(), '\\', '/');
            return;
        }
        // Only a name already taken is worth another draw. Any other error would come back each
        // time, so the loop ends and fail reports it.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    fail("cannot make a temporary folder");
}

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string TempDir::sub(const std::string& relative) const {
    std::string p = *this / relative;
    fs::create_directories(native(p));
    return p;
}

void remove_tree(const std::string& path) {
    // Errors go into ec instead of being thrown, which matters because the destructor of TempDir
    // calls this. The attributes are reset in a first pass over the whole tree, before remove_all
    // starts to delete.
    std::error_code ec;
    // Read-only files stand in the way of their removal on Windows.
    for (auto it = fs::recursive_directory_iterator(native(path), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        SetFileAttributesW(it->path().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(native(path), ec);
}

std::string pattern(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // The arithmetic wraps at 32 bits and matches the pattern function in tree.cpp, so a size and
    // seed give the same bytes on both platforms.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

void make_file(const std::string& path, const std::string& content, int64_t mtime) {
    fs::create_directories(native(path).parent_path());
    {
        // The stream must be closed before the time is set, since bytes flushed afterwards would
        // change it; the inner scope sees to that.
        std::ofstream f(native(path), std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            fail("write '" + path + "'");
    }
    if (mtime >= 0)
        set_mtime(path, mtime);
}

void set_mtime(const std::string& path, int64_t mtime) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, so folders can be
    // given a time too. Access to the attributes is enough for SetFileTime.
    HANDLE h =
        CreateFileW(wide(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail("open '" + path + "' for its time");
    // The reverse of mtime_seconds: 0 becomes 116444736000000000 ticks. The next line splits the
    // value into its low and high 32 bits.
    const uint64_t ticks = uint64_t(mtime + EPOCH_DIFFERENCE) * 10000000;
    FILETIME ft{DWORD(ticks), DWORD(ticks >> 32)};
    // The null leaves the creation time as it is; the last access and last write times both get
    // the new value.
    const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
    CloseHandle(h);
    if (!ok)
        fail("set the time of '" + path + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream f(native(path), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int64_t file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide(path).c_str(), GetFileExInfoStandard, &data))
        return -1;
    // The size comes in two 32-bit halves; the high one is widened before the shift, so files of 4
    // GiB and more are counted in full.
    return int64_t((uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
}

int64_t file_mtime(const std::string& path) {
    return mtime_seconds(native(path));
}

// Changes nothing and reports that the flag could not be set, whatever the path.
bool set_immutable(const std::string&, bool) {
    return false;
}

std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual) {
    std::vector<std::string> out;
    // The empty where makes the reported paths relative to the two roots.
    compare_dir(native(expected), native(actual), "", out);
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    check_partial_dir(native(source), native(partial), "", out);
    return out;
}

} // namespace testkit
