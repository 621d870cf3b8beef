// SPDX-License-Identifier: MIT
#include "support.h"

#include "engine/log.h"

#include "engine/platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace engine::test {

#ifdef _WIN32

TempDir::TempDir() : dir_("ferrik-test") {
    path_ = dir_.path();
    // Taken before the move, as the destructor needs the old directory to return to.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(std::filesystem::u8path(path_));
}

// Members are destroyed after this body has run, so the process has already left the directory
// when dir_ goes; Windows does not remove a directory that is some process's current one. The
// error_code form keeps a failed return from throwing out of a destructor.
TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

namespace {

SOCKET stream_socket(int family = AF_INET) {
    if (!plat::start_socket_library())
        throw std::runtime_error("Error starting WinSock");
    // Not inherited: a child process holding a test's socket would keep its connection open.
    SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        throw std::runtime_error("no socket: Winsock error " + std::to_string(WSAGetLastError()));
    return s;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

} // namespace

// Windows has no socketpair: a connection on the loopback, accepted from a listener that
// goes at once.
SocketPair::SocketPair() {
    SOCKET listener = stream_socket();
    // Port 0 lets the system pick a free port. getsockname then writes the chosen one back into
    // addr, which is what the client connects to.
    sockaddr_in addr = loopback(0);
    int len = sizeof addr;
    SOCKET client = INVALID_SOCKET, accepted = INVALID_SOCKET;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        ::listen(listener, 1) == 0) {
        client = stream_socket();
        // One thread can do both ends in turn: the listener's backlog completes the connection
        // before accept is called.
        if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            accepted = ::accept(listener, nullptr, nullptr);
    }
    ::closesocket(listener);
    if (accepted == INVALID_SOCKET) {
        if (client != INVALID_SOCKET)
            ::closesocket(client);
        throw std::runtime_error("no loopback socket pair");
    }
    // Small writes go out at once instead of being held back to be merged with later ones.
    const BOOL on = TRUE;
    for (SOCKET s : {client, accepted})
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    a = static_cast<int>(client);
    b = static_cast<int>(accepted);
    // Only after the connection stands: adopt_socket makes the socket non-blocking here, and a
    // non-blocking connect would return before it had finished and count as a failure.
    adopt_socket(a);
    adopt_socket(b);
}

int raw_connect(uint16_t port) {
    SOCKET s = stream_socket();
    sockaddr_in addr = loopback(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        // Winsock does not report through errno, so it is set here for callers that read it as on
        // POSIX. Whatever the cause, it reads as a refused connection.
        errno = ECONNREFUSED;
        return -1;
    }
    adopt_socket(static_cast<int>(s));
    return static_cast<int>(s);
}

#else

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so the string must be writable and path_ is copied from
    // it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrik-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // A descriptor rather than a path: fchdir finds the directory again even if it was renamed
    // meanwhile. If the open fails, the destructor skips the return.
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
    // A test may have taken rights away from the directory itself, and without them its entries
    // could not be listed or removed. Only this top directory is changed, not what lies below.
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

int raw_connect(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // close may overwrite errno, and the caller is to see why connect failed.
        int err = errno;
        ::close(s);
        errno = err;
        return -1;
    }
    return s;
}

#endif

SocketPair::~SocketPair() {
    plat::close_socket(a);
    plat::close_socket(b);
}

namespace {

// A file that goes when closed. The Windows runtime's tmpfile makes names that test
// processes running side by side share, and then gives nothing.
FILE* scratch_file() {
#ifdef _WIN32
    wchar_t dir[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    FILE* f = nullptr;
    // With 0 as its number, GetTempFileNameW creates the file while choosing the name, so
    // processes side by side get different ones. The D in the mode deletes it on close.
    if (GetTempPathW(MAX_PATH + 1, dir) && GetTempFileNameW(dir, L"flg", 0, name))
        f = _wfopen(name, L"w+bD");
#else
    FILE* f = tmpfile();
#endif
    if (!f)
        throw std::runtime_error("no scratch file for the captured log");
    return f;
}

} // namespace

CapturedLog::CapturedLog() : out_(scratch_file()), err_(scratch_file()) {}

CapturedLog::~CapturedLog() {
    fclose(out_);
    fclose(err_);
}

// Returns everything written so far, not just what is new. The position must be at the end on
// entry, since ftell gives the length, and the last fseek puts it back there for further writes:
// after 10 bytes and a call, 5 more make the next call return 15.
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

void adopt_socket(int sock) {
#ifdef _WIN32
    u_long on = 1;
    // Through unsigned, so that a negative int is not sign-extended into a different 64-bit
    // handle.
    ioctlsocket(SOCKET(static_cast<unsigned>(sock)), FIONBIO, &on);
#else
    (void)sock;
#endif
}

int stream_socket(bool nonblocking, int family) {
    if (family == 0)
        family = AF_INET;
#ifdef _WIN32
    // The int argument selects the one-parameter overload above, which throws on failure; the
    // POSIX branch returns -1 instead.
    SOCKET s = stream_socket(family);
    u_long on = nonblocking;
    ioctlsocket(s, FIONBIO, &on);
    return static_cast<int>(s);
#else
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#endif
}

// Tells how much could be read now without taking any of it. The count means something only when
// the result is true.
bool queued_bytes(int sock, int& count) {
#ifdef _WIN32
    u_long n = 0;
    const bool ok = ioctlsocket(SOCKET(static_cast<unsigned>(sock)), FIONREAD, &n) == 0;
    count = static_cast<int>(n);
    return ok;
#else
    return ::ioctl(sock, FIONREAD, &count) == 0;
#endif
}

// Binds the port on all addresses but never listens, so the port stays occupied until the caller
// closes the returned socket. Gives -1 if the bind fails, for instance because the port is in use.
int take_port(uint16_t port) {
#ifdef _WIN32
    SOCKET s = stream_socket();
#else
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        plat::close_socket(static_cast<int>(s));
        return -1;
    }
    return static_cast<int>(s);
}

// Retries while the listener may still be starting: 1000 tries with 5 ms between them, so at least
// 5 seconds before -1. Each failed try has closed its own socket in raw_connect.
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
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::symlink_status(path).type() != std::filesystem::file_type::not_found;
}

} // namespace engine::test
