// SPDX-License-Identifier: MIT
// Shared fixtures of the engine tests: a temporary folder, a socket pair, a captured log.
#pragma once

#include <cstdio>
#include <string>

namespace ferrik::test {

// Makes a fresh folder, changes into it, and on destruction goes back and removes it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

  private:
    std::string path_;
    int previous_ = -1;
};

// Both ends of a connected stream pair; closed on destruction unless released.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    int a = -1;
    int b = -1;
};

// Points the engine's log at memory for the fixture's lifetime.
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    std::string out();
    std::string err();

  private:
    FILE* out_;
    FILE* err_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

} // namespace ferrik::test
