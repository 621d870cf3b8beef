// SPDX-License-Identifier: MIT
// CPace on ristretto255 with SHA-512 against the test vectors published with the CFRG draft
// (its ristretto255 appendix as libsodium's one-way map reproduces it), and the refusals that
// the draft asks every implementation to show.
#include "engine/cpace.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

using namespace engine::cpace;

namespace {

// Feeds fixed inputs to the CPace functions and compares each result with a published value in
// hex. The helpers turn hex and plain text into the byte types that the functions take, and back.
// The first test walks through the whole exchange, each step using the results of the one before;
// the others try single points and malformed messages, where a refusal is a false return.
Bytes from_hex(const std::string& text) {
    Bytes out(text.size() / 2);
    std::size_t length = 0;
    // With no characters to ignore and no end pointer, libsodium reports an error unless the whole
    // text was read as hex, so a typing error in a constant fails the test.
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), text.c_str(), text.size(), nullptr, &length,
                             nullptr),
              0);
    out.resize(length);
    return out;
}

// Makes the fixed-size arrays that the scalar functions take; the size check reports a constant
// with digits missing.
template <std::size_t N> std::array<unsigned char, N> array_of(const std::string& text) {
    Bytes b = from_hex(text);
    EXPECT_EQ(b.size(), N);
    std::array<unsigned char, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

template <typename C> std::string to_hex(const C& bytes) {
    // sodium_bin2hex also writes a terminating zero, hence the extra character, which is dropped
    // again before returning.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

class CPaceVectors : public ::testing::Test {
  protected:
    // sodium_init returns 1 if the library was set up before, as in the second test of a run, so
    // only a negative value is a failure.
    void SetUp() override { ASSERT_GE(sodium_init(), 0); }

    const Bytes prs = text("Password");
    // The newlines are length bytes: 0x0A is 10, the length of both "Ainitiator" and "Bresponder".
    const Bytes ci = text("\nAinitiator\nBresponder");
    const Bytes sid = from_hex("7e4b4791d6a8ef019b936c79fb7f2c57");
    const std::array<unsigned char, 32> ya =
        array_of<32>("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
    const std::array<unsigned char, 32> yb =
        array_of<32>("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
};

TEST_F(CPaceVectors, GeneratorMessagesSharedPointAndIsk) {
    // Each input stands behind a byte with its length: 08 before the 8 bytes of prs, 16 (22)
    // before ci and 10 (16) before sid.
    EXPECT_EQ(to_hex(generator_string(prs, ci, sid)),
              "11435061636552697374726574746f3235350850617373776f726464"
              "00000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000000000000000000000000000"
              "00000000000000000000000000000000160a41696e69746961746f72"
              "0a42726573706f6e646572107e4b4791d6a8ef019b936c79fb7f2c57");
    std::array<unsigned char, 32> g;
    ASSERT_TRUE(calculate_generator(prs, ci, sid, g));
    EXPECT_EQ(to_hex(g), "5e25411ca1ad7c9debfd0b33ad987a95cefef2d3f15dcc8bd26415a5dfe2e15a");

    std::array<unsigned char, 32> big_ya, big_yb;
    ASSERT_TRUE(scalar_mult(ya, g, big_ya));
    ASSERT_TRUE(scalar_mult(yb, g, big_yb));
    EXPECT_EQ(to_hex(big_ya), "383a85dd236978f17f8c8545b50dabc52a39fcdab2cf8bc531ce040ff77ca82d");
    EXPECT_EQ(to_hex(big_yb), "a6206309c0e8e5f579295e35997ac4300ab3fecec3c17f7b604f3e698fa1383c");
    const Bytes msga = message(big_ya, text("ADa"));
    const Bytes msgb = message(big_yb, text("ADb"));
    // A message is the point and the associated data, each behind its length: 20 is 32 in hex, and
    // 03 precedes the bytes of "ADa".
    EXPECT_EQ(to_hex(msga),
              "20383a85dd236978f17f8c8545b50dabc52a39fcdab2cf8bc531ce040ff77ca82d03414461");
    EXPECT_EQ(to_hex(msgb),
              "20a6206309c0e8e5f579295e35997ac4300ab3fecec3c17f7b604f3e698fa1383c03414462");

    std::array<unsigned char, 32> ka, kb;
    // Each side multiplies the other's point by its own scalar. The order of the two
    // multiplications does not matter, so both must reach the same value.
    ASSERT_TRUE(scalar_mult_vfy(ya, big_yb.data(), ka));
    ASSERT_TRUE(scalar_mult_vfy(yb, big_ya.data(), kb));
    EXPECT_EQ(to_hex(ka), "fa1d0318864e2cacb26875f1b791c9ae83204fe8359addb53e95a2e98893853f");
    EXPECT_EQ(ka, kb);

    EXPECT_EQ(to_hex(isk(sid, ka, msga, msgb)),
              "e91ccb2c0f5e0d0993a33956e3be59754f3f2b07db57631f5394452ea2e7b435"
              "4674eb1f5686c078462bf83bec72e8743df440108e638f3526d9b90e85be096f");
}

TEST_F(CPaceVectors, ScalarMultOfAValidPoint) {
    const auto s = array_of<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    const Bytes x = from_hex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c");
    std::array<unsigned char, 32> out;
    ASSERT_TRUE(scalar_mult_vfy(s, x.data(), out));
    EXPECT_EQ(to_hex(out), "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");
}

TEST_F(CPaceVectors, InvalidPointsAndTheIdentityAreRefused) {
    const auto s = array_of<32>("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
    std::array<unsigned char, 32> out;
    // The first is the valid point of the test above with its first byte lowered from 2c to 2b;
    // that makes the encoding odd, which ristretto255 does not allow. The second encodes the
    // identity, whose product is the identity for any scalar.
    for (const char* bad : {"2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c",
                            "0000000000000000000000000000000000000000000000000000000000000000"}) {
        const Bytes x = from_hex(bad);
        EXPECT_FALSE(scalar_mult_vfy(s, x.data(), out)) << bad;
    }
}

TEST_F(CPaceVectors, MessagesWithWrongLengthsAreRefused) {
    std::array<unsigned char, 32> y;
    Bytes ad;
    const Bytes good =
        from_hex("20383a85dd236978f17f8c8545b50dabc52a39fcdab2cf8bc531ce040ff77ca82d03414461");
    // The unchanged message must parse first; otherwise the refusals below would prove nothing
    // about the single change made in each copy.
    ASSERT_TRUE(parse_message(good, y, ad));
    EXPECT_EQ(ad, text("ADa"));
    Bytes longer = good, shorter = good, wrong_point = good, trailing = good;
    longer[33] = 0x04; // the associated data claims a byte more than there is
    shorter.pop_back();
    wrong_point[0] = 0x1f;
    trailing.push_back(0);
    for (const Bytes* bad : {&longer, &shorter, &wrong_point, &trailing})
        EXPECT_FALSE(parse_message(*bad, y, ad));
}

} // namespace
