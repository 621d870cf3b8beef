// SPDX-License-Identifier: MIT
// Two ferrik-cli ends over IPv6, a listening end limited to one address, and a name with an
// address that refuses before the one that listens.
#include "support.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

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

// A network namespace of the test's own, with only a loopback, a hosts file of its own and
// an nftables rule that drops what goes to ::1 on the port: an address that never answers,
// ahead of one that does. The script runs after `prelude` with FERRIK, PORT, SRC, DST and
// NAME in its environment.
class DeadAddress : public Ipv6 {
  protected:
    static constexpr const char* UNSHARE = "/usr/bin/unshare";
    static constexpr int NO_NAMESPACE = 90, IPV4_FIRST = 91;

    void SetUp() override {
        Ipv6::SetUp();
        if (IsSkipped())
            return;
        if (::geteuid() != 0 || ::access(UNSHARE, X_OK) != 0)
            GTEST_SKIP() << "needs root and unshare for a network namespace";
        port = std::to_string(free_port());
        make_file(dir / "hosts", "::1 " + name + "\n127.0.0.1 " + name + "\n");
        make_file(dir / "rules.nft", "table inet ferrik_dead {\n"
                                     "  chain out {\n"
                                     "    type filter hook output priority 0;\n"
                                     "    ip6 daddr ::1 tcp dport " +
                                         port + " drop\n  }\n}\n");
        auto probe = start("exit 0", "probe");
        const int code = probe->exit_code();
        if (code == NO_NAMESPACE)
            GTEST_SKIP() << "no network namespace with an nftables rule here: " << probe->err();
        if (code == IPV4_FIRST)
            GTEST_SKIP() << "the resolver puts 127.0.0.1 before ::1 here";
        ASSERT_EQ(code, 0) << probe->err();
    }

    std::unique_ptr<testkit::ChildProcess> start(const std::string& script,
                                                 const std::string& stem) {
        const std::string prelude =
            "PATH=/usr/sbin:/sbin:/usr/bin:/bin:$PATH\n"
            "{ ip link set lo up && mount --bind \"$HOSTS\" /etc/hosts && nft -f \"$RULES\"; } "
            "|| exit 90\n"
            "getent ahosts \"$NAME\" | head -n 1 | grep -q '^::1 ' || exit 91\n";
        testkit::ChildOptions options;
        options.out_path = dir / (stem + ".out");
        options.err_path = dir / (stem + ".err");
        options.environment = {"FERRIK=" FERRIK_CLI,
                               "PORT=" + port,
                               "SRC=" + src,
                               "DST=" + dst,
                               "NAME=" + name,
                               "HOSTS=" + dir / "hosts",
                               "RULES=" + dir / "rules.nft"};
        return std::make_unique<testkit::ChildProcess>(
            std::vector<std::string>{UNSHARE, "-n", "-m", "/bin/sh", "-c", prelude + script},
            options);
    }

    const std::string name = "ferrik-dead-first.test";
    std::string port;
};

// ::1 never answers; after a while the connecting end gives up on it and takes 127.0.0.1.
TEST_F(DeadAddress, TheNextAddressFollowsOneThatNeverAnswers) {
    auto run = start(R"(
"$FERRIK" get --bind 127.0.0.1 -p "$PORT" -f "$DST" &
get=$!
hex=$(printf ':%04X' "$PORT")
n=0
until awk -v p="$hex" '$4 == "0A" && index($2, p) { f = 1 } END { exit !f }' /proc/net/tcp; do
    n=$((n + 1)); [ "$n" -lt 2000 ] || exit 92; sleep 0.01
done
"$FERRIK" send -c "$NAME" -p "$PORT" -f "$SRC" top.txt tree
sent=$?
wait "$get"
got=$?
echo "send $sent get $got" >&2
[ "$sent" -eq 0 ] && [ "$got" -eq 0 ]
)",
                     "dead-first");
    EXPECT_EQ(run->exit_code(120s), 0) << run->err();
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{}) << run->err();
}

// A stop while the first address is being waited for ends the transfer there: the next
// address (which would refuse, and make it a fatal error) is not tried.
TEST_F(DeadAddress, AStopEndsTheTriesAtOnce) {
    auto run = start(R"(exec "$FERRIK" send -c "$NAME" -p "$PORT" -f "$SRC" top.txt)", "stop");
    for (int i = 0; i < 2000 && !contains(run->err(), "Connecting to "); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(contains(run->err(), "Connecting to " + name + ":" + port)) << run->err();
    std::this_thread::sleep_for(300ms);
    run->signal(SIGINT);
    EXPECT_EQ(run->exit_code(), 130) << run->err();
    EXPECT_FALSE(contains(run->err(), "FATAL ERROR")) << run->err();
}

} // namespace
} // namespace engine::e2e
