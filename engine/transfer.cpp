// SPDX-License-Identifier: MIT
#include "engine/transfer.h"

#include "engine/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace engine {

namespace {

timespec to_timespec(int64_t microseconds) {
    return {static_cast<time_t>(microseconds / 1000000),
            static_cast<long>(microseconds % 1000000) * 1000};
}

// Without a wake-up to wait on, a pause is a plain sleep that a signal may shorten.
void sleep_for(int wake_fd, int64_t microseconds) {
    const int64_t until = monotonic_ns() + microseconds * 1000;
    for (int64_t left = microseconds; left > 0; left = (until - monotonic_ns()) / 1000) {
        timespec span = to_timespec(left);
        pollfd wake{wake_fd, POLLIN, 0};
        int n = ::ppoll(&wake, wake_fd >= 0 ? 1 : 0, &span, nullptr);
        if (n >= 0 || errno != EINTR)
            return;
    }
}

} // namespace

TransferState::TransferState() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        wake_read_.reset(fds[0]);
        wake_write_.reset(fds[1]);
    }
}

void TransferState::request_stop() {
    stop_.store(true);
    if (wake_write_.fd >= 0) {
        char one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_write_.fd, &one, 1);
    }
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (registered_ != INVALID_SOCKET_VALUE)
        ::shutdown(registered_, SHUT_RDWR);
}

void TransferState::throw_if_stopped() const {
    if (stop_requested())
        throw TransferAborted(true);
}

bool TransferState::wait_ready(int fd, short events, int timeout_ms) const {
    const int64_t until = monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (int left = timeout_ms;;) {
        pollfd fds[2] = {{fd, events, 0}, {wake_read_.fd, POLLIN, 0}};
        int n = ::poll(fds, wake_read_.fd >= 0 ? 2 : 1, left);
        throw_if_stopped();
        if (n == 0)
            return false;
        if (n > 0 && fds[0].revents)
            return true;
        if (n < 0 && errno != EINTR)
            return true; // the call that follows tells what is wrong
        if (timeout_ms >= 0) {
            left = static_cast<int>((until - monotonic_ns()) / 1000000);
            if (left < 0)
                return false;
        }
    }
}

void TransferState::pause(int64_t microseconds) const {
    if (microseconds > 0)
        sleep_for(wake_read_.fd, microseconds);
}

void TransferState::register_socket(socket_t sock) {
    std::lock_guard<std::mutex> lock(socket_mutex_);
    registered_ = sock;
    // A stop that came just before must still reach this socket.
    if (stop_.load())
        ::shutdown(sock, SHUT_RDWR);
}

void TransferState::unregister_and_close(socket_t sock) {
    if (sock == INVALID_SOCKET_VALUE)
        return;
    std::lock_guard<std::mutex> lock(socket_mutex_);
    if (registered_ == sock)
        registered_ = INVALID_SOCKET_VALUE;
    ::close(sock);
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

} // namespace engine
