// SPDX-License-Identifier: MIT
// The conversation that every peer speaks: one answer per file and directory. Two ends that
// both can, agree here on the streamed one (stream.cpp) and hand over to it.
#include "engine/tree.h"

#include "engine/errors.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/pump.h"
#include "engine/stream.h"

#include <cerrno>
#include <cstring>

namespace engine {

namespace {

// The offer of the streamed conversation rides on the first header that can carry the flag:
// a directory's, or a file's with a time (the flag is the sign of the time).
bool offer_now(const TransferState& t, bool can_carry) {
    return t.may_stream && !t.offered && can_carry;
}

// A peer with a code opens with the header of its exchange, which an end without one reads as
// its first header or first answer.
void refuse_code(TransferState& t, int32_t type) {
    if (type == HDR_CODE)
        fatal_error_text(t, "give this end the same code", "The peer wants a code");
}

void send_file(TransferState& t, Announcement& a) {
    const char* name = a.name.c_str();
    const std::string shown = printable_name(name);
    const int64_t size = a.info.size;
    const int32_t time = wire_time(a.info.mtime.sec);
    const bool offer = offer_now(t, time > 0);
    send_header(t, HDR_FILE, offer, time, size, name);
    t.offered = t.offered || offer;
    int flag = 0;
    int64_t offset = 0;
    int32_t answer = recv_header(t, &flag, nullptr, &offset, nullptr);
    refuse_code(t, answer);
    if (offer && flag)
        t.streaming = true;
    if (answer == HDR_SKIP) {
        log_skipped_file(t, shown);
        return;
    }
    SendPump pump(t, a.file.fd, offset, size, shown);
    progress_start(t, name, size, offset);
    while (pump.left() > 0) {
        const int64_t n = pump.next(pace_block(t));
        if (n == 0) {
            check_peer(t, *t.channel, true); // the channel took nothing for a while
            continue;
        }
        if (!pump.sent())
            send_all(t, *t.channel, t.buffer, n);
        progress_add(t, static_cast<uint32_t>(n));
    }
    progress_finish(t);
}

// Announces a directory; entered, its entries come next.
void send_directory(TransferState& t, Walker& walker, Announcement& a) {
    const std::string shown = printable_name(a.name.c_str());
    const bool offer = offer_now(t, true);
    send_header(t, HDR_DIR, offer, offer ? 1 : 0, 0, a.name.c_str());
    t.offered = t.offered || offer;
    int flag = 0;
    int32_t answer = recv_header(t, &flag, nullptr, nullptr, nullptr);
    refuse_code(t, answer);
    if (offer && flag)
        t.streaming = true;
    if (answer == HDR_SKIP) {
        log_line(t, "--- Skipping directory '%s'\n", shown.c_str());
        return;
    }
    log_line(t, ">>> Entering directory '%s'\n", shown.c_str());
    walker.enter(std::move(a.frame));
}

void answer(TransferState& t, int32_t type, bool take_offer, int64_t offset = 0) {
    // The acceptance of an offer is the flag on the answer to it (value field -1).
    send_header(t, type, take_offer, take_offer ? 1 : 0, offset, nullptr);
    t.accepted = t.accepted || take_offer;
}

void receive_file(TransferState& t, int32_t value, int64_t size, bool take_offer) {
    const char* name = t.received_name;
    const std::string shown = printable_name(name);
    FilePlan plan;
    if (!plan_received_file(t, name, size, value, false, shown, plan)) {
        answer(t, HDR_SKIP, take_offer);
        return;
    }
    const int dir = t.receive_dir();
    Fd file = open_planned(t, dir, name, plan, shown);
    if (file.fd < 0) {
        answer(t, HDR_SKIP, take_offer);
        return;
    }
    answer(t, HDR_ACCEPT, take_offer, plan.offset);

    progress_start(t, name, size, plan.offset);
    FileWriter writer(t, file.fd, shown);
    for (int64_t offset = plan.offset; offset < size;) {
        // Data already queued would still arrive after a stop; the stop means now.
        t.throw_if_stopped();
        int64_t left = size - offset;
        int64_t n = 0;
        if (writer.zero_copy(left)) {
            n = writer.splice_from(left);
            if (n == 0) {
                wait_channel(t, *t.channel, plat::READABLE);
                continue;
            }
        } else {
            const int64_t block = pace_block(t);
            n = recv_some(t, *t.channel, t.buffer, left < block ? left : block);
            writer.write(t.buffer, n);
        }
        progress_add(t, static_cast<uint32_t>(n));
        offset += n;
    }
    finish_received_file(t, file, dir, name, value, writer, shown);
}

void receive_directory(TransferState& t, bool take_offer) {
    const char* name = t.received_name;
    if (!acceptable_name(name)) {
        answer(t, HDR_SKIP, take_offer);
        return;
    }
    const std::string shown = printable_name(name);
    if (!plat::name_holdable(name) || !t.received.enter(name)) {
        report_error(t, "Cannot change to dir '%s'", shown.c_str());
        answer(t, HDR_SKIP, take_offer);
        return;
    }
    log_line(t, ">>> Entering directory '%s'\n", shown.c_str());
    answer(t, HDR_ACCEPT, take_offer);
}

} // namespace

void send_item(TransferState& t, char* path) {
    Walker walker(t, t.folder_fd(), path);
    if (t.streaming) {
        stream_send_item(t, walker);
        return;
    }
    Announcement a;
    while (walker.next(a)) {
        if (a.kind == Announcement::File)
            send_file(t, a);
        else if (a.kind == Announcement::Dir)
            send_directory(t, walker, a);
        else
            send_header(t, HDR_UP, false, 0, 0, nullptr);
        a.file.reset();
        if (t.streaming) {
            send_header(t, HDR_STREAM, false, 0, 0, nullptr);
            stream_send_item(t, walker);
            return;
        }
    }
}

void receive_begin(TransferState& t) {
    t.received.begin(t.folder_fd(), descriptor_share(MAX_HELD_DIRS));
    t.written.clear();
}

void receive_end(TransferState& t) {
    t.received.clear();
    t.written.clear();
}

bool receive_item(TransferState& t) {
    int flag = 0;
    int32_t value = 0;
    int64_t size = 0;
    int32_t type = recv_header(t, &flag, &value, &size, t.received_name);
    const bool take_offer = flag && t.may_stream && !t.accepted;
    switch (type) {
    case HDR_FILE:
        receive_file(t, value, size, take_offer);
        return false;
    case HDR_DIR:
        receive_directory(t, take_offer);
        return false;
    case HDR_UP:
        // At the folder itself this changes nothing: the receiver never leaves it.
        t.received.leave();
        return false;
    case HDR_END:
        return true;
    case HDR_STREAM:
        if (t.accepted) {
            t.streaming = true;
            stream_receive(t);
            return true;
        }
        break;
    default:
        refuse_code(t, type);
        break;
    }
    plat::set_error(EPROTO);
    fatal_error(t, "Unexpected header type (%d)", type);
}

} // namespace engine
