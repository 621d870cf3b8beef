// SPDX-License-Identifier: MIT
// Transfers with a code between two ferrik-cli processes: the same code gives what no code
// gives, in both roles and both conversations; a wrong code, a missing one or a code at one
// end only lets nothing through and says why; a listening end with a code outlasts strangers.
#include "support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

struct Ends {
    int send_code = -1, get_code = -1;
    std::string send_out, send_err, get_out, get_err;
    std::string all() const {
        return "\nsend " + std::to_string(send_code) + " get " + std::to_string(get_code) +
               "\n--- sender\n" + send_out + send_err + "--- receiver\n" + get_out + get_err;
    }
};

Ends finish(Pair& pair) {
    Ends r;
    r.send_code = pair.sender->exit_code();
    r.get_code = pair.receiver->exit_code();
    r.send_out = pair.sender->out();
    r.send_err = pair.sender->err();
    r.get_out = pair.receiver->out();
    r.get_err = pair.receiver->err();
    return r;
}

// Timing figures and ports aside, and the one line that a protected connection adds.
std::string masked(const std::string& log) {
    static const std::regex redraw("\r[^\r\n]*");
    static const std::regex figures("(Completed [0-9,]+ bytes in )[^\n]*");
    static const std::regex port("(127\\.0\\.0\\.1:)[0-9]+");
    static const std::regex protection("Connected to [^\n]*, protected by the code\n");
    std::string s = std::regex_replace(log, redraw, "");
    s = std::regex_replace(s, figures, "$1T");
    s = std::regex_replace(s, protection, "");
    return std::regex_replace(s, port, "$1P");
}

int count(const std::string& text, const std::regex& what) {
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), what), {}));
}

bool empty_folder(const std::string& path) {
    return fs::is_empty(path);
}

class WithCode : public ::testing::Test {
  protected:
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";
    // The same code written two ways, and another one.
    const std::string code = dir / "code";
    const std::string same_code = dir / "same-code";
    const std::string other_code = dir / "other-code";

    void SetUp() override {
        make_file(code, "7KQM-2XWD-9TPA\n");
        make_file(same_code, "7kqm 2xwd 9tpa\n");
        make_file(other_code, "7KQM-2XWD-9TPB\n");
        make_file(src + "/top.bin", pattern(300000, 1), 1300000000);
        make_file(src + "/tree/a.txt", pattern(5000, 2), 1300000001);
        make_file(src + "/tree/deeper/b.bin", pattern(150000, 3), 1300000002);
        make_file(src + "/tree/empty", "", 1300000003);
        fs::create_directories(src + "/tree/void");
        fs::create_directories(dst);
    }

    static std::vector<std::string> with(std::vector<std::string> args, const std::string& file) {
        if (!file.empty())
            args.insert(args.end(), {"--code-file", file});
        return args;
    }
};

// ---- the same code: what no code gives -------------------------------------------------

struct Way {
    Listener listener;
    bool plain;
};

void PrintTo(const Way& way, std::ostream* os) {
    PrintTo(way.listener, os);
    *os << (way.plain ? ", plain" : ", streamed");
}

class SameCode : public WithCode, public ::testing::WithParamInterface<Way> {};

TEST_P(SameCode, GivesTheFolderLogsAndStatusesOfNoCode) {
    const Way way = GetParam();
    auto run = [&](bool coded, const std::string& keep_as) {
        fs::create_directories(dst);
        std::vector<std::string> send_args{"-f", src}, get_args{"-f", dst};
        if (way.plain) {
            send_args.push_back("--plain");
            get_args.push_back("--plain");
        }
        if (coded) {
            send_args = with(send_args, code);
            get_args = with(get_args, same_code);
        }
        send_args.insert(send_args.end(), {"top.bin", "tree"});
        Pair pair = start_pair(way.listener, send_args, get_args, dir / keep_as);
        Ends r = finish(pair);
        fs::rename(dst, dir / keep_as);
        return r;
    };
    const Ends clear = run(false, "clear");
    const Ends coded = run(true, "coded");
    const std::string both = clear.all() + "\n=== with the code" + coded.all();

    EXPECT_EQ(compare_trees(src, dir / "coded"), std::vector<std::string>{}) << both;
    EXPECT_EQ(compare_trees(dir / "clear", dir / "coded"), std::vector<std::string>{}) << both;
    EXPECT_EQ(coded.send_code, 0) << both;
    EXPECT_EQ(coded.get_code, 0) << both;
    EXPECT_EQ(masked(clear.send_out), masked(coded.send_out)) << both;
    EXPECT_EQ(masked(clear.send_err), masked(coded.send_err)) << both;
    EXPECT_EQ(masked(clear.get_out), masked(coded.get_out)) << both;
    EXPECT_EQ(masked(clear.get_err), masked(coded.get_err)) << both;
    // Said once at each end, with the other connection messages on standard error, and only
    // where it is so.
    const std::regex protection("Connected to [^\n]*, protected by the code\n");
    EXPECT_EQ(count(coded.send_err, protection), 1) << both;
    EXPECT_EQ(count(coded.get_err, protection), 1) << both;
    EXPECT_EQ(count(coded.send_out + coded.get_out, protection), 0) << both;
    EXPECT_EQ(count(clear.send_err + clear.get_err, protection), 0) << both;
    const std::string& connecting_err =
        way.listener == Listener::Receiver ? coded.send_err : coded.get_err;
    EXPECT_NE(connecting_err.find("Connected to 127.0.0.1:"), std::string::npos) << both;
}

INSTANTIATE_TEST_SUITE_P(
    Ways, SameCode,
    ::testing::Values(Way{Listener::Receiver, false}, Way{Listener::Receiver, true},
                      Way{Listener::Sender, false}, Way{Listener::Sender, true}),
    [](const auto& info) {
        return std::string(info.param.listener == Listener::Sender ? "SenderListens"
                                                                   : "ReceiverListens") +
               (info.param.plain ? "Plain" : "Streamed");
    });

// The end travels ahead of the outcomes: a resumed file whose kept part differs comes again
// behind it and arrives whole, with the lines and statuses of a transfer without the code.
// The file that carries the offer and one of the streamed part, each with its kept part.
TEST_F(WithCode, AKeptPartThatDiffersComesAgainWholeWithTheCodeAsWithout) {
    auto run = [&](bool coded, const std::string& keep_as) {
        fs::create_directories(dst + "/tree");
        std::string part = pattern(300000, 1).substr(0, 100000);
        part[5000] ^= 1;
        make_file(dst + "/top.bin", part, 1000000000);
        part = pattern(5000, 2).substr(0, 2000);
        part[10] ^= 1;
        make_file(dst + "/tree/a.txt", part, 1000000000);
        Pair pair =
            start_pair(Listener::Receiver, with({"-f", src, "top.bin", "tree"}, coded ? code : ""),
                       with({"-f", dst}, coded ? same_code : ""), dir / keep_as);
        Ends r = finish(pair);
        fs::rename(dst, dir / keep_as);
        return r;
    };
    const Ends clear = run(false, "clear");
    const Ends coded = run(true, "coded");
    const std::string both = clear.all() + "\n=== with the code" + coded.all();
    for (const Ends* e : {&clear, &coded}) {
        EXPECT_EQ(e->send_code, 0) << both;
        EXPECT_EQ(e->get_code, 0) << both;
        EXPECT_EQ(count(e->send_out, std::regex("--- Digest of '[a-z.]+' differs at the peer")), 2)
            << both;
        EXPECT_EQ(count(e->get_out, std::regex("--- Digest of '[a-z.]+' differs from the sent")), 2)
            << both;
    }
    EXPECT_EQ(compare_trees(src, dir / "clear"), std::vector<std::string>{}) << both;
    EXPECT_EQ(compare_trees(src, dir / "coded"), std::vector<std::string>{}) << both;
    // A file asked again goes when its outcome comes, which is timing: the same lines at each
    // end, in whatever order.
    const auto lines = [](const std::string& log) {
        std::vector<std::string> all;
        std::istringstream in(masked(log));
        for (std::string line; std::getline(in, line);)
            all.push_back(line);
        std::sort(all.begin(), all.end());
        return all;
    };
    EXPECT_EQ(lines(clear.send_out), lines(coded.send_out)) << both;
    EXPECT_EQ(lines(clear.get_out), lines(coded.get_out)) << both;
    EXPECT_EQ(masked(clear.send_err + clear.get_err), masked(coded.send_err + coded.get_err))
        << both;
}

// ---- codes that do not match: nothing passes -----------------------------------------------

struct Mismatch {
    const char* name;
    Listener listener;
    enum Which { Code, OtherCode, None } listening, connecting;
    const char* connecting_fatal; // the connecting end's line (it ends with status 3)
    // The listening end's: an ERROR line for a refused attempt, after which it goes on
    // waiting; or a FATAL ERROR line where it has no code itself.
    const char* listening_line;
    bool listening_waits;
};

void PrintTo(const Mismatch& m, std::ostream* os) {
    *os << m.name;
}

const char DIFFER[] = "FATAL ERROR: The peer does not know the code: the codes differ\n";
const char NO_CODE[] = "FATAL ERROR: The peer does not know the code: it has no code\n";
const char WANTS[] = "FATAL ERROR: The peer wants a code: give this end the same code\n";
const char REFUSED_DIFFER[] = "ERROR: Refused the connection from 127\\.0\\.0\\.1:[0-9]+: "
                              "the codes differ\n";
const char REFUSED_NONE[] = "ERROR: Refused the connection from 127\\.0\\.0\\.1:[0-9]+: "
                            "it has no code\n";

const Mismatch MISMATCHES[] = {
    {"WrongCodeReceiverListens", Listener::Receiver, Mismatch::Code, Mismatch::OtherCode, DIFFER,
     REFUSED_DIFFER, true},
    {"WrongCodeSenderListens", Listener::Sender, Mismatch::Code, Mismatch::OtherCode, DIFFER,
     REFUSED_DIFFER, true},
    {"MissingCodeReceiverListens", Listener::Receiver, Mismatch::Code, Mismatch::None, WANTS,
     REFUSED_NONE, true},
    {"MissingCodeSenderListens", Listener::Sender, Mismatch::Code, Mismatch::None, WANTS,
     REFUSED_NONE, true},
    {"CodeOnlyConnectingToReceiver", Listener::Receiver, Mismatch::None, Mismatch::Code, NO_CODE,
     WANTS, false},
    {"CodeOnlyConnectingToSender", Listener::Sender, Mismatch::None, Mismatch::Code, NO_CODE, WANTS,
     false},
};

class CodesThatDoNotMatch : public WithCode, public ::testing::WithParamInterface<Mismatch> {
  protected:
    std::string file_of(Mismatch::Which which) const {
        return which == Mismatch::Code ? code : which == Mismatch::OtherCode ? other_code : "";
    }
};

TEST_P(CodesThatDoNotMatch, LetNothingThroughAndSayWhy) {
    const Mismatch& m = GetParam();
    const bool sender_listens = m.listener == Listener::Sender;
    const std::string send_file = file_of(sender_listens ? m.listening : m.connecting);
    const std::string get_file = file_of(sender_listens ? m.connecting : m.listening);
    Pair pair = start_pair(m.listener, with({"-f", src, "top.bin", "tree"}, send_file),
                           with({"-f", dst}, get_file), dir / "run");
    Process& connecting = sender_listens ? *pair.receiver : *pair.sender;
    Process& listening = sender_listens ? *pair.sender : *pair.receiver;

    EXPECT_EQ(connecting.exit_code(), 3) << connecting.err();
    EXPECT_NE(connecting.err().find(m.connecting_fatal), std::string::npos) << connecting.err();
    if (m.listening_waits) {
        const std::regex line(m.listening_line);
        for (int i = 0; i < 100 && count(listening.err(), line) == 0; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count(listening.err(), line), 1) << listening.err();
        EXPECT_TRUE(listening.running()) << listening.err();
        listening.signal(SIGTERM);
        EXPECT_EQ(listening.exit_code(), 143) << listening.err();
    } else {
        EXPECT_EQ(listening.exit_code(), 3) << listening.err();
        EXPECT_NE(listening.err().find(m.listening_line), std::string::npos) << listening.err();
    }
    EXPECT_TRUE(empty_folder(dst));
    // Not a name of the transfer reaches either log.
    for (Process* p : {&connecting, &listening})
        EXPECT_EQ(p->out().find("top.bin"), std::string::npos) << p->out();
}

INSTANTIATE_TEST_SUITE_P(Rows, CodesThatDoNotMatch, ::testing::ValuesIn(MISMATCHES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a listening end outlasts strangers ---------------------------------------------------

// A stranger on a socket of its own: says `bytes` (or nothing), then waits for the listening
// end to close on it.
void knock(uint16_t port, const std::string& bytes) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (!bytes.empty()) {
        ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    ::shutdown(s, SHUT_WR);
    char buffer[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the listening end never closed on a stranger";
        if (::recv(s, buffer, sizeof buffer, 0) <= 0)
            break;
    }
    ::close(s);
}

TEST_F(WithCode, ListeningEndOutlastsTwentyStrangersThenServesThePeer) {
    const std::string port = std::to_string(free_port());
    Process receiver({"get", "-p", port, "-f", dst, "--code-file", code}, dir / "get");
    ASSERT_TRUE(wait_listening(std::stoi(port), receiver)) << receiver.err();

    // Silence, the first header of a peer without codes, noise, and ferrik-cli ends with other
    // codes or none, in turn.
    std::string header(256, '\0');
    header[3] = 1;  // a file
    header[15] = 4; // of 4 bytes
    header.replace(16, 5, "a.txt");
    header[255] = '+';
    const std::vector<std::string> wrong_code{"--code-file", other_code};
    for (int i = 0; i < 20; ++i) {
        switch (i % 5) {
        case 0:
            knock(static_cast<uint16_t>(std::stoi(port)), "");
            break;
        case 1:
            knock(static_cast<uint16_t>(std::stoi(port)), header + "data");
            break;
        case 2:
            knock(static_cast<uint16_t>(std::stoi(port)), pattern(3000, i));
            break;
        default: {
            std::vector<std::string> args{"send", "-c", "127.0.0.1", "-p",
                                          port,   "-f", src,         "top.bin"};
            if (i % 5 == 3)
                args.insert(args.end(), wrong_code.begin(), wrong_code.end());
            Process stranger(args, dir / ("stranger-" + std::to_string(i)));
            EXPECT_EQ(stranger.exit_code(), 3) << stranger.err();
        }
        }
        ASSERT_TRUE(receiver.running()) << receiver.err();
    }
    EXPECT_TRUE(empty_folder(dst));

    Process sender({"send", "-c", "127.0.0.1", "-p", port, "--code-file", same_code, "-f", src,
                    "top.bin", "tree"},
                   dir / "send");
    EXPECT_EQ(sender.exit_code(), 0) << sender.err();
    EXPECT_EQ(receiver.exit_code(), 0) << receiver.err();
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});
    EXPECT_EQ(count(receiver.err(), std::regex("ERROR: Refused the connection from [^\n]*\n")), 20)
        << receiver.err();
}

// Guesses that come at once from one address are judged one a second: the third verdict comes
// two seconds after the first at the earliest. A lower bound, which load cannot break.
TEST_F(WithCode, WrongCodesFromOneAddressAreJudgedOneASecond) {
    const std::string port = std::to_string(free_port());
    Process receiver({"get", "-p", port, "-f", dst, "--code-file", code}, dir / "get");
    ASSERT_TRUE(wait_listening(std::stoi(port), receiver)) << receiver.err();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Process>> guesses;
    for (int i = 0; i < 3; ++i)
        guesses.push_back(std::make_unique<Process>(
            std::vector<std::string>{"send", "-c", "127.0.0.1", "-p", port, "--code-file",
                                     other_code, "-f", src, "top.bin"},
            dir / ("guess-" + std::to_string(i))));
    for (auto& guess : guesses) {
        EXPECT_EQ(guess->exit_code(), 3) << guess->err();
        EXPECT_NE(guess->err().find(DIFFER), std::string::npos) << guess->err();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(receiver.running()) << receiver.err();
    EXPECT_EQ(count(receiver.err(), std::regex(REFUSED_DIFFER)), 3) << receiver.err();
    EXPECT_TRUE(empty_folder(dst));
}

// ---- a listening end under siege ------------------------------------------------------------

// Strangers that keep connecting, each on a thread of its own, until they are told to stop:
// silent ones hold their connection until the listening end closes it, noisy ones say
// something that is no exchange of codes. Each opens the next connection as soon as its last
// one is closed.
class Siege {
  public:
    Siege(uint16_t port, int strangers, bool noisy) {
        for (int i = 0; i < strangers; ++i)
            threads_.emplace_back([this, port, noisy, i] { besiege(port, noisy, i); });
    }
    ~Siege() {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }
    int connections() const { return connections_; }

  private:
    // Every wait is short, so that a stop is seen at once.
    bool await(int s, short events) {
        while (!stop_) {
            pollfd p{s, events, 0};
            if (::poll(&p, 1, 100) != 0)
                return true;
        }
        return false;
    }

    void besiege(uint16_t port, bool noisy, int seed) {
        std::mt19937 random(static_cast<unsigned>(seed));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        while (!stop_) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (s < 0)
                return;
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EINPROGRESS) {
                int error = 0;
                socklen_t len = sizeof error;
                if (await(s, POLLOUT) && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
                    error == 0) {
                    ++connections_;
                    if (noisy) {
                        std::string noise(300, '\0');
                        for (char& c : noise)
                            c = static_cast<char>(random());
                        ::send(s, noise.data(), noise.size(), MSG_NOSIGNAL);
                    }
                    char buffer[4096];
                    while (await(s, POLLIN) && ::recv(s, buffer, sizeof buffer, 0) > 0) {
                    }
                }
            }
            ::close(s);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::vector<std::thread> threads_;
};

struct SiegeCase {
    const char* name;
    int strangers;
    bool noisy;
    int64_t open_files = -1; // the listening end's limit of handles, when >= 0
};

void PrintTo(const SiegeCase& c, std::ostream* os) {
    *os << c.name;
}

class Besieged : public WithCode, public ::testing::WithParamInterface<SiegeCase> {};

TEST_P(Besieged, TheRightPeerGetsInWhileStrangersKeepKnocking) {
    const SiegeCase& c = GetParam();
    const uint16_t port = free_port();
    const std::string port_text = std::to_string(port);
    testkit::ChildOptions options;
    options.out_path = dir / "get.out";
    options.err_path = dir / "get.err";
    options.open_files_limit = c.open_files;
    testkit::ChildProcess receiver(
        {FERRIK_CLI, "get", "-p", port_text, "-f", dst, "--code-file", code}, options);
    ASSERT_TRUE(wait_listening(port, receiver)) << receiver.err();
    Siege siege(port, c.strangers, c.noisy);
    // Every stranger has knocked, and the silent ones hold their places.
    for (int i = 0; i < 200 && siege.connections() < c.strangers; ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(siege.connections(), c.strangers) << receiver.err();

    Process sender({"send", "-c", "127.0.0.1", "-p", port_text, "--code-file", same_code, "-f", src,
                    "top.bin", "tree"},
                   dir / "send");
    const bool in_time = sender.wait(15s);
    EXPECT_TRUE(in_time) << "the right peer was kept out for 15 s";
    EXPECT_EQ(sender.exit_code(), 0) << sender.err();
    EXPECT_EQ(receiver.exit_code(), 0) << receiver.err();
    const int connections = siege.connections();
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{});
    // Each knock that was refused was said; noise is refused as soon as it is read.
    const int refused =
        count(receiver.err(), std::regex("ERROR: Refused the connection from 127\\.0\\.0\\.1:"
                                         "[0-9]+: [^\n]+\n"));
    EXPECT_GT(refused, 0) << receiver.err();
    EXPECT_LE(refused, connections) << receiver.err();
    if (c.noisy) {
        EXPECT_GT(count(receiver.err(), std::regex(": it has no code\n")), 0) << receiver.err();
    }
    EXPECT_EQ(count(receiver.err(), std::regex("protected by the code\n")), 1) << receiver.err();
    if (c.open_files >= 0) {
        EXPECT_GT(count(receiver.err(), std::regex(": it was slow while others waited\n")), 0)
            << receiver.err();
    }
}

// Silent strangers take no place of an exchange, and where the listening end can hold fewer
// connections than they keep open, the oldest of them give theirs up.
const SiegeCase SIEGES[] = {
    {"TwentySilent", 20, false},
    {"FortyEightSilent", 48, false},
    {"FiftyNoisy", 50, true},
    {"FortyEightSilentWithFewHandles", 48, false, 64},
};

INSTANTIATE_TEST_SUITE_P(Strangers, Besieged, ::testing::ValuesIn(SIEGES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace engine::e2e
