// SPDX-License-Identifier: MIT
#include "support.h"

#include "engine/log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace engine::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrik-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    previous_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::chdir(path_.c_str()) < 0)
        throw std::runtime_error("chdir failed");
}

TempDir::~TempDir() {
    if (previous_ >= 0) {
        [[maybe_unused]] int ignored = fchdir(previous_);
        ::close(previous_);
    }
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

SocketPair::SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
        throw std::runtime_error("socketpair failed");
    a = fds[0];
    b = fds[1];
}

SocketPair::~SocketPair() {
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
}

CapturedLog::CapturedLog() : out_(tmpfile()), err_(tmpfile()) {
    set_log_streams(out_, err_);
}

CapturedLog::~CapturedLog() {
    set_log_streams(nullptr, nullptr);
    fclose(out_);
    fclose(err_);
}

static std::string slurp(FILE* f) {
    fflush(f);
    std::string all;
    long end = ftell(f);
    rewind(f);
    all.resize(static_cast<std::size_t>(end));
    std::size_t got = fread(all.data(), 1, all.size(), f);
    all.resize(got);
    fseek(f, 0, SEEK_END);
    return all;
}

std::string CapturedLog::out() {
    return slurp(out_);
}
std::string CapturedLog::err() {
    return slurp(err_);
}

int raw_connect(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        ::close(s);
        errno = err;
        return -1;
    }
    return s;
}

int connect_when_listening(uint16_t port) {
    for (int tries = 0; tries < 1000; ++tries) {
        int s = raw_connect(port);
        if (s >= 0)
            return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

bool exists(const std::string& path) {
    return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
}

} // namespace engine::test
