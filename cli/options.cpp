// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace cli {

// Kept within 79 columns: it is read in a terminal.
const char USAGE[] =
    "Usage: ferrik-cli get  [OPTION]...\n"
    "       ferrik-cli send [OPTION]... ITEM...\n"
    "       ferrik-cli --help | --version\n"
    "\n"
    "Copies files and directory trees between two machines over one TCP connection.\n"
    "get receives into the folder; send transmits each ITEM, a file or a directory\n"
    "tree. Files the receiver holds in part are resumed; a file whose size already\n"
    "matches is skipped, whatever its content.\n"
    "\n"
    "Options:\n"
    "  -c, --connect=HOST  connect to HOST (Client); without it, listen for the\n"
    "                      peer (Server)\n"
    "  -p, --port=PORT     TCP port, 1 to 65535 (default 1121); the Server listens\n"
    "                      on all IPv4 addresses and takes the first peer that\n"
    "                      connects\n"
    "  -f, --folder=DIR    get: folder to receive into; send: folder that relative\n"
    "                      ITEMs are taken from (default: the current directory)\n"
    "  -l, --limit=KIBPS   rate limit in KiB per second, decimals allowed;\n"
    "                      0: none (default)\n"
    "      --plain         speak only the one-answer-per-file conversation that\n"
    "                      every peer knows (two ferrik ends agree on a faster one)\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "Options may come before or after the command; -- ends them.\n"
    "\n"
    "The transfer log goes to standard output; errors and the connection messages\n"
    "go to standard error. SIGINT (Ctrl-C) or SIGTERM stops the transfer at once;\n"
    "a partial file is kept and the next transfer resumes it.\n"
    "\n"
    "Exit status:\n"
    "  0    the transfer ended normally and every item was transferred or skipped\n"
    "  1    the transfer ended normally, but an item failed (an \"ERROR: \" line)\n"
    "  2    bad command line; no connection was made\n"
    "  3    the transfer ended through a fatal error (a \"FATAL ERROR: \" line)\n"
    "  130  stopped by SIGINT\n"
    "  143  stopped by SIGTERM\n";

namespace {

// Thrown from anywhere in the parse and turned into the one line it answers with.
struct Refusal {
    std::string message;
};

[[noreturn]] void usage_error(const std::string& message) {
    throw Refusal{message};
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
    if (text.empty())
        usage_error("limit is not a number: ''");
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
    // Refused rather than changed: below one byte a second the float would round to 0, which
    // means no limit, and a figure beyond its range could only become another limit.
    double bytes = kib * 1024.0;
    if (!(bytes <= FLT_MAX))
        usage_error("limit is too large: '" + text + "'");
    float limit = static_cast<float>(bytes);
    if (kib > 0 && limit < 1)
        usage_error("limit is below one byte per second: '" + text + "'");
    return limit;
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

constexpr int OPT_VERSION = 256;
constexpr int OPT_PLAIN = 257;

const option LONG_OPTIONS[] = {
    {"connect", required_argument, nullptr, 'c'}, {"port", required_argument, nullptr, 'p'},
    {"folder", required_argument, nullptr, 'f'},  {"limit", required_argument, nullptr, 'l'},
    {"help", no_argument, nullptr, 'h'},          {"version", no_argument, nullptr, OPT_VERSION},
    {"plain", no_argument, nullptr, OPT_PLAIN},   {nullptr, 0, nullptr, 0},
};

Parsed parse_or_refuse(const std::vector<std::string>& args) {
    Options options;
    engine::TransferRequest& request = options.request;
    std::optional<std::string> folder;

    // getopt permutes its argv and wants a program name in front.
    std::vector<std::string> words{"ferrik-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    optind = 0; // glibc: start afresh, also after a parse left inside a cluster
    opterr = 0; // every complaint is one line of our own
    int key;
    // The leading ':' tells a missing value from an unknown option.
    while ((key = getopt_long(argc, argv.data(), ":c:p:f:l:h", LONG_OPTIONS, nullptr)) != -1) {
        const std::string value = optarg ? optarg : "";
        switch (key) {
        case OPT_PLAIN:
            request.plain = true;
            break;
        case 'h':
            return Answer{Answer::Stream::Out, USAGE, EXIT_SUCCESS};
        case OPT_VERSION:
            return Answer{Answer::Stream::Out, "ferrik-cli " FERRIK_VERSION "\n", EXIT_SUCCESS};
        case 'c':
            if (value.empty())
                usage_error("host must not be empty");
            request.role = engine::Role::Client;
            request.host = value;
            break;
        case 'p': {
            std::optional<uint16_t> port = parse_port(value);
            if (!port)
                usage_error("port must be an integer from 1 to 65535: '" + value + "'");
            request.port = *port;
            break;
        }
        case 'f':
            if (value.empty())
                usage_error("folder must not be empty");
            folder = value;
            break;
        case 'l':
            request.rate_limit = parse_limit(value);
            break;
        case ':':
            usage_error(std::string("option '") + argv[optind - 1] + "' needs a value");
        default: {
            // A long option is named as written; a short one may sit in a cluster ("-vx").
            const std::string written = argv[optind - 1];
            if (written.compare(0, 2, "--") == 0 || optopt == 0)
                usage_error("unknown option '" + written + "'");
            usage_error(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        }
    }

    if (optind >= argc)
        usage_error("missing command: get or send");
    const std::string command = argv[optind++];
    if (command == "get")
        request.direction = engine::Direction::Receive;
    else if (command == "send")
        request.direction = engine::Direction::Send;
    else
        usage_error("unknown command '" + command + "'");
    for (int i = optind; i < argc; ++i)
        options.items.emplace_back(argv[i]);
    request.port_text = std::to_string(request.port);

    if (request.direction == engine::Direction::Send && options.items.empty())
        usage_error("send needs at least one ITEM");
    if (request.direction == engine::Direction::Receive && !options.items.empty())
        usage_error("get takes no ITEM: '" + options.items.front() + "'");
    if (folder) {
        check_folder(*folder);
        request.folder = *folder;
    }
    return options;
}

} // namespace

Parsed parse(const std::vector<std::string>& args) {
    try {
        return parse_or_refuse(args);
    } catch (const Refusal& refusal) {
        return Answer{Answer::Stream::Err,
                      "ferrik-cli: " + refusal.message + " (see ferrik-cli --help)\n", EXIT_USAGE};
    }
}

} // namespace cli
