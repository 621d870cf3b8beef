// SPDX-License-Identifier: MIT
// The receiving end against a scripted sender, where two real ends cannot place the fault:
// between an answer and its data (the streamed conversation answers ahead), a name that a
// peer announces twice, and the state of a file while its data is written.
#include "engine/errors.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "engine/tree.h"
#include "engine/wire.h"
#include "engine/writers.h"
#include "support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>

using namespace engine;
using namespace engine::test;
namespace fs = std::filesystem;

namespace {

std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed * 31 + i / 251) % 251);
    return s;
}

void append_file(const std::string& path, const std::string& content) {
    FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

struct stat status_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// The receiving end of one transfer, on a thread of its own; the test plays its peer on
// `sock`. When the receiving end is done, its side is shut down, so that a peer still
// waiting for an answer sees the end instead of hanging.
class Receiving {
  public:
    // writers: the writer threads it uses (0: none); negative, as many as the machine suits.
    explicit Receiving(CapturedLog& log, int writers = -1) : rx_(pair_.b) {
        log.attach(rx_);
        rx_.state().writers = writers;
        thread_ = std::thread([this] {
            receive_begin(rx_);
            try {
                while (!receive_item(rx_)) {
                }
            } catch (const TransferAborted& aborted) {
                fatal_ = aborted.text.empty() ? "aborted" : aborted.text;
            }
            receive_end(rx_);
            ::shutdown(pair_.b, SHUT_RDWR);
        });
    }
    ~Receiving() {
        if (thread_.joinable()) {
            ::shutdown(pair_.a, SHUT_RDWR);
            thread_.join();
        }
    }
    int sock() const { return pair_.a; }
    // Waits for the end; the count of ERROR lines of the transfer.
    uint64_t finish() {
        thread_.join();
        EXPECT_EQ(fatal_, "");
        return rx_.state().errors;
    }

  private:
    SocketPair pair_;
    OnSocket rx_;
    std::string fatal_;
    std::thread thread_;
};

struct Answer {
    int32_t type = 0;
    int64_t offset = 0;
};

// The sending end's side of either conversation. Every file goes into the directory `d`.
class Peer {
  public:
    Peer(int sock, bool streamed) : sock_(sock), streamed_(streamed) {
        // Streamed, the offer rides on the directory's header and is confirmed at once.
        send_header(state_, sock_, HDR_DIR, streamed_, 1, 0, "d");
        int flag = 0;
        EXPECT_EQ(recv_header(state_, sock_, &flag, nullptr, nullptr, nullptr), HDR_ACCEPT);
        EXPECT_EQ(flag, streamed_ ? 1 : 0);
        if (streamed_)
            send_header(state_, sock_, HDR_STREAM, false, 0, 0, nullptr);
    }
    void announce(const char* name, int32_t time, const std::string& content) {
        send_header(state_, sock_, HDR_FILE, false, time, int64_t(content.size()), name);
    }
    Answer answer() {
        Answer a;
        a.type = recv_header(state_, sock_, nullptr, nullptr, &a.offset, nullptr);
        return a;
    }
    // The data from an accepted file's offset on.
    void data(const std::string& content, int64_t offset) {
        const std::string rest = content.substr(static_cast<std::size_t>(offset));
        if (streamed_)
            send_header(state_, sock_, HDR_DATA, false, 0, int64_t(rest.size()), nullptr);
        send_all(state_, sock_, rest.data(), int64_t(rest.size()));
    }
    // Announced, answered, and its data if accepted.
    Answer file(const char* name, int32_t time, const std::string& content) {
        announce(name, time, content);
        Answer a = answer();
        if (a.type == HDR_ACCEPT)
            data(content, a.offset);
        return a;
    }
    void end() {
        send_header(state_, sock_, HDR_UP, false, 0, 0, nullptr);
        send_header(state_, sock_, HDR_END, false, 0, 0, nullptr);
    }

    // What the peer's own calls wait on and report to.
    TransferState& state() { return state_; }

  private:
    TransferState state_;
    int sock_;
    bool streamed_;
};

const char* conversation(bool streamed) {
    return streamed ? "streamed" : "plain";
}

// ---- between the answer and the data ---------------------------------------------------

constexpr int32_t TIME = 1500000000;
const std::string FULL = pattern(5000, 1);
constexpr std::size_t PREFIX = 1000;

struct Meanwhile {
    const char* label;
    bool partial; // d/x holds the first PREFIX bytes when announced; else nothing is there
    // What happens to d/x after its answer went out and before its data comes.
    std::function<void(const std::string& outside)> change;
    const char* error; // the reason on the receiving end's line
    // What must hold afterwards, beside an untouched outside folder and a complete d/y.
    std::function<void(const std::string& outside)> check;
    bool resumes_later = false; // a next transfer completes d/x
};

void PrintTo(const Meanwhile& c, std::ostream* os) {
    *os << c.label;
}

const std::string PRECIOUS = pattern(PREFIX, 9);

const Meanwhile MEANWHILE[] = {
    {"LinkSwappedIn", true,
     [](const std::string& outside) {
         fs::rename("d/x", "d/x.was");
         fs::create_symlink(outside + "/precious", "d/x");
     },
     "Too many levels of symbolic links",
     [](const std::string&) { EXPECT_TRUE(read_file("d/x.was") == FULL.substr(0, PREFIX)); }},
    {"OtherFileSwappedIn", true,
     [](const std::string&) {
         fs::rename("d/x", "d/x.was");
         write_file("d/x", pattern(PREFIX, 4));
     },
     "Replaced since it was answered for",
     [](const std::string&) {
         EXPECT_TRUE(read_file("d/x") == pattern(PREFIX, 4));
         EXPECT_TRUE(read_file("d/x.was") == FULL.substr(0, PREFIX));
     }},
    // As another writer would leave it: more of the same file, which a later transfer takes
    // up from its new end.
    {"GrewMeanwhile", true, [](const std::string&) { append_file("d/x", FULL.substr(PREFIX, 10)); },
     "Changed size since it was answered for",
     [](const std::string&) { EXPECT_TRUE(read_file("d/x") == FULL.substr(0, PREFIX + 10)); },
     true},
    {"DanglingLinkWhereANewFileGoes", false,
     [](const std::string& outside) { fs::create_symlink(outside + "/made", "d/x"); },
     "File exists", [](const std::string& outside) { EXPECT_FALSE(exists(outside + "/made")); }},
};

class BetweenAnswerAndData : public testing::TestWithParam<Meanwhile> {};

// The streamed conversation answers a file when it is announced and writes it when its data
// comes: only the entry that was answered for, as it was then, takes the data.
TEST_P(BetweenAnswerAndData, TheDataGoesNowhereElse) {
    const Meanwhile& c = GetParam();
    TempDir dir;
    testkit::TempDir outside;
    write_file(outside.path() + "/precious", PRECIOUS);
    CapturedLog log;
    fs::create_directory("d");
    if (c.partial)
        write_file("d/x", FULL.substr(0, PREFIX));
    const std::string y = pattern(3000, 2);

    uint64_t errors = 0;
    {
        Receiving rx(log);
        Peer peer(rx.sock(), true);
        peer.announce("x", TIME, FULL);
        peer.announce("y", TIME, y);
        Answer x_answer = peer.answer();
        Answer y_answer = peer.answer();
        ASSERT_EQ(x_answer.type, HDR_ACCEPT);
        ASSERT_EQ(x_answer.offset, c.partial ? int64_t(PREFIX) : 0);
        ASSERT_EQ(y_answer.type, HDR_ACCEPT);
        c.change(outside.path());
        peer.data(FULL, x_answer.offset);
        peer.data(y, 0);
        peer.end();
        errors = rx.finish();
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_NE(log.err().find(std::string("ERROR: Cannot open file 'x': ") + c.error + "\n"),
              std::string::npos)
        << log.err();
    c.check(outside.path());
    EXPECT_TRUE(read_file(outside.path() + "/precious") == PRECIOUS);
    EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
    // The refused data left the stream in step: the next file is whole.
    EXPECT_TRUE(read_file("d/y") == y);
    EXPECT_EQ(status_of("d/y").st_mtime, TIME);

    if (c.resumes_later) {
        Receiving rx(log);
        Peer peer(rx.sock(), false);
        Answer a = peer.file("x", TIME, FULL);
        EXPECT_EQ(a.type, HDR_ACCEPT);
        EXPECT_EQ(a.offset, int64_t(PREFIX + 10));
        peer.end();
        EXPECT_EQ(rx.finish(), 0u);
        EXPECT_TRUE(read_file("d/x") == FULL);
        EXPECT_EQ(status_of("d/x").st_mtime, TIME);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BetweenAnswerAndData, testing::ValuesIn(MEANWHILE),
                         [](const auto& info) { return std::string(info.param.label); });

// Announced ahead, a file outlives the sender's stay in its directory: opened again for the
// data, the directory must still be the one that was entered, and no link.
TEST(BetweenAnswerAndData, ADirectoryLeftAndReplacedTakesNothing) {
    struct Case {
        const char* label;
        bool link; // else another directory
        const char* error;
    } cases[] = {{"link", true, "Not a directory"}, {"directory", false, "Stale file handle"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        testkit::TempDir outside;
        CapturedLog log;
        const std::string y = pattern(3000, 2);
        uint64_t errors = 0;
        {
            Receiving rx(log);
            Peer peer(rx.sock(), true);
            peer.announce("x", TIME, FULL);
            send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            peer.announce("y", TIME, y);
            ASSERT_EQ(peer.answer().type, HDR_ACCEPT);
            ASSERT_EQ(peer.answer().type, HDR_ACCEPT);
            fs::rename("d", "d.was");
            if (c.link)
                fs::create_directory_symlink(outside.path(), "d");
            else
                fs::create_directory("d");
            peer.data(FULL, 0);
            peer.data(y, 0);
            peer.end();
            errors = rx.finish();
        }
        EXPECT_EQ(errors, 1u);
        EXPECT_NE(log.err().find(std::string("ERROR: Cannot open file 'x': ") + c.error + "\n"),
                  std::string::npos)
            << log.err();
        EXPECT_TRUE(fs::is_empty(outside.path()));
        if (!c.link) {
            EXPECT_TRUE(fs::is_empty("d"));
        }
        EXPECT_TRUE(read_file("y") == y);
    }
}

// ---- a name announced twice ------------------------------------------------------------

struct Twice {
    const char* label;
    bool streamed;
    bool ahead;         // the second announced before the first's data came
    bool partial;       // d/a holds a prefix of the first when announced
    std::size_t second; // the second's size
    int32_t answer;     // to the second
    const char* error;  // the reason on the receiving end's line
};

void PrintTo(const Twice& c, std::ostream* os) {
    *os << c.label;
}

const Twice TWICE[] = {
    // Either would be taken for the rest of the first, or for the first complete.
    {"PlainLarger", false, false, false, 8000, HDR_SKIP, "The name came twice in this transfer"},
    {"PlainSameSize", false, false, false, 5000, HDR_SKIP, "The name came twice in this transfer"},
    {"PlainAfterResume", false, false, true, 8000, HDR_SKIP,
     "The name came twice in this transfer"},
    {"StreamedLarger", true, false, false, 8000, HDR_SKIP, "The name came twice in this transfer"},
    {"StreamedSameSize", true, false, true, 5000, HDR_SKIP, "The name came twice in this transfer"},
    // Answered ahead, both for what was there: the second's data finds the first written.
    {"StreamedAheadOnAPrefix", true, true, true, 8000, HDR_ACCEPT,
     "Changed size since it was answered for"},
    {"StreamedAheadOnNothing", true, true, false, 8000, HDR_ACCEPT, "File exists"},
};

class NameTwice : public testing::TestWithParam<Twice> {};

TEST_P(NameTwice, TheFirstStaysAsItCame) {
    const Twice& c = GetParam();
    TempDir dir;
    CapturedLog log;
    fs::create_directory("d");
    if (c.partial)
        write_file("d/a", FULL.substr(0, PREFIX));
    const std::string second = pattern(c.second, 3);
    uint64_t errors = 0;
    {
        Receiving rx(log);
        Peer peer(rx.sock(), c.streamed);
        if (c.ahead) {
            peer.announce("a", TIME, FULL);
            peer.announce("a", TIME + 100, second);
            Answer first = peer.answer();
            Answer again = peer.answer();
            ASSERT_EQ(first.type, HDR_ACCEPT);
            EXPECT_EQ(again.type, c.answer);
            peer.data(FULL, first.offset);
            if (again.type == HDR_ACCEPT)
                peer.data(second, again.offset);
        } else {
            ASSERT_EQ(peer.file("a", TIME, FULL).type, HDR_ACCEPT);
            EXPECT_EQ(peer.file("a", TIME + 100, second).type, c.answer);
        }
        peer.end();
        errors = rx.finish();
    }
    EXPECT_EQ(errors, 1u);
    EXPECT_NE(log.err().find(std::string("ERROR: Cannot open file 'a': ") + c.error + "\n"),
              std::string::npos)
        << log.err();
    EXPECT_EQ(log.out().find("--- Skipping file 'a'"), std::string::npos) << log.out();
    EXPECT_TRUE(read_file("d/a") == FULL);
    EXPECT_EQ(status_of("d/a").st_mtime, TIME);
}

INSTANTIATE_TEST_SUITE_P(Table, NameTwice, testing::ValuesIn(TWICE),
                         [](const auto& info) { return std::string(info.param.label); });

// What is written is told apart by the file, not by its name: the same name in another
// directory is another file.
TEST(NameTwice, InAnotherDirectoryIsAnotherFile) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(conversation(streamed));
        TempDir dir;
        CapturedLog log;
        const std::string inner = pattern(3000, 5);
        {
            Receiving rx(log);
            Peer peer(rx.sock(), streamed);
            EXPECT_EQ(peer.file("a", TIME, FULL).type, HDR_ACCEPT);
            send_header(peer.state(), rx.sock(), HDR_DIR, false, 0, 0, "e");
            EXPECT_EQ(peer.answer().type, HDR_ACCEPT);
            EXPECT_EQ(peer.file("a", TIME, inner).type, HDR_ACCEPT);
            send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            peer.end();
            EXPECT_EQ(rx.finish(), 0u) << log.err();
        }
        EXPECT_TRUE(read_file("d/a") == FULL);
        EXPECT_TRUE(read_file("d/e/a") == inner);
    }
}

// What this transfer wrote is still known once its directory is left: under a second name
// (a link made before the transfer) in another directory, and back in its directory, where
// the one-answer conversation may come and where two names for one directory lead.
TEST(NameTwice, KnownAfterItsDirectoryIsLeft) {
    struct Case {
        const char* label;
        bool streamed;
        const char* again_dir;
        const char* again_name;
    };
    const Case cases[] = {
        {"plain, a second name", false, "t", "b"},
        {"streamed, a second name", true, "t", "b"},
        {"plain, back in its directory", false, "s", "a"},
        {"streamed, back in its directory", true, "s", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        CapturedLog log;
        fs::create_directories("d/s");
        fs::create_directories("d/t");
        write_file("d/s/a", FULL.substr(0, PREFIX));
        if (std::string(c.again_name) == "b")
            fs::create_hard_link("d/s/a", "d/t/b");
        uint64_t errors = 0;
        {
            Receiving rx(log);
            Peer peer(rx.sock(), c.streamed);
            send_header(peer.state(), rx.sock(), HDR_DIR, false, 0, 0, "s");
            EXPECT_EQ(peer.answer().type, HDR_ACCEPT);
            EXPECT_EQ(peer.file("a", TIME, FULL).type, HDR_ACCEPT);
            send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            send_header(peer.state(), rx.sock(), HDR_DIR, false, 0, 0, c.again_dir);
            EXPECT_EQ(peer.answer().type, HDR_ACCEPT);
            EXPECT_EQ(peer.file(c.again_name, TIME + 100, pattern(8000, 3)).type, HDR_SKIP);
            send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            peer.end();
            errors = rx.finish();
        }
        EXPECT_EQ(errors, 1u);
        EXPECT_NE(log.err().find(std::string("ERROR: Cannot open file '") + c.again_name +
                                 "': The name came twice in this transfer\n"),
                  std::string::npos)
            << log.err();
        EXPECT_TRUE(read_file("d/s/a") == FULL);
        EXPECT_EQ(status_of("d/s/a").st_mtime, TIME);
    }
}

// ---- the file being written ------------------------------------------------------------

// The size of d/m so far; of the file without a name that this process writes, if there is
// none. Such a file shows among the process's descriptors as a deleted entry of d.
int64_t written_so_far(bool named) {
    if (named)
        return exists("d/m") ? int64_t(status_of("d/m").st_size) : 0;
    const std::string in_d = fs::absolute("d").string() + "/#";
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        struct stat st {};
        if (!ec && target.rfind(in_d, 0) == 0 && ::stat(e.path().c_str(), &st) == 0)
            return st.st_size;
    }
    return 0;
}

// The transfer's own thread writes every file: writers take a small file only once all of it
// is in, so it never shows a part of it.
constexpr int OWN_THREAD_ONLY = 0;

// The next transfer must tell a file complete in size that a kill cut off before its times.
// One written in place carries the writing mark until then: an access time ahead of its other
// times, which no read moves. A new small file has no name until then.
TEST(FileBeingWritten, CarriesTheWritingMarkOrNoNameUntilItsTimes) {
    const std::string large = pattern(3 << 16, 5);
    for (bool streamed : {false, true})
        for (bool in_place : {true, false}) {
            SCOPED_TRACE(std::string(conversation(streamed)) + (in_place ? ", large" : ", small"));
            const std::string& data = in_place ? large : FULL;
            TempDir dir;
            // There before: in a folder that the transfer makes, a new file carries the mark.
            fs::create_directory("d");
            CapturedLog log;
            {
                Receiving rx(log, OWN_THREAD_ONLY);
                Peer peer(rx.sock(), streamed);
                peer.announce("m", TIME, data);
                Answer a = peer.answer();
                ASSERT_EQ(a.type, HDR_ACCEPT);
                if (streamed)
                    send_header(peer.state(), rx.sock(), HDR_DATA, false, 0, int64_t(data.size()),
                                nullptr);
                send_all(peer.state(), rx.sock(), data.data(), int64_t(PREFIX));
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (written_so_far(in_place) < int64_t(PREFIX)) {
                    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no data written";
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (in_place) {
                    EXPECT_TRUE(read_file("d/m") == data.substr(0, PREFIX));
                    const struct stat writing = status_of("d/m");
                    EXPECT_EQ(writing.st_atim.tv_sec, TIME + (int64_t(1) << 31));
                    EXPECT_EQ(writing.st_atim.tv_nsec, 100);
                    EXPECT_NE(writing.st_mtime, TIME);
                } else {
                    EXPECT_FALSE(exists("d/m"));
                }
                send_all(peer.state(), rx.sock(), data.data() + PREFIX,
                         int64_t(data.size() - PREFIX));
                peer.end();
                EXPECT_EQ(rx.finish(), 0u) << log.err();
            }
            const struct stat done = status_of("d/m");
            EXPECT_TRUE(read_file("d/m") == data);
            EXPECT_EQ(done.st_atim.tv_sec, TIME);
            EXPECT_EQ(done.st_atim.tv_nsec, 0);
            EXPECT_EQ(done.st_mtim.tv_sec, TIME);
            EXPECT_EQ(done.st_mtim.tv_nsec, 0);
        }
}

// A cut while a new small file's data comes: what came of it stays under its name, as a start
// for the next transfer, and without the announced time (the one-answer way: tree_test).
TEST(FileBeingWritten, ACutLeavesWhatCameOfANewSmallFile) {
    TempDir dir;
    fs::create_directory("d");
    CapturedLog log;
    {
        Receiving rx(log, OWN_THREAD_ONLY);
        Peer peer(rx.sock(), true);
        peer.announce("s", TIME, FULL);
        ASSERT_EQ(peer.answer().type, HDR_ACCEPT);
        send_header(peer.state(), rx.sock(), HDR_DATA, false, 0, int64_t(FULL.size()), nullptr);
        send_all(peer.state(), rx.sock(), FULL.data(), int64_t(PREFIX));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (written_so_far(false) < int64_t(PREFIX)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no data written";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } // the peer's end goes
    EXPECT_TRUE(read_file("d/s") == FULL.substr(0, PREFIX));
    EXPECT_NE(status_of("d/s").st_mtime, TIME);
}

// ---- files written on writer threads -----------------------------------------------------

// A tree as it lies: each entry's path, kind, size, time and content, links by target.
std::string snapshot(const std::string& top) {
    std::vector<std::string> entries;
    if (!fs::exists(fs::symlink_status(top)))
        return "(none)";
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string path = it->path().string();
        const struct stat st = status_of(path);
        std::string line = path.substr(top.size()) + " ";
        if (S_ISLNK(st.st_mode))
            line += "link";
        else if (S_ISDIR(st.st_mode))
            line += "dir " + std::to_string(st.st_mode & 0777);
        else
            // A time that is not the announced one is the clock's, which differs between runs.
            line += "file " +
                    (st.st_mtime - TIME < 1000 ? std::to_string(st.st_mtime) : "untimed") + " " +
                    std::to_string(st.st_size) + " " +
                    std::to_string(std::hash<std::string>()(read_file(path)));
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const std::string& e : entries)
        all += e + "\n";
    return all;
}

// The log less its figures of time and rate, which no two runs share.
std::string without_rates(const std::string& log) {
    static const std::regex rate(R"( *>?[0-9]+\.[0-9] [BKMG]/s|in [0-9:]+ \()");
    return std::regex_replace(log, rate, "#");
}

struct WriterCase {
    const char* label;
    const char* mount_options; // the folder is a small file system of its own; nullptr: none
    int files;                 // of `size` bytes, announced in the directory "e" of "d"
    std::size_t size;
    // Between the answers and the data: what happens to the folder (the receiving end's
    // current directory; `outside` is elsewhere).
    std::function<void(const std::string& outside)> meanwhile;
    bool leave_first;  // the sender leaves "e" before the data comes
    const char* error; // on some "ERROR: " line of the receiving end
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.label;
}

const WriterCase WRITER_CASES[] = {
    {"DiskFullWhileWriting", "size=96k", 40, 6000, nullptr, false, "No space left on device"},
    {"NoRoomForMoreNames", "size=1m,nr_inodes=12", 20, 100, nullptr, false,
     "No space left on device"},
    {"NamesTakenMeanwhile", nullptr, 6, 2000,
     [](const std::string& outside) {
         fs::create_symlink(outside + "/made", "d/e/f1");
         fs::create_directory("d/e/f3");
         write_file("d/e/f4", "someone else's");
     },
     false, "File exists"},
    {"LinkInPlaceOfTheDirectoryBeingFilled", nullptr, 30, 3000,
     [](const std::string& outside) {
         fs::rename("d/e", "d/e.was");
         fs::create_directory_symlink(outside, "d/e");
     },
     false, nullptr},
    {"LinkInPlaceOfADirectoryLeft", nullptr, 30, 3000,
     [](const std::string& outside) {
         fs::rename("d/e", "d/e.was");
         fs::create_directory_symlink(outside, "d/e");
     },
     true, "Not a directory"},
};

class WriterThreads : public testing::TestWithParam<WriterCase> {};

struct WriterRun {
    uint64_t errors = 0;
    std::string out, err, tree, outside;
};

WriterRun run_writer_case(const WriterCase& c, int writers, const std::string& folder) {
    WriterRun r;
    testkit::TempDir outside;
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    {
        CapturedLog log;
        {
            Receiving rx(log, writers);
            Peer peer(rx.sock(), true);
            send_header(peer.state(), rx.sock(), HDR_DIR, false, 0, 0, "e");
            EXPECT_EQ(peer.answer().type, HDR_ACCEPT);
            std::vector<std::string> contents;
            for (int i = 0; i < c.files; ++i) {
                contents.push_back(pattern(c.size, static_cast<unsigned>(i)));
                peer.announce(("f" + std::to_string(i)).c_str(), TIME + i, contents.back());
            }
            std::vector<Answer> answers;
            for (int i = 0; i < c.files; ++i)
                answers.push_back(peer.answer());
            if (c.leave_first)
                send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            if (c.meanwhile)
                c.meanwhile(outside.path());
            for (int i = 0; i < c.files; ++i)
                if (answers[static_cast<std::size_t>(i)].type == HDR_ACCEPT)
                    peer.data(contents[static_cast<std::size_t>(i)],
                              answers[static_cast<std::size_t>(i)].offset);
            if (!c.leave_first)
                send_header(peer.state(), rx.sock(), HDR_UP, false, 0, 0, nullptr);
            peer.end();
            r.errors = rx.finish();
        }
        r.out = without_rates(log.out());
        r.err = log.err();
    }
    r.tree = snapshot(folder + "/d");
    r.outside = snapshot(outside.path());
    fs::current_path(before);
    return r;
}

// Files written on writer threads end as those written by the transfer's own thread: the same
// lines in the same order, the same count of errors, the same files, times and contents, and
// nothing outside the folder.
TEST_P(WriterThreads, GiveTheSameLinesAndFilesAsTheTransfersOwnThread) {
    const WriterCase& c = GetParam();
    TempDir dir;
    WriterRun runs[2];
    const int writers[2] = {0, 4};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::to_string(writers[i]) + " writers");
        const std::string folder = dir.path() + "/run" + std::to_string(i);
        fs::create_directory(folder);
        if (c.mount_options && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, c.mount_options) != 0)
            GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
        runs[i] = run_writer_case(c, writers[i], folder);
        if (c.mount_options)
            ::umount2(folder.c_str(), MNT_DETACH);
    }
    EXPECT_EQ(runs[1].errors, runs[0].errors);
    EXPECT_EQ(runs[1].err, runs[0].err);
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].tree, runs[0].tree);
    EXPECT_EQ(runs[0].outside, "");
    EXPECT_EQ(runs[1].outside, "");
    if (c.error) {
        EXPECT_GT(runs[0].errors, 0u);
        EXPECT_NE(runs[0].err.find(c.error), std::string::npos) << runs[0].err;
    } else {
        EXPECT_EQ(runs[0].errors, 0u) << runs[0].err;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, WriterThreads, testing::ValuesIn(WRITER_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// Small files whose data comes in pieces, cut anywhere, while the writers are busy with the
// files before them: each waits for its rest beside them, or is written in line, and the
// transfer ends as one written by its own thread alone.
TEST(WriterThreads, FilesWhoseDataComesInPiecesEndTheSame) {
    constexpr int FILES = 300;
    TempDir dir;
    WriterRun runs[2];
    const int writers[2] = {0, 4};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(std::to_string(writers[i]) + " writers");
        const std::string folder = dir.path() + "/run" + std::to_string(i);
        fs::create_directory(folder);
        const fs::path before = fs::current_path();
        fs::current_path(folder);
        {
            CapturedLog log;
            {
                Receiving rx(log, writers[i]);
                Peer peer(rx.sock(), true);
                std::string stream;
                for (int f = 0; f < FILES; ++f) {
                    const std::string content =
                        pattern(static_cast<std::size_t>(100 + f * 37 % 4000), unsigned(f));
                    peer.announce(("p" + std::to_string(f)).c_str(), TIME + f, content);
                    HeaderBlock block;
                    encode_header(block, HDR_DATA, false, 0, int64_t(content.size()), nullptr);
                    stream.append(reinterpret_cast<const char*>(block.bytes), HeaderBlock::SIZE);
                    stream += content;
                }
                for (int f = 0; f < FILES; ++f)
                    ASSERT_EQ(peer.answer().type, HDR_ACCEPT);
                // Pieces of sizes that fall anywhere in a header or a file, with pauses that
                // let the receiving end run out of input now and then.
                std::size_t at = 0;
                for (int piece = 0; at < stream.size(); ++piece) {
                    const std::size_t n = std::min<std::size_t>(stream.size() - at, 701);
                    send_all(peer.state(), rx.sock(), stream.data() + at, int64_t(n));
                    at += n;
                    if (piece % 16 == 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                peer.end();
                runs[i].errors = rx.finish();
            }
            runs[i].out = without_rates(log.out());
            runs[i].err = log.err();
        }
        runs[i].tree = snapshot(folder + "/d");
        fs::current_path(before);
    }
    EXPECT_EQ(runs[0].errors, 0u) << runs[0].err;
    EXPECT_EQ(runs[1].errors, 0u) << runs[1].err;
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].tree, runs[0].tree);
}

} // namespace
