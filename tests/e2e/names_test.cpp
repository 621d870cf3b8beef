// SPDX-License-Identifier: MIT
// Names travel as they are, or the sending end refuses them aloud: nothing vanishes behind a
// skip line that means "complete", and no two entries land on one name.
#include "support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

// What one conversation gives.
struct Expect {
    int send_code;
    std::vector<std::string> send_errors; // each on the sending end's standard error
    // Relative to the receiving folder: what arrives, with its content.
    std::vector<std::pair<std::string, std::string>> arrives;
    std::vector<std::string> absent = {};
};

struct Row {
    const char* name;
    std::vector<std::string> items;
    std::function<void(const std::string& src)> source;
    Expect plain;               // also what any other peer gets
    Expect streamed;            // between two Ferrik ends
    const char* folder = "src"; // where the items are taken from, under the test's folder
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

const std::string L239(239, 'L');
const std::string L240(240, 'L');
const std::string L255(255, 'L');

Expect same(int code, std::vector<std::string> errors,
            std::vector<std::pair<std::string, std::string>> arrives,
            std::vector<std::string> absent = {}) {
    return {code, std::move(errors), std::move(arrives), std::move(absent)};
}

const Row ROWS[] = {
    {"BackslashIsNoSeparator",
     {"by\\x2duuid.swap", "dir"},
     [](const std::string& src) {
         // The C++ literal's double backslash is one byte in the name. Were it a separator, this
         // file would land as "x2duuid.swap" and "r\data" as "data", which is why the row lists
         // those as absent.
         make_file(src + "/by\\x2duuid.swap", "swap", 1200000000);
         make_file(src + "/dir/r\\data", "r", 1200000000);
         make_file(src + "/dir/s\\data", "s", 1200000000);
         make_file(src + "/dir/data", "plain", 1200000000);
     },
     {1,
      {"ERROR: Cannot send 'by\\x2duuid.swap': The receiving end refuses a name with '\\'\n",
       "ERROR: Cannot send 'r\\data': The receiving end refuses a name with '\\'\n",
       "ERROR: Cannot send 's\\data': The receiving end refuses a name with '\\'\n"},
      {{"dir/data", "plain"}},
      {"x2duuid.swap", "data", "dir/r\\data"}},
     // The first item needs the answer before it is announced: it is asked for first.
     {0,
      {},
      {{"by\\x2duuid.swap", "swap"},
       {"dir/r\\data", "r"},
       {"dir/s\\data", "s"},
       {"dir/data", "plain"}},
      {"x2duuid.swap", "data"}}},
    {"DriveLetterIsRefusedAloud",
     {"ok.txt", "c:notes.txt", "dir"},
     [](const std::string& src) {
         make_file(src + "/c:notes.txt", "notes", 1200000000);
         // Here the drive letter is on a directory inside an item, so the refusal names "Z:inner"
         // and not the file below it.
         make_file(src + "/dir/Z:inner/x", "x", 1200000000);
         make_file(src + "/ok.txt", "ok", 1200000000);
     },
     {1,
      {"ERROR: Cannot send 'c:notes.txt': The receiving end refuses a name that begins with a "
       "drive letter\n",
       "ERROR: Cannot send 'Z:inner': The receiving end refuses a name that begins with a drive "
       "letter\n"},
      {{"ok.txt", "ok"}},
      {"c:notes.txt", "dir/Z:inner"}},
     // The offer went with the first file: the answer is known when the names come.
     {0, {}, {{"ok.txt", "ok"}, {"c:notes.txt", "notes"}, {"dir/Z:inner/x", "x"}}}},
    {"LongNamesWholeOrRefusedAloud",
     {L255, "dir"},
     [](const std::string& src) {
         make_file(src + "/" + L255, "255", 1200000000);
         make_file(src + "/dir/" + L239, "239", 1200000000);
         make_file(src + "/dir/" + L240, "240", 1200000000);
         make_file(src + "/dir/" + L239 + "-second", "second", 1200000000);
         make_file(src + "/dir/short", "short", 1200000000);
     },
     // An error line's message is cut at 127 bytes, before its reason.
     {1,
      {"ERROR: Cannot send '" + std::string(114, 'L') + ": File name too long\n"},
      {{"dir/short", "short"}, {"dir/" + L239, "239"}},
      {L255, "dir/" + L240, "dir/" + L239 + "-second"}},
     {0,
      {},
      {{L255, "255"},
       {"dir/short", "short"},
       {"dir/" + L239, "239"},
       {"dir/" + L240, "240"},
       {"dir/" + L239 + "-second", "second"}}}},
    {"DotIsTheFolderItNames",
     {"."},
     [](const std::string& src) {
         make_file(src + "/sub/a.txt", "a", 1200000000);
         make_file(src + "/top.txt", "top", 1200000000);
     },
     same(0, {}, {{"photos/sub/a.txt", "a"}, {"photos/top.txt", "top"}}),
     same(0, {}, {{"photos/sub/a.txt", "a"}, {"photos/top.txt", "top"}}),
     "photos"},
    {"DirSlashDotAndDotDot",
     {"inner/.", "inner/deeper/.."},
     [](const std::string& src) {
         // Both items resolve to "inner". The file in "deeper" still arrives, as part of the first
         // item's tree.
         make_file(src + "/inner/a.txt", "a", 1200000000);
         make_file(src + "/inner/deeper/b.txt", "b", 1200000000);
     },
     // The second names the first's directory again: refused as an item of the same name.
     same(1, {"ERROR: Cannot send 'inner': It has the name of an earlier item\n"},
          {{"inner/a.txt", "a"}, {"inner/deeper/b.txt", "b"}}),
     same(1, {"ERROR: Cannot send 'inner': It has the name of an earlier item\n"},
          {{"inner/a.txt", "a"}, {"inner/deeper/b.txt", "b"}})},
};

class Names : public ::testing::TestWithParam<std::tuple<Row, bool>> {};

TEST_P(Names, TravelAsTheyAreOrAreRefusedAloud) {
    const auto& [row, plain] = GetParam();
    const Expect& expect = plain ? row.plain : row.streamed;
    TempDir dir;
    const std::string src = dir / row.folder, dst = dir / "dst";
    fs::create_directories(src);
    fs::create_directories(dst);
    row.source(src);
    std::vector<std::string> send_args{"-f", src}, get_args{"-f", dst};
    if (plain) {
        send_args.push_back("--plain");
        get_args.push_back("--plain");
    }
    send_args.insert(send_args.end(), row.items.begin(), row.items.end());
    Pair pair = start_pair(Listener::Receiver, send_args, get_args, dir / "run");
    const int send_code = pair.sender->exit_code(), get_code = pair.receiver->exit_code();
    const std::string both = "\n--- sender\n" + pair.sender->out() + pair.sender->err() +
                             "--- receiver\n" + pair.receiver->out() + pair.receiver->err();
    EXPECT_EQ(send_code, expect.send_code) << both;
    EXPECT_EQ(get_code, 0) << both;
    EXPECT_EQ(pair.receiver->err().find("ERROR"), std::string::npos) << both;
    for (const std::string& line : expect.send_errors)
        EXPECT_NE(pair.sender->err().find(line), std::string::npos) << line << both;
    if (expect.send_errors.empty()) {
        EXPECT_EQ(pair.sender->err().find("ERROR"), std::string::npos) << both;
    }
    // A refused name never reads as a file that was complete already.
    EXPECT_EQ(pair.sender->out().find("--- Skipping"), std::string::npos) << both;
    for (const auto& [path, content] : expect.arrives)
        EXPECT_EQ(read_file(dst + "/" + path), content) << path << both;
    for (const std::string& path : expect.absent)
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/" + path))) << path << both;
}

INSTANTIATE_TEST_SUITE_P(Rows, Names,
                         ::testing::Combine(::testing::ValuesIn(ROWS), ::testing::Bool()),
                         [](const auto& info) {
                             // The suffix keeps the two runs of a row apart, as in
                             // "DotIsTheFolderItNames_streamed" and "DotIsTheFolderItNames_plain";
                             // gtest needs unique names.
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_plain" : "_streamed");
                         });

} // namespace
} // namespace engine::e2e
