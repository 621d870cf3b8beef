// SPDX-License-Identifier: MIT
// The conversation that every peer speaks: one answer per file and directory. Two ends that
// both can, agree here on the streamed one (stream.cpp) and hand over to it.
#include "engine/tree.h"

#include "engine/errors.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/overall.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/pump.h"
#include "engine/stream.h"

#include <cerrno>
#include <cstring>
#include <optional>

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

// An acceptance of the offer: the conversation, and what the receiving end holds and reads.
void take_acceptance(TransferState& t, int32_t value) {
    t.streaming = true;
    t.peer_extras = (value & ACCEPT_KIND) >= ACCEPT_STREAM_EXTRAS;
    t.peer_checksum = (value & ACCEPT_KIND) == ACCEPT_STREAM_CHECKSUM;
    t.peer_any_name = t.peer_extras && (value & ACCEPT_ANY_NAME);
    t.peer_long = t.peer_extras && (value & ACCEPT_LONG_NAMES);
    t.peer_early_end = t.peer_extras && (value & ACCEPT_EARLY_END);
}

// The directory "." with the flag carries an offer that every peer declines without making
// anything; a Ferrik end answers it as it answers any offer.
bool is_probe(int flag, const char* name) {
    return flag && std::strcmp(name, ".") == 0;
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
    int32_t value = 0;
    int64_t offset = 0;
    int32_t answer = recv_header(t, &flag, &value, &offset, nullptr);
    refuse_code(t, answer);
    if (offer && flag)
        take_acceptance(t, value);
    // The file that carried an accepted offer gets its digest, which follows the
    // confirmation, and its outcome.
    const bool digest = offer && t.streaming && t.peer_extras;
    if (answer == HDR_SKIP) {
        log_skipped_file(t, shown, size);
        if (!digest)
            return;
        TransferState::OfferedFile& o = t.offered_file;
        o.active = true;
        o.skipped = true;
        o.name = a.name;
        o.size = size;
        o.mode = a.info.mode;
        // Skipped as complete in size, it is compared by digest where either end asks, and
        // kept where the peer may want it again.
        Digest sum;
        if (((t.checksum_asked || t.peer_checksum) && size > 0) || (value & ACCEPT_COMPARE)) {
            if (!digest_file(sum, a.file.fd, 0, size, t.buffer, BLOCK_SIZE))
                fatal_error(t, "Cannot read file '%s'", shown.c_str());
            o.digest = sum.value();
            o.digest_known = true;
            o.file = std::move(a.file);
        } else {
            o.failed = true; // nothing to send again
        }
        return;
    }
    Digest sum;
    SendPump pump(t, a.file.fd, offset, size, shown);
    // A large file that goes straight from the page cache is digested beside the transfer.
    std::optional<DigestFollower> follower;
    if (digest && pump.sent() && size >= FOLLOW_SIZE) {
        follower.emplace(a.file.fd);
        follower->reach(size);
    } else if (digest && offset > 0 &&
               !digest_file(sum, a.file.fd, 0, offset, t.buffer, BLOCK_SIZE)) {
        fatal_error(t, "Cannot read file '%s'", shown.c_str());
    }
    progress_start(t, name, size, offset);
    for (int64_t at = offset; pump.left() > 0;) {
        // Unlimited, a channel that takes a file's bytes itself gets them in large pieces: a
        // call and, with a code, a hand-over to the cipher's threads for every 64 KiB cost
        // more than the bytes.
        const int64_t n = pump.next(t.progress.rate_limit > 0 ? pace_block(t) : BLOCK_SIZE * 16);
        if (n == 0) {
            check_peer(t, *t.channel, true); // the channel took nothing for a while
            continue;
        }
        if (!pump.sent()) {
            if (digest && !follower)
                sum.add(t.buffer, static_cast<std::size_t>(n));
            send_all(t, *t.channel, t.buffer, n);
        } else if (digest && !follower &&
                   !digest_file(sum, a.file.fd, at, at + n, t.buffer, BLOCK_SIZE)) {
            fatal_error(t, "Cannot read file '%s'", shown.c_str());
        }
        at += n;
        progress_add(t, static_cast<uint32_t>(n));
    }
    progress_finish(t);
    if (digest) {
        TransferState::OfferedFile& o = t.offered_file;
        o.active = true;
        o.name = a.name;
        o.file = std::move(a.file);
        o.size = size;
        o.mode = a.info.mode;
        o.digest = sum.value();
        if (follower && !follower->finish(size, o.digest))
            fatal_error(t, "Cannot read file '%s'", shown.c_str());
        o.digest_known = true;
    }
}

// Announces a directory; entered, its entries come next.
void send_directory(TransferState& t, Walker& walker, Announcement& a) {
    const std::string shown = printable_name(a.name.c_str());
    const bool offer = offer_now(t, true);
    send_header(t, HDR_DIR, offer, offer ? 1 : 0, 0, a.name.c_str());
    t.offered = t.offered || offer;
    int flag = 0;
    int32_t value = 0;
    char text[NAME_BUFFER];
    int32_t answer = recv_header(t, &flag, &value, nullptr, text);
    refuse_code(t, answer);
    if (offer && flag)
        take_acceptance(t, value);
    if (answer == HDR_SKIP) {
        log_line(t, "--- Skipping directory '%s'\n", shown.c_str());
        // No outcome follows a directory: what failed there is said in the answer.
        if (offer && flag && t.peer_extras && (value & ACCEPT_FAILED))
            report_error_text(t, printable_name(text).c_str(), "Peer could not store '%s'",
                              shown.c_str());
        return;
    }
    log_line(t, ">>> Entering directory '%s'\n", shown.c_str());
    walker.enter(std::move(a.frame));
}

void answer(TransferState& t, int32_t type, bool take_offer, int64_t offset = 0, int32_t bits = 0,
            const char* text = nullptr) {
    // The acceptance of an offer is the flag on the answer to it; its value says that this
    // end also takes what two Ferrik ends tell each other, and which names it holds.
    const int32_t accept = (t.checksum_asked ? ACCEPT_STREAM_CHECKSUM : ACCEPT_STREAM_EXTRAS) |
                           (HOLDS_ANY_NAME ? ACCEPT_ANY_NAME : 0) | ACCEPT_LONG_NAMES |
                           ACCEPT_EARLY_END | bits;
    send_header(t, type, take_offer, take_offer ? accept : 0, offset, take_offer ? text : nullptr);
    t.accepted = t.accepted || take_offer;
}

void receive_file(TransferState& t, int32_t value, int64_t size, bool take_offer) {
    const char* name = t.received_name;
    const std::string shown = printable_name(name);
    FilePlan plan;
    const uint64_t errors_before = t.reported;
    // The file that carried the offer, declined: its outcome still follows the confirmation.
    const int64_t skipped_before = t.files_skipped;
    auto decline = [&] {
        const bool complete = t.files_skipped > skipped_before;
        // Skipped as any peer would for now: a larger copy, or one of the same size and another
        // time, is settled once the peer is known to be a Ferrik end.
        const bool compare = complete && (plan.found_size > size ||
                                          (size > 0 && (value <= 0 || plan.found_time != value)));
        answer(t, HDR_SKIP, take_offer, 0, compare ? ACCEPT_COMPARE : 0);
        if (!take_offer)
            return;
        TransferState::OfferedFile& o = t.offered_file;
        o = TransferState::OfferedFile();
        o.active = true;
        o.skipped = true;
        o.complete = complete;
        o.found_size = plan.found_size;
        o.found_time = plan.found_time;
        o.failed = t.reported > errors_before;
        o.error_text = o.failed ? t.last_error_text : std::string();
        o.name = name;
        o.size = size;
        o.value = value;
        o.dir = t.received.current();
    };
    if (!plan_received_file(t, name, size, value, false, shown, plan)) {
        decline();
        return;
    }
    const int dir = t.receive_dir();
    Fd file = open_planned(t, dir, name, plan, shown);
    if (file.fd < 0) {
        decline();
        return;
    }
    NameWhatCame named(file, dir, name, plan.unnamed);
    answer(t, HDR_ACCEPT, take_offer, plan.offset);

    progress_start(t, name, size, plan.offset);
    FileWriter writer(t, file.fd, shown);
    // This file may get a digest to compare, after the confirmation: the sum is the whole
    // file's, the part that was here included.
    Digest sum;
    bool readable = true;
    std::optional<WritingThread> behind;
    if (take_offer && size >= FOLLOW_SIZE && t.progress.rate_limit <= 0) {
        behind.emplace(file.fd, plan.offset);
        writer.write_behind(&*behind);
    } else if (take_offer) {
        readable =
            plan.offset == 0 || digest_file(sum, file.fd, 0, plan.offset, t.buffer, BLOCK_SIZE);
        writer.digest_into(&sum, plan.offset);
    }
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
    writer.drain();
    if (!take_offer) {
        finish_received_file(t, file, dir, name, value, plan.unnamed, writer, shown);
        return;
    }
    TransferState::OfferedFile& o = t.offered_file;
    finish_received_file(t, file, dir, name, value, plan.unnamed, writer, shown, &o.file);
    o.active = true;
    o.name = name;
    o.size = size;
    o.value = value;
    o.digest = sum.value();
    if (behind && !behind->digest(o.digest))
        readable = false;
    behind.reset();
    o.digest_known = readable;
    o.failed = writer.failed() || t.reported > errors_before;
    o.error_text = o.failed ? t.last_error_text : std::string();
    o.dir = t.received.current();
}

void receive_directory(TransferState& t, int flag, bool take_offer) {
    const char* name = t.received_name;
    if (is_probe(flag, name)) {
        answer(t, HDR_SKIP, take_offer);
        return;
    }
    if (!acceptable_name(name)) {
        report_declined_name(t, name, true);
        answer(t, HDR_SKIP, take_offer, 0, ACCEPT_FAILED, t.last_error_text.c_str());
        return;
    }
    const std::string shown = printable_name(name);
    if (!plat::name_holdable(name) || !t.received.enter(name)) {
        report_error(t, "Cannot change to dir '%s'", shown.c_str());
        answer(t, HDR_SKIP, take_offer, 0, ACCEPT_FAILED, t.last_error_text.c_str());
        return;
    }
    log_line(t, ">>> Entering directory '%s'\n", shown.c_str());
    answer(t, HDR_ACCEPT, take_offer);
}

// The confirmation; between two Ferrik ends it also says what they tell each other, and the
// mode and digest of the file that carried the offer follow it.
void confirm_stream(TransferState& t) {
    t.extras = t.peer_extras;
    int32_t bits = 0;
    t.early_end = t.extras && t.peer_early_end;
    if (t.extras)
        bits = STREAM_EXTRAS | (t.checksum_asked || t.peer_checksum ? STREAM_CHECKSUM : 0) |
               (t.early_end ? STREAM_EARLY_END : 0);
    send_header(t, HDR_STREAM, false, bits, 0, nullptr);
    // Its size field: the digest's, or 0 for a skipped file that no digest compares.
    if (t.extras && t.offered_file.active) {
        const bool digest = t.offered_file.digest_known;
        send_header(t, HDR_FIRST, false, wire_mode(t.offered_file.mode),
                    digest ? int64_t(DIGEST_SIZE) : 0, nullptr);
        if (digest)
            send_all(t, *t.channel, t.offered_file.digest.data(), DIGEST_SIZE);
    }
}

} // namespace

void ask_peer_names(TransferState& t) {
    if (!t.may_stream || t.offered || t.streaming)
        return;
    send_header(t, HDR_DIR, true, 1, 0, ".");
    t.offered = true;
    int flag = 0;
    int32_t value = 0;
    refuse_code(t, recv_header(t, &flag, &value, nullptr, nullptr));
    if (flag)
        take_acceptance(t, value);
}

void send_item(TransferState& t, char* path) {
    Walker walker(t, t.folder_fd(), path);
    if (t.streaming) {
        stream_send_item(t, walker);
        return;
    }
    Announcement a;
    while (walker.next(a)) {
        // The walker asked the peer about a name, and the peer took up the offer.
        if (t.streaming) {
            confirm_stream(t);
            stream_send_item(t, walker, &a);
            return;
        }
        if (a.kind == Announcement::File)
            send_file(t, a);
        else if (a.kind == Announcement::Dir)
            send_directory(t, walker, a);
        else
            send_header(t, HDR_UP, false, 0, 0, nullptr);
        a.file.reset();
        if (t.streaming) {
            confirm_stream(t);
            stream_send_item(t, walker);
            return;
        }
    }
    // Asked about a name that then could not go all the same.
    if (t.streaming) {
        confirm_stream(t);
        stream_send_item(t, walker);
    }
}

void receive_begin(TransferState& t) {
    t.received.begin(t.folder_fd(), descriptor_share(MAX_HELD_DIRS));
    t.written.clear();
}

void receive_end(TransferState& t) {
    t.offered_file = TransferState::OfferedFile();
    t.received.clear();
    t.written.clear();
}

bool receive_item(TransferState& t) {
    int flag = 0;
    int32_t value = 0;
    int64_t size = 0;
    int32_t type = recv_header(t, &flag, &value, &size, t.received_name);
    const bool take_offer = flag && t.may_stream && !t.accepted;
    // No confirmation: nothing more is said of the file that carried the offer.
    if (type != HDR_STREAM && t.offered_file.active)
        t.offered_file = TransferState::OfferedFile();
    switch (type) {
    case HDR_FILE:
        receive_file(t, value, size, take_offer);
        return false;
    case HDR_DIR:
        receive_directory(t, flag, take_offer);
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
            t.extras = (value & STREAM_EXTRAS) != 0;
            t.checksum = t.extras && (t.checksum_asked || (value & STREAM_CHECKSUM));
            t.early_end = t.extras && (value & STREAM_EARLY_END);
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
