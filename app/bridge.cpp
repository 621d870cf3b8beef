// SPDX-License-Identifier: MIT
#include "app/bridge.h"

#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/runner.h"

namespace bridge {

// Passes each call straight on to the engine and keeps no state.
uint16_t default_port() {
    return ferrik::DEFAULT_PORT;
}

bool start_socket_library() {
    return ferrik::start_socket_library();
}

void stop_socket_library() {
    ferrik::stop_socket_library();
}

void report_error(const char* message) {
    // The message is an argument to a fixed format, so a percent sign in it is not read as a
    // conversion.
    ferrik::report_error("%s", message);
}

void install_status_hook(void (*hook)(const std::string& utf8)) {
    ferrik::install_status_hook(hook);
}

void clear_stop() {
    ferrik::clear_stop();
}

void request_stop() {
    ferrik::request_stop();
}

} // namespace bridge
