// SPDX-License-Identifier: MIT
// The streamed conversation between two ends that agreed on it: the sending end announces
// ahead of the answers, within a bounded window, and sends each accepted file's data as soon
// as its answer is in. Results, logs included, are those of the one-answer-at-a-time
// conversation.
//
// After HDR_STREAM, the sending end's side carries the usual headers (HDR_FILE, HDR_DIR,
// HDR_UP, HDR_END, none with the flag) and, for each accepted file in the order of the
// answers, one HDR_DATA header whose size is the count of data bytes that follow it. The
// receiving end answers every HDR_FILE and HDR_DIR in order, as before; inside a directory
// it declined, it answers everything HDR_SKIP and makes nothing.
#pragma once

#include "engine/internal.h"

#include "engine/files.h"
#include "engine/transfer.h"

namespace engine {

// Announces the rest of a walk; first: one that the walker gave already.
void stream_send_item(TransferState& t, Walker& walker, Announcement* first = nullptr);
// Waits for the last answers and sends the last data; then the socket is as before. True
// when HDR_END has gone already (between ends that take it ahead of the outcomes).
bool stream_finish(TransferState& t);

// The rest of the receiving end's conversation, HDR_END included.
void stream_receive(TransferState& t);

} // namespace engine
