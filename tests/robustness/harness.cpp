// SPDX-License-Identifier: MIT
#include "harness.h"

#include "engine/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef FERRIK_CLI
#error "FERRIK_CLI must name the ferrik-cli binary"
#endif

namespace engine::robust {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + strerror(errno));
}

struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("open for listing");
    DIR* d = fdopendir(fd);
    if (!d) {
        ::close(fd);
        fail("fdopendir");
    }
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

int open_dir(int at, const std::string& name) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail("open directory '" + name + "'");
    return fd;
}

std::string read_at(int dir_fd, const std::string& name) {
    Fd f(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0)
        fail("open '" + name + "'");
    std::string all;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read '" + name + "'");
        if (n == 0)
            return all;
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

void empty_dir(int dir_fd) {
    for (const std::string& name : names_in(dir_fd)) {
        struct stat st;
        if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            fchmodat(dir_fd, name.c_str(), 0700, 0);
            Fd sub(open_dir(dir_fd, name));
            empty_dir(sub.fd);
            unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dir_fd, name.c_str(), 0);
        }
    }
}

// Paths in messages stay readable even for a chain hundreds of levels deep.
std::string shorten(const std::string& rel) {
    if (rel.size() <= 160)
        return rel;
    return rel.substr(0, 60) + "/.../" + rel.substr(rel.size() - 90);
}

void compare_dirs(int a, int b, const std::string& rel, std::vector<std::string>& out) {
    std::vector<std::string> want = names_in(a), have = names_in(b);
    for (const std::string& n : want)
        if (!std::binary_search(have.begin(), have.end(), n))
            out.push_back("missing " + shorten(rel + n));
    for (const std::string& n : have)
        if (!std::binary_search(want.begin(), want.end(), n))
            out.push_back("unexpected " + shorten(rel + n));
    for (const std::string& n : want) {
        if (!std::binary_search(have.begin(), have.end(), n))
            continue;
        struct stat sa, sb;
        if (fstatat(a, n.c_str(), &sa, AT_SYMLINK_NOFOLLOW) < 0 ||
            fstatat(b, n.c_str(), &sb, AT_SYMLINK_NOFOLLOW) < 0)
            fail("stat '" + n + "'");
        if (S_ISDIR(sa.st_mode) != S_ISDIR(sb.st_mode) ||
            S_ISREG(sa.st_mode) != S_ISREG(sb.st_mode)) {
            out.push_back("other kind of entry: " + shorten(rel + n));
        } else if (S_ISDIR(sa.st_mode)) {
            Fd da(open_dir(a, n)), db(open_dir(b, n));
            compare_dirs(da.fd, db.fd, rel + n + "/", out);
        } else if (S_ISREG(sa.st_mode)) {
            if (sa.st_size != sb.st_size)
                out.push_back("size " + std::to_string(sb.st_size) + " instead of " +
                              std::to_string(sa.st_size) + ": " + shorten(rel + n));
            else if (read_at(a, n) != read_at(b, n))
                out.push_back("other bytes: " + shorten(rel + n));
            if (sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
                out.push_back("modification time " + std::to_string(sb.st_mtim.tv_sec) +
                              " instead of " + std::to_string(sa.st_mtim.tv_sec) + ": " +
                              shorten(rel + n));
        }
    }
}

void check_partial_dir(int src, int part, const std::string& rel, std::vector<std::string>& out) {
    std::vector<std::string> want = names_in(src);
    for (const std::string& n : names_in(part)) {
        if (!std::binary_search(want.begin(), want.end(), n)) {
            out.push_back("unexpected " + shorten(rel + n));
            continue;
        }
        struct stat ss, sp;
        if (fstatat(src, n.c_str(), &ss, AT_SYMLINK_NOFOLLOW) < 0 ||
            fstatat(part, n.c_str(), &sp, AT_SYMLINK_NOFOLLOW) < 0)
            fail("stat '" + n + "'");
        if (S_ISDIR(ss.st_mode) && S_ISDIR(sp.st_mode)) {
            Fd ds(open_dir(src, n)), dp(open_dir(part, n));
            check_partial_dir(ds.fd, dp.fd, rel + n + "/", out);
        } else if (S_ISREG(ss.st_mode) && S_ISREG(sp.st_mode)) {
            std::string source = read_at(src, n), got = read_at(part, n);
            if (got.size() > source.size() || source.compare(0, got.size(), got) != 0)
                out.push_back("not a prefix of its source: " + shorten(rel + n));
            else if (got.size() == source.size() && ss.st_mtim.tv_sec != sp.st_mtim.tv_sec)
                out.push_back("full length without the source's time: " + shorten(rel + n));
        } else {
            out.push_back("other kind of entry: " + shorten(rel + n));
        }
    }
}

} // namespace

Scratch::Scratch() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ferrik-robust-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        fail("mkdtemp");
    path_ = tmpl;
}

Scratch::~Scratch() {
    remove_tree(path_);
}

std::string Scratch::sub(const std::string& name) const {
    std::string p = path_ + "/" + name;
    std::filesystem::create_directories(p);
    return p;
}

void remove_tree(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlink(path.c_str());
        return;
    }
    empty_dir(fd);
    ::close(fd);
    ::rmdir(path.c_str());
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) * 0x100000001B3ull);
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

void make_file(const std::string& path, const std::string& content, int64_t mtime) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            fail("write '" + path + "'");
    }
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, 0) < 0)
        fail("set the time of '" + path + "'");
}

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<std::string> compare_trees(const std::string& expected, const std::string& actual) {
    std::vector<std::string> out;
    Fd a(open_dir(AT_FDCWD, expected)), b(open_dir(AT_FDCWD, actual));
    compare_dirs(a.fd, b.fd, "", out);
    return out;
}

std::vector<std::string> check_resumable(const std::string& source, const std::string& partial) {
    std::vector<std::string> out;
    Fd s(open_dir(AT_FDCWD, source)), p(open_dir(AT_FDCWD, partial));
    check_partial_dir(s.fd, p.fd, "", out);
    return out;
}

Cli::Cli(const std::vector<std::string>& args, const ChildOptions& options) {
    out_path_ = options.folder_out + "/" + options.name + ".out";
    err_path_ = options.folder_out + "/" + options.name + ".err";
    // Everything the child needs is made before the fork: after it only async-signal-safe
    // calls are allowed, since the test process has threads.
    std::vector<std::string> all{FERRIK_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Fd out(::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd err(::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out.fd < 0 || err.fd < 0 || in.fd < 0)
        fail("open the child's log files");
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size_limit);
    const bool limited = options.file_size_limit >= 0;
    sigset_t none;
    sigemptyset(&none);

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        dup2(in.fd, 0);
        dup2(out.fd, 1);
        dup2(err.fd, 2);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (limited) {
            // A write past the limit then fails with EFBIG instead of killing the child.
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGXFSZ, &ignore, nullptr);
            if (setrlimit(RLIMIT_FSIZE, &limit) < 0)
                _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
}

Cli::~Cli() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Cli::wait(int seconds) {
    if (pid_ <= 0)
        return -1;
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            if (WIFEXITED(status))
                return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() > deadline) {
            kill_hard();
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Cli::kill_hard() {
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
}

std::string Cli::out() const {
    return slurp(out_path_);
}

std::string Cli::err() const {
    return slurp(err_path_);
}

std::string Cli::describe() const {
    std::string o = out();
    // The progress lines of a big file say little; the end of the log says more.
    if (o.size() > 4000)
        o = "..." + o.substr(o.size() - 4000);
    return "--- stdout:\n" + o + "\n--- stderr:\n" + err() + "\n";
}

uint16_t free_port() {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
        fail("bind");
    socklen_t len = sizeof addr;
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

bool wait_listening(uint16_t port, int seconds) {
    char wanted[16];
    snprintf(wanted, sizeof wanted, ":%04X ", port);
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        std::getline(table, line); // the column names
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && (local + " ").find(wanted) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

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
        socklen_t len = sizeof addr;
        getsockname(listeners_[i], reinterpret_cast<sockaddr*>(&addr), &len);
        ports_[i] = ntohs(addr.sin_port);
    }
    if (::pipe2(stop_pipe_, O_CLOEXEC) < 0)
        fail("pipe");
    thread_ = std::thread([this] { run(); });
}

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
    if (thread_.joinable())
        thread_.join();
    return true;
}

void Relay::run() {
    // [0] the receiver's connection, [1] the sender's.
    int sock[2] = {-1, -1};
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
    if (options_.cut_after == 0) {
        cut_.store(true);
        return close_all();
    }

    const auto start = Clock::now();
    bool eof[2] = {false, false};
    static thread_local char buffer[65536];
    while (!(eof[0] && eof[1])) {
        int64_t want = sizeof buffer;
        if (options_.cut_after > 0)
            want = std::min<int64_t>(want, options_.cut_after - passed_.load());
        int timeout = -1;
        if (int64_t rate = rate_.load(); rate > 0) {
            double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            int64_t allowed = static_cast<int64_t>(seconds * rate) - passed_.load();
            want = std::min<int64_t>(want, std::max<int64_t>(allowed, 0));
            timeout = 5;
        }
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
            ssize_t n = ::recv(sock[d], buffer, static_cast<std::size_t>(want), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) // a reset: the other end gets one as well
                return close_all();
            if (n == 0) {
                eof[d] = true;
                ::shutdown(sock[1 - d], SHUT_WR);
                continue;
            }
            if (options_.record)
                streams_[d].append(buffer, static_cast<std::size_t>(n));
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(sock[1 - d], buffer + off, static_cast<std::size_t>(n - off),
                                   MSG_NOSIGNAL);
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

const Layout::Message* Layout::find(Message::Kind kind, int32_t type,
                                    const std::string& name) const {
    for (const Message& m : messages)
        if (m.kind == kind && m.type == type && (name.empty() || m.name == name))
            return &m;
    return nullptr;
}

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
        if (type != HDR_FILE && type != HDR_DIR)
            continue;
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
    if (s != sender_stream.size() || r != receiver_stream.size())
        throw std::runtime_error("recorded streams longer than the conversation");
    return layout;
}

} // namespace engine::robust
