// SPDX-License-Identifier: MIT
// What lands in the receiving folder, and where, in both conversations: nothing through a
// link that is in it, one item per name, one transfer at a time on a file, and the times of
// a file that a kill cut off after its last byte.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

enum class Conversation { Streamed, Plain };

const char* name_of(Conversation c) {
    return c == Conversation::Streamed ? "Streamed" : "Plain";
}

void PrintTo(Conversation c, std::ostream* os) {
    *os << name_of(c);
}

struct Ends {
    int send_code = -1, get_code = -1;
    std::string send_out, send_err, get_out, get_err;
};

std::ostream& operator<<(std::ostream& os, const Ends& e) {
    return os << "\nsend " << e.send_code << "\n"
              << e.send_out << e.send_err << "\nget " << e.get_code << "\n"
              << e.get_out << e.get_err;
}

std::vector<std::string> args(Conversation c, const std::string& folder,
                              const std::vector<std::string>& more = {}) {
    std::vector<std::string> a{"-f", folder};
    if (c == Conversation::Plain)
        a.push_back("--plain");
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

Ends ends_of(Pair& pair) {
    Ends e;
    e.send_code = pair.sender->exit_code();
    e.get_code = pair.receiver->exit_code();
    e.send_out = pair.sender->out();
    e.send_err = pair.sender->err();
    e.get_out = pair.receiver->out();
    e.get_err = pair.receiver->err();
    return e;
}

Ends transfer(Conversation c, const std::string& src, const std::vector<std::string>& items,
              const std::string& dst, const std::string& log_stem) {
    Pair pair = start_pair(Listener::Receiver, args(c, src, items), args(c, dst), log_stem);
    return ends_of(pair);
}

bool wait_for(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

template <class Row>
std::string row_name(const ::testing::TestParamInfo<std::tuple<Row, Conversation>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + name_of(std::get<1>(info.param));
}

// ---- links in the receiving folder -----------------------------------------------------

constexpr int64_t T = 1500000000;
const std::string F = pattern(5000, 1);

// The first item is a file with a time: its header carries the offer, so that the tree
// after it goes through the streamed receiving end in that conversation.
void make_source(const std::string& src) {
    make_file(src + "/first.txt", "first", T);
    make_file(src + "/tree/sub/inner.txt", pattern(3000, 2), T);
    make_file(src + "/tree/f.txt", F, T);
    make_file(src + "/tree/after.txt", pattern(70000, 3), T);
}
const std::vector<std::string> ITEMS = {"first.txt", "tree"};

// What the links point at. Made twice, so that the one the transfer saw can be compared
// with an untouched one.
void make_outside(const std::string& outside) {
    make_file(outside + "/elsewhere/kept.txt", "kept", 1000000000);
    make_file(outside + "/shorter", F.substr(0, 1000), 1000000000);
    make_file(outside + "/longer", pattern(8000, 4), 1000000000);
}

struct LinkRow {
    const char* name;
    // Where the link goes in the receiving folder (relative), and what it points at in the
    // outside folder.
    const char* link;
    const char* target;
    const char* error;       // the receiving end's line
    const char* sender_line; // how the sending end took the answer
    bool folder_is_link = false;
};

const LinkRow LINK_ROWS[] = {
    {"DirectoryInTheTree", "tree/sub", "elsewhere",
     "ERROR: Cannot change to dir 'sub': Not a directory\n", "--- Skipping directory 'sub'\n"},
    {"DirectoryOfAnItem", "tree", "elsewhere",
     "ERROR: Cannot change to dir 'tree': Not a directory\n", "--- Skipping directory 'tree'\n"},
    {"FileToAShorterOne", "tree/f.txt", "shorter",
     "ERROR: Cannot open file 'f.txt': Too many levels of symbolic links\n",
     "--- Skipping file 'f.txt'\n"},
    {"FileToALongerOne", "tree/f.txt", "longer",
     "ERROR: Cannot open file 'f.txt': Too many levels of symbolic links\n",
     "--- Skipping file 'f.txt'\n"},
    {"FileToNothing", "tree/f.txt", "made",
     "ERROR: Cannot open file 'f.txt': Too many levels of symbolic links\n",
     "--- Skipping file 'f.txt'\n"},
    // The user's choice of folder may be a link; what is in it is the transfer's.
    {"InAFolderThatIsALink", "tree/sub", "elsewhere",
     "ERROR: Cannot change to dir 'sub': Not a directory\n", "--- Skipping directory 'sub'\n",
     true},
};

void PrintTo(const LinkRow& row, std::ostream* os) {
    *os << row.name;
}

class LinksInTheFolder : public ::testing::TestWithParam<std::tuple<LinkRow, Conversation>> {};

TEST_P(LinksInTheFolder, AreNotFollowedAndTheRestArrives) {
    const auto& [row, conversation] = GetParam();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    make_source(src);
    make_outside(outside);
    make_outside(dir / "outside-as-made");
    // What the folder must hold afterwards: the source without what the link stood for,
    // and the link.
    const std::string expected = dir / "expected";
    make_source(expected);
    fs::remove_all(expected + "/" + row.link);
    fs::create_directories(dst);
    for (const std::string& in : {expected, dst}) {
        fs::create_directories(fs::path(in + "/" + row.link).parent_path());
        fs::create_symlink(outside + "/" + row.target, in + "/" + row.link);
    }
    std::string folder = dst;
    if (row.folder_is_link) {
        folder = dir / "folder-link";
        fs::create_directory_symlink(dst, folder);
    }

    Ends e = transfer(conversation, src, ITEMS, folder, dir / "run");
    EXPECT_EQ(e.get_code, 1) << e;
    // Between two Ferrik ends the sending end hears of it; with --plain it cannot.
    const bool told = conversation == Conversation::Streamed;
    EXPECT_EQ(e.send_code, told ? 1 : 0) << e;
    EXPECT_EQ(contains(e.send_err, "ERROR: Peer could not store '"), told) << e;
    EXPECT_TRUE(contains(e.get_err, row.error)) << e;
    EXPECT_TRUE(contains(e.send_out, row.sender_line)) << e;
    EXPECT_EQ(compare_trees(dir / "outside-as-made", outside), std::vector<std::string>{}) << e;
    EXPECT_EQ(compare_trees(expected, dst), std::vector<std::string>{}) << e;
}

INSTANTIATE_TEST_SUITE_P(Rows, LinksInTheFolder,
                         ::testing::Combine(::testing::ValuesIn(LINK_ROWS),
                                            ::testing::Values(Conversation::Streamed,
                                                              Conversation::Plain)),
                         row_name<LinkRow>);

// ---- two items of one name -------------------------------------------------------------

struct SameNameRow {
    const char* name;
    std::vector<std::string> items; // the second of one name is refused, "after.txt" goes
    std::string refused;            // its base name
    // The items' trees; `first` makes only the first of one name, which the receiving
    // folder must hold as it is.
    std::function<void(const std::string& at, bool first)> make;
};

const SameNameRow SAME_NAME_ROWS[] = {
    {"Files",
     {"cam1/IMG.JPG", "cam2/IMG.JPG", "after.txt"},
     "IMG.JPG",
     [](const std::string& at, bool first) {
         make_file(at + (first ? "" : "/cam1") + "/IMG.JPG", pattern(5000, 5), T);
         if (!first)
             // Longer, so that the receiving end would take it for the rest of the first.
             make_file(at + "/cam2/IMG.JPG", pattern(9000, 6), T + 100);
     }},
    {"Directories",
     {"x/DCIM", "y/DCIM/", "after.txt"},
     "DCIM",
     [](const std::string& at, bool first) {
         make_file(at + (first ? "" : "/x") + "/DCIM/1.JPG", pattern(5000, 7), T);
         if (!first) {
             make_file(at + "/y/DCIM/1.JPG", pattern(9000, 8), T + 100);
             make_file(at + "/y/DCIM/2.JPG", "2", T + 100);
         }
     }},
    {"FileThenDirectory",
     {"x/IMG", "y/IMG", "after.txt"},
     "IMG",
     [](const std::string& at, bool first) {
         make_file(at + (first ? "" : "/x") + "/IMG", pattern(5000, 9), T);
         if (!first)
             make_file(at + "/y/IMG/inside.txt", "inside", T);
     }},
};

void PrintTo(const SameNameRow& row, std::ostream* os) {
    *os << row.name;
}

class TwoItemsOfOneName : public ::testing::TestWithParam<std::tuple<SameNameRow, Conversation>> {};

TEST_P(TwoItemsOfOneName, OnlyTheFirstIsSent) {
    const auto& [row, conversation] = GetParam();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst", expected = dir / "expected";
    row.make(src, false);
    make_file(src + "/after.txt", "after", T);
    row.make(expected, true);
    make_file(expected + "/after.txt", "after", T);
    fs::create_directories(dst);

    Ends e = transfer(conversation, src, row.items, dst, dir / "run");
    EXPECT_EQ(e.send_code, 1) << e;
    EXPECT_EQ(e.get_code, 0) << e;
    // An error line's message is cut at 127 bytes, before its reason.
    const std::string message = "Cannot send '" + row.refused + "'";
    EXPECT_TRUE(contains(e.send_err, "ERROR: " + message.substr(0, 127) +
                                         ": It has the name of an earlier item\n"))
        << e;
    EXPECT_EQ(compare_trees(expected, dst), std::vector<std::string>{}) << e;
}

INSTANTIATE_TEST_SUITE_P(Rows, TwoItemsOfOneName,
                         ::testing::Combine(::testing::ValuesIn(SAME_NAME_ROWS),
                                            ::testing::Values(Conversation::Streamed,
                                                              Conversation::Plain)),
                         row_name<SameNameRow>);

// ---- two transfers into one folder -----------------------------------------------------

class TwoTransfers : public ::testing::TestWithParam<Conversation> {};

// The first transfer's sender is frozen while its receiving end holds the file, so the
// second comes while it is written however fast the machine. The second sends other bytes
// of the same size: any of them in the file would show.
TEST_P(TwoTransfers, OneWritesAFileAndTheOtherLeavesIt) {
    const Conversation conversation = GetParam();
    constexpr int64_t SIZE = 512 << 10;
    TempDir dir;
    const std::string src = dir / "src", other = dir / "other", dst = dir / "dst";
    make_file(src + "/first.txt", "first", T);
    make_file(src + "/big.bin", pattern(SIZE, 10), T);
    make_file(other + "/first.txt", "first", T);
    make_file(other + "/big.bin", pattern(SIZE, 11), T + 100);
    make_file(other + "/other.txt", "other", T);
    fs::create_directories(dst);

    Pair a = start_pair(Listener::Receiver,
                        args(conversation, src, {"-l", "256", "first.txt", "big.bin"}),
                        args(conversation, dst), dir / "a");
    ASSERT_TRUE(wait_for([&] { return file_size(dst + "/big.bin") > 0; }))
        << a.sender->err() << a.receiver->err();
    a.sender->signal(SIGSTOP);
    ASSERT_LT(file_size(dst + "/big.bin"), SIZE) << "the first transfer ended too soon";

    Ends b = transfer(conversation, other, {"first.txt", "big.bin", "other.txt"}, dst, dir / "b");
    // Only the first transfer's bytes, however far it got.
    const std::string so_far = read_file(dst + "/big.bin");
    const std::string source = read_file(src + "/big.bin");
    a.sender->signal(SIGCONT);
    EXPECT_TRUE(so_far.size() < source.size() && source.compare(0, so_far.size(), so_far) == 0)
        << "not a prefix of the first transfer's file";
    EXPECT_EQ(b.get_code, 1) << b;
    EXPECT_TRUE(contains(b.get_err,
                         "ERROR: Cannot open file 'big.bin': Being written by another transfer\n"))
        << b;
    EXPECT_EQ(read_file(dst + "/other.txt"), "other") << b;

    Ends first = ends_of(a);
    EXPECT_EQ(first.send_code, 0) << first;
    EXPECT_EQ(first.get_code, 0) << first;
    fs::remove(dst + "/other.txt");
    EXPECT_EQ(compare_trees(src, dst), std::vector<std::string>{}) << first << b;
}

INSTANTIATE_TEST_SUITE_P(Conversations, TwoTransfers,
                         ::testing::Values(Conversation::Streamed, Conversation::Plain),
                         [](const auto& info) { return std::string(name_of(info.param)); });

// ---- a file complete in size before its times ------------------------------------------

// A file written up to its last byte carries the writing mark until its times are set: an
// access time 2^31 s after the announced time and 100 ns, which writes and reads leave.
struct MarkRow {
    const char* name;
    timespec atime;
    bool given_its_time; // else it keeps the time it had
};

constexpr int64_t HAD = 1600000000;

constexpr time_t AHEAD = time_t(1) << 31;

const MarkRow MARK_ROWS[] = {
    {"CutOffBeforeItsTimes", {T + AHEAD, 100}, true},
    {"CompleteWithoutTheMark", {T + AHEAD, 0}, false},
    {"MarkOfAnotherTime", {T - 1 + AHEAD, 100}, false},
};

void PrintTo(const MarkRow& row, std::ostream* os) {
    *os << row.name;
}

class FileCompleteInSize : public ::testing::TestWithParam<std::tuple<MarkRow, Conversation>> {};

TEST_P(FileCompleteInSize, IsSkippedAndTimedByItsMark) {
    const auto& [row, conversation] = GetParam();
    TempDir dir;
    const std::string src = dir / "src", dst = dir / "dst", f = dst + "/dir/f.bin";
    make_file(src + "/first.txt", "first", T);
    make_file(src + "/dir/f.bin", pattern(5000, 12), T);
    // Other bytes than the source's: that they stay shows that nothing was sent again.
    const std::string had = pattern(5000, 13);
    make_file(f, had, HAD);
    const timespec times[2] = {row.atime, {HAD, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);

    Ends e = transfer(conversation, src, {"first.txt", "dir"}, dst, dir / "run");
    EXPECT_EQ(e.send_code, 0) << e;
    EXPECT_EQ(e.get_code, 0) << e;
    if (conversation == Conversation::Streamed && !row.given_its_time) {
        // Between two Ferrik ends another time makes the digests decide: these differ.
        EXPECT_TRUE(contains(e.get_out, "--- Digest of 'f.bin' differs from the sent file's")) << e;
        EXPECT_EQ(mtime_of(f), T) << e;
        EXPECT_EQ(read_file(f), pattern(5000, 12)) << e;
        return;
    }
    EXPECT_TRUE(contains(e.send_out, "--- Skipping file 'f.bin'\n")) << e;
    EXPECT_TRUE(contains(e.get_out, "--- Skipping file 'f.bin'\n")) << e;
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    if (row.given_its_time) {
        EXPECT_EQ(st.st_mtim.tv_sec, T);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        EXPECT_EQ(st.st_atim.tv_sec, T);
        EXPECT_EQ(st.st_atim.tv_nsec, 0);
    } else {
        EXPECT_EQ(st.st_mtim.tv_sec, HAD);
        EXPECT_EQ(st.st_atim.tv_sec, row.atime.tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, row.atime.tv_nsec);
    }
    EXPECT_TRUE(read_file(f) == had);
}

INSTANTIATE_TEST_SUITE_P(Rows, FileCompleteInSize,
                         ::testing::Combine(::testing::ValuesIn(MARK_ROWS),
                                            ::testing::Values(Conversation::Streamed,
                                                              Conversation::Plain)),
                         row_name<MarkRow>);

} // namespace
} // namespace engine::e2e
