// SPDX-License-Identifier: MIT
// The engine's namespace and the window's class are both called ferrik, and no file can
// see both. Files that see the window reach the engine through these, and the worker, which
// sees the engine, reaches the window's list through here. The clash goes as far as the
// linker: a member ferrik::f(args) and an engine function ferrik::f(args) are one symbol,
// so the window's class must not name a member after an engine function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace bridge {

// Defined beside the engine.
uint16_t default_port();
bool start_socket_library();
void stop_socket_library();
void report_error(const char* message);
void install_status_hook(void (*hook)(const std::string& utf8));
void clear_stop();
void request_stop();

// Defined beside the window: the main window's list_entry, or nothing without a window.
std::optional<std::string> list_entry(std::size_t index);

} // namespace bridge
