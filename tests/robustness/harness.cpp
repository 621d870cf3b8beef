// SPDX-License-Identifier: MIT
#include "harness.h"

#include "engine/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#ifndef FERRIK_CLI
#error "FERRIK_CLI must name the ferrik-cli binary"
#endif

namespace engine::robust {

namespace {

using Clock = std::chrono::steady_clock;

// The message takes its reason from errno, so call this straight after the failed system call,
// before anything else can change errno.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

std::vector<std::string> cli_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FERRIK_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// With folder "logs" and name "get" the child writes logs/get.out and logs/get.err, so two
// children that share a folder need different names. Limits left at -1 are handed on as they are.
testkit::ChildOptions logs_and_limit(const ChildOptions& options) {
    testkit::ChildOptions o;
    o.out_path = options.folder_out + "/" + options.name + ".out";
    o.err_path = options.folder_out + "/" + options.name + ".err";
    o.file_size_limit = options.file_size_limit;
    o.open_files_limit = options.open_files_limit;
    o.open_files_hard_limit = options.open_files_hard_limit;
    o.own_process_group = options.own_process_group;
    return o;
}

} // namespace

Cli::Cli(const std::vector<std::string>& args, const ChildOptions& options)
    : child_(cli_argv(args), logs_and_limit(options)) {}

// A child that overruns the time is killed and gives -1. The signal is looked at before the exit
// code: a child ended by SIGKILL (9) gives 137, which a test can tell from an ordinary status such
// as 0 or 1.
int Cli::wait(int seconds) {
    if (!child_.wait(std::chrono::seconds(seconds))) {
        child_.kill();
        return -1;
    }
    if (int sig = child_.term_signal())
        return 128 + sig;
    return child_.exit_code(std::chrono::milliseconds(0));
}

std::string Cli::describe() const {
    std::string o = out();
    // The progress lines of a big file say little; the end of the log says more.
    if (o.size() > 4000)
        o = "..." + o.substr(o.size() - 4000);
    return "--- stdout:\n" + o + "\n--- stderr:\n" + err() + "\n";
}

// Both sockets listen before the constructor returns, so a client may connect at once and wait in
// the backlog until run() accepts it. The thread starts last because run() uses the listeners and
// the stop pipe.
Relay::Relay(Options options) : options_(options), rate_(options.rate) {
    for (int i = 0; i < 2; ++i) {
        listeners_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listeners_[i] < 0 ||
            ::bind(listeners_[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
            ::listen(listeners_[i], 1) < 0)
            fail("relay listener");
        if (options_.rate > 0) {
            // Small buffers, inherited by the accepted sockets, so that a slow relay
            // holds back the stream instead of letting the kernels buffer megabytes.
            int small = 32 << 10;
            setsockopt(listeners_[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            setsockopt(listeners_[i], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        }
        // The bind asked for port 0, which lets the kernel pick a free one; the number is known
        // once it is read back here.
        socklen_t len = sizeof addr;
        getsockname(listeners_[i], reinterpret_cast<sockaddr*>(&addr), &len);
        ports_[i] = ntohs(addr.sin_port);
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) < 0)
        fail("pipe");
    thread_ = std::thread([this] { run(); });
}

// The byte wakes a poll in run() that may have no timeout. The descriptors are closed after the
// join, so that the thread does not poll numbers that are closed or already reused.
Relay::~Relay() {
    char one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(stop_pipe_[1], &one, 1);
    if (thread_.joinable())
        thread_.join();
    for (int fd : {listeners_[0], listeners_[1], stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0)
            ::close(fd);
}

bool Relay::finish(int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done_.load()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Joining, beyond seeing done_, makes the thread's writes to streams_ visible to the caller.
    // After a false return the thread still runs and the streams must not be read.
    if (thread_.joinable())
        thread_.join();
    return true;
}

void Relay::run() {
    // [0] the receiver's connection, [1] the sender's.
    int sock[2] = {-1, -1};
    // done_ is set last, so whoever sees it finds both connections closed and cut_ already
    // settled.
    auto close_all = [&] {
        for (int& s : sock) {
            if (s >= 0) {
                ::shutdown(s, SHUT_RDWR);
                ::close(s);
                s = -1;
            }
        }
        done_.store(true);
    };
    // The two ends may connect in either order. A poll interrupted by a signal leaves revents at
    // zero, and the loop simply goes round again.
    while (sock[0] < 0 || sock[1] < 0) {
        pollfd p[3] = {
            {listeners_[0], POLLIN, 0}, {listeners_[1], POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 3, -1) < 0 && errno != EINTR)
            return close_all();
        if (p[2].revents)
            return close_all();
        for (int i = 0; i < 2; ++i)
            if (sock[i] < 0 && (p[i].revents & POLLIN))
                sock[i] = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
    }
    // A cut at 0 still accepts both connections, then closes them before a byte passes; the
    // default of -1 means no cut.
    if (options_.cut_after == 0) {
        cut_.store(true);
        return close_all();
    }

    const auto start = Clock::now();
    bool eof[2] = {false, false};
    std::vector<char> buffer(65536);
    while (!(eof[0] && eof[1])) {
        int64_t want = static_cast<int64_t>(buffer.size());
        // Shortening the read makes the cut exact: with cut_after 1000 and 900 bytes passed, at
        // most 100 more are read.
        if (options_.cut_after > 0)
            want = std::min<int64_t>(want, options_.cut_after - passed_.load());
        int timeout = -1;
        // The budget is an average since the start: at 100000 bytes per second, after 0.5 s with
        // 30000 passed, 20000 may go now. The timeout of 5 ms brings the loop back to a grown
        // budget, or to a rate that unthrottle() has set to 0.
        if (int64_t rate = rate_.load(); rate > 0) {
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            int64_t allowed = static_cast<int64_t>(seconds * rate) - passed_.load();
            want = std::min<int64_t>(want, std::max<int64_t>(allowed, 0));
            timeout = 5;
        }
        // poll skips a descriptor of -1. A side at its end would otherwise stay readable and spin
        // the loop, and with want at 0 recv would return 0, which the code below takes for the end
        // of the stream.
        pollfd p[3] = {{eof[0] || want == 0 ? -1 : sock[0], POLLIN, 0},
                       {eof[1] || want == 0 ? -1 : sock[1], POLLIN, 0},
                       {stop_pipe_[0], POLLIN, 0}};
        if (::poll(p, 3, timeout) < 0 && errno != EINTR)
            return close_all();
        if (p[2].revents)
            return close_all();
        for (int d = 0; d < 2; ++d) {
            if (!p[d].revents)
                continue;
            ssize_t n = ::recv(sock[d], buffer.data(), static_cast<std::size_t>(want), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) // a reset: the other end gets one as well
                return close_all();
            // The end of one direction is passed on as a half-close, so the other direction can
            // still deliver its last bytes. The loop ends when both have finished.
            if (n == 0) {
                eof[d] = true;
                ::shutdown(sock[1 - d], SHUT_WR);
                continue;
            }
            if (options_.record)
                streams_[d].append(buffer.data(), static_cast<std::size_t>(n));
            // send may take part of the chunk, hence the loop. MSG_NOSIGNAL turns a vanished peer
            // into an error return; a SIGPIPE would by default end the whole test process.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(sock[1 - d], buffer.data() + off,
                                   static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return close_all();
                off += w;
            }
            passed_.fetch_add(n);
            if (options_.cut_after > 0 && passed_.load() >= options_.cut_after) {
                cut_.store(true);
                return close_all();
            }
            break; // the budget is worked out afresh before the next read
        }
    }
    close_all();
}

// Gives the first match in conversation order, or nullptr; an empty name matches any. The pointer
// refers into messages and lasts as long as that vector is unchanged.
const Layout::Message* Layout::find(Message::Kind kind, int32_t type,
                                    const std::string& name) const {
    for (const Message& m : messages)
        if (m.kind == kind && m.type == type && (name.empty() || m.name == name))
            return &m;
    return nullptr;
}

// Replays the lock-step order from two separate recordings: s and r walk the sender's and the
// receiver's stream, pos counts both together. A file of 1000 bytes accepted at offset 400, coming
// first, gives header 0-256, answer 256-512 and data 512-1112. An incomplete recording throws.
Layout parse_conversation(const std::string& receiver_stream, const std::string& sender_stream) {
    Layout layout;
    std::size_t s = 0, r = 0;
    int64_t pos = 0;
    auto header_at = [](const std::string& stream, std::size_t at, int64_t* size, char* name) {
        if (at + HeaderBlock::SIZE > stream.size())
            throw std::runtime_error("conversation ends inside a header");
        HeaderBlock block;
        std::memcpy(block.bytes, stream.data() + at, HeaderBlock::SIZE);
        return decode_header(block, nullptr, nullptr, size, name);
    };
    for (;;) {
        int64_t size = 0;
        char name[NAME_BUFFER];
        int32_t type = header_at(sender_stream, s, &size, name);
        layout.messages.push_back({Layout::Message::Header, type, name, pos, pos + 256});
        s += 256;
        pos += 256;
        if (type == HDR_END)
            break;
        // Other kinds of header get no answer, so r stays where it is and the sender's next header
        // follows directly.
        if (type != HDR_FILE && type != HDR_DIR)
            continue;
        // The size field of an answer is read as the offset from which the sender goes on; data
        // follows an accepted file if bytes remain beyond it.
        int64_t offset = 0;
        int32_t answer = header_at(receiver_stream, r, &offset, nullptr);
        layout.messages.push_back({Layout::Message::Answer, answer, name, pos, pos + 256});
        r += 256;
        pos += 256;
        layout.last_answer_end = pos;
        if (type == HDR_FILE && answer == HDR_ACCEPT && size > offset) {
            layout.messages.push_back(
                {Layout::Message::Data, HDR_FILE, name, pos, pos + (size - offset)});
            s += static_cast<std::size_t>(size - offset);
            pos += size - offset;
        }
    }
    layout.total = pos;
    // Both recordings must be used up exactly. This also catches data cut short, where s has moved
    // past the end of the sender's stream.
    if (s != sender_stream.size() || r != receiver_stream.size())
        throw std::runtime_error("recorded streams longer than the conversation");
    return layout;
}

} // namespace engine::robust
