// SPDX-License-Identifier: MIT
// ferrik-cli: one transfer from the command line, for scripts and machines without a display.
#include "engine/engine.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int EXIT_TRANSFER_OK = 0;
constexpr int EXIT_ITEM_ERRORS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_FATAL = 3;
constexpr int EXIT_STOPPED = 130;

const char USAGE[] =
    "Usage:\n"
    "  ferrik-cli get  [-c HOST | --connect HOST] [-p PORT | --port PORT] [-f DIR | --folder DIR]"
    " [-l KIBPS | --limit KIBPS]\n"
    "  ferrik-cli send [-c HOST | --connect HOST] [-p PORT | --port PORT] [-f DIR | --folder DIR]"
    " [-l KIBPS | --limit KIBPS] ITEM...\n"
    "  ferrik-cli --help | --version\n"
    "\n"
    "Copies files and directory trees between two machines over one TCP connection.\n"
    "get receives into the folder; send transmits each ITEM, a file or a directory tree.\n"
    "Files the receiver holds in part are resumed, complete ones are skipped.\n"
    "\n"
    "Options:\n"
    "  -c, --connect HOST  connect to HOST (Client); without it, listen for the peer (Server)\n"
    "  -p, --port PORT     TCP port, 1 to 65535 (default 1121); the Server listens on all\n"
    "                      IPv4 addresses\n"
    "  -f, --folder DIR    get: folder to receive into; send: folder that relative ITEMs\n"
    "                      are taken from (default: the current directory)\n"
    "  -l, --limit KIBPS   rate limit in KiB per second, decimals allowed; 0: none (default)\n"
    "  --plain             speak only the one-answer-per-file conversation that every peer\n"
    "                      knows; without it two ferrik ends agree on a faster one\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "The transfer log goes to standard output; errors and the connection messages go to\n"
    "standard error. SIGINT (Ctrl-C) or SIGTERM stops the transfer at once; a partial file\n"
    "is kept and the next transfer resumes it.\n"
    "\n"
    "Exit status:\n"
    "  0    the transfer ended normally and every item was transferred or skipped\n"
    "  1    the transfer ended normally, but an item failed (an \"ERROR: \" line)\n"
    "  2    bad command line; no connection was made\n"
    "  3    the transfer ended through a fatal error (a \"FATAL ERROR: \" line)\n"
    "  130  stopped by SIGINT or SIGTERM\n";

struct Options {
    engine::TransferRequest request;
    std::vector<std::string> items;
};

[[noreturn]] void usage_error(const std::string& message) {
    fprintf(stderr, "ferrik-cli: %s (see ferrik-cli --help)\n", message.c_str());
    exit(EXIT_USAGE);
}

std::optional<uint16_t> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// KiB per second as plain decimal digits; strtod alone would also take "inf", "1e3" and hex.
float parse_limit(const std::string& text) {
    std::string digits = text[0] == '-' ? text.substr(1) : text;
    std::size_t dot = digits.find('.');
    bool well_formed = digits.find_first_not_of("0123456789.") == std::string::npos &&
                       digits.find_first_of("0123456789") != std::string::npos &&
                       (dot == std::string::npos || digits.find('.', dot + 1) == std::string::npos);
    if (!well_formed)
        usage_error("limit is not a number: '" + text + "'");
    double kib = std::strtod(digits.c_str(), nullptr);
    if (text[0] == '-' && kib != 0)
        usage_error("limit must not be negative: '" + text + "'");
    double bytes = kib * 1024.0;
    // Beyond float's range the limit is no limit in practice.
    return bytes > FLT_MAX ? FLT_MAX : static_cast<float>(bytes);
}

void check_folder(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) < 0)
        usage_error("cannot use folder '" + folder + "': " + strerror(errno));
    if (!S_ISDIR(st.st_mode))
        usage_error("folder '" + folder + "' is not a directory");
    if (::access(folder.c_str(), X_OK) < 0)
        usage_error("cannot enter folder '" + folder + "': " + strerror(errno));
}

Options parse(int argc, char** argv) {
    if (argc < 2)
        usage_error("missing command: get or send");
    std::string command = argv[1];
    if (command == "--help") {
        fputs(USAGE, stdout);
        exit(EXIT_SUCCESS);
    }
    if (command == "--version") {
        printf("ferrik-cli %s\n", FERRIK_VERSION);
        exit(EXIT_SUCCESS);
    }
    Options options;
    engine::TransferRequest& request = options.request;
    if (command == "get")
        request.direction = engine::Direction::Receive;
    else if (command == "send")
        request.direction = engine::Direction::Send;
    else
        usage_error("unknown command '" + command + "'");

    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            options.items.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            fputs(USAGE, stdout);
            exit(EXIT_SUCCESS);
        }
        if (arg == "--plain") {
            request.plain = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (std::size_t eq = arg.find('=');
            arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        char key = 0;
        if (name == "-c" || name == "--connect")
            key = 'c';
        else if (name == "-p" || name == "--port")
            key = 'p';
        else if (name == "-f" || name == "--folder")
            key = 'f';
        else if (name == "-l" || name == "--limit")
            key = 'l';
        else
            usage_error("unknown option '" + arg + "'");
        if (!value) {
            if (i + 1 >= argc)
                usage_error("option '" + name + "' needs a value");
            value = argv[++i];
        }
        switch (key) {
        case 'c':
            if (value->empty())
                usage_error("host must not be empty");
            request.role = engine::Role::Client;
            request.host = *value;
            break;
        case 'p': {
            std::optional<uint16_t> port = parse_port(*value);
            if (!port)
                usage_error("port must be an integer from 1 to 65535: '" + *value + "'");
            request.port = *port;
            break;
        }
        case 'f':
            if (value->empty())
                usage_error("folder must not be empty");
            request.folder = *value;
            break;
        case 'l':
            if (value->empty())
                usage_error("limit is not a number: ''");
            request.rate_limit = parse_limit(*value);
            break;
        }
    }
    request.port_text = std::to_string(request.port);

    if (request.direction == engine::Direction::Send && options.items.empty())
        usage_error("send needs at least one ITEM");
    if (request.direction == engine::Direction::Receive && !options.items.empty())
        usage_error("get takes no ITEM: '" + options.items.front() + "'");
    if (!request.folder.empty())
        check_folder(request.folder);
    return options;
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);

    // The signals are taken by a thread of their own, since request_stop takes a mutex and
    // is no async-signal-safe call. They are blocked before any thread starts so that every
    // thread inherits the mask and none of them takes a signal instead.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1); // the main thread's "transfer is over"
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    engine::Transfer transfer;
    std::atomic<bool> over{false};
    std::thread watcher([&signals, &over, &transfer] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0) {
            if (sig == SIGUSR1) {
                if (over.load())
                    return;
                continue; // someone else's SIGUSR1 must not end the watch
            }
            transfer.request_stop();
        }
    });

    const std::vector<std::string>& items = options.items;
    options.request.entry = [&items](std::size_t index) -> std::optional<std::string> {
        if (index < items.size())
            return items[index];
        return std::nullopt;
    };
    options.request.announce = [](const std::string& text) {
        fprintf(stderr, "%s\n", text.c_str());
    };

    engine::TransferResult result = engine::run_transfer(transfer, options.request);

    over.store(true);
    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
    fflush(stdout);

    switch (result.outcome) {
    case engine::Outcome::Stopped:
        return EXIT_STOPPED;
    case engine::Outcome::Fatal:
        return EXIT_FATAL;
    case engine::Outcome::Normal:
        break;
    }
    return result.item_errors ? EXIT_ITEM_ERRORS : EXIT_TRANSFER_OK;
}
