// SPDX-License-Identifier: MIT
// Which announcing end a Client takes by name, and how the list reads.
#include "cli/peers.h"
#include "engine/peers.h"

#include <gtest/gtest.h>

namespace {

// Checks how a name given with -c is matched against a fixed list of heard peers, and how such a
// list is printed. The helper builds the entries of HEARD, which both tests read and neither
// changes. The first test sends arguments through cli::parse and then cli::pick_peer, which leaves
// the chosen host and port in the parsed request or fills an error. The second compares the whole
// text of cli::peers_text in its two formats.
engine::Peer peer(const char* name, const char* address, uint16_t port, bool sends, bool code) {
    engine::Peer p;
    p.name = name;
    p.address = address;
    p.port = port;
    p.sends = sends;
    p.code = code;
    return p;
}

// The table test takes the first two entries, so their order matters. The last two names differ
// only in case, so "twin" matches both until a port decides.
const std::vector<engine::Peer> HEARD = {
    peer("alpha", "10.0.0.1", 1121, false, false),
    peer("beta", "fe80::1%eth0", 5100, true, true),
    peer("twin", "10.0.0.3", 1121, false, false),
    peer("Twin", "10.0.0.4", 1122, false, false),
};

struct Pick {
    std::vector<std::string> args; // after ferrik-cli
    std::string host_port;         // picked, or the start of the error
};

// A get needs an end that sends: beta fits, while alpha is refused because it listens too.
TEST(PickPeer, OneEndThatFitsOrAnErrorThatListsThem) {
    const Pick picks[] = {
        {{"send", "-c", "alpha", "x"}, "10.0.0.1 1121"},
        {{"send", "-c", "ALPHA", "x"}, "10.0.0.1 1121"},
        {{"get", "-c", "beta"}, "fe80::1%eth0 5100"},
        {{"get", "-c", "alpha"}, "'alpha' listens to get as well"},
        {{"send", "-c", "gamma", "x"}, "Invalid IP or hostname: the resolver does not know"},
        {{"send", "-c", "twin", "x"}, "'twin' is announced by 2 listening ends"},
        {{"send", "-c", "twin:1122", "x"}, "10.0.0.4 1122"},
        {{"send", "-c", "twin", "-p", "1121", "x"}, "10.0.0.3 1121"},
        {{"send", "-c", "alpha", "-p", "9", "x"}, "Invalid IP or hostname"},
    };
    for (const Pick& pick : picks) {
        cli::Parsed parsed = cli::parse(pick.args);
        cli::Options& options = std::get<cli::Options>(parsed);
        std::string error;
        const std::string got =
            cli::pick_peer(HEARD, options, error)
                ? options.request.host + " " + std::to_string(options.request.port)
                : error;
        // Searching backwards from position 0 can match only at the start, so a row may hold just
        // the opening words of an error.
        EXPECT_EQ(got.rfind(pick.host_port, 0), 0u) << pick.args[2] << ": " << got;
    }
    // The matches are listed, so the user can pick one by its address.
    cli::Parsed parsed = cli::parse({"send", "-c", "twin", "x"});
    std::string error;
    cli::pick_peer(HEARD, std::get<cli::Options>(parsed), error);
    EXPECT_NE(error.find("10.0.0.3"), std::string::npos) << error;
    EXPECT_NE(error.find("10.0.0.4"), std::string::npos) << error;
}

TEST(PeersText, AlignedForPeopleTabsForScripts) {
    // Between them alpha and beta show both values of the last two columns.
    const std::vector<engine::Peer> two(HEARD.begin(), HEARD.begin() + 2);
    EXPECT_EQ(cli::peers_text(two, true), "alpha\t10.0.0.1\t1121\tget\tno-code\n"
                                          "beta\tfe80::1%eth0\t5100\tsend\tcode\n");
    EXPECT_EQ(cli::peers_text(two, false), "NAME   ADDRESS       PORT   LISTENS  CODE\n"
                                           "alpha  10.0.0.1      1121   get      none\n"
                                           "beta   fe80::1%eth0  5100   send     needed\n");
}

} // namespace
