// SPDX-License-Identifier: MIT
// Which conversation two ferrik-cli processes speak, read from the bytes that a relay
// between them recorded: streamed between two that can, and with --plain at either end the
// one-answer-per-file conversation, byte for byte except the flag of the offer.
#include "harness.h"

#include "engine/digest.h"
#include "engine/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace engine;
using namespace engine::robust;
namespace fs = std::filesystem;

namespace {

struct Header {
    int32_t type;
    int32_t raw_value; // the field as sent; negative when the flag is set
    int64_t size;
    std::size_t at; // in its own stream
};

Header header_at(const std::string& stream, std::size_t at) {
    if (at + HeaderBlock::SIZE > stream.size())
        throw std::runtime_error("stream ends inside a header at " + std::to_string(at));
    HeaderBlock block;
    std::memcpy(block.bytes, stream.data() + at, HeaderBlock::SIZE);
    int64_t size = 0;
    int32_t type = decode_header(block, nullptr, nullptr, &size, nullptr);
    const unsigned char* v = block.bytes + 4;
    int32_t raw = static_cast<int32_t>(uint32_t(v[0]) << 24 | uint32_t(v[1]) << 16 |
                                       uint32_t(v[2]) << 8 | uint32_t(v[3]));
    return {type, raw, size, at};
}

// Both streams read to their last byte: one answer per file and directory, data after each
// accepted file's answer, and after an HDR_STREAM the sending end's frames.
struct Reading {
    std::vector<Header> sent, answers;
    std::vector<Header> outcomes; // between two Ferrik ends, among the answers
    bool streamed = false;
    bool extras = false; // the confirmation said that the ends tell each other more
};

Reading read_conversation(const std::string& receiver, const std::string& sender) {
    Reading r;
    std::size_t s = 0, a = 0;
    auto outcomes = [&] {
        while (r.extras && a < receiver.size() && header_at(receiver, a).type == HDR_OUTCOME) {
            r.outcomes.push_back(header_at(receiver, a));
            a += HeaderBlock::SIZE;
        }
    };
    auto answer = [&] {
        outcomes();
        r.answers.push_back(header_at(receiver, a));
        a += HeaderBlock::SIZE;
        return r.answers.back();
    };
    for (;;) {
        Header h = header_at(sender, s);
        r.sent.push_back(h);
        s += HeaderBlock::SIZE;
        if (h.type == HDR_END)
            break;
        if (h.type == HDR_STREAM && !r.streamed) {
            r.streamed = true;
            r.extras = (h.raw_value & STREAM_EXTRAS) != 0;
            continue;
        }
        if (r.streamed) {
            // Between two Ferrik ends a digest follows each file's data.
            const std::size_t digest = r.extras ? DIGEST_SIZE : 0;
            if (h.type == HDR_DATA || h.type == HDR_AGAIN)
                s += static_cast<std::size_t>(h.size) + digest;
            else if (h.type == HDR_FIRST)
                s += static_cast<std::size_t>(h.size);
            else if (h.type == HDR_FILE || h.type == HDR_DIR)
                answer();
            continue;
        }
        if (h.type != HDR_FILE && h.type != HDR_DIR)
            continue;
        Header reply = answer();
        if (h.type == HDR_FILE && reply.type == HDR_ACCEPT)
            s += static_cast<std::size_t>(h.size - reply.size);
    }
    outcomes();
    if (s != sender.size() || a != receiver.size())
        throw std::runtime_error("bytes after the end: sender " +
                                 std::to_string(sender.size() - s) + ", receiver " +
                                 std::to_string(receiver.size() - a));
    return r;
}

class Negotiation : public ::testing::Test {
  protected:
    TempDir scratch;
    std::string src = scratch.sub("src");
    std::string logs = scratch.sub("logs");
    int runs = 0;

    void SetUp() override {
        // The first file has time 0 and cannot carry the offer: the directory after it does.
        make_file(src + "/zero", "0", 0);
        make_file(src + "/tree/big.bin", pattern(200000, 1), 1600000000);
        make_file(src + "/tree/small.txt", pattern(300, 2), 1600000100);
        make_file(src + "/tree/sub/empty", "", 1600000200);
        make_file(src + "/last.txt", pattern(5000, 3), 1600000300);
    }

    struct Recorded {
        std::string receiver, sender; // what each end sent
        std::string logs;
    };

    Recorded run(bool plain_sender, bool plain_receiver) {
        ++runs;
        std::string dst = scratch.sub("dst-" + std::to_string(runs));
        Relay::Options recording;
        recording.record = true;
        Relay relay(recording);
        std::vector<std::string> get{
            "get", "-c", "127.0.0.1", "-p", std::to_string(relay.receiver_port()), "-f", dst};
        std::vector<std::string> send{
            "send", "-c", "127.0.0.1", "-p", std::to_string(relay.sender_port()), "-f", src};
        if (plain_receiver)
            get.push_back("--plain");
        if (plain_sender)
            send.push_back("--plain");
        send.insert(send.end(), {"zero", "tree", "last.txt"});
        Cli receiver(get, {logs, std::to_string(runs) + "-get"});
        Cli sender(send, {logs, std::to_string(runs) + "-send"});
        Recorded r;
        int get_status = receiver.wait(), send_status = sender.wait();
        r.logs = receiver.describe() + sender.describe();
        EXPECT_EQ(get_status, 0) << r.logs;
        EXPECT_EQ(send_status, 0) << r.logs;
        EXPECT_TRUE(relay.finish(10));
        // A time of 0 travels as none: that file takes the time of its arrival.
        std::vector<std::string> diff = compare_trees(src, dst);
        diff.erase(std::remove_if(diff.begin(), diff.end(),
                                  [](const std::string& d) {
                                      return d.rfind("modification time ", 0) == 0 &&
                                             d.size() > 6 && d.substr(d.size() - 6) == ": zero";
                                  }),
                   diff.end());
        EXPECT_EQ(diff, std::vector<std::string>{}) << r.logs;
        r.receiver = relay.stream(0);
        r.sender = relay.stream(1);
        return r;
    }
};

TEST_F(Negotiation, TwoFerrikEndsStreamAndPlainAtEitherEndKeepsTheOneAnswerConversation) {
    Recorded both_plain = run(true, true);
    Reading reference = read_conversation(both_plain.receiver, both_plain.sender);
    ASSERT_FALSE(reference.streamed);
    for (const Header& h : reference.sent) {
        EXPECT_TRUE(h.type >= HDR_FILE && h.type <= HDR_END) << h.type;
        EXPECT_GE(h.raw_value, 0) << "a flag from a sending end with --plain, at " << h.at;
    }
    for (const Header& h : reference.answers) {
        EXPECT_TRUE(h.type == HDR_ACCEPT || h.type == HDR_SKIP) << h.type;
        EXPECT_GE(h.raw_value, 0) << "a flag from a receiving end with --plain, at " << h.at;
    }

    // A sending end with --plain offers nothing, so the other end has nothing to accept.
    Recorded plain_sender = run(true, false);
    EXPECT_TRUE(plain_sender.sender == both_plain.sender);
    EXPECT_TRUE(plain_sender.receiver == both_plain.receiver);

    // A receiving end with --plain declines the offer: the bytes differ only in its flag.
    Recorded plain_receiver = run(false, true);
    EXPECT_TRUE(plain_receiver.receiver == both_plain.receiver);
    ASSERT_EQ(plain_receiver.sender.size(), both_plain.sender.size());
    Reading declined = read_conversation(plain_receiver.receiver, plain_receiver.sender);
    EXPECT_FALSE(declined.streamed);
    std::vector<std::size_t> flagged;
    for (const Header& h : declined.sent)
        if (h.raw_value < 0)
            flagged.push_back(h.at);
    ASSERT_EQ(flagged.size(), 1u) << "one offer";
    EXPECT_EQ(header_at(plain_receiver.sender, flagged[0]).type, HDR_DIR)
        << "not the file of time 0";
    for (std::size_t i = 0; i < both_plain.sender.size(); ++i)
        if (i < flagged[0] + 4 || i >= flagged[0] + 8) {
            ASSERT_EQ(plain_receiver.sender[i], both_plain.sender[i]) << "byte " << i;
        }

    // Two ends that can: offer, acceptance, confirmation, then frames.
    Recorded streamed = run(false, false);
    Reading reading = read_conversation(streamed.receiver, streamed.sender);
    ASSERT_TRUE(reading.streamed) << streamed.logs;
    std::size_t offer = 0;
    while (offer < reading.sent.size() && reading.sent[offer].raw_value >= 0)
        ++offer;
    ASSERT_LT(offer + 1, reading.sent.size());
    EXPECT_EQ(reading.sent[offer].type, HDR_DIR);
    EXPECT_EQ(reading.sent[offer + 1].type, HDR_STREAM) << "the confirmation follows the offer";
    // The end ahead of the outcomes, agreed by both, right behind the last data.
    EXPECT_NE(reading.sent[offer + 1].raw_value & STREAM_EARLY_END, 0);
    std::size_t before_end = reading.sent.size() - 2;
    while (before_end > 0 && reading.sent[before_end].type == HDR_TOTALS)
        --before_end;
    EXPECT_EQ(reading.sent[before_end].type, HDR_DATA);
    int accepted = 0, data = 0;
    for (const Header& h : reading.answers)
        accepted += h.raw_value < 0;
    for (const Header& h : reading.sent)
        data += h.type == HDR_DATA;
    EXPECT_EQ(accepted, 1) << "one acceptance";
    EXPECT_EQ(data, 4) << "one frame per file after the offer, the empty one too";
    // What two Ferrik ends tell each other: the outcome of each file whose data came, and the
    // sending end's totals (five files, the one before the offer included).
    ASSERT_TRUE(reading.extras);
    ASSERT_EQ(reading.outcomes.size(), 4u);
    for (const Header& h : reading.outcomes)
        EXPECT_EQ(h.raw_value, OUTCOME_STORED) << h.at;
    std::vector<Header> totals;
    for (const Header& h : reading.sent)
        if (h.type == HDR_TOTALS)
            totals.push_back(h);
    ASSERT_FALSE(totals.empty());
    EXPECT_EQ(totals.back().raw_value, 1) << "complete";
    EXPECT_EQ(totals.back().size, 1 + 200000 + 300 + 0 + 5000);
    for (const Header& h : reference.sent)
        EXPECT_LT(h.type, HDR_OUTCOME) << "none of it with --plain";
}

std::string name_at(const std::string& stream, std::size_t at) {
    HeaderBlock block;
    std::memcpy(block.bytes, stream.data() + at, HeaderBlock::SIZE);
    char name[NAME_BUFFER];
    decode_header(block, nullptr, nullptr, nullptr, name);
    return name;
}

// A name that only some Ferrik ends take is not announced before the peer said whether it
// takes it: the offer goes first, on a directory "." that every peer declines and makes
// nothing of, and the name then travels whole or is refused aloud.
TEST_F(Negotiation, ANameThatOnlyAFerrikEndTakesWaitsForThePeersWord) {
    make_file(src + "/back\\slash", "b", 1600000400);
    for (bool plain_receiver : {true, false}) {
        ++runs;
        std::string dst = scratch.sub("dst-" + std::to_string(runs));
        Relay::Options recording;
        recording.record = true;
        Relay relay(recording);
        std::vector<std::string> get{
            "get", "-c", "127.0.0.1", "-p", std::to_string(relay.receiver_port()), "-f", dst};
        if (plain_receiver)
            get.push_back("--plain");
        Cli receiver(get, {logs, std::to_string(runs) + "-get"});
        Cli sender({"send", "-c", "127.0.0.1", "-p", std::to_string(relay.sender_port()), "-f", src,
                    "back\\slash", "last.txt"},
                   {logs, std::to_string(runs) + "-send"});
        const int get_status = receiver.wait(), send_status = sender.wait();
        const std::string log = receiver.describe() + sender.describe();
        ASSERT_TRUE(relay.finish(10));
        EXPECT_EQ(get_status, 0) << log;
        EXPECT_EQ(receiver.err().find("ERROR"), std::string::npos) << log;
        Reading r = read_conversation(relay.stream(0), relay.stream(1));
        ASSERT_GE(r.sent.size(), 3u) << log;
        EXPECT_EQ(r.sent[0].type, HDR_DIR);
        EXPECT_LT(r.sent[0].raw_value, 0) << "the offer";
        EXPECT_EQ(name_at(relay.stream(1), 0), ".");
        EXPECT_EQ(r.answers[0].type, HDR_SKIP);
        EXPECT_EQ(read_file(dst + "/last.txt"), pattern(5000, 3)) << log;
        if (plain_receiver) {
            EXPECT_EQ(send_status, 1) << log;
            EXPECT_NE(sender.err().find("ERROR: Cannot send 'back\\slash': The receiving end "
                                        "refuses a name with '\\'\n"),
                      std::string::npos)
                << log;
            EXPECT_FALSE(r.streamed);
            EXPECT_GE(r.answers[0].raw_value, 0) << "declined";
            ASSERT_EQ(r.sent.size(), 3u) << "the offer, last.txt and the end";
            EXPECT_EQ(name_at(relay.stream(1), r.sent[1].at), "last.txt");
            EXPECT_FALSE(fs::exists(dst + "/back\\slash"));
        } else {
            EXPECT_EQ(send_status, 0) << log;
            EXPECT_LT(r.answers[0].raw_value, 0) << "accepted";
            ASSERT_TRUE(r.streamed);
            EXPECT_EQ(r.sent[1].type, HDR_STREAM) << "the confirmation follows the offer";
            EXPECT_EQ(name_at(relay.stream(1), r.sent[2].at), "back\\slash");
            EXPECT_EQ(read_file(dst + "/back\\slash"), "b") << log;
        }
    }
}

} // namespace
