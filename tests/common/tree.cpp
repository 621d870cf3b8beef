// SPDX-License-Identifier: MIT
#include "common/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

namespace {

// Builds, compares and removes directory trees relative to open directory handles, so no full path
// has to fit a system limit. walk_pair moves two handles through two trees in step and calls
// compare_level or check_partial_level on each pair, which add their findings to a shared list and
// return the subdirectories to enter next. empty_dir walks a single tree in the same way and
// deletes as it goes. Both keep their own stack instead of recursing and climb back through "..".
// Failed system calls mostly end in an exception that carries errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Owns one descriptor and closes it on every way out, exceptions included. In reset(open_dir(d.fd,
// name)) the argument is evaluated first, so the new directory is opened relative to the old
// handle before that one is closed; if the open throws, the old handle stays owned.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    void reset(int f) {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

// The order is sorted because has() does a binary search on the result and because it keeps the
// reports in a stable order.
std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    // Opening "." gives a descriptor with its own read position, so dir_fd can be listed again and
    // stays open after closedir.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open for listing");
    // From here on the DIR owns fd and closedir closes it; only when fdopendir fails must it be
    // closed by hand.
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        fail("fdopendir");
    }
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// O_NOFOLLOW makes the open fail when the name itself is a link. open_parent depends on that,
// since ".." of a link's target would lead elsewhere.
int open_dir(int at, const std::string& name) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("open directory '" + name + "'");
    return fd;
}

std::string read_at(int dir_fd, const std::string& name) {
    Fd f(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        fail("open '" + name + "'");
    std::string all;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        // A signal interrupted the read before any byte came, so it is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read '" + name + "'");
        if (n == 0)
            return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// Neither side follows links, so a link is compared as a link and not as what it points to.
void stat_both(int a, int b, const std::string& name, struct stat& sa, struct stat& sb) {
    if (fstatat(a, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) < 0 ||
        fstatat(b, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) < 0)
        fail("stat '" + name + "'");
}

// The trees here hold no links to directories (they are opened without following any),
// so ".." leads back the way the walks came. That keeps the walks to two handles at a time
// and off the stack, however deep the tree.
int open_parent(int dir_fd) {
    const int fd = ::openat(dir_fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open parent directory");
    return fd;
}

// The directories entered, outermost first; a message's path is built only when it is needed.
using Where = std::vector<std::string>;

// Paths in messages stay readable even for a chain thousands of levels deep.
std::string shorten(const Where& where, const std::string& name) {
    std::string rel;
    for (const std::string& dir : where) {
        rel += dir;
        rel += '/';
    }
    rel += name;
    if (rel.size() <= 160)
        return rel;
    // A path of 200 characters becomes its first 60, the five of "/.../" and its last 90, 155 in
    // all.
    return rel.substr(0, 60) + "/.../" + rel.substr(rel.size() - 90);
}

// Walks two trees side by side, depth first. `level` looks at one pair of directories and
// gives the names of the subdirectories to enter in both.
template <typename Level>
void walk_pair(const std::string& first, const std::string& second, Level level) {
    Fd a(open_dir(AT_FDCWD, first)), b(open_dir(AT_FDCWD, second));
    Where where;
    // One directory's subdirectories and the index of the next one to enter.
    struct Pending {
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Pending> stack;
    // The roots are looked at with an empty where. From then on the stack has one entry more than
    // where, since the root has no name in it.
    stack.push_back({level(a.fd, b.fd, where)});
    while (!stack.empty()) {
        Pending& top = stack.back();
        // This directory is done. The handles climb only if a level remains below it on the stack,
        // so they never go above the two roots.
        if (top.next == top.names.size()) {
            stack.pop_back();
            if (!stack.empty()) {
                a.reset(open_parent(a.fd));
                b.reset(open_parent(b.fd));
                where.pop_back();
            }
            continue;
        }
        // Copied, and the index advanced, before the push_back below, which may move the stack's
        // elements and leave top dangling.
        const std::string name = top.names[top.next++];
        a.reset(open_dir(a.fd, name));
        b.reset(open_dir(b.fd, name));
        where.push_back(name);
        stack.push_back({level(a.fd, b.fd, where)});
    }
}

// Removes everything below the directory; directories that deny access are opened up first.
void empty_dir(int top_fd) {
    // A duplicate, because the walk closes and replaces its handle on the way while the caller
    // still closes top_fd itself.
    Fd dir(::dup(top_fd));
    // Per level entered: its name and the subdirectories still to empty in it.
    struct Level {
        std::string name;
        std::vector<std::string> subdirs;
    };
    // Starts with one nameless level for the top directory, which is emptied here but not removed.
    std::vector<Level> stack(1);
    // Deletes everything but directories at once and notes the directories for later. It works on
    // whatever directory dir points to, so dir must already be moved to the level that is passed
    // in.
    auto list = [&](Level& level) {
        for (const std::string& name : names_in(dir.fd)) {
            struct stat st;
            // An entry that cannot be examined is skipped; if it is still there, the removal of
            // its directory fails without notice.
            if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
                continue;
            if (S_ISDIR(st.st_mode))
                level.subdirs.push_back(name);
            else
                unlinkat(dir.fd, name.c_str(), 0);
        }
    };
    list(stack.back());
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.subdirs.empty()) {
            // Copied because pop_back destroys the level, while the name is needed once dir is
            // back in the parent: a directory is removed by name from there, and only when it is
            // empty.
            const std::string name = level.name;
            stack.pop_back();
            if (!stack.empty()) {
                dir.reset(open_parent(dir.fd));
                unlinkat(dir.fd, name.c_str(), AT_REMOVEDIR);
            }
            continue;
        }
        std::string name = std::move(level.subdirs.back());
        level.subdirs.pop_back();
        // Listing needs read permission, and deleting entries needs write and search permission.
        // This has to come before open_dir, which a mode such as 0000 would refuse to an ordinary
        // user. The result is ignored, as open_dir reports a directory that stays closed.
        fchmodat(dir.fd, name.c_str(), 0700, 0);
        dir.reset(open_dir(dir.fd, name));
        stack.push_back({std::move(name), {}});
        list(stack.back());
    }
}

bool has(const std::vector<std::string>& sorted, const std::string& name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

// Takes a as the expected side and b as the actual one. Only directories present in both are
// returned, so a missing or unexpected directory gives one message and not one for each entry
// below it.
std::vector<std::string> compare_level(int a, int b, const Where& where,
                                       std::vector<std::string>& out) {
    std::vector<std::string> subdirs;
    const std::vector<std::string> want = names_in(a), have = names_in(b);
    for (const std::string& n : want)
        if (!has(have, n))
            out.push_back("missing " + shorten(where, n));
    for (const std::string& n : have)
        if (!has(want, n))
            out.push_back("unexpected " + shorten(where, n));
    for (const std::string& n : want) {
        if (!has(have, n))
            continue;
        struct stat sa, sb;
        stat_both(a, b, n, sa, sb);
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
            out.push_back("other kind of entry: " + shorten(where, n));
        } else if (S_ISDIR(sa.st_mode)) {
            // Directories are matched by name and kind; their times are not compared.
            subdirs.push_back(n);
        } else if (S_ISREG(sa.st_mode)) {
            // The sizes come first, so the contents are read only when they could be equal. The
            // time is checked separately, so one file can give two messages.
            if (sa.st_size != sb.st_size)
                out.push_back("size " + std::to_string(sb.st_size) + " instead of " +
                              std::to_string(sa.st_size) + ": " + shorten(where, n));
            else if (read_at(a, n) != read_at(b, n))
                out.push_back("other bytes: " + shorten(where, n));
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
                out.push_back("modification time " + std::to_string(sb.st_mtim.tv_sec) +
                              " instead of " + std::to_string(sa.st_mtim.tv_sec) + ": " +
                              shorten(where, n));
        }
    }
    return subdirs;
}

// Goes through the names in part alone: what the transfer had not reached yet is no problem, while
// a name unknown to the source is.
std::vector<std::string> check_partial_level(int src, int part, const Where& where,
                                             std::vector<std::string>& out) {
    std::vector<std::string> subdirs;
    const std::vector<std::string> want = names_in(src);
    for (const std::string& n : names_in(part)) {
        if (!has(want, n)) {
            out.push_back("unexpected " + shorten(where, n));
            continue;
        }
        struct stat ss, sp;
        stat_both(src, part, n, ss, sp);
        if (S_ISDIR(ss.st_mode) && S_ISDIR(sp.st_mode)) {
            subdirs.push_back(n);
        } else if (S_ISREG(ss.st_mode) && S_ISREG(sp.st_mode)) {
            const std::string source = read_at(src, n), got = read_at(part, n);
            // With a source of "abcdef", "abc" and an empty file pass, while "abd" and "abcdefg"
            // are reported.
            if (got.size() > source.size() || source.compare(0, got.size(), got) != 0)
                out.push_back("not a prefix of its source: " + shorten(where, n));
            else if (got.size() == source.size() && ss.st_mtim.tv_sec != sp.st_mtim.tv_sec)
                out.push_back("full length without the source's time: " + shorten(where, n));
        } else {
            out.push_back("other kind of entry: " + shorten(where, n));
        }
    }
    return subdirs;
}

} // namespace

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp writes the chosen letters over the six X in place, so the string must be modifiable
    // and is the folder's real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    path_ = tmpl;
}

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string TempDir::sub(const std::string& relative) const {
    std::string p = *this / relative;
    std::filesystem::create_directories(p);
    return p;
}

void remove_tree(const std::string& path) {
    // Fails for a plain file or a link, even a link to a directory; then unlink removes that entry
    // itself and leaves the target alone. A missing path passes silently.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return;
    }
    empty_dir(fd);
    ::close(fd);
    ::rmdir(path.c_str());
}

std::string pattern(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // A linear congruential generator in wrapping 32-bit arithmetic. The top byte is used because
    // the low bits of such a generator repeat after short periods. Seed 0 starts at 1, steps to
    // 1015568748 and gives 60 as its first byte.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

void make_file(const std::string& path, const std::string& content, int64_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        // The inner scope closes the stream before set_mtime; buffered bytes written later would
        // move the time again.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            fail("write '" + path + "'");
    }
    if (mtime >= 0)
        set_mtime(path, mtime);
}

void set_mtime(const std::string& path, int64_t mtime) {
    // The first entry is the access time, the second the modification time.
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) < 0)
        fail("set the time of '" + path + "'");
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual) {
    std::vector<std::string> out;
    walk_pair(expected, actual,
              [&](int a, int b, const Where& where) { return compare_level(a, b, where, out); });
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    walk_pair(source, partial, [&](int src, int part, const Where& where) {
        return check_partial_level(src, part, where, out);
    });
    return out;
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) < 0 ? -1 : st.st_size;
}

int64_t file_mtime(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) < 0 ? -1 : st.st_mtime;
}

bool set_immutable(const std::string& path, bool on) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags are written back as a whole, so they are read first and only this one bit
        // changes.
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace testkit
