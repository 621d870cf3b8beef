// SPDX-License-Identifier: MIT
// Two ferrik-cli ends over IPv6, a listening end limited to one address, and a name with an
// address that refuses before the one that listens.
#include "support.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool has_ipv6_loopback() {
    int sock = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (sock >= 0)
        ::close(sock);
    return ok;
}

// Families of the addresses that the resolver gives for a name here, in its order.
std::vector<int> families_of(const char* name) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::vector<int> families;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0)
        return families;
    for (addrinfo* a = found; a; a = a->ai_next)
        families.push_back(a->ai_family);
    freeaddrinfo(found);
    return families;
}

struct End {
    int code;
    std::string err;
};

struct Ends {
    End listening, connecting;
    std::string port;
};

std::ostream& operator<<(std::ostream& os, const Ends& r) {
    return os << "\nlistening " << r.listening.code << ":\n"
              << r.listening.err << "\nconnecting " << r.connecting.code << ":\n"
              << r.connecting.err;
}

class Ipv6 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!has_ipv6_loopback())
            GTEST_SKIP() << "this machine has no IPv6 loopback";
        make_file(src + "/top.txt", "top\n", 1000000000);
        make_file(src + "/tree/inner.bin", pattern(100000, 3), 1100000000);
        fs::create_directories(dst);
    }

    std::vector<std::string> send_args() const { return {"send", "-f", src, "top.txt", "tree"}; }
    std::vector<std::string> get_args() const { return {"get", "-f", dst}; }

    // The listening end with its own arguments and "-p PORT", then the connecting one; "PORT"
    // in any of the connecting end's arguments is the port. prefix: what runs ferrik-cli.
    Ends run(bool sender_listens, const std::vector<std::string>& listen_extra,
             const std::vector<std::string>& connect_extra,
             const std::vector<std::string>& prefix = {}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string port = std::to_string(free_port());
            std::vector<std::string> listen = sender_listens ? send_args() : get_args();
            listen.insert(listen.begin() + 1, {"-p", port});
            listen.insert(listen.begin() + 1, listen_extra.begin(), listen_extra.end());
            const std::vector<std::string> own = sender_listens ? get_args() : send_args();
            std::vector<std::string> connect = prefix;
            connect.insert(connect.end(), {FERRIK_CLI, own.front()});
            for (std::string arg : connect_extra) {
                if (std::size_t at = arg.find("PORT"); at != std::string::npos)
                    arg.replace(at, 4, port);
                connect.push_back(arg);
            }
            connect.insert(connect.end(), own.begin() + 1, own.end());
            const std::string stem = dir / ("run" + std::to_string(++runs_));
            Process listener(listen, stem + ".listen");
            if (!wait_listening(std::stoi(port), listener)) {
                if (!listener.running() && contains(listener.err(), "Could not open port"))
                    continue;
                ADD_FAILURE() << "listener did not start: " << listener.err();
                return {};
            }
            testkit::ChildOptions logs;
            logs.out_path = stem + ".connect.out";
            logs.err_path = stem + ".connect.err";
            testkit::ChildProcess connecting(connect, logs);
            Ends r;
            r.port = port;
            r.connecting = {connecting.exit_code(), connecting.err()};
            if (r.connecting.code != 0)
                listener.kill();
            r.listening = {listener.exit_code(), listener.err()};
            return r;
        }
        ADD_FAILURE() << "no port could be opened";
        return {};
    }

    void expect_transferred(const Ends& r) {
        EXPECT_EQ(r.listening.code, 0) << r;
        EXPECT_EQ(r.connecting.code, 0) << r;
        EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{}) << r;
    }

    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";

  private:
    int runs_ = 0;
};

struct Over {
    bool sender_listens;
    std::vector<std::string> listen_extra, connect_extra;
};

void PrintTo(const Over& over, std::ostream* os) {
    *os << (over.sender_listens ? "sender listens" : "receiver listens");
    for (const std::string& arg : over.listen_extra)
        *os << " " << arg;
    *os << ", the other";
    for (const std::string& arg : over.connect_extra)
        *os << " " << arg;
}

class Ipv6Transfer : public Ipv6, public ::testing::WithParamInterface<Over> {};

// Either end may listen; the connecting one shows the address in brackets before its port.
TEST_P(Ipv6Transfer, TreeArrivesOverTheIpv6Loopback) {
    const Over& over = GetParam();
    Ends r = run(over.sender_listens, over.listen_extra, over.connect_extra);
    expect_transferred(r);
    EXPECT_TRUE(contains(r.connecting.err, "Connecting to [::1]:" + r.port + "\n")) << r;
}

const Over OVER[] = {
    {false, {}, {"-c", "::1", "-p", "PORT"}},
    {true, {}, {"-c", "::1", "-p", "PORT"}},
    {false, {"--bind", "::1"}, {"-c", "[::1]:PORT"}},
    {true, {"--bind=[::1]"}, {"--connect=[::1]", "--port=PORT"}},
};

std::string over_name(const testing::TestParamInfo<Over>& info) {
    static const char* const names[] = {"receiver_listens", "sender_listens",
                                        "receiver_bound_port_in_brackets",
                                        "sender_bound_brackets_alone"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Ends, Ipv6Transfer, testing::ValuesIn(OVER), over_name);

// Limited to 127.0.0.1, the listening end is not there for ::1; it still is for IPv4.
TEST_F(Ipv6, ListeningOnIpv4LoopbackOnlyRefusesIpv6) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const std::string port = std::to_string(free_port());
        Process get({"get", "-f", dst, "-p", port, "--bind", "127.0.0.1"}, dir / "bound.get");
        if (!wait_listening(std::stoi(port), get)) {
            if (!get.running() && contains(get.err(), "Could not open port"))
                continue;
            FAIL() << "listener did not start: " << get.err();
        }
        Process over_v6({"send", "-f", src, "-c", "::1", "-p", port, "top.txt"}, dir / "v6.send");
        EXPECT_EQ(over_v6.exit_code(), 3);
        EXPECT_TRUE(
            contains(over_v6.err(), "FATAL ERROR: Connecting to host '::1': Connection refused\n"))
            << over_v6.err();
        Process over_v4({"send", "-f", src, "-c", "127.0.0.1", "-p", port, "top.txt", "tree"},
                        dir / "v4.send");
        EXPECT_EQ(over_v4.exit_code(), 0) << over_v4.err();
        EXPECT_EQ(get.exit_code(), 0) << get.err();
        EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});
        return;
    }
    FAIL() << "no port could be opened";
}

// A name with an IPv6 and an IPv4 address, and a listening end on only one of them: once the
// other one, whichever the resolver puts first, is refused, the next is tried. The machine's
// own "localhost" where it has both; else a name of the test's own, in a hosts file that only
// the connecting end sees (a mount namespace of its own).
TEST_F(Ipv6, EachAddressOfANameIsTriedInTurn) {
    std::string name = "localhost";
    std::vector<std::string> prefix;
    std::vector<int> families = families_of(name.c_str());
    const bool both = std::count(families.begin(), families.end(), AF_INET6) &&
                      std::count(families.begin(), families.end(), AF_INET);
    if (!both) {
        const char* unshare = "/usr/bin/unshare";
        if (::geteuid() != 0 || ::access(unshare, X_OK) != 0)
            GTEST_SKIP() << "localhost has one family here, and no mount namespace can give a "
                            "name two (needs root and unshare)";
        name = "ferrik-both-families.test";
        const std::string hosts = dir / "hosts";
        make_file(hosts, "::1 " + name + "\n127.0.0.1 " + name + "\n");
        prefix = {unshare, "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                  hosts};
        testkit::ChildProcess probe(
            {unshare, "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts", hosts});
        if (probe.exit_code() != 0)
            GTEST_SKIP() << "localhost has one family here, and this machine makes no mount "
                            "namespace";
    }
    for (const char* bound : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(bound);
        fs::remove_all(dst);
        fs::create_directories(dst);
        Ends r = run(false, {"--bind", bound}, {"-c", name, "-p", "PORT"}, prefix);
        expect_transferred(r);
        EXPECT_TRUE(contains(r.connecting.err, "Connecting to " + name + ":" + r.port + "\n")) << r;
    }
}

} // namespace
} // namespace engine::e2e
