// SPDX-License-Identifier: MIT
// The streamed conversation gives what the one-answer-per-file one gives: each row runs the
// same tree into the same receiving folder twice, once with --plain at both ends and once
// without, and compares the folders, both ends' logs and the exit statuses.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

struct Ends {
    int send_code = -1, get_code = -1;
    std::string send_out, send_err, get_out, get_err;
};

// Redraws of the progress line and the figures of a finished file depend on timing only.
std::string masked(const std::string& log) {
    static const std::regex redraw("\r[^\r\n]*");
    static const std::regex figures("(Completed [0-9,]+ bytes in )[^\n]*");
    static const std::regex port("(127\\.0\\.0\\.1:)[0-9]+");
    std::string s = std::regex_replace(log, redraw, "");
    s = std::regex_replace(s, figures, "$1T");
    return std::regex_replace(s, port, "$1P");
}

using testkit::set_immutable;

void make_fifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

struct Row {
    const char* name;
    std::vector<std::string> items;
    std::function<void(const std::string& src)> source;
    std::function<void(const std::string& dst)> folder = [](const std::string&) {};
    std::vector<std::string> immutable = {}; // in the receiving folder, relative
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const std::string PART = pattern(5000, 11);

const Row ROWS[] = {
    {"NestedAndEmpty",
     // A first file of time 0 cannot carry the offer, so the next header does.
     {"zero-time", "tree", "empty-top", "last.txt"},
     [](const std::string& src) {
         make_file(src + "/zero-time", "z", 0);
         make_file(src + "/tree/a.bin", pattern(200000, 1), 1200000000);
         make_file(src + "/tree/nested/deeper/b.txt", pattern(70000, 2), 1300000000);
         make_file(src + "/tree/empty-file", "", 1400000000);
         make_file(src + "/tree/nested/empty-too", "", 1400000100);
         fs::create_directories(src + "/tree/nested/empty/emptier");
         fs::create_directories(src + "/empty-top");
         make_file(src + "/last.txt", "last", 1500000000);
     }},
    {"ResumeAndSkip",
     {"smaller", "equal", "larger", "empty", "absent", "dir"},
     [](const std::string& src) {
         for (const std::string& at : {src, src + "/dir"})
             for (const char* n : {"smaller", "equal", "larger", "empty", "absent"})
                 make_file(at + "/" + n, PART, 1100000000);
         make_file(src + "/dir/zero", "", 1100000000);
     },
     [](const std::string& dst) {
         for (const std::string& at : {dst, dst + "/dir"}) {
             make_file(at + "/smaller", PART.substr(0, 1234), 1000000000);
             make_file(at + "/equal", pattern(5000, 12), 1000000000);
             make_file(at + "/larger", PART + "more", 1000000000);
             make_file(at + "/empty", "", 1000000000);
         }
         make_file(dst + "/dir/zero", "", 1000000000);
     }},
    {"DeclinedDirectoryWithContents",
     {"C:top", "tree"},
     [](const std::string& src) {
         make_file(src + "/C:top/inside.txt", "inside", 1200000000);
         make_file(src + "/tree/before.txt", "before", 1200000000);
         make_file(src + "/tree/d:no/x.bin", pattern(100000, 3), 1200000000);
         make_file(src + "/tree/d:no/deeper/y.txt", "y", 1200000000);
         fs::create_directories(src + "/tree/d:no/deeper/empty");
         make_file(src + "/tree/d:no/deeper/C:also/z.txt", "z", 1200000000);
         make_file(src + "/tree/e:file", "declined file", 1200000000);
         make_file(src + "/tree/after.txt", pattern(3000, 4), 1200000000);
     }},
    {"DirectoryNameTakenByFile",
     {"tree"},
     [](const std::string& src) {
         make_file(src + "/tree/sub/inner/a.txt", pattern(2000, 5), 1200000000);
         make_file(src + "/tree/sub/b.txt", "b", 1200000000);
         make_file(src + "/tree/z.txt", "z", 1200000000);
     },
     [](const std::string& dst) { make_file(dst + "/tree/sub", "a file", 1000000000); }},
    {"FifoAndUnwritableFileAtReceiver",
     {"tree", "locked-top"},
     [](const std::string& src) {
         make_file(src + "/tree/pipe", pattern(3000, 6), 1200000000);
         make_file(src + "/tree/locked", PART, 1200000000);
         make_file(src + "/tree/locked-new-dir/x", "x", 1200000000);
         make_file(src + "/tree/after.txt", "after", 1200000000);
         make_file(src + "/locked-top", PART, 1200000000);
     },
     [](const std::string& dst) {
         make_fifo(dst + "/tree/pipe");
         make_file(dst + "/tree/locked", PART.substr(0, 100), 1000000000);
         make_file(dst + "/locked-top", PART.substr(0, 100), 1000000000);
     },
     {"tree/locked", "locked-top"}},
    {"MissingItemAndFifoAtSender",
     {"a.txt", "nope", "tree", "top-pipe", "b.txt"},
     [](const std::string& src) {
         make_file(src + "/a.txt", "a", 1200000000);
         make_file(src + "/b.txt", "b", 1200000000);
         make_file(src + "/tree/one.txt", "one", 1200000000);
         make_fifo(src + "/tree/pipe");
         make_file(src + "/tree/two.txt", "two", 1200000000);
         make_fifo(src + "/top-pipe");
     }},
    {"LongNames",
     {std::string(239, 'L'), std::string(250, 'M'), std::string(245, 'N'), "tail.txt"},
     [](const std::string& src) {
         make_file(src + "/" + std::string(239, 'L'), "239", 1200000000);
         make_file(src + "/" + std::string(250, 'M'), "250", 1200000000);
         std::string dir = src + "/" + std::string(245, 'N');
         make_file(dir + "/" + std::string(240, 'O'), "240", 1200000000);
         make_file(dir + "/" + std::string(255, 'O'), "255", 1200000000);
         make_file(src + "/tail.txt", "tail", 1200000000);
     }},
    {"SameBaseNameListedTwice",
     {"x/same", "y/same", "x/one.txt", "y/one.txt", "x/two.txt", "y/two.txt"},
     [](const std::string& src) {
         make_file(src + "/x/same/f.txt", pattern(1000, 7), 1200000000);
         make_file(src + "/y/same/f.txt", pattern(3000, 8), 1300000000);
         make_file(src + "/y/same/g.txt", "g", 1300000000);
         make_file(src + "/x/one.txt", pattern(1000, 9), 1200000000);
         make_file(src + "/y/one.txt", pattern(1000, 10), 1300000000);
         make_file(src + "/x/two.txt", pattern(100, 9), 1200000000);
         make_file(src + "/y/two.txt", pattern(300, 10), 1300000000);
     }},
};

class BothConversations : public ::testing::TestWithParam<Row> {
  protected:
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";

    void TearDown() override {
        for (const char* copy : {"/plain", "/streamed", "/dst"})
            for (const std::string& path : GetParam().immutable)
                set_immutable(dir.path() + copy + "/" + path, false);
    }

    // Both runs use the same path for the receiving folder, so that the logs can match.
    Ends run(bool plain, const std::string& keep_as) {
        const Row& row = GetParam();
        fs::create_directories(dst);
        row.folder(dst);
        for (const std::string& path : row.immutable)
            if (!set_immutable(dst + "/" + path, true)) {
                fs::remove_all(dst);
                return {};
            }
        std::vector<std::string> send_args{"-f", src}, get_args{"-f", dst};
        if (plain) {
            send_args.push_back("--plain");
            get_args.push_back("--plain");
        }
        send_args.insert(send_args.end(), row.items.begin(), row.items.end());
        Pair pair = start_pair(Listener::Receiver, send_args, get_args, dir / keep_as);
        Ends r;
        r.send_code = pair.sender->exit_code();
        r.get_code = pair.receiver->exit_code();
        r.send_out = pair.sender->out();
        r.send_err = pair.sender->err();
        r.get_out = pair.receiver->out();
        r.get_err = pair.receiver->err();
        fs::rename(dst, dir / keep_as);
        return r;
    }
};

TEST_P(BothConversations, GiveTheSameFoldersLogsAndStatuses) {
    const Row& row = GetParam();
    fs::create_directories(src);
    row.source(src);
    Ends plain = run(true, "plain");
    if (plain.send_code < 0 && plain.get_code < 0)
        GTEST_SKIP() << "this file system cannot make a file immutable";
    Ends streamed = run(false, "streamed");

    std::string both = "\nplain: send " + std::to_string(plain.send_code) + " get " +
                       std::to_string(plain.get_code) + "\n--- sender\n" + plain.send_out +
                       plain.send_err + "--- receiver\n" + plain.get_out + plain.get_err +
                       "\nstreamed: send " + std::to_string(streamed.send_code) + " get " +
                       std::to_string(streamed.get_code) + "\n--- sender\n" + streamed.send_out +
                       streamed.send_err + "--- receiver\n" + streamed.get_out + streamed.get_err;
    // A file sent without a time keeps the time of its writing, which differs by the
    // seconds between the two runs: the same for the comparison.
    for (const char* side : {"plain", "streamed"}) {
        const std::string zero = dir / side + "/zero-time";
        if (fs::exists(zero))
            fs::last_write_time(zero, fs::last_write_time(dir / "plain/zero-time"));
    }
    EXPECT_EQ(compare_trees(dir / "plain", dir / "streamed"), std::vector<std::string>{}) << both;
    EXPECT_EQ(plain.send_code, streamed.send_code) << both;
    EXPECT_EQ(plain.get_code, streamed.get_code) << both;
    EXPECT_EQ(masked(plain.send_out), masked(streamed.send_out));
    EXPECT_EQ(masked(plain.send_err), masked(streamed.send_err));
    EXPECT_EQ(masked(plain.get_out), masked(streamed.get_out));
    EXPECT_EQ(masked(plain.get_err), masked(streamed.get_err));
    // Neither conversation may have failed outright: then both could agree on nothing.
    EXPECT_NE(plain.send_code, 3) << both;
    EXPECT_NE(plain.get_code, 3) << both;
    EXPECT_NE(plain.send_out, "") << both;
}

INSTANTIATE_TEST_SUITE_P(Rows, BothConversations, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace engine::e2e
