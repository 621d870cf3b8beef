// SPDX-License-Identifier: MIT
// Sending a file or a directory tree, and receiving one header at a time. Every path is
// taken relative to the transfer's folder and the directories walked, never to the
// process's current directory.
#pragma once

#include "engine/internal.h"

#include "engine/files.h"
#include "engine/transfer.h"

namespace engine {

// Sends one item over the transfer's socket; a directory with everything below it.
// Trailing separators are removed from path in place; a relative path is taken from the
// transfer's folder.
void send_item(TransferState& t, char* path);

void receive_begin(TransferState& t);
// Handles one header; true when it was HDR_END.
bool receive_item(TransferState& t);
// Releases the handles of the directories entered.
void receive_end(TransferState& t);

} // namespace engine
