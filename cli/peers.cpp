// SPDX-License-Identifier: MIT
#include "cli/peers.h"

#include "engine/peers.h"
#include "engine/platform/datagram.h"

#include <algorithm>
#include <cctype>

namespace cli {

namespace {

// The command the announcing end itself runs, not the one that meets it: an end shown as "send" is
// reached with get.
std::string command_of(const engine::Peer& peer) {
    return peer.sends ? "send" : "get";
}

// The cast is needed because tolower is undefined for negative values, which bytes beyond ASCII
// have where char is signed.
std::string lower(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Columns by bytes are off for names beyond ASCII; close enough to read.
std::string padded(const std::string& text, std::size_t width) {
    // The comparison keeps the unsigned subtraction from wrapping; a text wider than the column is
    // left whole.
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// Brackets keep the port apart from the colons of an IPv6 address. "::1" with port 5100 becomes
// "[::1]:5100", a form parse_host reads back.
std::string endpoint(const engine::Peer& peer) {
    const bool v6 = peer.address.find(':') != std::string::npos;
    return (v6 ? "[" + peer.address + "]" : peer.address) + ":" + std::to_string(peer.port);
}

} // namespace

// Both forms end in a line end when there is a peer to show, which resolve_by_announcement relies
// on when it prints an error holding a table.
std::string peers_text(const std::vector<engine::Peer>& peers, bool porcelain) {
    std::string out;
    if (porcelain) {
        for (const engine::Peer& p : peers)
            out += p.name + "\t" + p.address + "\t" + std::to_string(p.port) + "\t" +
                   command_of(p) + "\t" + (p.code ? "code" : "no-code") + "\n";
        return out;
    }
    // The starting widths are the lengths of "NAME" and "ADDRESS", so the headings fit even over
    // shorter entries.
    std::size_t name_w = 4, address_w = 7;
    for (const engine::Peer& p : peers) {
        name_w = std::max(name_w, p.name.size());
        address_w = std::max(address_w, p.address.size());
    }
    out = padded("NAME", name_w) + "  " + padded("ADDRESS", address_w) + "  PORT   LISTENS  CODE\n";
    // 5 is the width of the longest port, 65535, and 7 that of the heading LISTENS.
    for (const engine::Peer& p : peers)
        out += padded(p.name, name_w) + "  " + padded(p.address, address_w) + "  " +
               padded(std::to_string(p.port), 5) + "  " + padded(command_of(p), 7) + "  " +
               (p.code ? "needed" : "none") + "\n";
    return out;
}

// Returns the exit status for main. Finding nobody is a success; only a failure to listen is
// fatal.
int list_peers(bool porcelain) {
    std::vector<engine::Peer> peers;
    if (!engine::find_peers(PEERS_LISTEN_MS, peers)) {
        fprintf(stderr, "FATAL ERROR: Listening for the announcing ends: %s\n",
                plat::error_text().c_str());
        return EXIT_FATAL;
    }
    // With --porcelain an empty result prints nothing at all. The 3 seconds are written out here,
    // in pick_peer and in USAGE, apart from PEERS_LISTEN_MS, so the texts have to follow a change
    // of that constant.
    if (peers.empty()) {
        if (!porcelain)
            fputs("No listening end announced itself within 3 seconds.\n", stderr);
        return EXIT_TRANSFER_OK;
    }
    fputs(peers_text(peers, porcelain).c_str(), stdout);
    return EXIT_TRANSFER_OK;
}

// On success host, port and port_text are rewritten to the chosen end. On failure options stays
// untouched and error is set.
bool pick_peer(const std::vector<engine::Peer>& peers, Options& options, std::string& error) {
    engine::TransferRequest& request = options.request;
    const std::string name = lower(request.host);
    // A getting Client needs an end that sends, and the other way round.
    const bool wants_sender = request.direction == engine::Direction::Receive;
    // named holds the ends that match by name and port, fitting those of them that run the
    // opposite command. Comparing the two tells the three failures below apart.
    std::vector<engine::Peer> named, fitting;
    for (const engine::Peer& p : peers) {
        // The port narrows the choice only if the user gave one; otherwise the default port would
        // hide ends that listen elsewhere.
        if (lower(p.name) != name || (options.port_given && p.port != request.port))
            continue;
        named.push_back(p);
        if (p.sends == wants_sender)
            fitting.push_back(p);
    }
    if (fitting.size() == 1) {
        request.host = fitting.front().address;
        request.port = fitting.front().port;
        request.port_text = std::to_string(request.port);
        return true;
    }
    // Comes before the next test, which calls named.front().
    if (named.empty()) {
        error = "Invalid IP or hostname: the resolver does not know '" + request.host +
                "', and no listening end of that name announced itself within 3 seconds";
        return false;
    }
    // Nothing fits although something is named, so all of named run the same command as this end
    // and the first can speak for them.
    if (fitting.empty()) {
        error = "'" + request.host + "' listens to " + command_of(named.front()) +
                " as well, and two ends that " + command_of(named.front()) + " cannot meet:\n" +
                peers_text(named, false);
        return false;
    }
    // Two or more fit here. None is picked for the user; the table shows the addresses to choose
    // from.
    error = "'" + request.host + "' is announced by " + std::to_string(fitting.size()) +
            " listening ends; connect to one by its address (-c ADDRESS:PORT):\n" +
            peers_text(fitting, false);
    return false;
}

// Returns true when the transfer may go on, with options unchanged for a Server or a host that
// resolves. On false the reason has been printed, and main ends with EXIT_FATAL.
bool resolve_by_announcement(Options& options, FILE* err) {
    engine::TransferRequest& request = options.request;
    std::vector<plat::NetAddress> addresses;
    // The role is tested first, so a Server looks nothing up. The addresses found serve only as
    // the answer to whether the name resolves.
    if (request.role != engine::Role::Client || plat::resolve_addresses(request.host, addresses))
        return true;
    fprintf(err, "Looking for '%s' among the listening ends ...\n", request.host.c_str());
    std::vector<engine::Peer> peers;
    std::string error;
    if (!engine::find_peers(PEERS_LISTEN_MS, peers)) {
        fprintf(err, "FATAL ERROR: Listening for the announcing ends: %s\n",
                plat::error_text().c_str());
        return false;
    }
    // Copied now because pick_peer overwrites request.host with an address, while the messages
    // below name what the user typed.
    const std::string asked = request.host;
    if (!pick_peer(peers, options, error)) {
        // Errors that end in a table bring their own line end, the plain one does not. Each
        // failing path of pick_peer sets error, so back() has a character to read.
        fprintf(err, "FATAL ERROR: %s%s", error.c_str(), error.back() == '\n' ? "" : "\n");
        return false;
    }
    // pick_peer hands back only address and port, so the entry is searched for again to learn
    // whether it asks for a code.
    const engine::Peer* found = nullptr;
    for (const engine::Peer& p : peers)
        if (p.address == request.host && p.port == request.port)
            found = &p;
    fprintf(err, "Found '%s' at %s\n", asked.c_str(), found ? endpoint(*found).c_str() : "?");
    // Only a hint: the function still returns true and the transfer is tried.
    if (found && found->code && request.code.empty() && !options.ask_code)
        fprintf(err,
                "'%s' lets in only a peer that knows its code; give it with --code-file, "
                "--ask-code or FERRIK_CODE\n",
                asked.c_str());
    return true;
}

} // namespace cli
