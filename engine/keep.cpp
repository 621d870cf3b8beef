// SPDX-License-Identifier: MIT
#include "engine/keep.h"

#include "engine/transfer.h"
#include "engine/wire.h"

#include <thread>

namespace engine {

namespace {

// How long a peer that comes while a transfer runs may take to show that it is a Ferrik
// peer before it is closed.
constexpr int FIRST_WORDS_MS = 2000;

} // namespace

struct KeptPort::Impl {
    std::optional<Listener> listener;
    plat::Wake stop;
    std::thread thread;

    // A peer that opens with what only a Ferrik end says (the exchange of a code, or the
    // offer of the streamed conversation) is told; any other is just closed, as a listening
    // end that took one peer always closed the next.
    void turn_away(socket_t sock) {
        HeaderBlock block;
        int64_t got = 0;
        const int64_t until = plat::monotonic_ns() + int64_t(FIRST_WORDS_MS) * 1000000;
        while (got < HeaderBlock::SIZE) {
            const int64_t left_ms = (until - plat::monotonic_ns()) / 1000000;
            if (left_ms <= 0 ||
                plat::wait(sock, plat::READABLE, &stop, int(left_ms)) != plat::Ready::Yes)
                break;
            const plat::Io io =
                plat::receive(sock, block.bytes + got, std::size_t(HeaderBlock::SIZE - got), false);
            if (!io.done())
                break;
            got += io.count;
        }
        if (got == HeaderBlock::SIZE) {
            int flag = 0;
            const int32_t type = decode_header(block, &flag, nullptr, nullptr, nullptr);
            if (type == HDR_CODE || ((type == HDR_FILE || type == HDR_DIR) && flag)) {
                HeaderBlock busy;
                encode_header(busy, HDR_BUSY, false, 0, 0, nullptr);
                plat::send(sock, busy.bytes, HeaderBlock::SIZE, false);
            }
        }
        plat::close_socket(sock);
    }

    void run() {
        for (;;) {
            socket_t sock = plat::NO_SOCKET;
            std::string peer;
            if (listener->listening().accept(&stop, sock, peer) != plat::Listen::Accepted)
                return;
            turn_away(sock);
        }
    }
};

KeptPort::KeptPort() : impl_(std::make_unique<Impl>()) {}

KeptPort::~KeptPort() = default;

bool KeptPort::is_open() const {
    return impl_->listener.has_value();
}

Listener& listener_for(TransferState& t, const TransferRequest& request,
                       std::optional<Listener>& own) {
    if (!request.kept_port) {
        own.emplace(t, request.port, request.bind_address);
        return *own;
    }
    KeptPort::Impl& kept = request.kept_port->impl();
    if (!kept.listener)
        kept.listener.emplace(t, request.port, request.bind_address);
    return *kept.listener;
}

TurnAway::TurnAway(const TransferRequest& request) {
    if (request.role != Role::Server || !request.kept_port || !request.kept_port->is_open())
        return;
    port_ = &request.kept_port->impl();
    port_->stop.clear();
    port_->thread = std::thread([port = port_] { port->run(); });
}

TurnAway::~TurnAway() {
    if (!port_)
        return;
    port_->stop.signal();
    port_->thread.join();
    port_->stop.clear();
}

} // namespace engine
