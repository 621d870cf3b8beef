// SPDX-License-Identifier: MIT
// ferrik-cli's side of the listening ends that announce themselves.
#pragma once

#include "cli/options.h"

#include <cstdio>
#include <string>
#include <vector>

namespace engine {
struct Peer;
}

namespace cli {

// How long `peers` and a look-up by name listen.
constexpr int PEERS_LISTEN_MS = 3000;

// The lines of `peers`: a heading and aligned columns, or tab-separated without a heading.
std::string peers_text(const std::vector<engine::Peer>& peers, bool porcelain);

// `peers`: asks, listens, prints; the exit status.
int list_peers(bool porcelain);

// The one end among `peers` that a Client of the options can connect to by the name it was
// given: true with the options' host and port set to it; else false with the error's text.
bool pick_peer(const std::vector<engine::Peer>& peers, Options& options, std::string& error);

// A Client's host that the resolver does not know is looked for among the announcing ends;
// false (the FATAL ERROR line printed) where none or several fit.
bool resolve_by_announcement(Options& options, FILE* err);

} // namespace cli
