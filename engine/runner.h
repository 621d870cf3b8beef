// SPDX-License-Identifier: MIT
// One whole transfer: open the connection, receive or send, close.
#pragma once

#include "engine/protocol.h"

#include <functional>
#include <optional>
#include <string>

namespace engine {

enum class Role { Client, Server };
enum class Direction { Receive, Send };
enum class Outcome { Normal, Fatal, Stopped };

struct TransferRequest {
    Role role = Role::Server;
    Direction direction = Direction::Receive;
    std::string host; // Client role only, as given to the resolver
    uint16_t port = DEFAULT_PORT;
    std::string port_text; // shown in "Connecting to HOST:PORT"
    std::string folder;    // changed into first; empty or failing: stay
    float rate_limit = 0;  // bytes per second, 0: none
    // Send: the entry at an index, asked afresh before each item; nullopt ends the list.
    std::function<std::optional<std::string>(std::size_t)> entry;
    // Told the "Connecting to ..." and "Waiting for connexion ..." texts as they are shown.
    std::function<void(const std::string&)> announce;
};

struct TransferResult {
    Outcome outcome = Outcome::Normal;
    bool item_errors = false; // an "ERROR: " line was printed during the transfer
};

TransferResult run_transfer(const TransferRequest& request);

// Any thread, any time, any number of times, also from a thread that is not the
// transfer's: ends the running transfer at once and silently. A stop that comes
// before the transfer's socket exists is kept until clear_stop.
void request_stop();
void clear_stop();
bool stop_requested();

// Used by the engine: the socket that a stop must shut down.
void register_socket(socket_t sock);
void unregister_and_close(socket_t sock);
// Waits the rate-limit pause; a stop ends it at once.
void interruptible_sleep(int64_t microseconds);
// Readable once a stop is requested, for waits that poll.
int stop_wake_fd();

} // namespace engine
