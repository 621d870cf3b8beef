// SPDX-License-Identifier: MIT
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace engine::e2e {

Process::Process(const std::vector<std::string>& args, const std::string& log_stem)
    : out_path_(log_stem + ".out"), err_path_(log_stem + ".err") {
    std::vector<std::string> all{FERRIK_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&files, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Whatever the test runner ignores or blocks, the child starts with the defaults, so
    // its reaction to SIGINT and SIGPIPE is its own.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    int rc = posix_spawn(&pid_, argv[0], &files, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0]);
}

Process::~Process() {
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
}

bool Process::running() {
    if (reaped_)
        return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_)
        reaped_ = true;
    return !reaped_;
}

bool Process::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int Process::exit_code(std::chrono::milliseconds timeout) {
    if (!wait(timeout))
        return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int Process::term_signal() const {
    return reaped_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

void Process::signal(int sig) {
    if (!reaped_)
        ::kill(pid_, sig);
}

std::string Process::out() const {
    return read_file(out_path_);
}
std::string Process::err() const {
    return read_file(err_path_);
}

int free_port() {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
        getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
        throw std::runtime_error("no free port");
    ::close(sock);
    return ntohs(addr.sin_port);
}

// Reads the kernel's socket table rather than connecting: a probe would be the one
// peer that the listener accepts.
static bool is_listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        std::size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port)
            return true;
    }
    return false;
}

bool wait_listening(int port, Process& listener, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!is_listening(port)) {
        if (!listener.running() || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

Pair start_pair(Listener listener, const std::vector<std::string>& send_args,
                const std::vector<std::string>& get_args, const std::string& log_stem) {
    // Tests run in parallel, so a port can be taken between the pick and the bind: try
    // again with another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string port = std::to_string(free_port());
        std::vector<std::string> send{"send", "-p", port}, get{"get", "-p", port};
        bool sender_listens = listener == Listener::Sender;
        std::vector<std::string>& connecting = sender_listens ? get : send;
        connecting.insert(connecting.end(), {"-c", "127.0.0.1"});
        send.insert(send.end(), send_args.begin(), send_args.end());
        get.insert(get.end(), get_args.begin(), get_args.end());

        std::string suffix = attempt ? "-" + std::to_string(attempt) : "";
        Pair pair;
        auto& first = sender_listens ? pair.sender : pair.receiver;
        auto& second = sender_listens ? pair.receiver : pair.sender;
        first = std::make_unique<Process>(sender_listens ? send : get,
                                          log_stem + (sender_listens ? ".send" : ".get") + suffix);
        if (!wait_listening(std::stoi(port), *first)) {
            if (!first->running() && first->err().find("Could not open port") != std::string::npos)
                continue;
            throw std::runtime_error("listener did not start: " + first->err());
        }
        second = std::make_unique<Process>(sender_listens ? get : send,
                                           log_stem + (sender_listens ? ".get" : ".send") + suffix);
        return pair;
    }
    throw std::runtime_error("no port could be opened");
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ferrik-e2e-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string pattern(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

void write_file(const std::string& path, const std::string& content, int64_t mtime) {
    fs::create_directories(fs::path(path).parent_path());
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << content;
        if (!f)
            throw std::runtime_error("cannot write " + path);
    }
    if (mtime > 0) {
        timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

int64_t file_size(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) < 0 ? -1 : st.st_size;
}

int64_t mtime_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) < 0 ? -1 : st.st_mtime;
}

static std::set<std::string> entries(const std::string& root) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(e.path(), root).string());
    return names;
}

std::string tree_difference(const std::string& a, const std::string& b) {
    std::set<std::string> in_a = entries(a), in_b = entries(b);
    if (in_a != in_b) {
        std::string only;
        for (const std::string& n : in_a)
            if (!in_b.count(n))
                only += " -" + n;
        for (const std::string& n : in_b)
            if (!in_a.count(n))
                only += " +" + n;
        return "names differ:" + only;
    }
    for (const std::string& name : in_a) {
        fs::path pa = fs::path(a) / name, pb = fs::path(b) / name;
        if (fs::symlink_status(pa).type() != fs::symlink_status(pb).type())
            return name + ": kinds differ";
        if (!fs::is_regular_file(fs::symlink_status(pa)))
            continue;
        if (read_file(pa) != read_file(pb))
            return name + ": contents differ";
        if (mtime_of(pa) != mtime_of(pb))
            return name + ": times differ";
    }
    return "";
}

} // namespace engine::e2e
