// SPDX-License-Identifier: MIT
// What the trees' comparisons share between the systems: one directory of each tree at a
// time, looked at through what each system reaches it by (a handle, a path).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testkit::levels {

struct Entry {
    int kind = 0; // the system's own kind of entry: equal kinds compare equal
    bool directory = false;
    bool regular = false;
    int64_t size = 0;
    int64_t mtime = 0; // seconds since 1970
};

// One directory of a tree.
class Dir {
  public:
    virtual ~Dir() = default;
    virtual std::vector<std::string> names() const = 0; // sorted, without "." and ".."
    virtual Entry entry(const std::string& name) const = 0;
    virtual std::string read(const std::string& name) const = 0;
};

// How a message names an entry of the directories being looked at.
using Shown = std::function<std::string(const std::string& name)>;

// Both give the subdirectories that the walk enters in both trees next.
std::vector<std::string> compare_level(const Dir& expected, const Dir& actual, const Shown& shown,
                                       std::vector<std::string>& out);
std::vector<std::string> check_partial_level(const Dir& source, const Dir& partial,
                                             const Shown& shown, std::vector<std::string>& out);

// The failure of a system call, with the system's own word for it.
[[noreturn]] void fail(const std::string& what);

} // namespace testkit::levels
