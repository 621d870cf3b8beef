// SPDX-License-Identifier: MIT
// Ports on 127.0.0.1 for the tests that start a listening process.
#pragma once

#include <chrono>
#include <cstdint>

namespace testkit {

class ChildProcess;

// A port that was free a moment ago (the kernel's pick for port 0).
uint16_t free_port();
// Something listens on the port: read from the kernel's socket table, since a probing
// connection would be the one peer that the listener accepts.
bool is_listening(int port);
// Waits until something listens on the port, or the listener ends, or the time passes.
bool wait_listening(int port, ChildProcess& listener,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

} // namespace testkit
