// SPDX-License-Identifier: MIT
// The parts of the trees on disk that are the same on every system.
#include "common/tree.h"
#include "common/tree_levels.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testkit {

namespace levels {

namespace {

// Holds the comparison rules and file helpers that do not depend on how a system reaches its
// directories. A walk calls compare_level or check_partial_level once per pair of directories;
// each appends its messages to out and returns the subdirectories found on both sides, which the
// walk enters next. Names are looked up by binary search, so each Dir must list them sorted.
bool has(const std::vector<std::string>& sorted, const std::string& name) {
    return std::binary_search(sorted.begin(), sorted.end(), name);
}

} // namespace

// Links and other special entries are compared by kind alone, and a directory's own time is not
// compared. A file can give two messages, one for its size or bytes and one for its time; the
// bytes are read only when the sizes agree.
std::vector<std::string> compare_level(const Dir& expected, const Dir& actual, const Shown& shown,
                                       std::vector<std::string>& out) {
    std::vector<std::string> subdirs;
    const std::vector<std::string> want = expected.names(), have = actual.names();
    for (const std::string& n : want)
        if (!has(have, n))
            out.push_back("missing " + shown(n));
    for (const std::string& n : have)
        if (!has(want, n))
            out.push_back("unexpected " + shown(n));
    for (const std::string& n : want) {
        if (!has(have, n))
            continue;
        const Entry a = expected.entry(n), b = actual.entry(n);
        if (a.kind != b.kind) {
            out.push_back("other kind of entry: " + shown(n));
        } else if (a.directory) {
            subdirs.push_back(n);
        } else if (a.regular) {
            if (a.size != b.size)
                out.push_back("size " + std::to_string(b.size) + " instead of " +
                              std::to_string(a.size) + ": " + shown(n));
            else if (expected.read(n) != actual.read(n))
                out.push_back("other bytes: " + shown(n));
            if (a.mtime != b.mtime)
                out.push_back("modification time " + std::to_string(b.mtime) + " instead of " +
                              std::to_string(a.mtime) + ": " + shown(n));
        }
    }
    return subdirs;
}

// Goes through the partial tree's names only, so an entry that has not arrived yet is no problem.
// With a source of "abcdef", a partial "abc" passes whatever its time, "abd" is reported as no
// prefix, and "abcdef" passes only with the source's time. An empty source is at full length from
// the start, so its copy needs the time as well.
std::vector<std::string> check_partial_level(const Dir& source, const Dir& partial,
                                             const Shown& shown, std::vector<std::string>& out) {
    std::vector<std::string> subdirs;
    const std::vector<std::string> want = source.names();
    for (const std::string& n : partial.names()) {
        if (!has(want, n)) {
            out.push_back("unexpected " + shown(n));
            continue;
        }
        const Entry s = source.entry(n), p = partial.entry(n);
        if (s.directory && p.directory) {
            subdirs.push_back(n);
        } else if (s.regular && p.regular) {
            const std::string whole = source.read(n), got = partial.read(n);
            if (got.size() > whole.size() || whole.compare(0, got.size(), got) != 0)
                out.push_back("not a prefix of its source: " + shown(n));
            else if (got.size() == whole.size() && s.mtime != p.mtime)
                out.push_back("full length without the source's time: " + shown(n));
        } else {
            out.push_back("other kind of entry: " + shown(n));
        }
    }
    return subdirs;
}

} // namespace levels

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string TempDir::sub(const std::string& relative) const {
    std::string p = *this / relative;
    std::filesystem::create_directories(std::filesystem::u8path(p));
    return p;
}

std::string pattern(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    // Multiplying by an odd number and adding 1 is reversible modulo 2^32, so different seeds
    // start from different states. Seed 0 starts at 1.
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods; the lowest bit merely alternates. For seed 0 the first state is 1015568748,
        // which gives the byte 60.
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// Names are UTF-8 on every system; a path made from them says so.
void make_file(const std::string& path, const std::string& content, int64_t mtime) {
    std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
    {
        // The inner block closes the stream before set_mtime runs; data flushed afterwards would
        // move the modification time again.
        std::ofstream f(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            levels::fail("write '" + path + "'");
    }
    if (mtime >= 0)
        set_mtime(path, mtime);
}

std::string read_file(const std::string& path) {
    std::ifstream f(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace testkit
