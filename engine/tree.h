// SPDX-License-Identifier: MIT
// Sending a file or a directory tree, and receiving one header at a time.
#pragma once

#include "engine/protocol.h"

namespace engine {

// Strips trailing '/' and '\' in place and returns the start of the last component.
char* base_name(char* path);

// Sends one item; a directory with everything below it. Trailing separators are
// removed from path in place. Afterwards the current directory is where it was.
void send_item(socket_t sock, char* path);

void receive_begin();
// Handles one header; true when it was HDR_END.
bool receive_item(socket_t sock);
// Releases the handles kept for the way back; the current directory stays where it is.
void receive_end();

// The receiving end's rule for names from a peer.
bool acceptable_name(const char* name);

} // namespace engine
