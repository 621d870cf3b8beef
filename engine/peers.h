// SPDX-License-Identifier: MIT
// Finding the listening ends on the local network: each announces itself while it waits, and
// a connecting end asks and lists what it hears.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace engine {

// One listening end that was heard.
struct Peer {
    std::string name;    // its machine's name, UTF-8, no control characters
    std::string address; // where it was heard from, as the resolver takes it back
    uint16_t port = 0;   // the TCP port it listens on
    bool sends = false;  // it sends (connect with get); else it receives (connect with send)
    bool code = false;   // it lets in only a peer that knows its code
    uint64_t instance = 0;
    int64_t heard_ns = 0; // monotonic, when it was last heard
};

// Whether FERRIK_NO_ANNOUNCE keeps every end of this process quiet.
bool announcing_forbidden();

// Asks the local network, then listens for `milliseconds`: one entry per listening end, by
// name and address. False where no socket could be opened at all.
bool find_peers(int milliseconds, std::vector<Peer>& found);

// Listens, and asks every few seconds, on a thread of its own until it is destroyed; for a
// list that stays fresh while it is shown.
class PeerWatch {
  public:
    PeerWatch();
    ~PeerWatch();
    PeerWatch(const PeerWatch&) = delete;
    PeerWatch& operator=(const PeerWatch&) = delete;
    // Any thread: the ends heard within the last few seconds, by name and address.
    std::vector<Peer> peers() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace engine
