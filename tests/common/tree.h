// SPDX-License-Identifier: MIT
// Trees on disk for the tests: a scratch folder, files with given bytes and times, and
// comparisons of two trees. Everything works by directory handle, so depth and path length
// do not matter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// A fresh folder under the system's temporary directory, removed with everything below it
// on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "ferrik-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
    std::string sub(const std::string& relative) const; // made on demand

  private:
    std::string path_;
};

// Removes a tree, even one with folders that deny access.
void remove_tree(const std::string& path);

// Deterministic bytes, different per seed, so a misplaced block shows.
std::string pattern(std::size_t size, uint32_t seed);
// Writes a file, making its parent folders; a modification time >= 0 is set on it.
void make_file(const std::string& path, const std::string& content, int64_t mtime = -1);
std::string read_file(const std::string& path); // empty when it cannot be read
// Of the entry itself, never through a link; -1 when it is missing.
int64_t file_size(const std::string& path);
int64_t file_mtime(const std::string& path);            // seconds since 1970
void set_mtime(const std::string& path, int64_t mtime); // and the access time
// Root writes through any permission; an immutable file or directory it cannot change.
// False where the file system cannot make it so.
bool set_immutable(const std::string& path, bool on);

// Differences between two trees: names, kinds of entry, bytes and file modification times.
// Empty when the copy is exact.
std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual);
// Problems of a tree left by an interrupted transfer: each file holds a prefix of its
// source, and a file of full length carries the source's time (a later transfer skips
// it otherwise). Entries that the source lacks count as problems too.
std::vector<std::string> check_resumable(const std::string& source, const std::string& partial);

} // namespace testkit
