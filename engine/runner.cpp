// SPDX-License-Identifier: MIT
// One whole transfer: open the connection, receive or send, close.
#include "engine/runner.h"

#include "engine/admission.h"
#include "engine/channel.h"
#include "engine/code.h"
#include "engine/discovery.h"
#include "engine/errors.h"
#include "engine/keep.h"
#include "engine/log.h"
#include "engine/overall.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/stream.h"
#include "engine/transfer.h"
#include "engine/tree.h"

#include <optional>

namespace engine {

namespace {

// How long the connecting end's exchange of codes may take: longer than the listening end's
// own, since the listening end may be busy with strangers when it comes.
constexpr int CONNECTING_EXCHANGE_MS = 60000;

// A folder that cannot be entered is no error: the transfer works where the process is.
// Held as a handle, so a later change of the current directory cannot move the transfer.
void open_folder(TransferState& t, const std::string& folder) {
    if (!folder.empty()) {
        Fd dir(plat::open_dir(plat::CURRENT_DIR, folder.c_str(), true));
        if (dir.fd >= 0 && plat::may_enter(dir.fd)) {
            t.folder = std::move(dir);
            return;
        }
    }
    t.folder.reset(plat::open_dir(plat::CURRENT_DIR, ".", true));
}

void receive_loop(TransferState& t) {
    receive_begin(t);
    while (!receive_item(t))
        t.throw_if_stopped();
}

// The last header handed to the kernel is not the last header delivered: megabytes may still
// sit in the buffers. The receiving end closes once it has read the end header, so its end
// of stream is the delivery; a reset or an error instead means that data was lost. A dead
// peer ends this wait as it ends any other.
void await_peer_end(TransferState& t) {
    Channel& channel = *t.channel;
    channel.shutdown_write();
    char discard[HeaderBlock::SIZE];
    for (;;) {
        wait_channel(t, channel, plat::READABLE);
        plat::Io io = channel.receive(discard, sizeof discard, false);
        if (io.status == plat::Io::Closed)
            return;
        if (io.status == plat::Io::Failed)
            fatal_error(t, "Receiving data");
    }
}

void send_loop(TransferState& t, const TransferRequest& request) {
    t.counter = std::make_unique<Counter>([&t] { return t.stop_requested(); }, request.entry,
                                          t.folder_fd());
    for (std::size_t index = 0;; ++index) {
        t.throw_if_stopped();
        std::optional<std::string> entry = request.entry ? request.entry(index) : std::nullopt;
        if (!entry)
            break;
        std::string path = *entry;
        send_item(t, path.data());
    }
    const bool end_sent = stream_finish(t);
    t.throw_if_stopped();
    if (!end_sent)
        send_header(t, HDR_END, false, 0, 0, nullptr);
    // Between two Ferrik ends without a code, every file's outcome has come back: the data
    // is delivered, and waiting a round trip for the peer's end of stream proves no more.
    if (t.extras && request.code.empty()) {
        t.channel->shutdown_write();
        return;
    }
    await_peer_end(t);
}

void prepare(TransferState& t, const TransferRequest& request) {
    t.errors = 0;
    t.error_lines.clear();
    t.files_moved = t.files_skipped = t.bytes_moved = t.files_failed = 0;
    t.file_moving = false;
    t.may_stream = !request.plain;
    t.offered = t.accepted = t.streaming = false;
    t.sent_items.clear();
    t.progress.rate_limit = request.rate_limit;
    t.file_bar = request.file_bar;
    t.pace_due_us = INT64_MIN;
    t.peer_extras = t.peer_checksum = t.extras = t.checksum = false;
    t.peer_any_name = t.peer_long = false;
    t.peer_early_end = t.early_end = false;
    t.checksum_asked = request.checksum;
    t.offered_file = TransferState::OfferedFile();
    t.overall = OverallProgress();
    t.overall_hook = request.overall;
    t.status = request.status;
    t.out = request.log_out;
    t.err = request.log_err;
    t.overall_shown_ns = t.rate_mark_ns = t.rate_mark_bytes = 0;
}

void converse(TransferState& t, const TransferRequest& request) {
    if (request.direction == Direction::Receive) {
        receive_loop(t);
        // Encrypted, the end header alone is no proof of a clean end: both ends say so with
        // a final record, and each reads the other's before it closes.
        if (!request.code.empty())
            await_peer_end(t);
    } else {
        send_loop(t, request);
    }
}

// Said where the other connection messages go (standard error at the console) and in the
// status.
void announce_protected(TransferState& t, const TransferRequest& request, const std::string& peer) {
    const std::string text = "Connected to " + peer + ", protected by the code";
    set_status(t, text);
    if (request.announce)
        request.announce(text);
}

// With a code: the connecting end proves it or ends the transfer. The socket is the caller's as
// soon as it is there, to close whatever happens next.
void connect_with_code(TransferState& t, const TransferRequest& request, socket_t& sock) {
    sock = connect_to_host(t, request.host.c_str(), request.port);
    t.register_socket(sock);
    Refusal refusal;
    t.channel = code_handshake(t, sock, request.code, true, CONNECTING_EXCHANGE_MS, refusal);
    if (!t.channel && refusal.kind == Refusal::Busy)
        fatal_error_text(t, "try again once its transfer has ended",
                         "The peer is busy with another transfer");
    if (!t.channel)
        fatal_error_text(t, refusal.text.c_str(), "The peer does not know the code");
    announce_protected(t, request, shown_host(request.host) + ":" + request.port_text);
}

// With a code: the listening end refuses every peer that does not know it, aloud, and goes on
// waiting for the one that does.
void listen_with_code(TransferState& t, const TransferRequest& request, socket_t& sock) {
    std::optional<Listener> own;
    Listener& listener = listener_for(t, request, own);
    const Announcer announcer(request);
    Admitted admitted = admit_with_code(t, listener, request.code);
    sock = admitted.sock;
    t.register_socket(sock);
    t.channel = std::move(admitted.channel);
    announce_protected(t, request, admitted.peer.empty() ? std::string("the peer") : admitted.peer);
}

TransferResult finish(TransferState& t, TransferResult result) {
    t.sender.reset();
    overall_notify(t, true);
    t.counter.reset();
    t.overall_hook = nullptr;
    receive_end(t);
    t.channel.reset();
    t.folder.reset();
    flush_log(t);
    set_status(t, "Ready");
    result.item_errors = t.errors > 0;
    result.files_moved = t.files_moved;
    result.files_skipped = t.files_skipped;
    result.bytes_moved = t.bytes_moved;
    // A file cut short counts among the files moved, and so do the bytes of it that moved.
    if (t.file_moving && t.progress.done_bytes > t.progress.resume_offset)
        result.bytes_moved += t.progress.done_bytes - t.progress.resume_offset;
    result.files_failed = t.files_failed;
    result.error_lines = std::move(t.error_lines);
    t.error_lines.clear();
    return result;
}

} // namespace

TransferResult run_transfer(Transfer& transfer, const TransferRequest& request) {
    TransferState& t = transfer.state();
    prepare(t, request);
    TransferResult result;
    socket_t sock = plat::NO_SOCKET;
    try {
        open_folder(t, request.folder);
        std::string text;
        if (request.role == Role::Client)
            text = "Connecting to " + shown_host(request.host) + ":" + request.port_text;
        else
            text = "Waiting for connexion ...";
        set_status(t, text);
        if (request.announce)
            request.announce(text);
        if (!request.code.empty()) {
            if (request.role == Role::Client)
                connect_with_code(t, request, sock);
            else
                listen_with_code(t, request, sock);
        } else {
            if (request.role == Role::Client) {
                sock = connect_to_host(t, request.host.c_str(), request.port);
            } else {
                // One peer per transfer: the port closes as soon as it has come.
                std::optional<Listener> own;
                Listener& listener = listener_for(t, request, own);
                const Announcer announcer(request);
                sock = listener.accept(t);
            }
            t.register_socket(sock);
            t.channel = std::make_unique<SocketChannel>(sock);
        }
        const TurnAway turn_away(request);
        t.throw_if_stopped();
        if (request.connected)
            request.connected();
        // Enlarged to a block where smaller; shrinking would switch the kernel's autotuning off.
        plat::ensure_buffer(sock, request.direction == Direction::Receive, BLOCK_SIZE);
        converse(t, request);
    } catch (const TransferAborted& aborted) {
        result.outcome = aborted.stopped ? Outcome::Stopped : Outcome::Fatal;
        result.fatal_text = aborted.text;
    }
    t.sender.reset();
    // Once shut down for reading, the socket no longer reopens its receive window, so a peer
    // blocked on a full window would wait minutes for the orphaned connection to time out.
    // Closing a stopped transfer with a reset tells the peer at once.
    if (result.outcome == Outcome::Stopped && sock != plat::NO_SOCKET)
        plat::reset_on_close(sock);
    t.channel.reset();
    t.unregister_and_close(sock);
    return finish(t, std::move(result));
}

TransferResult run_on_channel(Transfer& transfer, const TransferRequest& request,
                              std::unique_ptr<Channel> channel) {
    TransferState& t = transfer.state();
    prepare(t, request);
    TransferResult result;
    try {
        open_folder(t, request.folder);
        t.channel = std::move(channel);
        t.throw_if_stopped();
        converse(t, request);
    } catch (const TransferAborted& aborted) {
        result.outcome = aborted.stopped ? Outcome::Stopped : Outcome::Fatal;
        result.fatal_text = aborted.text;
    }
    return finish(t, std::move(result));
}

} // namespace engine
