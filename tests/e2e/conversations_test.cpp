// SPDX-License-Identifier: MIT
// The streamed conversation gives what the one-answer-per-file one gives: each row runs the
// same tree into the same receiving folder twice, once with --plain at both ends and once
// without, and compares the folders, both ends' logs and the exit statuses.
#include "support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace engine::e2e {
namespace {

// The codes stay -1 when no process ran. run() returns such an Ends if it cannot make a row's
// files immutable, and the test takes two negative codes as its sign to skip.
struct Ends {
    int send_code = -1, get_code = -1;
    std::string send_out, send_err, get_out, get_err;
};

// Redraws of the progress line and the figures of a finished file depend on timing only.
std::string masked(const std::string& log) {
    // A redraw goes from a carriage return up to, but not including, the next carriage return or
    // line feed, so the newline that ends the progress line is still compared: "a\r10%\r20%\nb"
    // becomes "a\nb".
    static const std::regex redraw("\r[^\r\n]*");
    // Only what follows "bytes in " is replaced; the byte count is kept, so the two runs must
    // still agree on how much each file took.
    static const std::regex figures("(Completed [0-9,]+ bytes in )[^\n]*");
    static const std::regex port("(127\\.0\\.0\\.1:)[0-9]+");
    std::string s = std::regex_replace(log, redraw, "");
    s = std::regex_replace(s, figures, "$1T");
    return std::regex_replace(s, port, "$1P");
}

using testkit::set_immutable;

// ASSERT_EQ returns from this function alone. The row's lambda that called it goes on, though the
// test is already marked as failed.
void make_fifo(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Declared ahead because Row::beyond takes a Runs by reference before the struct is defined.
struct Runs;

// One row of the table. source fills the sending folder once, while folder prepares the receiving
// one before each of the two runs, so it must give the same result both times. Fields after source
// have defaults, which lets a row stop early.
struct Row {
    const char* name;
    std::vector<std::string> items;
    std::function<void(const std::string& src)> source;
    // The default does nothing but is not empty: run() calls folder without a check, and calling
    // an empty std::function throws.
    std::function<void(const std::string& dst)> folder = [](const std::string&) {};
    std::vector<std::string> immutable = {}; // in the receiving folder, relative
    // What only two Ferrik ends give, checked on both runs; with it, folders and logs may
    // differ where it says so (same: they do not).
    std::function<void(const Runs&)> beyond = nullptr;
    // When false, the test stops after beyond, so that function has to check folders, logs and
    // exit codes itself.
    bool same = true;
    std::vector<std::string> args = {}; // for both ends in both runs
};

// GoogleTest finds this by its name and argument types and uses it to show a failing row; without
// it the parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The sent content in several rows. A receiving folder given PART.substr(0, n) holds a true
// beginning of the file, while another seed or extra bytes make one that is not.
const std::string PART = pattern(5000, 11);

// Holds references to the test's own variables, so it is valid only during the call of beyond and
// must not be stored.
struct Runs {
    const std::string& src;
    std::string plain, streamed; // the receiving folders
    const Ends& plain_ends;
    const Ends& streamed_ends;
    std::string both; // the logs, for messages
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Follows symbolic links. If stat fails, the test is marked as failed and the caller goes on with
// a zeroed structure, so a mode or time of 0 in a later message may only mean a missing path.
struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// POSIX umask() returns the old mask only while setting a new one, so it is called twice to read
// the value and put it back. The mask belongs to the whole process: for that moment, files made by
// another thread would get 022.
mode_t process_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The file and directory permission bits, and directory times, that travel between two
// Ferrik ends; with --plain the receiving end's own defaults.
void check_modes_and_directory_times(const Runs& r) {
    // The expected modes hold only if both ends ran with the same umask as this test process.
    const mode_t mask = process_umask();
    // plain is the mode before the umask is applied. With a umask of 022, private.txt (sent as
    // 0600) must arrive as 0600 when streamed, but as 0666 & ~022 = 0644 with --plain.
    const struct {
        const char* path;
        mode_t plain;
    } entries[] = {
        {"tree/private.txt", 0666},   {"tree/run.sh", 0666}, {"tree/locked", 0777},
        {"tree/locked/in.txt", 0666}, {"tree/set-id", 0666}, {"tree", 0777},
    };
    for (const auto& e : entries) {
        // The sent mode is cut to 0777 but the received one is compared under 07777. The file
        // set-id, 04755 at the source, must therefore arrive as 0755 under a umask of 022: a
        // set-user-ID bit that travelled would fail here.
        const mode_t sent = status_of(r.src + "/" + e.path).st_mode & 0777;
        EXPECT_EQ(status_of(r.streamed + "/" + e.path).st_mode & 07777, sent & ~mask)
            << e.path << r.both;
        EXPECT_EQ(status_of(r.plain + "/" + e.path).st_mode & 07777, e.plain & ~mask)
            << e.path << r.both;
    }
    // The source directories carry a time far in the past, so a directory that merely keeps the
    // time of its creation cannot match by accident.
    for (const char* d : {"tree", "tree/locked", "tree/empty"}) {
        const time_t sent = status_of(r.src + "/" + d).st_mtime;
        EXPECT_EQ(status_of(r.streamed + "/" + d).st_mtime, sent) << d << r.both;
        EXPECT_NE(status_of(r.plain + "/" + d).st_mtime, sent) << d << r.both;
    }
}

// Each file in the KeptPartChangedAtReceiver row has the base name kept.bin, so this one text can
// be counted for all of them.
const char* const DIFFERS_SENDER = "--- Digest of 'kept.bin' differs at the peer: sending it again "
                                   "from its start\n";
const char* const DIFFERS_RECEIVER = "--- Digest of 'kept.bin' differs from the sent file's: "
                                     "receiving it again from its start\n";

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
    // What both conversations decide alike; the states that only two Ferrik ends tell apart
    // are in the table of receiving states.
    {"ResumeAndSkip",
     {"smaller", "equal", "empty", "absent", "dir"},
     [](const std::string& src) {
         for (const std::string& at : {src, src + "/dir"})
             for (const char* n : {"smaller", "equal", "empty", "absent"})
                 make_file(at + "/" + n, PART, 1100000000);
         make_file(src + "/dir/zero", "", 1100000000);
     },
     [](const std::string& dst) {
         for (const std::string& at : {dst, dst + "/dir"}) {
             make_file(at + "/smaller", PART.substr(0, 1234), 1000000000);
             make_file(at + "/equal", PART, 1100000000);
             make_file(at + "/empty", "", 1000000000);
         }
         make_file(dst + "/dir/zero", "", 1100000000);
     }},
    {"DeclinedDirectoryWithContents",
     {"C:top", "tree"},
     [](const std::string& src) {
         make_file(src + "/C:top/inside.txt", "inside", 1200000000);
         make_file(src + "/tree/before.txt", "before", 1200000000);
         // Names with a colon appear at the top, inside an ordinary directory and below another
         // such name, with ordinary files beside them that show whether the transfer goes on in
         // the same way after each.
         make_file(src + "/tree/d:no/x.bin", pattern(100000, 3), 1200000000);
         make_file(src + "/tree/d:no/deeper/y.txt", "y", 1200000000);
         fs::create_directories(src + "/tree/d:no/deeper/empty");
         make_file(src + "/tree/d:no/deeper/C:also/z.txt", "z", 1200000000);
         make_file(src + "/tree/e:file", "declined file", 1200000000);
         make_file(src + "/tree/after.txt", pattern(3000, 4), 1200000000);
     },
     [](const std::string&) {},
     {},
     // Refused aloud where the receiving end may be any peer; between two Ferrik ends
     // on systems that hold these names, they travel.
     [](const Runs& r) {
         EXPECT_EQ(compare_trees(r.src, r.streamed), std::vector<std::string>{}) << r.both;
         EXPECT_EQ(r.streamed_ends.send_code, 0) << r.both;
         EXPECT_EQ(r.streamed_ends.get_code, 0) << r.both;
         EXPECT_EQ(r.plain_ends.send_code, 1) << r.both;
         EXPECT_EQ(r.plain_ends.get_code, 0) << r.both;
         EXPECT_TRUE(fs::exists(r.plain + "/tree/after.txt")) << r.both;
         for (const char* gone : {"/C:top", "/tree/d:no", "/tree/e:file"})
             EXPECT_FALSE(fs::exists(r.plain + gone)) << gone << r.both;
     },
     false},
    {"DirectoryNameTakenByFile",
     {"tree"},
     [](const std::string& src) {
         // The receiving folder has a regular file named sub, so neither b.txt nor the deeper
         // inner directory can be created below it; z.txt does not depend on it.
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
         // Despite its name this directory is not protected: only tree/locked and locked-top are
         // in the row's immutable list.
         make_file(src + "/tree/locked-new-dir/x", "x", 1200000000);
         make_file(src + "/tree/after.txt", "after", 1200000000);
         make_file(src + "/locked-top", PART, 1200000000);
     },
     [](const std::string& dst) {
         // The sender has a regular file of this name. Opening a FIFO for writing normally blocks
         // until there is a reader, so an end that treated it as a file could hang.
         make_fifo(dst + "/tree/pipe");
         // A 100-byte beginning of a 5000-byte file looks ready to be resumed, but the immutable
         // flag refuses the write, even to root, which permission bits would not.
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
         // "nope" is listed in the items but never made. The FIFOs have no writer, so an ordinary
         // open for reading would block the sender.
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
     },
     [](const std::string&) {},
     {},
     // Whole between two Ferrik ends; refused aloud, never cut, where the field is the limit.
     [](const Runs& r) {
         EXPECT_EQ(compare_trees(r.src, r.streamed), std::vector<std::string>{}) << r.both;
         EXPECT_EQ(r.streamed_ends.send_code, 0) << r.both;
         EXPECT_EQ(r.streamed_ends.get_code, 0) << r.both;
         EXPECT_EQ(r.plain_ends.send_code, 1) << r.both;
         EXPECT_EQ(r.plain_ends.get_code, 0) << r.both;
         EXPECT_EQ(read_file(r.plain + "/" + std::string(239, 'L')), "239") << r.both;
         EXPECT_EQ(read_file(r.plain + "/tail.txt"), "tail") << r.both;
         std::size_t entries = 0;
         for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(r.plain))
             ++entries;
         EXPECT_EQ(entries, 2u) << r.both;
         for (char n : {'M', 'N'})
             EXPECT_TRUE(
                 contains(r.plain_ends.send_err, "ERROR: Cannot send '" + std::string(100, n)))
                 << r.both;
         EXPECT_TRUE(contains(r.plain_ends.send_err, ": File name too long\n")) << r.both;
     },
     false},
    {"ModesAndDirectoryTimes",
     {"tree"},
     [](const std::string& src) {
         make_file(src + "/tree/private.txt", "private", 1200000000);
         make_file(src + "/tree/run.sh", "#!/bin/sh\n", 1200000000);
         make_file(src + "/tree/locked/in.txt", "in", 1200000000);
         make_file(src + "/tree/set-id", "s", 1200000000);
         fs::create_directories(src + "/tree/empty");
         ::chmod((src + "/tree/private.txt").c_str(), 0600);
         ::chmod((src + "/tree/run.sh").c_str(), 0755);
         ::chmod((src + "/tree/set-id").c_str(), 04755);
         ::chmod((src + "/tree/locked").c_str(), 0700);
         ::chmod((src + "/tree").c_str(), 0750);
         // Times come after everything is created, because adding an entry to a directory updates
         // its modification time.
         for (const char* d : {"/tree/locked", "/tree/empty", "/tree"}) {
             const struct timespec at[2] = {{1100000000, 0}, {1100000000, 0}};
             ::utimensat(AT_FDCWD, (src + d).c_str(), at, 0);
         }
     },
     [](const std::string&) {},
     {},
     check_modes_and_directory_times},
    {"KeptPartChangedAtReceiver",
     // A resumed file is compared as a whole: a part changed here is sent again in full. Small
     // and large ones (digested beside the transfer), and the one that carries the offer.
     {"kept.bin", "tree"},
     [](const std::string& src) {
         make_file(src + "/kept.bin", pattern(5 << 20, 12), 1200000000);
         make_file(src + "/tree/kept.bin", pattern(300000, 13), 1200000000);
         make_file(src + "/tree/sub/kept.bin", pattern(3000, 14), 1200000000);
         make_file(src + "/tree/sub/big/kept.bin", pattern(6 << 20, 15), 1200000000);
     },
     [](const std::string& dst) {
         // size and seed must match the source lambda above: each part is cut from the same
         // pattern, so it differs from the sent file only where it is changed below.
         const struct {
             const char* path;
             std::size_t size, kept;
             uint32_t seed;
         } files[] = {{"kept.bin", 5 << 20, 3 << 20, 12},
                      {"tree/kept.bin", 300000, 100000, 13},
                      {"tree/sub/kept.bin", 3000, 1000, 14},
                      {"tree/sub/big/kept.bin", 6 << 20, 1 << 20, 15}};
         for (const auto& f : files) {
             std::string part = pattern(f.size, f.seed).substr(0, f.kept);
             // Flips the lowest bit of the middle byte, for instance byte 500 of 1000. The length
             // stays that of a true partial file, so only comparing contents can reveal it.
             part[f.kept / 2] ^= 1;
             make_file(dst + "/" + f.path, part, 1000000000);
         }
     },
     {},
     [](const Runs& r) {
         EXPECT_EQ(compare_trees(r.src, r.streamed), std::vector<std::string>{}) << r.both;
         // With --plain the damaged part stays in place, and both ends still exit with 0: the
         // folders must differ here.
         EXPECT_NE(compare_trees(r.src, r.plain), std::vector<std::string>{}) << r.both;
         for (const Ends* e : {&r.plain_ends, &r.streamed_ends}) {
             // One line per file at each end, for the four files when streamed, and none with
             // --plain.
             const std::size_t n = e == &r.plain_ends ? 0 : 4;
             auto count = [](const std::string& log, const std::string& line) {
                 std::size_t c = 0;
                 for (std::size_t at = log.find(line); at != std::string::npos;
                      at = log.find(line, at + 1))
                     ++c;
                 return c;
             };
             EXPECT_EQ(count(e->send_out, DIFFERS_SENDER), n) << r.both;
             EXPECT_EQ(count(e->get_out, DIFFERS_RECEIVER), n) << r.both;
             EXPECT_EQ(e->send_code, 0) << r.both;
             EXPECT_EQ(e->get_code, 0) << r.both;
         }
     },
     false},
    {"SameSizeChangedWithChecksum",
     // Either end may ask; here both do, and --plain cannot.
     {"first.txt", "tree"},
     [](const std::string& src) {
         // Both versions have 11 bytes and the same time, so neither size nor time tells them
         // apart; only their contents do.
         make_file(src + "/first.txt", "hello world", 1200000000);
         make_file(src + "/tree/changed.txt", "hello world", 1200000000);
         make_file(src + "/tree/same.txt", "same", 1200000000);
     },
     [](const std::string& dst) {
         make_file(dst + "/first.txt", "hello_world", 1200000000);
         make_file(dst + "/tree/changed.txt", "hello_world", 1200000000);
         // Same contents but an older time than the sender's 1200000000, which shows whether a
         // skipped file was touched.
         make_file(dst + "/tree/same.txt", "same", 1100000000);
     },
     {},
     [](const Runs& r) {
         EXPECT_EQ(read_file(r.streamed + "/first.txt"), "hello world") << r.both;
         EXPECT_EQ(read_file(r.streamed + "/tree/changed.txt"), "hello world") << r.both;
         EXPECT_EQ(read_file(r.plain + "/first.txt"), "hello_world") << r.both;
         EXPECT_EQ(read_file(r.plain + "/tree/changed.txt"), "hello_world") << r.both;
         // Equal digests: skipped, and between two Ferrik ends given the sent time.
         EXPECT_EQ(status_of(r.plain + "/tree/same.txt").st_mtime, 1100000000) << r.both;
         EXPECT_EQ(status_of(r.streamed + "/tree/same.txt").st_mtime, 1200000000) << r.both;
         EXPECT_TRUE(contains(r.streamed_ends.send_out, "--- Skipping file 'same.txt'")) << r.both;
         EXPECT_EQ(r.streamed_ends.send_code, 0) << r.both;
         EXPECT_EQ(r.streamed_ends.get_code, 0) << r.both;
     },
     false,
     {"--checksum"}},
    {"SameBaseNameListedTwice",
     {"x/same", "y/same", "x/one.txt", "y/one.txt", "x/two.txt", "y/two.txt"},
     [](const std::string& src) {
         // The files listed second meet what the first ones left under the same base name: 1000
         // bytes before 3000 for f.txt, an equal 1000 with other contents for one.txt, and 100
         // before 300 for two.txt.
         make_file(src + "/x/same/f.txt", pattern(1000, 7), 1200000000);
         make_file(src + "/y/same/f.txt", pattern(3000, 8), 1300000000);
         make_file(src + "/y/same/g.txt", "g", 1300000000);
         make_file(src + "/x/one.txt", pattern(1000, 9), 1200000000);
         make_file(src + "/y/one.txt", pattern(1000, 10), 1300000000);
         make_file(src + "/x/two.txt", pattern(100, 9), 1200000000);
         make_file(src + "/y/two.txt", pattern(300, 10), 1300000000);
     }},
};

// The "Peer could not store" lines of a sending end's error log, sorted, and the other lines.
std::pair<std::vector<std::string>, std::string> peer_lines(const std::string& err) {
    // Lines are sorted because their order may vary. Each remaining line gets its newline back, so
    // a log whose last line lacked one would come out one character longer.
    std::vector<std::string> told;
    std::string rest;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ERROR: Peer could not store '", 0) == 0)
            told.push_back(line);
        else
            rest += line + "\n";
    }
    std::sort(told.begin(), told.end());
    return {told, rest};
}

// What the sending end hears of the receiving end's ERROR lines for files and directories.
std::vector<std::string> expected_peer_lines(const std::string& get_err) {
    // Takes one or more lower-case words, then the kind, the quoted name and the reason. "ERROR:
    // Cannot write to file 'a.txt': No space" gives "ERROR: Peer could not store 'a.txt': No
    // space". The name match is greedy, so a quote inside a name does not end it early.
    static const std::regex item("^ERROR: Cannot (?:[a-z]+ )+(file|dir) ('.*'): (.*)$");
    std::vector<std::string> out;
    std::istringstream in(get_err);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, item))
            out.push_back("ERROR: Peer could not store " + m[2].str() + ": " + m[3].str());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Members are built in order of declaration, so dir has to stay ahead of src and dst, which are
// made from it.
class BothConversations : public ::testing::TestWithParam<Row> {
  protected:
    TempDir dir;
    const std::string src = dir / "src";
    const std::string dst = dir / "dst";

    // Runs before the members are destroyed, since a file still immutable could not be deleted
    // with the folder. The flag stays with a file when its folder is renamed, so each place run()
    // may have left it is tried, and paths that do not exist are simply passed over.
    void TearDown() override {
        for (const char* copy : {"/plain", "/streamed", "/dst"})
            for (const std::string& path : GetParam().immutable)
                set_immutable(dir.path() + copy + "/" + path, false);
    }

    // Both runs use the same path for the receiving folder, so that the logs can match.
    Ends run(bool plain, const std::string& keep_as) {
        // Expects dst to be absent or empty, as the rename at the end of the previous run leaves
        // it.
        const Row& row = GetParam();
        fs::create_directories(dst);
        row.folder(dst);
        for (const std::string& path : row.immutable)
            if (!set_immutable(dst + "/" + path, true)) {
                fs::remove_all(dst);
                return {};
            }
        std::vector<std::string> send_args{"-f", src}, get_args{"-f", dst};
        send_args.insert(send_args.end(), row.args.begin(), row.args.end());
        get_args.insert(get_args.end(), row.args.begin(), row.args.end());
        if (plain) {
            send_args.push_back("--plain");
            get_args.push_back("--plain");
        }
        // The items go last, after the options, the row's own arguments and --plain.
        send_args.insert(send_args.end(), row.items.begin(), row.items.end());
        Pair pair = start_pair(Listener::Receiver, send_args, get_args, dir / keep_as);
        Ends r;
        // Both ends are waited for before their logs are read, so the texts are complete.
        r.send_code = pair.sender->exit_code();
        r.get_code = pair.receiver->exit_code();
        r.send_out = pair.sender->out();
        r.send_err = pair.sender->err();
        r.get_out = pair.receiver->out();
        r.get_err = pair.receiver->err();
        // Moving the folder keeps the times and modes inside it for the comparison and frees the
        // path for the second run.
        fs::rename(dst, dir / keep_as);
        return r;
    }
};

// The plain run is the reference. The row's own checks come first, then the folders, exit codes
// and logs of the streamed run are held against it.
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
        // The plain copy's time is given to both, so for "plain" this changes nothing; only the
        // streamed copy is altered.
        const std::string zero = dir / side + "/zero-time";
        if (fs::exists(zero))
            fs::last_write_time(zero, fs::last_write_time(dir / "plain/zero-time"));
    }
    // Stands before the test of same, so that rows whose results may differ are still checked.
    if (row.beyond)
        row.beyond(Runs{src, dir / "plain", dir / "streamed", plain, streamed, both});
    if (!row.same)
        return;
    EXPECT_EQ(compare_trees(dir / "plain", dir / "streamed"), std::vector<std::string>{}) << both;
    // Between two Ferrik ends, what the receiving end could not store is an ERROR line at the
    // sending end too, which --plain cannot tell; it comes when the outcome does, so it is
    // compared apart from the other lines.
    const auto [told, rest] = peer_lines(streamed.send_err);
    // The expected lines come from the plain receiver's log; the last log comparison below ties
    // that log to the streamed receiver's.
    EXPECT_EQ(told, expected_peer_lines(plain.get_err)) << both;
    // A sender told of a file that was not stored must exit with 1, even where the plain sender,
    // which cannot know, exits with 0.
    EXPECT_EQ(streamed.send_code, told.empty() ? plain.send_code : 1) << both;
    EXPECT_EQ(plain.get_code, streamed.get_code) << both;
    EXPECT_EQ(masked(plain.send_out), masked(streamed.send_out));
    EXPECT_EQ(masked(plain.send_err), masked(rest));
    EXPECT_EQ(masked(plain.get_out), masked(streamed.get_out));
    EXPECT_EQ(masked(plain.get_err), masked(streamed.get_err));
    // Neither conversation may have failed outright: then both could agree on nothing.
    EXPECT_NE(plain.send_code, 3) << both;
    EXPECT_NE(plain.get_code, 3) << both;
    EXPECT_NE(plain.send_out, "") << both;
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BothConversations, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace engine::e2e
