// SPDX-License-Identifier: MIT
// Listening ends that announce themselves, and the connecting end that finds them: hosts of
// the test's own (network namespaces on a bridge in a namespace of its own), each ferrik-cli
// with a machine name of its own (a UTS namespace), everything on the wire captured.
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/ethernet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* UNSHARE = "/usr/bin/unshare";

// Hosts 1..n on one bridge. IPv4: 10.209.0.N/24; else IPv6 link-local addresses alone.
class Lan {
  public:
    Lan(int hosts, bool v4) : hosts_(hosts) {
        static std::atomic<int> made{0};
        prefix_ = "fkd" + std::to_string(::getpid()) + "n" + std::to_string(++made);
        std::string script = "set -e\nip netns add " + sw() + "\nip -n " + sw() +
                             " link add br0 type bridge\nip -n " + sw() + " link set br0 up\n";
        for (int h = 1; h <= hosts; ++h) {
            const std::string ns = host(h), n = std::to_string(h);
            script += "ip netns add " + ns + "\n";
            // Addresses usable at once, without duplicate detection's second or two.
            script += "ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.accept_dad=0\n";
            script += "ip link add eth0 netns " + ns + " type veth peer name p" + n + " netns " +
                      sw() + "\n";
            script += "ip -n " + sw() + " link set p" + n + " master br0 up\n";
            script += "ip -n " + ns + " link set lo up\n";
            if (v4)
                script += "ip -n " + ns + " addr add 10.209.0." + n + "/24 dev eth0\n";
            script += "ip -n " + ns + " link set eth0 up\n";
        }
        ok_ = shell(script);
    }
    ~Lan() {
        std::string script;
        for (int h = 1; h <= hosts_; ++h)
            script += "ip netns del " + host(h) + " 2>/dev/null\n";
        shell(script + "ip netns del " + sw() + " 2>/dev/null\ntrue\n");
    }
    bool ok() const { return ok_; }

    std::string host(int h) const { return prefix_ + "h" + std::to_string(h); }
    std::string sw() const { return prefix_ + "sw"; }

    // ferrik-cli on the host under a machine name of its own, free to announce unless quiet
    // (FERRIK_NO_ANNOUNCE=1).
    std::vector<std::string> cli(int h, const std::string& name,
                                 const std::vector<std::string>& args, bool quiet = false) const {
        const std::string script = std::string("hostname \"$0\" && exec env ") +
                                   (quiet ? "FERRIK_NO_ANNOUNCE=1" : "-u FERRIK_NO_ANNOUNCE") +
                                   " \"$@\"";
        std::vector<std::string> argv{IP,        "netns", "exec", host(h), UNSHARE,   "-u",
                                      "/bin/sh", "-c",    script, name,    FERRIK_CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    static bool shell(const std::string& script) {
        testkit::ChildOptions options;
        options.environment = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"};
        testkit::ChildProcess run({"/bin/sh", "-c", script}, options);
        return run.exit_code() == 0;
    }

  private:
    int hosts_;
    std::string prefix_;
    bool ok_ = false;
};

// Runs fn on a thread inside the namespace, so that the sockets it makes are there.
void inside(const std::string& ns, const std::function<void()>& fn) {
    std::thread([&] {
        const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << ns;
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
        fn();
    }).join();
}

// Every UDP payload that crosses the bridge's ports while it lives.
class Capture {
  public:
    explicit Capture(const std::string& sw) {
        thread_ = std::thread([this, sw] {
            const int fd = ::open(("/run/netns/" + sw).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                return;
            ::close(fd);
            const int sock = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
            timeval tick{0, 100000};
            ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            started_ = true;
            unsigned char frame[65536];
            while (!stop_) {
                const ssize_t n = ::recv(sock, frame, sizeof frame, 0);
                if (n > 0)
                    take(frame, std::size_t(n));
            }
            ::close(sock);
        });
        while (!started_ && thread_.joinable())
            std::this_thread::sleep_for(10ms);
    }
    ~Capture() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return payloads_;
    }

  private:
    void take(const unsigned char* f, std::size_t n) {
        if (n < 14)
            return;
        const int type = f[12] << 8 | f[13];
        std::size_t at;
        if (type == ETH_P_IP && n >= 34 && f[23] == IPPROTO_UDP)
            at = 14 + std::size_t(f[14] & 0x0f) * 4 + 8;
        else if (type == ETH_P_IPV6 && n >= 62 && f[20] == IPPROTO_UDP)
            at = 14 + 40 + 8;
        else
            return;
        if (at <= n) {
            std::lock_guard<std::mutex> lock(mutex_);
            payloads_.emplace_back(reinterpret_cast<const char*>(f + at), n - at);
        }
    }

    std::thread thread_;
    std::atomic<bool> started_{false}, stop_{false};
    std::mutex mutex_;
    std::vector<std::string> payloads_;
};

class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0 || ::access(IP, X_OK) != 0 || ::access(UNSHARE, X_OK) != 0)
            GTEST_SKIP() << "needs root, ip and unshare for network namespaces";
        make_file(src + "/file.txt", "announced\n");
        make_file(dir / "code", "7KQM-2XWD-9TPA\n");
    }

    std::unique_ptr<Lan> lan(int hosts, bool v4) {
        auto made = std::make_unique<Lan>(hosts, v4);
        if (!made->ok())
            return nullptr;
        return made;
    }

    std::unique_ptr<testkit::ChildProcess> start(const Lan& l, int h, const std::string& name,
                                                 const std::vector<std::string>& args,
                                                 bool quiet = false) {
        testkit::ChildOptions logs;
        const std::string stem = dir / (name + std::to_string(++runs_));
        logs.out_path = stem + ".out";
        logs.err_path = stem + ".err";
        return std::make_unique<testkit::ChildProcess>(l.cli(h, name, args, quiet), logs);
    }

    // Until the listening end says that it waits.
    static bool waiting(testkit::ChildProcess& end) {
        for (int i = 0; i < 1000; ++i) {
            if (contains(end.err(), "Waiting for connexion"))
                return true;
            if (!end.running())
                return false;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string peers(const Lan& l, int h) {
        auto run = start(l, h, "asker", {"peers", "--porcelain"});
        EXPECT_EQ(run->exit_code(), 0) << run->err();
        return run->out();
    }

    TempDir dir;
    const std::string src = dir / "src";

  private:
    int runs_ = 0;
};

// Two ends listen on hosts of their own and one more quietly; the third host lists the two
// with their fields, connects to each by name, and finds neither once they are done. Nothing
// of the code, the folder or the files, and nothing of the quiet end, is in any datagram.
TEST_F(Discovery, ThreeHostsListFindAndForgetTheListeningEnds) {
    auto l = lan(3, true);
    if (!l)
        GTEST_SKIP() << "this machine makes no network namespaces on a bridge";
    Capture capture(l->sw());
    const std::string dst1 = dir / "dst1", dst2 = dir / "dst2", dst3 = dir / "dst3";
    for (const std::string& d : {dst1, dst2, dst3})
        std::filesystem::create_directories(d);
    auto alpha = start(*l, 1, "alpha", {"get", "-f", dst1, "-p", "5000"});
    auto beta = start(*l, 2, "beta",
                      {"send", "-p", "5001", "--code-file", dir / "code", "-f", src, "file.txt"});
    auto hidden = start(*l, 2, "hidden", {"get", "--no-announce", "-f", dst2, "-p", "5002"});
    for (auto* end : {alpha.get(), beta.get(), hidden.get()})
        ASSERT_TRUE(waiting(*end)) << end->err();

    EXPECT_EQ(peers(*l, 3), "alpha\t10.209.0.1\t5000\tget\tno-code\n"
                            "beta\t10.209.0.2\t5001\tsend\tcode\n");

    auto to_alpha = start(*l, 3, "gamma", {"send", "-c", "alpha", "-f", src, "file.txt"});
    EXPECT_EQ(to_alpha->exit_code(), 0) << to_alpha->err();
    EXPECT_TRUE(contains(to_alpha->err(), "Found 'alpha' at 10.209.0.1:5000\n")) << to_alpha->err();
    EXPECT_EQ(alpha->exit_code(), 0) << alpha->err();
    EXPECT_EQ(read_file(dst1 + "/file.txt"), "announced\n");

    auto from_beta =
        start(*l, 3, "gamma", {"get", "-c", "beta", "--code-file", dir / "code", "-f", dst3});
    EXPECT_EQ(from_beta->exit_code(), 0) << from_beta->err();
    EXPECT_EQ(beta->exit_code(), 0) << beta->err();
    EXPECT_EQ(read_file(dst3 + "/file.txt"), "announced\n");

    // Both ended a moment ago: a fresh list, done within 6 s of that, holds neither.
    EXPECT_EQ(peers(*l, 3), "");
    hidden->kill();

    capture.stop();
    const std::vector<std::string> payloads = capture.payloads();
    bool announced = false;
    for (const std::string& p : payloads) {
        announced = announced || (p.rfind("FRKP", 0) == 0 && contains(p, "alpha"));
        for (const std::string& secret :
             {std::string("7KQM"), std::string("2XWD"), std::string("7KQM2XWD9TPA"),
              std::string("file.txt"), src, dst1, std::string("hidden")})
            EXPECT_FALSE(contains(p, secret)) << "'" << secret << "' in a datagram";
    }
    EXPECT_TRUE(announced) << payloads.size() << " datagrams captured";
}

// With IPv6 link-local addresses alone, the end is found at one of them and reached by name.
TEST_F(Discovery, Ipv6LinkLocalAloneFindsAndReachesTheEnd) {
    auto l = lan(2, false);
    if (!l)
        GTEST_SKIP() << "this machine makes no network namespaces on a bridge";
    const std::string dst = dir / "dst";
    std::filesystem::create_directories(dst);
    auto alpha = start(*l, 1, "alpha", {"get", "-f", dst, "-p", "5000"});
    ASSERT_TRUE(waiting(*alpha)) << alpha->err();
    const std::string listed = peers(*l, 2);
    EXPECT_EQ(listed.rfind("alpha\tfe80::", 0), 0u) << listed;
    EXPECT_TRUE(contains(listed, "%eth0\t5000\tget\tno-code\n")) << listed;
    auto send = start(*l, 2, "beta", {"send", "-c", "alpha", "-f", src, "file.txt"});
    EXPECT_EQ(send->exit_code(), 0) << send->err();
    EXPECT_EQ(alpha->exit_code(), 0) << alpha->err();
    EXPECT_EQ(read_file(dst + "/file.txt"), "announced\n");
}

// Bound to an address, an end announces itself only on that address's interface: bound to
// the loopback it is heard nowhere on the network, bound to its network's address it is.
// FERRIK_NO_ANNOUNCE=1 keeps an end quiet whatever its options.
TEST_F(Discovery, BindAndTheEnvironmentLimitTheAnnouncement) {
    auto l = lan(2, true);
    if (!l)
        GTEST_SKIP() << "this machine makes no network namespaces on a bridge";
    auto looped =
        start(*l, 1, "looped", {"get", "-f", dir.path(), "--bind", "127.0.0.1", "-p", "5000"});
    auto bound =
        start(*l, 1, "bound", {"get", "-f", dir.path(), "--bind", "10.209.0.1", "-p", "5001"});
    auto quiet = start(*l, 1, "quiet", {"get", "-f", dir.path(), "-p", "5002"}, true);
    for (auto* end : {looped.get(), bound.get(), quiet.get()})
        ASSERT_TRUE(waiting(*end)) << end->err();
    EXPECT_EQ(peers(*l, 2), "bound\t10.209.0.1\t5001\tget\tno-code\n");
}

// One UDP socket on a host, for datagrams of the test's own making.
struct Probe {
    int sock = -1;
    explicit Probe(const char* from = nullptr) {
        sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (from)
            ::inet_pton(AF_INET, from, &a.sin_addr);
        ::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~Probe() { ::close(sock); }
    void send(const std::string& datagram, const char* to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1121);
        ::inet_pton(AF_INET, to, &a.sin_addr);
        ::sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                 sizeof a);
    }
    // The answers that come within the time.
    int answers(std::chrono::milliseconds within) {
        int count = 0;
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return count;
            timeval t{0, suseconds_t(std::min<int64_t>(left.count(), 999999))};
            ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
            char buffer[2048];
            if (::recv(sock, buffer, sizeof buffer, 0) > 0)
                ++count;
        }
    }
};

std::string query(std::size_t size = 82) {
    std::string q = "FRKP\x01\x01";
    q.resize(size, '\0');
    return q;
}

// What is no query of ours, or one from beyond the attached networks, gets no answer; a
// flood of queries gets a few a second; and the end goes on as before.
TEST_F(Discovery, StrangeDatagramsAndFloodsChangeNothing) {
    auto l = lan(2, true);
    if (!l)
        GTEST_SKIP() << "this machine makes no network namespaces on a bridge";
    // A second network at host 2, which host 1 reaches only through it.
    ASSERT_TRUE(Lan::shell("ip -n " + l->host(2) + " addr add 10.210.0.2/24 dev eth0\nip -n " +
                           l->host(1) + " route add default via 10.209.0.2\n"));
    const std::string dst = dir / "dst";
    std::filesystem::create_directories(dst);
    auto alpha = start(*l, 1, "alpha", {"get", "-f", dst, "-p", "5000"});
    ASSERT_TRUE(waiting(*alpha)) << alpha->err();

    std::string bad_name = "FRKP\x01\x02";
    bad_name += std::string("\x00\x05\x13\x88", 4) + std::string(8, '\x01') + "ev\x1b[1m";
    const std::vector<std::pair<const char*, std::string>> strange = {
        {"foreign magic", "XXXX" + query().substr(4)},
        {"another version", "FRKP\x02\x01" + query().substr(6)},
        {"an unknown kind", "FRKP\x01\x09" + query().substr(6)},
        {"a query smaller than the answer", query(20)},
        {"an oversized query", query(2000)},
        {"an announcement", bad_name},
        {"noise", std::string(100, '\xa5')},
    };
    inside(l->host(2), [&] {
        for (const auto& [what, datagram] : strange) {
            Probe probe;
            probe.send(datagram, "10.209.0.1");
            probe.send(datagram, "10.209.0.255");
            EXPECT_EQ(probe.answers(300ms), 0) << what;
        }
        {
            Probe stranger("10.210.0.2");
            stranger.send(query(), "10.209.0.1");
            EXPECT_EQ(stranger.answers(500ms), 0) << "a query from a network not attached";
        }
        Probe flood;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            flood.send(query(), "10.209.0.1");
            std::this_thread::sleep_for(3ms);
        }
        const int answered = flood.answers(200ms);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(answered, 1);
        EXPECT_LE(answered, 4 + int(4 * seconds) + 1) << "in " << seconds << " s";
    });

    EXPECT_EQ(peers(*l, 2), "alpha\t10.209.0.1\t5000\tget\tno-code\n");
    auto send = start(*l, 2, "beta", {"send", "-c", "alpha", "-f", src, "file.txt"});
    EXPECT_EQ(send->exit_code(), 0) << send->err();
    EXPECT_EQ(alpha->exit_code(), 0) << alpha->err();
    EXPECT_EQ(read_file(dst + "/file.txt"), "announced\n");
}

} // namespace
} // namespace engine::e2e
