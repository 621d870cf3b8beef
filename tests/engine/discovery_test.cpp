// SPDX-License-Identifier: MIT
// The datagrams that listening ends announce themselves with.
#include "engine/discovery.h"

#include <gtest/gtest.h>

namespace engine {
namespace {

// The size goes along with the pointer, so a datagram with zero bytes inside, such as the port of
// 0 below, reaches the decoder whole.
bool decode(const std::string& d, Peer& peer) {
    return decode_announcement(reinterpret_cast<const uint8_t*>(d.data()), d.size(), peer);
}

// The eight bytes of the instance all differ, so a swapped or lost one shows in the round trip.
Peer sample() {
    Peer p;
    p.name = "Zoë's laptop";
    p.port = 5100;
    p.sends = true;
    p.code = true;
    p.instance = 0x0123456789abcdefull;
    return p;
}

TEST(Announcement, RoundTripsEveryField) {
    const std::string d = encode_announcement(sample());
    EXPECT_LE(d.size(), QUERY_SIZE);
    Peer back;
    ASSERT_TRUE(decode(d, back));
    EXPECT_EQ(back.name, "Zoë's laptop");
    EXPECT_EQ(back.port, 5100);
    EXPECT_TRUE(back.sends);
    EXPECT_TRUE(back.code);
    EXPECT_EQ(back.instance, 0x0123456789abcdefull);
}

// A long name is cut to what the datagram holds, never in the middle of a character.
TEST(Announcement, LongNameIsCutAtACharacter) {
    Peer p = sample();
    // In UTF-8 the é takes two bytes, at offsets 63 and 64. Keeping half of it would give back 64
    // bytes, not 63.
    p.name = std::string(63, 'a') + "é and more";
    Peer back;
    ASSERT_TRUE(decode(encode_announcement(p), back));
    EXPECT_EQ(back.name, std::string(63, 'a'));
}

TEST(Announcement, MalformedOnesAreRefused) {
    const std::string good = encode_announcement(sample());
    auto with = [&](std::size_t at, char byte) {
        std::string d = good;
        d[at] = byte;
        return d;
    };
    Peer p = sample();
    p.name = "ab";
    const std::string two = encode_announcement(p);
    // The 18 header bytes stay, and their length byte at offset 7 still says 2. The names put in
    // are two bytes long as well, so their content gets them refused, not their length.
    auto named = [&](const std::string& name) { return two.substr(0, 18) + name; };
    // Port 5100 is 0x13EC, so both of its bytes have to be cleared to make it 0. The name that is
    // too long has its length byte and its bytes raised together, which leaves the limit as the
    // ground for refusal.
    const std::pair<const char*, std::string> cases[] = {
        {"foreign magic", with(0, 'X')},
        {"another version", with(4, 2)},
        {"a query", with(5, KIND_QUERY)},
        {"an unknown flag", with(6, 4)},
        {"a port of 0", with(8, 0).substr(0, 9) + '\0' + good.substr(10)},
        {"cut short", good.substr(0, good.size() - 1)},
        {"bytes after the name", good + "x"},
        {"shorter than its header", good.substr(0, 12)},
        {"a control character", named("a\x1b")},
        {"a C1 control character", named("\xc2\x9b")},
        {"a lone continuation byte", named("a\x80")},
        {"an overlong encoding", named("\xc0\xaf")},
        {"a name longer than allowed",
         with(7, char(MAX_NAME + 1)) + std::string(MAX_NAME + 1 - sample().name.size(), 'x')},
    };
    for (const auto& [what, datagram] : cases) {
        Peer out;
        EXPECT_FALSE(decode(datagram, out)) << what;
    }
}

TEST(Query, OnlyOneLargeEnoughForAnyAnswerCounts) {
    const std::string q = encode_query();
    auto query = [](const std::string& d) {
        return is_query(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    };
    EXPECT_TRUE(query(q));
    EXPECT_TRUE(query(q + std::string(100, '\0')));
    EXPECT_FALSE(query(q.substr(0, q.size() - 1)));
    // Padding is accepted on a query, but not past the size of the largest datagram.
    EXPECT_FALSE(query(q + std::string(MAX_DATAGRAM, '\0')));
    EXPECT_FALSE(query(encode_announcement(sample())));
}

} // namespace
} // namespace engine
