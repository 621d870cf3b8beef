// SPDX-License-Identifier: MIT
// What the receiving end finds under a sent file's name decides what happens to it. Each row
// is one such state, run with --plain at both ends and between two Ferrik ends; the file goes
// twice, as the first item (which carries the offer of the streamed conversation) and inside
// a directory (announced ahead of its answers), so that both ways of deciding are covered.
#include "support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

constexpr int64_t T = 1200000000;   // the sent file's time
constexpr int64_t HAD = 1100000000; // the receiving copy's, where it differs
const std::string SENT = pattern(5000, 1);

// A count of lines on one end's standard output.
struct Line {
    std::string text;
    int count;
};

// What one conversation gives for both copies of the file.
struct Result {
    std::string content; // of both receiving copies; empty: not a file
    int64_t mtime;
    int send_code, get_code;
    std::vector<Line> send_lines, get_lines;
    // The ERROR lines of each end, in order; the same for both copies, so each twice.
    std::vector<std::string> send_errors = {}, get_errors = {};
};

struct Row {
    const char* name;
    std::function<void(const std::string& path)> make; // the state under the file's name
    Result plain, streamed;
    const std::string* sent = &SENT;
};

const std::string EMPTY;

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string with_byte_flipped(std::string s, std::size_t at) {
    s[at] ^= 1;
    return s;
}

const std::string SKIP = "--- Skipping file 'f'\n";
const std::string DIFFERS_GET =
    "--- Digest of 'f' differs from the sent file's: receiving it again from its start\n";
const std::string DIFFERS_SEND =
    "--- Digest of 'f' differs at the peer: sending it again from its start\n";
const std::string LARGER_GET =
    "--- 'f' is larger here than the sent file: receiving it again from its start\n";
const std::string LARGER_SEND = "--- 'f' is larger at the peer: sending it again from its start\n";
const std::string WHOLE = "Completed 5,000 bytes in ";
const std::string REST = "Completed 4,000 bytes in ";

const std::string IS_DIR = "ERROR: Cannot open file 'f': Is a directory\n";
const std::string IS_LINK = "ERROR: Cannot open file 'f': Too many levels of symbolic links\n";
const std::string PEER_IS_DIR = "ERROR: Peer could not store 'f': Is a directory\n";
const std::string PEER_IS_LINK =
    "ERROR: Peer could not store 'f': Too many levels of symbolic links\n";

const Row ROWS[] = {
    {"Equal",
     [](const std::string& p) { make_file(p, SENT, T); },
     {SENT, T, 0, 0, {{SKIP, 2}, {WHOLE, 0}}, {{SKIP, 2}}},
     {SENT, T, 0, 0, {{SKIP, 2}, {WHOLE, 0}}, {{SKIP, 2}}}},
    // Size alone decides with --plain; between two Ferrik ends the digests do, and an equal
    // copy takes the sent time.
    {"EqualSizeOtherTimeSameContent",
     [](const std::string& p) { make_file(p, SENT, HAD); },
     {SENT, HAD, 0, 0, {{SKIP, 2}}, {{SKIP, 2}}},
     {SENT, T, 0, 0, {{SKIP, 2}, {WHOLE, 0}, {DIFFERS_SEND, 0}}, {{SKIP, 2}, {DIFFERS_GET, 0}}}},
    {"EqualSizeOtherTimeOtherContent",
     [](const std::string& p) { make_file(p, with_byte_flipped(SENT, 4000), HAD); },
     {with_byte_flipped(SENT, 4000), HAD, 0, 0, {{SKIP, 2}}, {{SKIP, 2}}},
     // The first copy was answered as complete before the peer was known.
     {SENT,
      T,
      0,
      0,
      {{SKIP, 1}, {DIFFERS_SEND, 2}, {WHOLE, 2}},
      {{SKIP, 1}, {DIFFERS_GET, 2}, {WHOLE, 2}}}},
    {"Larger",
     [](const std::string& p) { make_file(p, SENT + "more", T); },
     {SENT + "more", T, 0, 0, {{SKIP, 2}}, {{SKIP, 2}}},
     {SENT,
      T,
      0,
      0,
      {{SKIP, 1}, {LARGER_SEND, 2}, {WHOLE, 2}, {DIFFERS_SEND, 0}},
      {{SKIP, 1}, {LARGER_GET, 2}, {WHOLE, 2}}}},
    {"ShorterPrefix",
     [](const std::string& p) { make_file(p, SENT.substr(0, 1000), HAD); },
     {SENT, T, 0, 0, {{REST, 2}, {SKIP, 0}}, {{REST, 2}}},
     {SENT, T, 0, 0, {{REST, 2}, {SKIP, 0}, {DIFFERS_SEND, 0}}, {{REST, 2}}}},
    // --plain cannot tell; the whole file's digest can.
    {"ShorterNotAPrefix",
     [](const std::string& p) { make_file(p, with_byte_flipped(SENT.substr(0, 1000), 10), HAD); },
     {with_byte_flipped(SENT, 10), T, 0, 0, {{REST, 2}}, {{REST, 2}}},
     {SENT,
      T,
      0,
      0,
      {{REST, 2}, {DIFFERS_SEND, 2}, {WHOLE, 2}},
      {{REST, 2}, {DIFFERS_GET, 2}, {WHOLE, 2}}}},
    // Never "complete", whatever the directory's size (an empty file is smaller than any);
    // only Ferrik ends tell the sending end.
    {"DirectoryInItsPlace",
     [](const std::string& p) { fs::create_directories(p + "/inside"); },
     {"", 0, 0, 1, {{SKIP, 2}}, {{SKIP, 0}}, {}, {IS_DIR, IS_DIR}},
     {"", 0, 1, 1, {{SKIP, 2}}, {{SKIP, 0}}, {PEER_IS_DIR, PEER_IS_DIR}, {IS_DIR, IS_DIR}},
     &EMPTY},
    {"LinkInItsPlace",
     [](const std::string& p) { fs::create_symlink("../outside", p); },
     {"", 0, 0, 1, {{SKIP, 2}}, {{SKIP, 0}}, {}, {IS_LINK, IS_LINK}},
     {"", 0, 1, 1, {{SKIP, 2}}, {{SKIP, 0}}, {PEER_IS_LINK, PEER_IS_LINK}, {IS_LINK, IS_LINK}}},
};

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> out;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ERROR: ", 0) == 0)
            out.push_back(line + "\n");
    return out;
}

class ReceivingStates : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(ReceivingStates, DecideEachFileAndSayWhy) {
    const auto& [row, plain] = GetParam();
    const Result& want = plain ? row.plain : row.streamed;
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    make_file(src + "/f", *row.sent, T);
    make_file(src + "/d/f", *row.sent, T);
    make_file(dir / "outside", "outside", HAD);
    fs::create_directories(dst + "/d");
    row.make(dst + "/f");
    row.make(dst + "/d/f");
    std::vector<std::string> send_args{"-f", src}, get_args{"-f", dst};
    if (plain) {
        send_args.push_back("--plain");
        get_args.push_back("--plain");
    }
    send_args.insert(send_args.end(), {"f", "d"});
    Pair pair = start_pair(Listener::Receiver, send_args, get_args, dir / "run");
    const int send_code = pair.sender->exit_code(), get_code = pair.receiver->exit_code();
    const std::string send_out = pair.sender->out(), get_out = pair.receiver->out();
    const std::string both = "\n--- sender " + std::to_string(send_code) + "\n" + send_out +
                             pair.sender->err() + "--- receiver " + std::to_string(get_code) +
                             "\n" + get_out + pair.receiver->err();
    EXPECT_EQ(send_code, want.send_code) << both;
    EXPECT_EQ(get_code, want.get_code) << both;
    for (const Line& line : want.send_lines)
        EXPECT_EQ(count_of(send_out, line.text), std::size_t(line.count)) << line.text << both;
    for (const Line& line : want.get_lines)
        EXPECT_EQ(count_of(get_out, line.text), std::size_t(line.count)) << line.text << both;
    EXPECT_EQ(error_lines(pair.sender->err()), want.send_errors) << both;
    EXPECT_EQ(error_lines(pair.receiver->err()), want.get_errors) << both;
    for (const std::string& copy : {dst + "/f", dst + "/d/f"}) {
        if (want.content.empty()) {
            // Left as it was, and nothing made through a link.
            EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(copy))) << copy << both;
            continue;
        }
        EXPECT_TRUE(read_file(copy) == want.content) << copy << both;
        EXPECT_EQ(mtime_of(copy), want.mtime) << copy << both;
    }
    EXPECT_EQ(read_file(dir / "outside"), "outside") << both;
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceivingStates,
                         ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Plain" : "_Streamed");
                         });

// --checksum compares equal sizes only: a larger copy, also the one that carries the offer,
// goes again as without it, and is no "changed since it was answered for".
TEST(ReceivingStatesWithChecksum, ALargerCopyIsSentAgain) {
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    make_file(src + "/f", SENT, T);
    make_file(src + "/d/f", SENT, T);
    make_file(dst + "/f", SENT + "more", T);
    make_file(dst + "/d/f", SENT + "more", T);
    Pair pair = start_pair(Listener::Receiver, {"-f", src, "--checksum", "f", "d"},
                           {"-f", dst, "--checksum"}, dir / "run");
    const int send_code = pair.sender->exit_code(), get_code = pair.receiver->exit_code();
    const std::string both = "\n--- sender\n" + pair.sender->out() + pair.sender->err() +
                             "--- receiver\n" + pair.receiver->out() + pair.receiver->err();
    EXPECT_EQ(send_code, 0) << both;
    EXPECT_EQ(get_code, 0) << both;
    EXPECT_EQ(count_of(pair.receiver->out(), LARGER_GET), 2u) << both;
    EXPECT_EQ(count_of(pair.sender->out(), LARGER_SEND), 2u) << both;
    for (const std::string& copy : {dst + "/f", dst + "/d/f"})
        EXPECT_TRUE(read_file(copy) == SENT) << copy << both;
}

// A file's outcome that comes while a big file is on its way waits for that file's Completed
// line, instead of breaking into its bar: each line of the sending end's log is whole.
TEST(ReceivingStatesWhileABigFileGoes, TheirLinesWaitForItsEnd) {
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    const std::string differing = with_byte_flipped(SENT, 4000);
    for (const char* d : {"/a", "/b", "/c"}) {
        make_file(src + d + "/f", SENT, T);
        make_file(dst + d + "/f", differing, HAD);
    }
    make_file(src + "/big.bin", pattern(96 << 20, 3), T);
    Pair pair = start_pair(Listener::Receiver, {"-f", src, "a", "b", "c", "big.bin"}, {"-f", dst},
                           dir / "run");
    const int send_code = pair.sender->exit_code(), get_code = pair.receiver->exit_code();
    const std::string out = pair.sender->out();
    const std::string both = "\n--- sender\n" + out + pair.sender->err() + "--- receiver\n" +
                             pair.receiver->out() + pair.receiver->err();
    EXPECT_EQ(send_code, 0) << both;
    EXPECT_EQ(get_code, 0) << both;
    EXPECT_EQ(count_of(out, DIFFERS_SEND), 3u) << both;
    const std::size_t start = out.find("*** Transferring 'big.bin'");
    ASSERT_NE(start, std::string::npos) << both;
    const std::size_t end = out.find("Completed", start);
    ASSERT_NE(end, std::string::npos) << both;
    EXPECT_EQ(out.substr(start, end - start).find("---"), std::string::npos) << both;
    EXPECT_TRUE(read_file(dst + "/big.bin") == read_file(src + "/big.bin"));
}

// The first folder that cannot be made is an error at the receiving end like any later one,
// and between two Ferrik ends at the sending end too.
struct FolderRow {
    const char* name;
    // Makes the receiving folder refuse the first folder; false: this system cannot.
    std::function<bool(const std::string& dst)> make;
    std::function<void(const std::string& dst)> undo = [](const std::string&) {};
    std::string error_text;
};

void PrintTo(const FolderRow& row, std::ostream* os) {
    *os << row.name;
}

bool make_read_only(const std::string& dst) {
    // Root writes whatever the bits say: an immutable folder refuses it too.
    if (::geteuid() == 0)
        return testkit::set_immutable(dst, true);
    return ::chmod(dst.c_str(), 0555) == 0;
}

void undo_read_only(const std::string& dst) {
    if (::geteuid() == 0)
        testkit::set_immutable(dst, false);
    else
        ::chmod(dst.c_str(), 0755);
}

const FolderRow FOLDER_ROWS[] = {
    {"ReadOnlyReceivingFolder", make_read_only, undo_read_only,
     ::geteuid() == 0 ? "Operation not permitted" : "Permission denied"},
    {"FileInTheFirstFoldersPlace",
     [](const std::string& dst) {
         make_file(dst + "/tree", "a file", HAD);
         return true;
     },
     [](const std::string&) {}, "Not a directory"},
};

class FirstFolder : public ::testing::TestWithParam<std::tuple<FolderRow, bool>> {};

TEST_P(FirstFolder, ThatCannotBeMadeFailsBothEnds) {
    const auto& [row, plain] = GetParam();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    make_file(src + "/tree/a.txt", "a", T);
    make_file(src + "/tree/sub/b.txt", "b", T);
    fs::create_directories(dst);
    if (!row.make(dst))
        GTEST_SKIP() << "this file system cannot make a folder read-only for this user";
    std::vector<std::string> send_args{"-f", src, "tree"}, get_args{"-f", dst};
    if (plain) {
        send_args.push_back("--plain");
        get_args.push_back("--plain");
    }
    Pair pair = start_pair(Listener::Receiver, send_args, get_args, dir / "run");
    const int send_code = pair.sender->exit_code(), get_code = pair.receiver->exit_code();
    row.undo(dst);
    const std::string both = "\n--- sender " + std::to_string(send_code) + "\n" +
                             pair.sender->out() + pair.sender->err() + "--- receiver " +
                             std::to_string(get_code) + "\n" + pair.receiver->out() +
                             pair.receiver->err();
    EXPECT_EQ(get_code, 1) << both;
    EXPECT_EQ(
        error_lines(pair.receiver->err()),
        std::vector<std::string>{"ERROR: Cannot change to dir 'tree': " + row.error_text + "\n"})
        << both;
    // --plain speaks to any peer, which says nothing of what it could not store.
    EXPECT_EQ(send_code, plain ? 0 : 1) << both;
    EXPECT_EQ(error_lines(pair.sender->err()),
              plain ? std::vector<std::string>{}
                    : std::vector<std::string>{"ERROR: Peer could not store 'tree': " +
                                               row.error_text + "\n"})
        << both;
    EXPECT_FALSE(fs::exists(dst + "/tree/a.txt")) << both;
}

INSTANTIATE_TEST_SUITE_P(Rows, FirstFolder,
                         ::testing::Combine(::testing::ValuesIn(FOLDER_ROWS), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Plain" : "_Streamed");
                         });

} // namespace
} // namespace engine::e2e
