// SPDX-License-Identifier: MIT
#include "common/tree.h"

#include <dirent.h>
#include <fcntl.h>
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

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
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

void stat_both(int a, int b, const std::string& name, struct stat& sa, struct stat& sb) {
    if (fstatat(a, name.c_str(), &sa, AT_SYMLINK_NOFOLLOW) < 0 ||
        fstatat(b, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) < 0)
        fail("stat '" + name + "'");
}

void empty_dir(int dir_fd) {
    for (const std::string& name : names_in(dir_fd)) {
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            fchmodat(dir_fd, name.c_str(), 0700, 0);
            Fd sub(open_dir(dir_fd, name));
            empty_dir(sub.fd);
            unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

// Paths in messages stay readable even for a chain hundreds of levels deep.
std::string shorten(const std::string& rel) {
    if (rel.size() <= 160)
        return rel;
    return rel.substr(0, 60) + "/.../" + rel.substr(rel.size() - 90);
}

bool has(const std::vector<std::string>& sorted, const std::string& name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

void compare_dirs(int a, int b, const std::string& rel, std::vector<std::string>& out) {
    const std::vector<std::string> want = names_in(a), have = names_in(b);
    for (const std::string& n : want)
        if (!has(have, n))
            out.push_back("missing " + shorten(rel + n));
    for (const std::string& n : have)
        if (!has(want, n))
            out.push_back("unexpected " + shorten(rel + n));
    for (const std::string& n : want) {
        if (!has(have, n))
            continue;
        struct stat sa, sb;
        stat_both(a, b, n, sa, sb);
        if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT)) {
            out.push_back("other kind of entry: " + shorten(rel + n));
        } else if (S_ISDIR(sa.st_mode)) {
            Fd da(open_dir(a, n)), db(open_dir(b, n));
            compare_dirs(da.fd, db.fd, rel + n + "/", out);
        } else if (S_ISREG(sa.st_mode)) {
            if (sa.st_size != sb.st_size)
                out.push_back("size " + std::to_string(sb.st_size) + " instead of " +
                              std::to_string(sa.st_size) + ": " + shorten(rel + n));
            else if (read_at(a, n) != read_at(b, n))
                out.push_back("other bytes: " + shorten(rel + n));
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
                out.push_back("modification time " + std::to_string(sb.st_mtim.tv_sec) +
                              " instead of " + std::to_string(sa.st_mtim.tv_sec) + ": " +
                              shorten(rel + n));
        }
    }
}

void check_partial_dir(int src, int part, const std::string& rel, std::vector<std::string>& out) {
    const std::vector<std::string> want = names_in(src);
    for (const std::string& n : names_in(part)) {
        if (!has(want, n)) {
            out.push_back("unexpected " + shorten(rel + n));
            continue;
        }
        struct stat ss, sp;
        stat_both(src, part, n, ss, sp);
        if (S_ISDIR(ss.st_mode) && S_ISDIR(sp.st_mode)) {
            Fd ds(open_dir(src, n)), dp(open_dir(part, n));
            check_partial_dir(ds.fd, dp.fd, rel + n + "/", out);
        } else if (S_ISREG(ss.st_mode) && S_ISREG(sp.st_mode)) {
            const std::string source = read_at(src, n), got = read_at(part, n);
            if (got.size() > source.size() || source.compare(0, got.size(), got) != 0)
                out.push_back("not a prefix of its source: " + shorten(rel + n));
            else if (got.size() == source.size() && ss.st_mtim.tv_sec != sp.st_mtim.tv_sec)
                out.push_back("full length without the source's time: " + shorten(rel + n));
        } else {
            out.push_back("other kind of entry: " + shorten(rel + n));
        }
    }
}

} // namespace

TempDir::TempDir(const std::string& prefix) {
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
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            fail("write '" + path + "'");
    }
    if (mtime < 0)
        return;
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
    Fd a(open_dir(AT_FDCWD, expected)), b(open_dir(AT_FDCWD, actual));
    compare_dirs(a.fd, b.fd, "", out);
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    Fd s(open_dir(AT_FDCWD, source)), p(open_dir(AT_FDCWD, partial));
    check_partial_dir(s.fd, p.fd, "", out);
    return out;
}

} // namespace testkit
