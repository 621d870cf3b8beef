// SPDX-License-Identifier: MIT
#include "common/tree.h"
#include "common/tree_levels.h"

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
#include <stdexcept>

namespace testkit {

// Compares, checks and removes directory trees through open directory handles instead of full
// paths. walk_pair moves through two trees in step and hands each pair of directories to a level
// function, which by_handles builds from one of the shared checks by wrapping the handles in
// HandleDir. That function appends its findings to a list, which the public function returns, and
// gives back the names to descend into. empty_dir walks a single tree the same way and deletes as
// it goes. fail throws with the text for the errno current at that moment.
void levels::fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

namespace {

using levels::fail;

// Owns one descriptor, so a throw in the middle of a walk still closes it. Copying is deleted
// because two owners would close the same number twice, and the second close could hit a
// descriptor opened since. A negative value means there is nothing to close.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The argument is evaluated before the old descriptor is closed, which is what lets a caller
    // open the new directory relative to the one being replaced. If that open throws, reset is not
    // entered and the old handle stays owned.
    void reset(int f) {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    // Opening "." gives a handle with its own read position, and closedir can close it while the
    // caller's dir_fd stays open.
    const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open for listing");
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        fail("fdopendir");
    }
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    // The shared level checks look names up by binary search, so this order is required.
    std::sort(names.begin(), names.end());
    return names;
}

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
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read '" + name + "'");
        if (n == 0)
            return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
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
    // The first 60 bytes, the 5 of "/.../" and the last 90 make 155, so a shortened path is within
    // the limit too and still ends with the entry's own name.
    return rel.substr(0, 60) + "/.../" + rel.substr(rel.size() - 90);
}

// Walks two trees side by side, depth first. `level` looks at one pair of directories and
// gives the names of the subdirectories to enter in both.
template <typename Level>
void walk_pair(const std::string& first, const std::string& second, Level level) {
    Fd a(open_dir(AT_FDCWD, first)), b(open_dir(AT_FDCWD, second));
    Where where;
    struct Pending {
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    // One element per level, the roots included, while where holds only the names entered and is
    // one shorter.
    std::vector<Pending> stack;
    stack.push_back({level(a.fd, b.fd, where)});
    while (!stack.empty()) {
        Pending& top = stack.back();
        if (top.next == top.names.size()) {
            stack.pop_back();
            if (!stack.empty()) {
                a.reset(open_parent(a.fd));
                b.reset(open_parent(b.fd));
                where.pop_back();
            }
            continue;
        }
        // A copy, with next already advanced, because the push_back below may reallocate the stack
        // and leave top dangling.
        const std::string name = top.names[top.next++];
        a.reset(open_dir(a.fd, name));
        b.reset(open_dir(b.fd, name));
        where.push_back(name);
        stack.push_back({level(a.fd, b.fd, where)});
    }
}

// Removes everything below the directory; directories that deny access are opened up first.
void empty_dir(int top_fd) {
    // A duplicate, since the first reset closes what dir holds and the caller goes on to close
    // top_fd itself.
    Fd dir(::dup(top_fd));
    // Per level entered: its name and the subdirectories still to empty in it.
    struct Level {
        std::string name;
        std::vector<std::string> subdirs;
    };
    // The first element stands for the top directory. Its empty name is never used for a removal,
    // which happens only while an outer level is left; the caller removes the top itself.
    std::vector<Level> stack(1);
    auto list = [&](Level& level) {
        for (const std::string& name : names_in(dir.fd)) {
            struct stat st;
            // A link to a directory counts as a non-directory here, so the link is unlinked and
            // its target left alone.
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
        // Has to come before open_dir: listing needs read permission, reaching the entries needs
        // search permission, and deleting them needs write permission.
        fchmodat(dir.fd, name.c_str(), 0700, 0);
        dir.reset(open_dir(dir.fd, name));
        stack.push_back({std::move(name), {}});
        list(stack.back());
    }
}

// A directory of a tree, by handle.
class HandleDir : public levels::Dir {
  public:
    explicit HandleDir(int fd) : fd_(fd) {}
    std::vector<std::string> names() const override { return names_in(fd_); }
    levels::Entry entry(const std::string& name) const override {
        struct stat st;
        if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            fail("stat '" + name + "'");
        levels::Entry e;
        e.kind = int(st.st_mode & S_IFMT);
        e.directory = S_ISDIR(st.st_mode);
        e.regular = S_ISREG(st.st_mode);
        e.size = st.st_size;
        e.mtime = st.st_mtim.tv_sec;
        return e;
    }
    std::string read(const std::string& name) const override { return read_at(fd_, name); }

  private:
    // Borrowed from walk_pair, which closes it; the object lasts only for one call of the check.
    int fd_;
};

// The level functions for walk_pair.
template <typename Check> auto by_handles(Check check, std::vector<std::string>& out) {
    // out is captured by reference and must outlive the returned function. The path is put
    // together only when the check calls its name function.
    return [check, &out](int a, int b, const Where& where) {
        return check(
            HandleDir(a), HandleDir(b),
            [&where](const std::string& name) { return shorten(where, name); }, out);
    };
}

} // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    path_ = tmpl;
}

void remove_tree(const std::string& path) {
    // Only a real directory passes these flags. For a file or a link the open fails and unlink
    // takes over, which removes a link and not what it points to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return;
    }
    empty_dir(fd);
    ::close(fd);
    ::rmdir(path.c_str());
}

void set_mtime(const std::string& path, int64_t mtime) {
    const timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) < 0)
        fail("set the time of '" + path + "'");
}

std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual) {
    std::vector<std::string> out;
    walk_pair(expected, actual, by_handles(levels::compare_level, out));
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    walk_pair(source, partial, by_handles(levels::check_partial_level, out));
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
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // Reads the flags, changes one bit and writes them back, so the other attributes survive. A
    // refusal by the file system or for lack of privilege ends in false.
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

} // namespace testkit
