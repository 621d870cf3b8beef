// SPDX-License-Identifier: MIT
#include "engine/runner.h"

#include "engine/fd.h"
#include "engine/progress.h"
#include "engine/tree.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace engine {

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_socket_mutex;
socket_t g_socket = INVALID_SOCKET_VALUE; // guarded by g_socket_mutex

// A pipe rather than a condition variable: poll() can wait on it beside a socket.
int g_wake[2] = {-1, -1};
std::once_flag g_wake_once;

void make_wake_pipe() {
    if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) < 0)
        g_wake[0] = g_wake[1] = -1;
}

void drain_wake_pipe() {
    char scratch[64];
    while (::read(stop_wake_fd(), scratch, sizeof scratch) > 0) {
    }
}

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

void check_stop() {
    if (stop_requested())
        throw TransferAborted{true};
}

void receive_loop(socket_t sock) {
    receive_begin();
    while (!receive_item(sock))
        check_stop();
}

void send_loop(socket_t sock, const TransferRequest& request) {
    Fd saved(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (saved.fd < 0)
        report_error("Could not retrieve working directory. This may produce some path errors.\n");
    for (std::size_t index = 0;; ++index) {
        check_stop();
        std::optional<std::string> entry = request.entry ? request.entry(index) : std::nullopt;
        if (!entry)
            break;
        std::string path = *entry;
        send_item(sock, path.data());
        if (fchdir(saved.fd) < 0)
            report_error(
                "Could not change working directory. This may produce some path errors.\n");
    }
    check_stop();
    send_header(sock, HDR_END, false, 0, 0, nullptr);
}

} // namespace

int stop_wake_fd() {
    std::call_once(g_wake_once, make_wake_pipe);
    return g_wake[0];
}

bool stop_requested() {
    return g_stop.load();
}

void request_stop() {
    stop_wake_fd();
    g_stop.store(true);
    if (g_wake[1] >= 0) {
        char one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(g_wake[1], &one, 1);
    }
    std::lock_guard<std::mutex> lock(g_socket_mutex);
    if (g_socket != INVALID_SOCKET_VALUE)
        ::shutdown(g_socket, SHUT_RDWR);
}

void clear_stop() {
    g_stop.store(false);
    drain_wake_pipe();
}

void register_socket(socket_t sock) {
    std::lock_guard<std::mutex> lock(g_socket_mutex);
    g_socket = sock;
    // A stop that came just before must still reach this socket.
    if (g_stop.load())
        ::shutdown(sock, SHUT_RDWR);
}

void unregister_and_close(socket_t sock) {
    if (sock == INVALID_SOCKET_VALUE)
        return;
    std::lock_guard<std::mutex> lock(g_socket_mutex);
    if (g_socket == sock)
        g_socket = INVALID_SOCKET_VALUE;
    ::close(sock);
}

void interruptible_sleep(int64_t microseconds) {
    if (microseconds <= 0)
        return;
    timespec left{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    pollfd wake{stop_wake_fd(), POLLIN, 0};
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int n = ::ppoll(&wake, 1, &left, nullptr);
        if (n >= 0 || errno != EINTR)
            return;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t spent =
            (now.tv_sec - start.tv_sec) * 1000000 + (now.tv_nsec - start.tv_nsec) / 1000;
        int64_t rest = microseconds - spent;
        if (rest <= 0)
            return;
        left = {static_cast<time_t>(rest / 1000000), static_cast<long>(rest % 1000000) * 1000};
    }
}

TransferResult run_transfer(const TransferRequest& request) {
    const uint64_t errors_before = error_count();
    TransferResult result;
    socket_t sock = INVALID_SOCKET_VALUE;
    try {
        if (!request.folder.empty()) {
            // A folder that cannot be entered is no error: the transfer works where it is.
            [[maybe_unused]] int ignored = ::chdir(request.folder.c_str());
        }
        g_progress.rate_limit = request.rate_limit;
        std::string text;
        if (request.role == Role::Client)
            text = "Connecting to " + request.host + ":" + request.port_text;
        else
            text = "Waiting for connexion ...";
        set_status(text);
        if (request.announce)
            request.announce(text);
        sock = request.role == Role::Client ? connect_to_host(request.host.c_str(), request.port)
                                            : listen_and_accept(request.port);
        register_socket(sock);
        check_stop();
        bool receiving = request.direction == Direction::Receive;
        ensure_buffer(sock, receiving ? SO_RCVBUF : SO_SNDBUF);
        if (receiving)
            receive_loop(sock);
        else
            send_loop(sock, request);
    } catch (const TransferAborted& aborted) {
        result.outcome = aborted.stopped ? Outcome::Stopped : Outcome::Fatal;
    }
    receive_end();
    if (result.outcome == Outcome::Stopped && sock != INVALID_SOCKET_VALUE)
        reset_on_close(sock);
    unregister_and_close(sock);
    set_status("Ready");
    result.item_errors = error_count() > errors_before;
    return result;
}

} // namespace engine
