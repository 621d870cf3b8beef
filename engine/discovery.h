// SPDX-License-Identifier: MIT
// The datagrams that listening ends announce themselves with, and the announcer that sends
// them while a transfer waits for its peer.
#pragma once

#include "engine/internal.h"

#include "engine/engine.h"
#include "engine/peers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace engine {

// Where announcements and queries go: this UDP port, IPv4 broadcast and this IPv6 link-local
// group.
constexpr uint16_t DISCOVERY_PORT = 1121;
extern const uint8_t DISCOVERY_GROUP[16];

// Every datagram: "FRKP", version, kind. An announcement: flags, name length, TCP port, the
// instance id, the name (UTF-8). A query: zeros up to its size, which bounds the answer's.
constexpr std::size_t DISCOVERY_HEADER = 6;
constexpr std::size_t ANNOUNCEMENT_FIXED = 18;
constexpr std::size_t MAX_NAME = 64;
constexpr std::size_t QUERY_SIZE = ANNOUNCEMENT_FIXED + MAX_NAME;
// Anything larger is no datagram of ours.
constexpr std::size_t MAX_DATAGRAM = 512;
constexpr uint8_t KIND_QUERY = 1, KIND_ANNOUNCEMENT = 2;
constexpr uint8_t FLAG_SENDS = 1, FLAG_CODE = 2;

std::string encode_announcement(const Peer& peer);
std::string encode_query();
// False for anything that is not a well-formed announcement.
bool decode_announcement(const uint8_t* data, std::size_t size, Peer& peer);
bool is_query(const uint8_t* data, std::size_t size);
// The name cut to what an announcement holds, at a character's boundary.
std::string announced_name(const std::string& name);

// While it exists, the listening end of the request announces itself (unless the request,
// the environment or the absence of any interface keeps it quiet), on a thread of its own.
class Announcer {
  public:
    explicit Announcer(const TransferRequest& request);
    ~Announcer();
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace engine
