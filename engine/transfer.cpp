// SPDX-License-Identifier: MIT
#include "engine/transfer.h"

#include "engine/counter.h"

#include <algorithm>

namespace engine {

// Lets any thread stop a transfer that is blocked on its socket or in a wait. A stop sets a flag,
// signals the wake and shuts down the registered socket; the transfer's thread then throws at its
// next check. Written files are remembered per directory or for the whole transfer.
TransferState::TransferState() = default;

void TransferState::request_stop() {
    // Set before the lock is taken: register_socket stores its socket before it reads the flag, so
    // one side or the other does the shutdown.
    stop_.store(true);
    wake.signal();
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (registered_ != plat::NO_SOCKET)
        plat::shutdown_both(registered_);
}

void TransferState::throw_if_stopped() const {
    if (stop_requested())
        throw TransferAborted(true);
}

bool TransferState::wait_ready(Channel& channel, short events, int timeout_ms) const {
    plat::Ready ready = channel.wait(events, &wake, timeout_ms);
    throw_if_stopped();
    return ready != plat::Ready::Timeout;
}

void TransferState::pause(int64_t microseconds) const {
    plat::pause(&wake, microseconds);
}

void TransferState::register_socket(socket_t sock) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    registered_ = sock;
    // A stop that came just before must still reach this socket.
    if (stop_.load())
        plat::shutdown_both(sock);
}

void TransferState::unregister_and_close(socket_t sock) {
    if (sock == plat::NO_SOCKET)
        return;
    // Closing under the lock keeps a stop from shutting down a descriptor the system has already
    // reused.
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (registered_ == sock)
        registered_ = plat::NO_SOCKET;
    plat::close_socket(sock);
}

TransferState::~TransferState() = default;

Transfer::Transfer() : state_(std::make_unique<TransferState>()) {}

Transfer::~Transfer() = default;

void Transfer::request_stop() {
    state_->request_stop();
}

bool Transfer::stop_requested() const {
    return state_->stop_requested();
}

// In a revisited directory every inode on its device counts as written, inserted or not.
bool WrittenFiles::count(const Id& id, const ReceivedDir* in) const {
    return (in && in->dev == id.dev && (in->revisited || in->written.count(id.ino))) ||
           kept_.count(id.dev, id.ino);
}

void WrittenFiles::insert(const Id& id, uint32_t links, ReceivedDir* in) {
    // An unknown link count, the default 0, goes to kept_ like 2 or more.
    if (in && links == 1 && in->dev == id.dev)
        in->written.insert(id.ino);
    else
        kept_.insert(id.dev, id.ino);
}

} // namespace engine
