// SPDX-License-Identifier: MIT
#include "engine/digest.h"
#include "engine/errors.h"
#include "engine/files.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/stream.h"
#include "engine/tree.h"
#include "engine/writers.h"
#include "support.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace engine;
using namespace engine::test;

namespace {

// The receiving end's reply to an announced file or directory. The size means something only with
// HDR_ACCEPT, where it is the offset from which the sender has to go on.
struct Answer {
    int32_t type;
    int64_t size;
};

// Blocks until a whole header has come. The flag, value and name are not asked for, so a test that
// needs one of those calls recv_header itself.
Answer read_answer(TransferState& peer_end, int sock) {
    Answer a{};
    a.type = recv_header(peer_end, sock, nullptr, nullptr, &a.size, nullptr);
    return a;
}

// Bytes that repeat only every 251 places, as 251 is prime and 7 is not a multiple of it. Data
// written at an offset wrong by 4096 or 65536 therefore never looks right. With from = 3 the first
// byte is 21 instead of 0, and the two patterns differ at every place.
std::string pattern(std::size_t n, std::size_t from = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((from + i) * 7 % 251);
    return s;
}

// Whole seconds only; -1 stands for a file that cannot be looked up, so a comparison with a real
// time fails instead of passing by chance.
int64_t mtime_of(const std::string& path) {
    plat::FileInfo info;
    return plat::stat_at(plat::CURRENT_DIR, path.c_str(), true, info) ? info.mtime.sec : -1;
}

struct ResumeCase {
    const char* label;
    int local_size; // -1: no local file
    int announced;
    int32_t answer;
    // Compared only when the answer is HDR_ACCEPT; the rows that expect a skip leave it 0.
    int64_t offset;
};

class ReceiveResume : public testing::TestWithParam<ResumeCase> {};

// Plays the one-answer conversation for one row: header out, answer back, then only the bytes from
// the answered offset on. The file's content, its time and the log line must all fit the decision.
TEST_P(ReceiveResume, LocalSizeDecides) {
    const ResumeCase& c = GetParam();
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    const std::string full = pattern(static_cast<std::size_t>(c.announced));
    // A local file no longer than the announced one is a true start of it, so a resumed result can
    // equal the whole. The larger one has shifted content: 6000 bytes that match the sent 5000
    // nowhere, so a stray write into it would show.
    if (c.local_size >= 0)
        write_file("f.bin", c.local_size <= c.announced ? full.substr(0, c.local_size)
                                                        : pattern(c.local_size, 3));
    const std::string before = c.local_size >= 0 ? read_file("f.bin") : "";

    // Sent before the receiving end exists; the header waits in the socket buffer. The flag is
    // false, so no streamed conversation is offered.
    send_header(peer_end, pair.a, HDR_FILE, false, 1000000000, c.announced, "f.bin");
    // The peer needs a thread of its own: receive_item answers and then waits for the data on this
    // one, so a single thread would wait for itself.
    std::thread sender([&] {
        Answer a = read_answer(peer_end, pair.a);
        EXPECT_EQ(a.type, c.answer);
        if (a.type == HDR_ACCEPT) {
            EXPECT_EQ(a.size, c.offset);
            // For the row "partial" the answer is 1000, and 4000 bytes follow. Sending from the
            // start instead would leave a file that is not equal to full.
            std::string rest = full.substr(static_cast<std::size_t>(a.size));
            send_all(peer_end, pair.a, rest.data(), static_cast<int64_t>(rest.size()));
        }
    });
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    EXPECT_FALSE(receive_item(rx));
    sender.join();
    receive_end(rx);

    if (c.answer == HDR_ACCEPT) {
        EXPECT_EQ(read_file("f.bin"), full);
        EXPECT_EQ(mtime_of("f.bin"), 1000000000);
        EXPECT_NE(log.out().find("*** Transferring 'f.bin' ("), std::string::npos);
    } else {
        EXPECT_EQ(read_file("f.bin"), before);
        // The local file was written a moment ago and has a current time. Had the skip applied the
        // announced time, this would be equal. For an absent file it would be -1.
        EXPECT_NE(mtime_of("f.bin"), 1000000000);
        EXPECT_EQ(log.out(), "--- Skipping file 'f.bin'\n");
    }
}

// A local file smaller than the announced size is resumed at its own length, and one of equal or
// greater size is skipped. Size 0 tells the two empty cases apart: with no local file the empty
// file is still accepted and made, with an empty one there is nothing to do.
INSTANTIATE_TEST_SUITE_P(Table, ReceiveResume,
                         testing::Values(ResumeCase{"absent", -1, 5000, HDR_ACCEPT, 0},
                                         ResumeCase{"empty_local", 0, 5000, HDR_ACCEPT, 0},
                                         ResumeCase{"partial", 1000, 5000, HDR_ACCEPT, 1000},
                                         ResumeCase{"complete", 5000, 5000, HDR_SKIP, 0},
                                         ResumeCase{"larger", 6000, 5000, HDR_SKIP, 0},
                                         ResumeCase{"empty_new", -1, 0, HDR_ACCEPT, 0},
                                         ResumeCase{"empty_both", 0, 0, HDR_SKIP, 0},
                                         ResumeCase{"two_blocks", -1, 65537, HDR_ACCEPT, 0}),
                         [](const testing::TestParamInfo<ResumeCase>& info) {
                             // The label becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits and underscores.
                             return info.param.label;
                         });

// A declined name changes nothing on disk and is said aloud, naming it; between two Ferrik
// ends the answer carries the same line back. A name that this system holds ('\\', a drive
// prefix) is declined only where the peer may be another than a Ferrik end.
class DeclinedNames : public testing::TestWithParam<bool> {};

// The peer announces bad names from a thread while this one receives. The folder must stay empty,
// and the error log must match to the letter, so a missing, doubled or reordered line fails too.
TEST_P(DeclinedNames, ChangeNothingAndAreSaidAloud) {
    const bool streamed = GetParam();
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    std::vector<std::string> names = {"..", ".", "a/b", "/abs", ""};
    // These two are left out only when the conversation is streamed and the system can hold such
    // names; there they would be accepted and the expected skips would not come.
    if (!streamed || !HOLDS_ANY_NAME)
        names.insert(names.end(), {"x\\y", "C:z"});
    OnSocket rx(pair.b);
    log.attach(rx);
    std::vector<std::string> texts;
    std::thread peer([&] {
        if (streamed) {
            // The probe that carries the offer, declined by every peer without a word.
            send_header(peer_end, pair.a, HDR_DIR, true, 1, 0, ".");
            int flag = 0;
            // The item is declined while the flag in the same answer takes up the offer: the
            // answer's type and its flag are independent of each other.
            EXPECT_EQ(recv_header(peer_end, pair.a, &flag, nullptr, nullptr, nullptr), HDR_SKIP);
            EXPECT_TRUE(flag);
            // Confirms the streamed conversation. With STREAM_EXTRAS the answers below carry an
            // outcome in their value and the error's text in the name field.
            send_header(peer_end, pair.a, HDR_STREAM, false, STREAM_EXTRAS, 0, nullptr);
        }
        // Each name goes out once as a file and once as a directory, so seven names give 14
        // declined headers and 14 counted errors.
        for (const std::string& name : names)
            for (int32_t type : {HDR_FILE, HDR_DIR}) {
                // Ten bytes are announced but none are sent, because the answer must be a skip. If
                // a name were accepted, the receiving end would take the following headers for
                // data.
                send_header(peer_end, pair.a, type, false, 5, 10, name.c_str());
                char text[NAME_BUFFER] = {};
                int32_t value = 0;
                EXPECT_EQ(recv_header(peer_end, pair.a, nullptr, &value, nullptr, text), HDR_SKIP)
                    << name;
                if (streamed) {
                    EXPECT_EQ(value, OUTCOME_FAILED) << name;
                    texts.push_back(text);
                    // Announcing ahead, the sending end leaves the directory all the same.
                    if (type == HDR_DIR)
                        send_header(peer_end, pair.a, HDR_UP, false, 0, 0, nullptr);
                }
            }
        // Only the end header makes receive_item return true; without it the loop on the receiving
        // thread would go on waiting for a header.
        send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
    });
    receive_begin(rx);
    while (!receive_item(rx)) {
    }
    peer.join();
    receive_end(rx);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(log.out(), "");
    std::string expected;
    // Same order as the peer's loops, the file's line before the directory's, because the whole
    // log is compared as one string.
    for (const std::string& name : names)
        for (const char* what : {"Cannot open file", "Cannot change to dir"})
            expected += "ERROR: " + std::string(what) + " '" + name +
                        "': Declined name: empty, '.', '..', a separator or a drive prefix\n";
    EXPECT_EQ(log.err(), expected);
    EXPECT_EQ(rx.state().errors, 2 * names.size());
    // Filled by the peer's thread and read only after the join, so it needs no lock. In the
    // one-answer run it is empty and nothing is checked here.
    for (const std::string& text : texts)
        EXPECT_EQ(text, "Declined name: empty, '.', '..', a separator or a drive prefix");
}

INSTANTIATE_TEST_SUITE_P(Conversations, DeclinedNames, testing::Bool(),
                         [](const auto& info) { return info.param ? "Streamed" : "OneAnswer"; });

#ifndef _WIN32
// Between two Ferrik ends a name longer than the header's field comes whole, its rest ahead
// of the header; one longer than this system holds is an error here, told back, and is never
// cut to fit.
TEST(Receive, LongNamesComeWholeOrAreRefusedAloud) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    OnSocket rx(pair.b);
    log.attach(rx);
    // Both names are longer than the 239 bytes that go in the header itself. 250 fits the 255
    // bytes that common file systems allow for a name, 300 does not.
    const std::string fits(250, 'a'), too_long(300, 'b'), data = "abc";
    int32_t first = -1, second = -1, outcome = -1;
    std::string why;
    std::thread peer([&] {
        send_header(peer_end, pair.a, HDR_DIR, true, 1, 0, ".");
        recv_header(peer_end, pair.a, nullptr, nullptr, nullptr, nullptr);
        send_header(peer_end, pair.a, HDR_STREAM, false, STREAM_EXTRAS, 0, nullptr);
        for (const std::string& name : {fits, too_long}) {
            // The part past the first 239 bytes goes ahead in a header of its own: 11 bytes for
            // the first name, 61 for the second. The file's header that follows it is completed
            // from that rest.
            send_header(peer_end, pair.a, HDR_NAME, false, 0, 0, name.substr(239).c_str());
            send_header(peer_end, pair.a, HDR_FILE, false, 1500000000, 3, name.c_str());
        }
        char text[NAME_BUFFER] = {};
        // Both files were announced before an answer was read. The answers come in the order of
        // the announcements, so the first belongs to the name that fits.
        first = recv_header(peer_end, pair.a, nullptr, nullptr, nullptr, nullptr);
        int32_t value = 0;
        second = recv_header(peer_end, pair.a, nullptr, &value, nullptr, text);
        EXPECT_EQ(value, OUTCOME_FAILED);
        why = text;
        // Data follows for the accepted file alone: a data header with the length, the bytes, then
        // their digest without a header of its own. Sending something for the refused file would
        // break the order of the stream.
        send_header(peer_end, pair.a, HDR_DATA, false, 0, 3, nullptr);
        send_all(peer_end, pair.a, data.data(), 3);
        Digest sum;
        sum.add(data.data(), data.size());
        send_all(peer_end, pair.a, sum.value().data(), DIGEST_SIZE);
        send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
        // The outcome is a message apart from the answer: HDR_ACCEPT only said that the data may
        // come, this says that the file was stored.
        EXPECT_EQ(recv_header(peer_end, pair.a, nullptr, &outcome, nullptr, nullptr), HDR_OUTCOME);
    });
    receive_begin(rx);
    while (!receive_item(rx)) {
    }
    peer.join();
    receive_end(rx);
    EXPECT_EQ(first, HDR_ACCEPT);
    EXPECT_EQ(second, HDR_SKIP);
    EXPECT_EQ(why, "File name too long");
    EXPECT_EQ(outcome, OUTCOME_STORED);
    EXPECT_EQ(read_file(fits), data);
    EXPECT_EQ(mtime_of(fits), 1500000000);
    // Counts what is in the folder. If the 300-byte name had been shortened to fit, a second entry
    // would be here.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "nothing under a cut name";
    EXPECT_NE(log.err().find("ERROR: Cannot open file 'bbbb"), std::string::npos) << log.err();
    EXPECT_NE(log.err().find(": File name too long\n"), std::string::npos) << log.err();
}
#endif

// Runs on one thread: the peer's header and data are written first, then one receive_item takes
// them, then the answer is read. This works only while the messages are small enough to wait in
// the socket's buffers.
TEST(Receive, TreeIsRebuiltAndUpNeverLeavesTheFolder) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    auto item = [&] { return receive_item(rx); };

    send_header(peer_end, pair.a, HDR_UP, false, 0, 0, nullptr); // at depth 0: nothing
    EXPECT_FALSE(item());
    send_header(peer_end, pair.a, HDR_DIR, false, 0, 0, "b");
    EXPECT_FALSE(item());
    EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_ACCEPT);
    send_header(peer_end, pair.a, HDR_FILE, false, 0, 3, "c.txt");
    // Sent without waiting for the answer. The folder is fresh, so the file is taken from offset 0
    // and the three bytes are sure to be wanted.
    send_all(peer_end, pair.a, "abc", 3);
    EXPECT_FALSE(item());
    EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_ACCEPT);
    send_header(peer_end, pair.a, HDR_DIR, false, 0, 0, "d");
    EXPECT_FALSE(item());
    EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_ACCEPT);
    // The depth is 2 here, inside b/d. The first two lead back to the top and the other two must
    // do nothing; if they climbed on, "top" below would land outside the folder.
    for (int i = 0; i < 4; ++i) { // two too many
        send_header(peer_end, pair.a, HDR_UP, false, 0, 0, nullptr);
        EXPECT_FALSE(item());
    }
    send_header(peer_end, pair.a, HDR_FILE, false, 0, 1, "top");
    send_all(peer_end, pair.a, "t", 1);
    EXPECT_FALSE(item());
    EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_ACCEPT);
    send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
    EXPECT_TRUE(item());
    receive_end(rx);

    // Full paths are used, so these checks do not depend on the directory in which the receiving
    // end finished.
    EXPECT_EQ(read_file(dir.path() + "/b/c.txt"), "abc");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/b/d"));
    EXPECT_EQ(read_file(dir.path() + "/top"), "t");
    EXPECT_NE(log.out().find(">>> Entering directory 'b'\n"), std::string::npos);
}

TEST(Receive, UnexpectedTypesAreFatal) {
    for (int32_t type : {0, 5, 6, 7, -1}) {
        TempDir dir;
        CapturedLog log;
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        // The header alone is enough: the type is judged before anything else is expected, so no
        // data follows and no peer thread is needed.
        send_header(peer_end, pair.a, type, false, 0, 0, nullptr);
        OnSocket rx(pair.b);
        log.attach(rx);
        receive_begin(rx);
        // The end of the transfer is an exception, not a return value, and receive_end is still
        // called after it, as after a normal end.
        EXPECT_THROW(receive_item(rx), TransferAborted);
        receive_end(rx);
        // rfind with position 0 looks only at the start of the string, so the message must be the
        // first thing in the log, not just somewhere in it.
        EXPECT_EQ(log.err().rfind(
                      "\nFATAL ERROR: Unexpected header type (" + std::to_string(type) + "): ", 0),
                  0u)
            << log.err();
    }
}

TEST(Receive, PrintedNamesCannotDriveTheTerminal) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    // Holds an escape character and a delete character. Each must be printed as one '?', so the
    // log shows evil?[2J?.txt. The brackets and letters between them are ordinary text and stay.
    const char name[] = "evil\x1b[2J\x7f.txt";
    // The size is 0, so no data has to follow and the answer can stay unread in the socket; one
    // thread is enough.
    send_header(peer_end, pair.a, HDR_FILE, false, 0, 0, name);
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    receive_item(rx);
    receive_end(rx);
#ifdef _WIN32
    // Windows holds no control character in a name: refused aloud, and printed as safely.
    EXPECT_NE(log.err().find("'evil?[2J?.txt'"), std::string::npos) << log.err();
#else
    EXPECT_TRUE(exists(name)); // the name on disk is the peer's, unchanged
    EXPECT_NE(log.out().find("'evil?[2J?.txt'"), std::string::npos) << log.out();
#endif
}

// What each receive returns reaches the disk: a cut keeps every byte that came.
TEST(Receive, ACutKeepsEveryByteThatCame) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    const std::string part = pattern(1000);
    send_header(peer_end, pair.a, HDR_FILE, false, 1000000000, 5000, "f.bin");
    std::thread peer([&] {
        read_answer(peer_end, pair.a);
        // 1000 of the 5000 announced bytes, sent once the answer has shown that the file is open
        // for them.
        send_all(peer_end, pair.a, part.data(), int64_t(part.size()));
        // Closes only the sending direction. The receiving end still gets the 1000 bytes and then
        // finds the end of the stream in the middle of the file.
        plat::shutdown_write(pair.a);
    });
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    EXPECT_THROW(receive_item(rx), TransferAborted);
    peer.join();
    receive_end(rx);
    // Compared with == inside EXPECT_TRUE, so a failure does not print the two contents.
    EXPECT_TRUE(read_file("f.bin") == part);
}

// A kill between a file's last byte and its times leaves it with the writing mark, and it may
// well be read after that: on every system the next transfer gives it its time.
TEST(Receive, ACompleteFileThatAKillLeftGetsItsTime) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    const std::string full = pattern(5000);
    write_file("f.bin", full);
    // The mark is the announced time plus 2^31 seconds: 1000000000 + 2147483648 = 3147483648, with
    // 100 nanoseconds. It is derived from the same time that the header below announces.
    const plat::Time mark{1000000000 + (int64_t(1) << 31), 100};
    ASSERT_TRUE(plat::set_times_at(plat::CURRENT_DIR, "f.bin", mark, {0, plat::OMIT_NSEC}));
    // More than a check of the setup: reading may move the file's access time, and the mark must
    // be recognised after that all the same.
    EXPECT_EQ(read_file("f.bin"), full);

    send_header(peer_end, pair.a, HDR_FILE, false, 1000000000, int64_t(full.size()), "f.bin");
    // The sizes are equal, so the answer is a skip and no data moves. The time must be put right
    // on this path too, not only after a file has been received.
    std::thread sender([&] { EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_SKIP); });
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    EXPECT_FALSE(receive_item(rx));
    sender.join();
    receive_end(rx);
    EXPECT_EQ(mtime_of("f.bin"), 1000000000);
    EXPECT_EQ(read_file("f.bin"), full);
}

TEST(Receive, ADanglingLinkMakesNothingOutsideTheFolder) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
#ifdef _WIN32
    GTEST_SKIP() << "a symbolic link needs a privilege that a test on Windows does not have";
#else
    // A second temporary folder, not entered by the test. A file that appears there can only have
    // been made through the link.
    testkit::TempDir outside;
    const std::string target = outside.path() + "/made";
    // The target does not exist, so the link dangles. An open that creates files and follows links
    // would make the target outside the receiving folder.
    ASSERT_EQ(::symlink(target.c_str(), "x"), 0);
    send_header(peer_end, pair.a, HDR_FILE, false, 0, 3, "x");
    OnSocket rx(pair.b);
    log.attach(rx);
    receive_begin(rx);
    EXPECT_FALSE(receive_item(rx));
    receive_end(rx);
    // The answer was left in the socket and is read after the fact. As it is a skip, the three
    // announced bytes are never owed.
    EXPECT_EQ(read_answer(peer_end, pair.a).type, HDR_SKIP);
    EXPECT_FALSE(exists(target));
    // This is the system's text for ELOOP, the error that an open with O_NOFOLLOW gives on a
    // symbolic link.
    EXPECT_NE(log.err().find("ERROR: Cannot open file 'x': Too many levels of symbolic links"),
              std::string::npos)
        << log.err();
#endif
}

// The pause of a rate limit at the end of a file is where a stop may come: the file is
// complete by then and keeps its time, or the next transfer would skip it with the wrong one.
TEST(Receive, AFileCompleteBeforeAStopKeepsItsTime) {
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    OnSocket rx(pair.b);
    log.attach(rx);
    // Takes the place of the real pause, so the test does not wait. It asks for the stop only once
    // the bytes done equal the total; pauses in the middle of the file pass without effect.
    rx.state().sleep = [](TransferState& t, int64_t) {
        if (t.progress.done_bytes == t.progress.total_size)
            t.request_stop();
    };
    // Without a limit there would be no pause, the hook above would not run and no stop would be
    // asked for.
    rx.state().progress.rate_limit = 65536;
    const std::string data = pattern(3 * BLOCK_SIZE);
    send_header(peer_end, pair.a, HDR_FILE, false, 1500000000, int64_t(data.size()), "t.bin");
    std::thread peer([&] {
        read_answer(peer_end, pair.a);
        send_all(peer_end, pair.a, data.data(), int64_t(data.size()));
    });
    receive_begin(rx);
    try {
        // Both ways out are accepted, a return or an exception; if it is an exception, it must be
        // marked as a stop and not as a fatal error.
        receive_item(rx);
    } catch (const TransferAborted& aborted) {
        EXPECT_TRUE(aborted.stopped);
    }
    peer.join();
    receive_end(rx);
    // Shows that the hook did run with the file complete. Without this the checks below would also
    // pass in a transfer that was never stopped.
    EXPECT_TRUE(rx.state().stop_requested());
    EXPECT_TRUE(read_file("t.bin") == data);
    EXPECT_EQ(mtime_of("t.bin"), 1500000000);
}

// The peer's opening of the streamed conversation: "d.bin" carries the offer and goes the
// one-answer way, then the confirmation, and the file's mode and digest; the answer's value
// goes to *accepted.
void open_with_first_file(TransferState& peer, int sock, const std::string& data,
                          int32_t confirmation, int32_t mode, const DigestBytes& digest,
                          int32_t* accepted = nullptr) {
    // The flag carries the offer. The file still goes the one-answer way, so its data follows the
    // answer directly, without a data header or a digest behind it.
    send_header(peer, sock, HDR_FILE, true, 1500000000, int64_t(data.size()), "d.bin");
    // The data must wait for this answer. It is then sent from the start, which fits only a folder
    // that has no "d.bin" yet.
    recv_header(peer, sock, nullptr, accepted, nullptr, nullptr);
    send_all(peer, sock, data.data(), int64_t(data.size()));
    send_header(peer, sock, HDR_STREAM, false, confirmation, 0, nullptr);
    // Brings what the one-answer way had no place for: the mode, with the MODE_KNOWN bit beside
    // the permission bits, and the length of the digest that follows.
    send_header(peer, sock, HDR_FIRST, false, MODE_KNOWN | mode, DIGEST_SIZE, nullptr);
    send_all(peer, sock, digest.data(), DIGEST_SIZE);
}

// Between two Ferrik ends a file whose digest differs comes again from its start, once: the
// second sending either matches, or the file is an error and is left empty (a correct start).
// A sending end that puts the end ahead of the outcomes sends it again behind that end, then a
// last end; one that does not, before its only end.
class DigestAgain : public testing::TestWithParam<std::tuple<bool, bool>> {};

// Sends the same right data both times and varies only the digest. The four runs cross the second
// digest, right or wrong, with the place of the end, before or after the outcomes.
TEST_P(DigestAgain, AFileComesAgainOnceAndASecondDifferenceIsAnError) {
    const auto [second_matches, end_ahead] = GetParam();
    TempDir dir;
    CapturedLog log;
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    OnSocket rx(pair.b);
    log.attach(rx);
    const std::string data = pattern(5000);
    Digest sum;
    sum.add(data.data(), data.size());
    const DigestBytes right = sum.value();
    DigestBytes wrong = right;
    // One flipped bit. The content that arrives is right, so the difference is decided by
    // comparing digests alone.
    wrong[3] ^= 1;
    int32_t accepted = 0, first = -1, second = -1;
    std::string why;
    std::thread peer([&] {
        open_with_first_file(peer_end, pair.a, data,
                             STREAM_EXTRAS | (end_ahead ? STREAM_EARLY_END : 0), 0600, wrong,
                             &accepted);
        // This end goes out while the file's outcome is still unknown. The receiving loop must not
        // stop at it, since the file is about to be asked for again.
        if (end_ahead)
            send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
        int32_t type = recv_header(peer_end, pair.a, nullptr, &first, nullptr, nullptr);
        EXPECT_EQ(type, HDR_OUTCOME);
        // Carries the mode and size but no name: the file is known from the outcome that asked for
        // it. Data and digest follow at once, with no answer in between.
        send_header(peer_end, pair.a, HDR_AGAIN, false, MODE_KNOWN | 0600, int64_t(data.size()),
                    nullptr);
        send_all(peer_end, pair.a, data.data(), int64_t(data.size()));
        send_all(peer_end, pair.a, (second_matches ? right : wrong).data(), DIGEST_SIZE);
        // The last end, sent before the second outcome is read. In the other order the only end
        // waits until that outcome has come.
        if (end_ahead)
            send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
        char text[NAME_BUFFER] = {};
        type = recv_header(peer_end, pair.a, nullptr, &second, nullptr, text);
        EXPECT_EQ(type, HDR_OUTCOME);
        why = text;
        if (!end_ahead)
            send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
    });
    receive_begin(rx);
    while (!receive_item(rx)) {
    }
    peer.join();
    receive_end(rx);

    // The answer's value holds a kind under the mask ACCEPT_KIND and separate bits beside it. The
    // receiving end sets ACCEPT_EARLY_END in all four runs; whether it is used depends on the
    // sender's confirmation.
    EXPECT_EQ(accepted & ACCEPT_KIND, ACCEPT_STREAM_EXTRAS);
    EXPECT_NE(accepted & ACCEPT_EARLY_END, 0);
    EXPECT_EQ(first, OUTCOME_DIFFERS);
    const std::string out = log.out(), err = log.err();
    EXPECT_NE(out.find("--- Digest of 'd.bin' differs from the sent file's: receiving it again "
                       "from its start\n"),
              std::string::npos)
        << out;
    if (second_matches) {
        EXPECT_EQ(second, OUTCOME_STORED);
        EXPECT_TRUE(read_file("d.bin") == data);
        EXPECT_EQ(mtime_of("d.bin"), 1500000000);
        EXPECT_EQ(err, "");
#ifndef _WIN32 // Windows files have no permission bits to apply
        // The mode that came after the one-answer way's data is applied all the same.
        struct stat st {};
        ASSERT_EQ(::stat("d.bin", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    } else {
        EXPECT_EQ(second, OUTCOME_FAILED);
        EXPECT_EQ(why, "Content differs from the sent file");
        // An empty file is resumed from offset 0 by the next transfer. Left at its full 5000 bytes
        // it would be skipped as complete, with content known to differ.
        EXPECT_EQ(read_file("d.bin"), "");
        EXPECT_NE(err.find("ERROR: Cannot write file 'd.bin': Content differs from the sent file"),
                  std::string::npos)
            << err;
    }
}

// Two booleans give four tests, with names such as Matches_EndAhead and Differs_EndLast.
INSTANTIATE_TEST_SUITE_P(Second, DigestAgain, testing::Combine(testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Matches" : "Differs") +
                                    (std::get<1>(info.param) ? "_EndAhead" : "_EndLast");
                         });

// Behind an end that came ahead of the outcomes only the files asked again and a last end may
// come; without that order an end is the last, and nothing may still be owed.
TEST(DigestAgain, WhatComesAfterAnEndIsHeldToTheOrderAgreed) {
    // In the first two rows the fault lies in what follows an allowed early end. In the third
    // nothing follows, because the end itself comes too soon; 0 stands for that.
    const struct {
        const char* label;
        bool end_ahead;
        int32_t after_end; // what the sending end sends once the outcome asked again
    } cases[] = {{"a new file behind the end", true, HDR_FILE},
                 {"a second end owed the file", true, HDR_END},
                 {"an end with a file still owed", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        CapturedLog log;
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        OnSocket rx(pair.b);
        log.attach(rx);
        const std::string data = pattern(5000);
        DigestBytes wrong{};
        std::thread peer([&] {
            open_with_first_file(peer_end, pair.a, data,
                                 STREAM_EXTRAS | (c.end_ahead ? STREAM_EARLY_END : 0), 0600, wrong);
            // With the early end agreed this is in order, and the file may still be owed behind
            // it. Without that agreement it is the header that must be refused.
            send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
            if (c.after_end)
                send_header(peer_end, pair.a, c.after_end, false, 1500000000, 3, "late");
            char rest[4096];
            // Reads and drops whatever the receiving end still sends, until the connection ends,
            // so that the peer's thread finishes only after the other side is done.
            while (plat::receive(pair.a, rest, sizeof rest, true).count > 0) {
            }
        });
        receive_begin(rx);
        EXPECT_THROW(
            {
                while (!receive_item(rx)) {
                }
            },
            TransferAborted);
        // Has to come before the join: the peer's thread is reading until the connection ends, and
        // without this it would wait forever.
        plat::shutdown_both(pair.b);
        peer.join();
        receive_end(rx);
        // The type that the message must name: the header sent behind the end, or the end itself
        // where nothing followed it.
        const int32_t type = c.after_end ? c.after_end : HDR_END;
        EXPECT_NE(
            log.err().find("FATAL ERROR: Unexpected header type (" + std::to_string(type) + "): "),
            std::string::npos)
            << log.err();
        EXPECT_FALSE(exists("late"));
    }
}

// A small file of the streamed part is written on a writer thread: one whose digest differs
// there comes again all the same, and the lines, outcomes and file are those of the transfer's
// own thread.
TEST(DigestAgain, AStreamedFileOnAWriterThreadComesAgainAsOnTheTransfersThread) {
    std::string logs[2];
    // With 0 the transfer's own thread writes the files, with 4 there are writer threads. Each run
    // leaves its log in logs[0] or logs[1] for the comparison after the loop.
    for (int writers : {0, 4}) {
        SCOPED_TRACE(std::to_string(writers) + " writers");
        TempDir dir;
        CapturedLog log;
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        OnSocket rx(pair.b);
        log.attach(rx);
        rx.state().writers = writers;
        const std::string first = pattern(3000), data = pattern(5000);
        auto digest_of = [](const std::string& bytes) {
            Digest sum;
            sum.add(bytes.data(), bytes.size());
            return sum.value();
        };
        const DigestBytes right = digest_of(data);
        DigestBytes wrong = right;
        wrong[7] ^= 1;
        std::vector<int32_t> outcomes;
        std::thread peer([&] {
            // Reads what comes until the answer to the streamed file or the next outcome.
            auto read_until = [&](int32_t wanted) {
                // Outcomes may arrive before the header that is waited for, so they are collected
                // on the way. A type of 0 or below also ends the wait.
                for (;;) {
                    int32_t value = 0;
                    const int32_t type =
                        recv_header(peer_end, pair.a, nullptr, &value, nullptr, nullptr);
                    if (type == HDR_OUTCOME)
                        outcomes.push_back(value);
                    if (type == wanted || type <= 0)
                        return;
                }
            };
            // The first file's digest is right, so its outcome is OUTCOME_STORED and only "s.bin"
            // has to come again.
            open_with_first_file(peer_end, pair.a, first, STREAM_EXTRAS, 0644, digest_of(first));
            send_header(peer_end, pair.a, HDR_FILE, false, 1500000100, int64_t(data.size()),
                        "s.bin");
            read_until(HDR_ACCEPT);
            // In one piece, so that the receiving end has it all when it looks.
            HeaderBlock block;
            // encode_header fills a block instead of sending it, so header, 5000 bytes of data and
            // digest can be joined and leave in one send.
            encode_header(block, HDR_DATA, false, MODE_KNOWN | 0640, int64_t(data.size()), nullptr);
            std::string piece(reinterpret_cast<const char*>(block.bytes), HeaderBlock::SIZE);
            piece += data;
            piece.append(reinterpret_cast<const char*>(wrong.data()), DIGEST_SIZE);
            send_all(peer_end, pair.a, piece.data(), int64_t(piece.size()));
            // The two outcomes awaited are those of "d.bin" and of the first sending of "s.bin".
            // The file is sent again only after its own outcome has come.
            while (outcomes.size() < 2)
                read_until(HDR_OUTCOME);
            send_header(peer_end, pair.a, HDR_AGAIN, false, MODE_KNOWN | 0640, int64_t(data.size()),
                        nullptr);
            send_all(peer_end, pair.a, data.data(), int64_t(data.size()));
            send_all(peer_end, pair.a, right.data(), DIGEST_SIZE);
            while (outcomes.size() < 3)
                read_until(HDR_OUTCOME);
            send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
        });
        receive_begin(rx);
        while (!receive_item(rx)) {
        }
        peer.join();
        receive_end(rx);

        // Stored for "d.bin", then differs and stored for "s.bin". The order is part of the check,
        // as an outcome names no file here and is matched by its place.
        EXPECT_EQ(outcomes,
                  (std::vector<int32_t>{OUTCOME_STORED, OUTCOME_DIFFERS, OUTCOME_STORED}));
        EXPECT_EQ(log.err(), "");
        EXPECT_TRUE(read_file("s.bin") == data);
        EXPECT_EQ(mtime_of("s.bin"), 1500000100);
        // Speeds and durations change from run to run, so they are replaced before the logs are
        // compared: text such as " 12.3 M/s" or "in 0:01 (" becomes "#".
        logs[writers > 0] = std::regex_replace(
            log.out(), std::regex(R"( *>?[0-9]+\.[0-9] [BKMG]/s|in [0-9:]+ \()"), "#");
        EXPECT_NE(logs[writers > 0].find("--- Digest of 's.bin' differs from the sent file's"),
                  std::string::npos)
            << logs[writers > 0];
    }
    EXPECT_EQ(logs[1], logs[0]);
}

// The end goes right behind the last data only to a receiving end that takes it there: a file
// that it asks again then follows the end, with a last end. Any other gets the end once every
// outcome is in. The lines are the same either way.
TEST(DigestAgain, TheEndGoesAheadOfTheOutcomesOnlyToAnEndThatTakesIt) {
    // Here the sending end is under test, and the thread plays a receiving end that does or does
    // not say that it takes an early end. It records the order of the headers that come after the
    // first digest.
    std::string lines[2];
    for (bool end_ahead : {false, true}) {
        SCOPED_TRACE(end_ahead ? "end ahead" : "end last");
        TempDir dir;
        CapturedLog log;
        const std::string data = pattern(3000);
        write_file("f.bin", data);
        SocketPair pair;
        TransferState peer_end;
        int32_t confirmation = -1;
        std::vector<int32_t> order; // what came after the first file's digest
        std::thread peer([&] {
            auto skip = [&](int64_t n) {
                std::string bytes(static_cast<std::size_t>(n), '\0');
                recv_all(peer_end, pair.b, bytes.data(), n);
            };
            // Takes the next header into the order, passing over totals. Behind HDR_AGAIN it also
            // reads the data and the digest; left in the socket, they would be taken for the next
            // header.
            auto next = [&] {
                for (;;) {
                    int64_t size = 0;
                    const int32_t type =
                        recv_header(peer_end, pair.b, nullptr, nullptr, &size, nullptr);
                    if (type == HDR_TOTALS)
                        continue;
                    order.push_back(type);
                    if (type == HDR_AGAIN)
                        skip(size + DIGEST_SIZE);
                    return;
                }
            };
            int64_t size = 0;
            recv_header(peer_end, pair.b, nullptr, nullptr, &size, nullptr);
            // Takes up the offer with offset 0, so the whole file follows. The one bit that
            // differs between the runs is ACCEPT_EARLY_END.
            send_header(peer_end, pair.b, HDR_ACCEPT, true,
                        ACCEPT_STREAM_EXTRAS | (end_ahead ? ACCEPT_EARLY_END : 0), 0, nullptr);
            skip(size);
            recv_header(peer_end, pair.b, nullptr, &confirmation, nullptr, nullptr);
            recv_header(peer_end, pair.b, nullptr, nullptr, &size, nullptr); // HDR_FIRST
            skip(size);
            // No outcome has been sent at this point, so if the sending end held its end back,
            // both sides would wait for each other here.
            if (end_ahead)
                next(); // no outcome has gone yet
            // The data came through unharmed; the claim that it differs is what makes the sending
            // end send the file again.
            send_header(peer_end, pair.b, HDR_OUTCOME, false, OUTCOME_DIFFERS, 0, nullptr);
            next();
            if (end_ahead)
                next();
            send_header(peer_end, pair.b, HDR_OUTCOME, false, OUTCOME_STORED, 0, nullptr);
            if (!end_ahead)
                next();
        });
        OnSocket tx(pair.a);
        log.attach(tx);
        std::string item = "f.bin";
        send_item(tx, item.data());
        // Returns true when it has sent the end itself. Otherwise the caller has to send it, as
        // below; the result must agree with what the peer offered.
        const bool end_sent = stream_finish(tx);
        if (!end_sent)
            send_header(tx, pair.a, HDR_END, false, 0, 0, nullptr);
        peer.join();
        EXPECT_EQ(end_sent, end_ahead);
        EXPECT_EQ((confirmation & STREAM_EARLY_END) != 0, end_ahead);
        // An early end is followed by the file again and a second, last end. In the other order
        // there is one end, after the file.
        const std::vector<int32_t> ahead{HDR_END, HDR_AGAIN, HDR_END}, last{HDR_AGAIN, HDR_END};
        EXPECT_EQ(order, end_ahead ? ahead : last);
        EXPECT_EQ(log.err(), "");
        lines[end_ahead] = std::regex_replace(
            log.out(), std::regex(R"( *>?[0-9]+\.[0-9] [BKMG]/s|in [0-9:]+ \()"), "#");
    }
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_NE(lines[1].find("--- Digest of 'f.bin' differs at the peer: sending it again from its "
                            "start\n"),
              std::string::npos)
        << lines[1];
}

// base_name cuts trailing separators off in the caller's buffer and returns a pointer into it, so
// both the returned name and the changed path are checked. "C:/data/photos/" becomes
// "C:/data/photos" and gives "photos"; "///" becomes empty.
TEST(BaseName, StripsSeparatorsInPlace) {
    struct Case {
        const char* path;
        const char* base;
        const char* stripped;
    } cases[] = {{"C:/data/photos/", "photos", "C:/data/photos"},
                 {"a\\b/c", "c", "a\\b/c"},
#ifdef _WIN32
                 {"by\\x2duuid.swap", "x2duuid.swap", "by\\x2duuid.swap"},
#else
                 // Only '/' separates: a backslash is part of a name.
                 {"by\\x2duuid.swap", "by\\x2duuid.swap", "by\\x2duuid.swap"},
#endif
                 {"notes.txt", "notes.txt", "notes.txt"},
                 {"///", "", ""},
                 {"C:name", "C:name", "C:name"}};
    for (const Case& c : cases) {
        // A fresh writable copy for each case, because the call changes the text it is given.
        std::string text = c.path;
        char* base = base_name(text.data());
        EXPECT_STREQ(base, c.base) << c.path;
        // Compared as a C string: the cut puts an end into the characters, but the std::string
        // does not know of its new length.
        EXPECT_STREQ(text.c_str(), c.stripped) << c.path;
    }
}

// The sending side's headers, as a peer sees them.
struct Seen {
    int32_t type;
    std::string name;
    int64_t size;
    // For a file this is the modification time, which is why a test can expect it to be above 0.
    int32_t value;
};

// Plays a receiving peer that accepts (or skips, by name) and records what came.
std::vector<Seen> play_receiver(int sock, const std::vector<std::string>& skip = {}) {
    TransferState peer_end;
    std::vector<Seen> seen;
    for (;;) {
        Seen s;
        char name[NAME_BUFFER];
        s.type = recv_header(peer_end, sock, nullptr, &s.value, &s.size, name);
        s.name = name;
        seen.push_back(s);
        // The last header is recorded before the return, also when it is a failure with a type of
        // 0 or below, so the caller can see from back() how the conversation ended.
        if (s.type == HDR_END || s.type <= 0)
            return seen;
        // Only files and directories are answered. An answer to any other header would be read by
        // the sender as the one to its next item.
        if (s.type == HDR_FILE || s.type == HDR_DIR) {
            bool skipped = std::find(skip.begin(), skip.end(), s.name) != skip.end();
            // The flag stays false, so an offer of the streamed conversation is not taken up and
            // one answer per item remains the rule.
            send_header(peer_end, sock, skipped ? HDR_SKIP : HDR_ACCEPT, false, 0, 0, nullptr);
            if (s.type == HDR_FILE && !skipped) {
                // The answer gave offset 0, so exactly the announced size follows. It has to be
                // read in full before the next header can be found.
                std::string data(static_cast<std::size_t>(s.size), '\0');
                recv_all(peer_end, sock, data.data(), s.size);
            }
        }
    }
}

// Runs the sending side on this thread against play_receiver on another, and returns the headers
// that it saw.
std::vector<Seen> send_items(CapturedLog& log, const std::vector<std::string>& items,
                             const std::vector<std::string>& skip = {}) {
    SocketPair pair;
    std::vector<Seen> seen;
    std::thread peer([&] { seen = play_receiver(pair.b, skip); });
    OnSocket tx(pair.a);
    log.attach(tx);
    // Each item is copied, as send_item wants a writable buffer.
    for (std::string item : items)
        send_item(tx, item.data());
    // send_item leaves the conversation open for more items, so the end is sent here.
    // play_receiver returns on it, and only after the join may the list be read.
    send_header(tx, pair.a, HDR_END, false, 0, 0, nullptr);
    peer.join();
    return seen;
}

// Turns the headers into one line for comparison, such as "1:a.txt 2:b 3: 4: ". The space after
// each name lets a search for "1:x " match that name alone.
std::string types_of(const std::vector<Seen>& seen) {
    std::string out;
    for (const Seen& s : seen)
        out += std::to_string(s.type) + ":" + s.name + " ";
    return out;
}

TEST(Send, ConversationOfAFileAndATree) {
    TempDir dir;
    CapturedLog log;
    write_file("a.txt", "hello");
    std::filesystem::create_directories("b/d");
    write_file("b/c.txt", pattern(65537));
    char cwd_before[4096];
    ASSERT_TRUE(getcwd(cwd_before, sizeof cwd_before));

    // The slash at the end of "b/" must not reach the peer: the directory is announced as "b". The
    // walk must also leave the current directory as it was.
    std::vector<Seen> seen = send_items(log, {"a.txt", "b/"});
    char cwd_after[4096];
    ASSERT_TRUE(getcwd(cwd_after, sizeof cwd_after));
    EXPECT_STREQ(cwd_before, cwd_after);

    std::string order = types_of(seen);
    // Within b the listing decides the order of c.txt and d.
    EXPECT_TRUE(order == "1:a.txt 2:b 1:c.txt 2:d 3: 3: 4: " ||
                order == "1:a.txt 2:b 2:d 3: 1:c.txt 3: 4: ")
        << order;
    EXPECT_EQ(seen[0].size, 5);
    EXPECT_GT(seen[0].value, 0);
    EXPECT_NE(log.out().find(">>> Entering directory 'b'\n"), std::string::npos);
}

TEST(Send, DeclinedDirectorySendsNothingOfIt) {
    TempDir dir;
    CapturedLog log;
    std::filesystem::create_directories("top/skipme/inner");
    write_file("top/skipme/x", "x");
    write_file("top/z", "z");
    // The peer declines by name at any depth, so "top" is accepted and "skipme" inside it is not.
    std::vector<Seen> seen = send_items(log, {"top"}, {"skipme"});
    EXPECT_EQ(types_of(seen).find("inner"), std::string::npos);
    EXPECT_EQ(types_of(seen).find("1:x "), std::string::npos);
    // The file beside the declined directory must still come; without this check a walk that
    // stopped at the skip would pass.
    EXPECT_NE(types_of(seen).find("1:z "), std::string::npos);
    EXPECT_NE(log.out().find("--- Skipping directory 'skipme'\n"), std::string::npos);
}

TEST(Send, BadItemsAreReportedAndTheWalkGoesOn) {
    TempDir dir;
    CapturedLog log;
    std::filesystem::create_directories("t/sub");
    write_file("t/ok", "ok");
#ifndef _WIN32 // no FIFOs there, and links need a privilege
    // A FIFO is neither a file nor a directory. Opening one to read can block until something
    // opens it to write, so a careless open would hang the test.
    ASSERT_EQ(mkfifo("t/pipe", 0644), 0);
    // The link leads from t/sub back to t. If it were followed, the walk would go down through
    // t/sub/up/sub/up without an end of its own.
    std::filesystem::create_directory_symlink("..", "t/sub/up"); // back to t
#endif
    // The missing item comes first, so the files seen from "t" show that its error did not end the
    // transfer.
    std::vector<Seen> seen = send_items(log, {"missing.txt", "t"});
    std::string order = types_of(seen);
    EXPECT_NE(order.find("1:ok "), std::string::npos);
    // Neither name may be announced at all: the errors are found before a header goes out, and the
    // peer never learns of these items.
    EXPECT_EQ(order.find("pipe"), std::string::npos);
    EXPECT_EQ(order.find("up"), std::string::npos);
    EXPECT_EQ(seen.back().type, HDR_END);
    std::string err = log.err();
    const std::string no_such = "No such file or directory\n";
    EXPECT_NE(err.find("ERROR: Cannot stat item 'missing.txt': " + no_such), std::string::npos)
        << err;
#ifndef _WIN32
    EXPECT_NE(err.find("ERROR: Cannot open file 'pipe': "), std::string::npos) << err;
    EXPECT_NE(err.find("ERROR: Cannot change to dir 'up': "), std::string::npos) << err;
#endif
}

TEST(Send, OutOfRangeOffsetIsFatal) {
    TempDir dir;
    CapturedLog log;
    write_file("f", "12345");
    // The file has 5 bytes, so 0 to 5 are places within it or at its end. These are the nearest
    // values outside on either side.
    for (int64_t offset : {int64_t(-1), int64_t(6)}) {
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        std::thread peer([&] {
            recv_header(peer_end, pair.b, nullptr, nullptr, nullptr, nullptr);
            // An acceptance that asks for data from an impossible place; the sending end has to
            // refuse it before a byte of the file goes out.
            send_header(peer_end, pair.b, HDR_ACCEPT, false, 0, offset, nullptr);
        });
        std::string item = "f";
        OnSocket tx(pair.a);
        log.attach(tx);
        EXPECT_THROW(send_item(tx, item.data()), TransferAborted);
        peer.join();
    }
    EXPECT_NE(log.err().find("FATAL ERROR: Could not seek file 'f': "), std::string::npos);
}

TEST(Send, ResumeSendsOnlyTheRest) {
    TempDir dir;
    CapturedLog log;
    const std::string full = pattern(5000);
    write_file("r.bin", full);
    SocketPair pair;
    TransferState peer_end;
    log.attach(peer_end);
    std::string got;
    std::thread peer([&] {
        int64_t size = 0;
        recv_header(peer_end, pair.b, nullptr, nullptr, &size, nullptr);
        // Asks for the file from byte 1000 on, so 4000 of the 5000 bytes are left to come.
        send_header(peer_end, pair.b, HDR_ACCEPT, false, 0, 1000, nullptr);
        got.resize(4000);
        recv_all(peer_end, pair.b, got.data(), 4000);
    });
    std::string item = "r.bin";
    OnSocket tx(pair.a);
    log.attach(tx);
    send_item(tx, item.data());
    peer.join();
    // Besides the length this proves the place: data sent from the start would differ from the
    // first byte on.
    EXPECT_EQ(got, full.substr(1000));
}

} // namespace

namespace {

// The receiving end, taken into the streamed conversation by a directory's offer.
void begin_streamed(TransferState& peer_end, int sock) {
    // The confirmation goes out without waiting for the answer. Value 0 asks for the streamed
    // conversation without the extras, and the receiving end is inside "d" from then on.
    send_header(peer_end, sock, HDR_DIR, true, 1, 0, "d");
    send_header(peer_end, sock, HDR_STREAM, false, 0, 0, nullptr);
}

using testkit::set_immutable;

} // namespace

// Headers that no sound peer sends end the transfer, or get their own error text, in both
// conversations.
TEST(LaxHeaders, ANegativeSizeIsFatal) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "plain");
        TempDir dir;
        CapturedLog log;
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        if (streamed)
            begin_streamed(peer_end, pair.a);
        send_header(peer_end, pair.a, HDR_FILE, false, 1200000000, -5, "neg");
        plat::shutdown_write(pair.a); // a receiving end that waits for more finds none
        OnSocket rx(pair.b);
        log.attach(rx);
        receive_begin(rx);
        try {
            while (!receive_item(rx)) {
            }
            // Reached only if the loop ended normally, which would mean that the bad header was
            // accepted or passed over.
            ADD_FAILURE() << "no fatal error";
        } catch (const TransferAborted& aborted) {
            // A fatal error and a requested stop share one exception type; this flag tells them
            // apart.
            EXPECT_FALSE(aborted.stopped);
        }
        receive_end(rx);
        EXPECT_NE(log.err().find("\nFATAL ERROR: Invalid file header for 'neg' (size -5): Negative "
                                 "announced size\n"),
                  std::string::npos)
            << log.err();
        // Two places are checked, as the plain run receives into the folder itself and the
        // streamed one into "d".
        EXPECT_FALSE(exists("neg"));
        EXPECT_FALSE(exists("d/neg"));
    }
}

TEST(LaxHeaders, AStreamedAnswerOfAnotherKindIsFatal) {
    // The header sent here stands where an acceptance or a skip for "second.txt" is due, so types
    // that are valid elsewhere in the conversation must be refused too.
    for (int32_t type : {int32_t(HDR_FILE), int32_t(HDR_END), int32_t(HDR_DATA), 0}) {
        SCOPED_TRACE(type);
        TempDir dir;
        CapturedLog log;
        write_file("first.txt", "first");
        write_file("second.txt", "second");
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        std::thread peer([&] {
            int flag = 0;
            recv_header(peer_end, pair.b, &flag, nullptr, nullptr, nullptr);
            send_header(peer_end, pair.b, HDR_ACCEPT, true, 1, 0, nullptr); // the offer taken up
            char data[5];
            // The first file still goes the one-answer way: its five bytes come directly behind
            // the acceptance.
            recv_all(peer_end, pair.b, data, 5);
            recv_header(peer_end, pair.b, nullptr, nullptr, nullptr, nullptr); // HDR_STREAM
            recv_header(peer_end, pair.b, nullptr, nullptr, nullptr, nullptr); // second.txt
            send_header(peer_end, pair.b, type, false, 0, 0, nullptr);
            char rest[4096];
            // Keeps reading until the connection ends, so that whatever the sending end still
            // sends does not block it.
            while (plat::receive(pair.b, rest, sizeof rest, true).count > 0) {
            }
        });
        OnSocket tx(pair.a);
        log.attach(tx);
        // In the streamed conversation items go out ahead of their answers, so the bad one may be
        // noticed while sending or only in stream_finish. Both calls are inside the check.
        EXPECT_THROW(
            {
                for (std::string item : {"first.txt", "second.txt"})
                    send_item(tx, item.data());
                stream_finish(tx);
            },
            TransferAborted);
        // The sender goes first, while its socket is still open. The shutdown after it ends the
        // peer's reading loop, without which the join would not return.
        tx.state().sender.reset();
        plat::shutdown_both(pair.a);
        peer.join();
        EXPECT_NE(log.err().find("\nFATAL ERROR: Unexpected header type (" + std::to_string(type) +
                                 "): "),
                  std::string::npos)
            << log.err();
        // An unexpected answer must not be taken for a skip, which would lose the file with no
        // more than a harmless line in the log.
        EXPECT_EQ(log.out().find("Skipping file 'second.txt'"), std::string::npos) << log.out();
    }
}

// The directory that could not be made says why, not why the next call failed.
TEST(LaxHeaders, AFailedDirectoryCreationHasItsOwnErrorText) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "streamed" : "plain");
        TempDir dir;
        CapturedLog log;
        std::filesystem::create_directory("locked");
        // The immutable flag holds even for a privileged user, whom permission bits would not
        // stop. Where it cannot be set, the failure cannot be brought about and the test is
        // skipped.
        if (!set_immutable("locked", true))
            GTEST_SKIP() << "this file system cannot make a directory immutable";
        SocketPair pair;
        TransferState peer_end;
        log.attach(peer_end);
        if (streamed) {
            send_header(peer_end, pair.a, HDR_DIR, true, 1, 0, "locked");
            send_header(peer_end, pair.a, HDR_STREAM, false, 0, 0, nullptr);
        } else {
            send_header(peer_end, pair.a, HDR_DIR, false, 0, 0, "locked");
        }
        // "locked" exists and can be entered; it is the making of "sub" inside it that fails.
        send_header(peer_end, pair.a, HDR_DIR, false, 0, 0, "sub");
        send_header(peer_end, pair.a, HDR_END, false, 0, 0, nullptr);
        OnSocket rx(pair.b);
        log.attach(rx);
        receive_begin(rx);
        while (!receive_item(rx)) {
        }
        receive_end(rx);
        // Cleared before the temporary folder is removed at the end of the round, as an immutable
        // directory cannot be deleted.
        set_immutable("locked", false);
        // "Operation not permitted" comes from making the directory. Entering it afterwards would
        // fail with "No such file or directory" and hide the cause.
        EXPECT_NE(log.err().find("ERROR: Cannot change to dir 'sub': Operation not permitted\n"),
                  std::string::npos)
            << log.err();
    }
}
