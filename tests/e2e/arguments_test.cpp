// SPDX-License-Identifier: MIT
#include "support.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <thread>

namespace engine::e2e {
namespace {

#ifdef _WIN32
using socket_handle = SOCKET;
// Runs the command-line client against a listener inside the test and judges it by exit code,
// output and whether a connection arrived. Trap listens on a loopback port without blocking, and
// its port goes into the arguments. Refused command lines must exit with 2 and leave the trap
// untouched; accepted ones must reach it. Because connected takes a pending connection and closes
// it, the tests for accepted lines call reaches first and ask for the exit code afterwards.
constexpr socket_handle NO_HANDLE = INVALID_SOCKET;
// The handle is not inheritable, so client processes started later do not hold the listener open.
// Non-blocking mode lets connected return at once when nobody is waiting.
socket_handle listening_socket() {
    free_port(); // starts Winsock
    SOCKET s =
        WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    return s;
}
void close_handle(socket_handle s) {
    ::closesocket(s);
}
#else
using socket_handle = int;
constexpr socket_handle NO_HANDLE = -1;
// SOCK_NONBLOCK and SOCK_CLOEXEC give the same two properties as the Windows variant, in a single
// call.
socket_handle listening_socket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}
void close_handle(socket_handle s) {
    ::close(s);
}
#endif

// A listener of the test's own: a command line that wrongly gets as far as connecting
// shows up as a pending connection here.
class Trap {
  public:
    Trap() {
        fd_ = listening_socket();
        // The port stays 0, so the system picks a free one at bind, and getsockname reads back
        // which one it was. Asking before bind would give no usable port.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = std::to_string(ntohs(addr.sin_port));
    }
    ~Trap() { close_handle(fd_); }
    const std::string& port() const { return port_; }
    // The system completes connections into the listen queue without an accept, so an attempt can
    // still be found after the client has exited. Each call takes at most one connection out of
    // the queue and closes it, which the client sees as its peer hanging up.
    bool connected() {
        socket_handle peer = ::accept(fd_, nullptr, nullptr);
        if (peer == NO_HANDLE)
            return false;
        close_handle(peer);
        return true;
    }

  private:
    socket_handle fd_;
    std::string port_;
};

// Bounded: a command line that never connects fails the test rather than hanging it.
bool reaches(Trap& trap) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (trap.connected())
            return true;
        // connected does not block, so the pause keeps the loop from spinning while the client
        // starts up.
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

TEST(Arguments, BadInputIsRefusedBeforeAnyConnection) {
    TempDir dir;
    make_file(dir / "file", "x");
    Trap trap;
    const std::string& P = trap.port();
    const std::string D = dir.path();
    // Covers a missing or unknown command, unknown options, options without their value, ports
    // outside 1 to 65535 or with stray characters, malformed limits, a folder that is missing or
    // is a file, send without items, and a stray argument to get. Apart from the bad part, most
    // lines carry the trap's address, so a check that came too late would show up as a connection.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"put"},
        {"get", "-c", "127.0.0.1", "-p", P, "--bogus"},
        {"get", "-c", "127.0.0.1", "-p", P, "-x"},
        {"get", "-c", "127.0.0.1", "-p", P, "-f"},
        {"send", "-p", P, "x", "--connect"},
        {"get", "-c", "127.0.0.1", "-p", P, "--limit"},
        {"get", "-c", "127.0.0.1", "-p", "0"},
        {"get", "-c", "127.0.0.1", "-p", "65536"},
        {"get", "-c", "127.0.0.1", "-p", "-1"},
        {"get", "-c", "127.0.0.1", "-p", "12ab"},
        {"get", "-c", "127.0.0.1", "-p", ""},
        {"get", "-c", "127.0.0.1", "-p", " 80"},
        {"get", "-c", "127.0.0.1", "-p", P, "-l", "-1"},
        {"get", "-c", "127.0.0.1", "-p", P, "-l", "abc"},
        {"get", "-c", "127.0.0.1", "-p", P, "-l", "1.5x"},
        {"get", "-c", "127.0.0.1", "-p", P, "-l", "inf"},
        {"get", "-c", "127.0.0.1", "-p", P, "-l", ""},
        {"get", "-c", "127.0.0.1", "-p", P, "-f", D + "/missing"},
        {"get", "-c", "127.0.0.1", "-p", P, "-f", D + "/file"},
        {"send", "-c", "127.0.0.1", "-p", P},
        {"send", "-c", "127.0.0.1", "-p", P, "-f", D},
        {"get", "-c", "127.0.0.1", "-p", P, "stray"},
        {"get", "-c", "127.0.0.1", "--port="},
        {"get", "--connect=", "-p", P},
        {"get", "-c", "127.0.0.1", "--port=" + P + "x"},
        {"get", "-c", "127.0.0.1", "-p" + P, "-l1x"},
        {"get", "-c", "127.0.0.1", "-p", P, "--help=x"},
        {"-p", P, "-c", "127.0.0.1"},
    };
    int n = 0;
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args)
            shown += " '" + a + "'";
        Process cli(args, dir / ("case" + std::to_string(++n)));
        // Waiting for the exit comes first: the output is then complete, and a connection made
        // along the way is already in the trap's queue.
        EXPECT_EQ(cli.exit_code(10s), 2) << shown;
        std::string err = cli.err();
        // Exactly one newline, so a refusal is a single line without a usage text after it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << shown << ": " << err;
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(err.rfind("ferrik-cli: ", 0), 0u) << shown << ": " << err;
        EXPECT_EQ(cli.out(), "") << shown;
        EXPECT_FALSE(trap.connected()) << shown;
    }

    // The same line with good values does connect, so the trap works.
    Process good({"get", "-c", "127.0.0.1", "-p", P, "-l", "1.5", "-f", D}, dir / "good");
    EXPECT_TRUE(reaches(trap));
    // The trap hung up without a word, and the client reports that with 3, distinct from the 2 of
    // a refused command line.
    EXPECT_EQ(good.exit_code(10s), 3) << good.err();
}

// A limit is refused rather than quietly changed: below one byte a second it would round to 0,
// which means none, and beyond a float's range it could only be clamped to another figure.
TEST(Arguments, LimitsThatCannotBeHeldAreRefused) {
    TempDir dir;
    Trap trap;
    struct Case {
        std::string text;
        const char* refusal; // nullptr: taken, and the peer is reached
    };
    // Limits are in KiB per second: 0.0009765625 times 1024 is exactly 1 byte and is taken, while
    // 0.0009 falls just short. Forty nines still fit a double but not a float, whose largest value
    // is about 3.4e38. Plain 0 is valid and means no limit, so it must not be caught by the lower
    // bound.
    const Case cases[] = {
        {"0.0000001", "limit is below one byte per second: '0.0000001'"},
        {"0.0009", "limit is below one byte per second"}, // 0.92 bytes
        {std::string(40, '9'), "limit is too large: '9999"},
        {"1" + std::string(400, '0'), "limit is too large"}, // beyond a double too
        {"0", nullptr},
        {"1.5", nullptr},
        {"0.0009765625", nullptr}, // one byte a second exactly
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Process cli({"get", "-c", "127.0.0.1", "-p", trap.port(), "-l", c.text, "-f", dir.path()},
                    dir / ("limit" + std::to_string(++n)));
        if (c.refusal) {
            EXPECT_EQ(cli.exit_code(10s), 2);
            const std::string err = cli.err();
            EXPECT_EQ(err.rfind("ferrik-cli: ", 0), 0u) << err;
            // A search for part of the message, so a case can give just the start of a long
            // number.
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            EXPECT_FALSE(trap.connected());
        } else {
            // Has to come before exit_code: it accepts and closes the connection, and without that
            // the client could sit waiting for its peer until the time runs out.
            EXPECT_TRUE(reaches(trap)) << cli.err();
            EXPECT_EQ(cli.exit_code(10s), 3) << cli.err();
        }
    }
}

// Every way of writing the options that people know from other tools reaches the peer.
TEST(Arguments, UsualFormsOfOptionsAreTaken) {
    TempDir dir;
    Trap trap;
    const std::string& P = trap.port();
    const std::string D = dir.path();
    // In order: values attached to short options, long options with "=", an option ahead of the
    // command, shortened long names, "--" so that "-item" counts as an item, and options after an
    // item.
    const std::vector<std::vector<std::string>> cases = {
        {"get", "-c127.0.0.1", "-p" + P, "-l1.5", "-f" + D},
        {"get", "--connect=127.0.0.1", "--port=" + P, "--limit=1.5", "--folder=" + D},
        {"-p", P, "get", "-c", "127.0.0.1"},
        {"get", "--conn", "127.0.0.1", "--po", P},
        {"send", "-c", "127.0.0.1", "-p", P, "-f", D, "--", "-item"},
        {"send", "-f", D, "item", "-c", "127.0.0.1", "-p", P},
    };
    int n = 0;
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args)
            shown += " '" + a + "'";
        Process cli(args, dir / ("case" + std::to_string(++n)));
        EXPECT_TRUE(reaches(trap)) << shown << ": " << cli.err();
        int code = cli.exit_code(10s);
        // Either code is fine here, as the sent items do not exist in the folder and the trap
        // hangs up as well. What matters is that it is not 2, the code for a refused command line.
        EXPECT_TRUE(code == 1 || code == 3) << shown << ": " << code << " " << cli.err();
    }
}

TEST(Arguments, HelpAndVersion) {
    TempDir dir;
    Process help({"--help"}, dir / "help");
    EXPECT_EQ(help.exit_code(10s), 0);
    const std::string text = help.out();
    for (const char* part : {"ferrik-cli get", "ferrik-cli send", "--limit=KIBPS", "Exit status",
                             "130", "143", "1121"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    std::size_t start = 0;
    // Each line of the help must stay below 80 bytes, its newline not counted. start moves one
    // past each newline found, and the loop ends when no further newline follows.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LT(end - start, 80u) << text.substr(start, end - start);
    Process short_help({"get", "-h"}, dir / "short-help");
    EXPECT_EQ(short_help.exit_code(10s), 0);
    // Asking with -h after a command must give the same text as --help alone.
    EXPECT_EQ(short_help.out(), text);
    Process version({"--version"}, dir / "version");
    EXPECT_EQ(version.exit_code(10s), 0);
    EXPECT_EQ(version.out().rfind("ferrik-cli ", 0), 0u) << version.out();
}

} // namespace
} // namespace engine::e2e
