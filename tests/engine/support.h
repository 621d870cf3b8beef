// SPDX-License-Identifier: MIT
// Shared fixtures of the engine tests: a temporary folder, a socket pair, a captured log.
#pragma once

#include "common/net.h"
#include "common/tree.h"
#include "engine/platform/platform.h"
#include "engine/transfer.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace engine::test {

// Makes a fresh folder, changes into it, and on destruction goes back and removes it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

  private:
#ifdef _WIN32
    testkit::TempDir dir_;
    std::filesystem::path previous_;
#endif
    std::string path_;
#ifndef _WIN32
    int previous_ = -1;
#endif
};

// Both ends of a connected stream pair; closed on destruction unless released.
struct SocketPair {
    SocketPair();
    ~SocketPair();
    int a = -1;
    int b = -1;
};

// A transfer's state on one connected socket, as the runner sets it up for a connection;
// paths are taken from the current directory.
class OnSocket {
  public:
    explicit OnSocket(int sock) { state().channel = std::make_unique<engine::SocketChannel>(sock); }
    engine::TransferState& state() { return transfer_.state(); }
    operator engine::TransferState&() { return state(); }

  private:
    engine::Transfer transfer_;
};

// Somewhere for transfers' logs, in memory for the fixture's lifetime: each transfer that is
// to write here is attached (a request, for a transfer that is run).
class CapturedLog {
  public:
    CapturedLog();
    ~CapturedLog();
    engine::TransferState& attach(engine::TransferState& t) {
        t.out = out_;
        t.err = err_;
        return t;
    }
    void attach(engine::TransferRequest& request) {
        request.log_out = out_;
        request.log_err = err_;
    }
    std::string out();
    std::string err();

  private:
    FILE* out_;
    FILE* err_;
};

using testkit::free_port;
// A plain client socket connected to 127.0.0.1:port, or -1 with errno set.
int raw_connect(uint16_t port);
// raw_connect, retried for a few seconds while nobody listens yet.
int connect_when_listening(uint16_t port);
// A socket bound to every address at the port, not listening, so that nothing else can bind
// it; -1 on failure. Closed with plat::close_socket.
int take_port(uint16_t port);
// Gives a connected socket of the test's own the mode that the platform layer keeps its own
// sockets in (on Windows non-blocking, the layer's calls waiting in WSAPoll).
void adopt_socket(int sock);
// A new IPv4 stream socket (-1 on failure) and the bytes waiting to be read on one.
// family 0: IPv4.
int stream_socket(bool nonblocking, int family = 0);
bool queued_bytes(int sock, int& count);

void write_file(const std::string& path, const std::string& content);
using testkit::read_file;
bool exists(const std::string& path);

} // namespace engine::test
