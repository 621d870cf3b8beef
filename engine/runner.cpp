// SPDX-License-Identifier: MIT
// One whole transfer: open the connection, receive or send, close.
#include "engine/engine.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/stream.h"
#include "engine/transfer.h"
#include "engine/tree.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine {

namespace {

// Enlarges the buffer of the transfer's direction to a block where it is smaller;
// shrinking it would switch the kernel's autotuning off.
void ensure_buffer(socket_t sock, int option) {
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(sock, SOL_SOCKET, option, &current, &len) == 0 && current >= BLOCK_SIZE)
        return;
    int wanted = BLOCK_SIZE;
    setsockopt(sock, SOL_SOCKET, option, &wanted, sizeof wanted);
}

// Once shut down for reading, the socket no longer reopens its receive window, so a peer
// blocked on a full window would wait minutes for the orphaned connection to time out.
// Closing a stopped transfer with a reset tells the peer at once.
void reset_on_close(socket_t sock) {
    linger abort_now{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
}

// A folder that cannot be entered is no error: the transfer works where the process is.
// Held as a handle, so a later change of the current directory cannot move the transfer.
void open_folder(TransferState& t, const std::string& folder) {
    if (!folder.empty()) {
        Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.fd >= 0 && faccessat(dir.fd, ".", X_OK, AT_EACCESS) == 0) {
            t.folder = std::move(dir);
            return;
        }
    }
    t.folder.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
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
    ::shutdown(t.sock, SHUT_WR);
    char discard[HeaderBlock::SIZE];
    for (;;) {
        wait_socket(t, t.sock, POLLIN);
        ssize_t n = ::recv(t.sock, discard, sizeof discard, MSG_DONTWAIT);
        if (n == 0)
            return;
        if (n < 0 && errno != EINTR && !would_block(n))
            fatal_error(t, "Receiving data");
    }
}

void send_loop(TransferState& t, const TransferRequest& request) {
    for (std::size_t index = 0;; ++index) {
        t.throw_if_stopped();
        std::optional<std::string> entry = request.entry ? request.entry(index) : std::nullopt;
        if (!entry)
            break;
        std::string path = *entry;
        send_item(t, path.data());
    }
    stream_finish(t);
    t.throw_if_stopped();
    send_header(t, t.sock, HDR_END, false, 0, 0, nullptr);
    await_peer_end(t);
}

} // namespace

TransferResult run_transfer(Transfer& transfer, const TransferRequest& request) {
    TransferState& t = transfer.state();
    t.errors = 0;
    t.error_lines.clear();
    t.files_moved = t.files_skipped = t.bytes_moved = 0;
    t.may_stream = !request.plain;
    t.offered = t.accepted = t.streaming = false;
    t.sent_items.clear();
    TransferResult result;
    socket_t sock = INVALID_SOCKET_VALUE;
    try {
        open_folder(t, request.folder);
        t.progress.rate_limit = request.rate_limit;
        t.pace_due_us = INT64_MIN;
        std::string text;
        if (request.role == Role::Client)
            text = "Connecting to " + request.host + ":" + request.port_text;
        else
            text = "Waiting for connexion ...";
        set_status(text);
        if (request.announce)
            request.announce(text);
        sock = request.role == Role::Client ? connect_to_host(t, request.host.c_str(), request.port)
                                            : listen_and_accept(t, request.port);
        t.register_socket(sock);
        t.sock = sock;
        t.throw_if_stopped();
        bool receiving = request.direction == Direction::Receive;
        ensure_buffer(sock, receiving ? SO_RCVBUF : SO_SNDBUF);
        if (receiving)
            receive_loop(t);
        else
            send_loop(t, request);
    } catch (const TransferAborted& aborted) {
        result.outcome = aborted.stopped ? Outcome::Stopped : Outcome::Fatal;
        result.fatal_text = aborted.text;
    }
    t.sender.reset();
    receive_end(t);
    if (result.outcome == Outcome::Stopped && sock != INVALID_SOCKET_VALUE)
        reset_on_close(sock);
    t.unregister_and_close(sock);
    t.sock = INVALID_SOCKET_VALUE;
    t.folder.reset();
    flush_log();
    set_status("Ready");
    result.item_errors = t.errors > 0;
    result.files_moved = t.files_moved;
    result.files_skipped = t.files_skipped;
    result.bytes_moved = t.bytes_moved;
    result.error_lines = std::move(t.error_lines);
    t.error_lines.clear();
    return result;
}

} // namespace engine
