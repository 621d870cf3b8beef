// SPDX-License-Identifier: MIT
#include "cli/options.h"

#include "engine/platform/platform.h"

#include <cerrno>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace cli {

// Kept within 79 columns: it is read in a terminal.
const char USAGE[] =
    "Usage: ferrik-cli get  [OPTION]...\n"
    "       ferrik-cli send [OPTION]... ITEM...\n"
    "       ferrik-cli new-code\n"
    "       ferrik-cli peers [--porcelain]\n"
    "       ferrik-cli --help | --version\n"
    "\n"
    "Copies files and directory trees between two machines over one TCP connection.\n"
    "get receives into the folder; send transmits each ITEM, a file or a directory\n"
    "tree. Files the receiver holds in part are resumed; a file whose size already\n"
    "matches is skipped, whatever its content.\n"
    "\n"
    "Options:\n"
    "  -c, --connect=HOST  connect to HOST (Client): a name, an IPv4 address or an\n"
    "                      IPv6 one (::1 or [::1]), with :PORT allowed after a\n"
    "                      name, an IPv4 address or brackets ([::1]:5100); each\n"
    "                      address of a name is tried in turn; without it,\n"
    "                      listen for the peer (Server); a HOST that the resolver\n"
    "                      does not know is looked for among the listening ends\n"
    "                      that announce themselves (see peers)\n"
    "  -p, --port=PORT     TCP port, 1 to 65535 (default 1121); the Server listens\n"
    "                      on every address of IPv4 and IPv6 and takes the first\n"
    "                      peer that connects\n"
    "      --bind=ADDR     Server: listen only on ADDR, an address or a name, and\n"
    "                      announce only on its interface\n"
    "      --no-announce   Server: do not announce this end on the local network\n"
    "      --keep          Server: after each transfer, wait for the next peer\n"
    "                      until stopped; a peer that comes during a transfer is\n"
    "                      turned away; the exit status is the worst transfer's\n"
    "  -f, --folder=DIR    get: folder to receive into; send: folder that relative\n"
    "                      ITEMs are taken from (default: the current directory)\n"
    "  -l, --limit=KIBPS   rate limit in KiB per second, decimals allowed;\n"
    "                      0: none (default)\n"
    "      --plain         speak only the one-answer-per-file conversation that\n"
    "                      every peer knows (two ferrik ends agree on a faster one)\n"
    "      --code-file=FILE  only a peer with the same code gets in, and the\n"
    "                      transfer is encrypted; the code is FILE's first line\n"
    "      --ask-code      the same, with the code read from the terminal (no echo)\n"
    "      --total         one progress line for the whole transfer (percent,\n"
    "                      bytes, rate, time left, file N of M) for each file's bar\n"
    "      --checksum      a file of the same size at the receiving end is compared\n"
    "                      by digest before it is skipped, and sent again where it\n"
    "                      differs (two ferrik ends; either end may ask)\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "Options may come before or after the command; -- ends them.\n"
    "\n"
    "A code may also come from the environment variable FERRIK_CODE; it is never an\n"
    "argument, which every local user can read. Both ends need the same code; case,\n"
    "spaces and dashes do not count, and at least 8 letters and digits are needed.\n"
    "new-code prints a fresh one to agree on.\n"
    "A Server with a code refuses every peer without it and goes on waiting.\n"
    "\n"
    "While it waits, a Server announces itself on the local network (its machine's\n"
    "name, port, get or send, whether it needs a code; never the code or any file).\n"
    "peers asks for 3 seconds and lists what answers, one line each: NAME ADDRESS\n"
    "PORT, get or send, and whether a code is needed; --porcelain gives the same\n"
    "tab-separated without a heading. FERRIK_NO_ANNOUNCE=1 keeps every end quiet.\n"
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
    // The bare reason, without program name, help hint or line end; parse puts those around it
    // when it catches this.
    std::string message;
};

// Never returns, so a caller may lean on the checked condition afterwards, as parse_host does when
// it dereferences number behind its test.
[[noreturn]] void usage_error(const std::string& message) {
    throw Refusal{message};
}

// Gives no value for anything but one to five digits within the range; signs and blanks are
// refused, which strtol alone would let pass.
std::optional<uint16_t> parse_port(const std::string& text) {
    // Five digits at most also keep strtol from overflowing: 99999 is the largest value it can
    // see. The length counts leading zeros, so "00080" is port 80 and "000080" is refused.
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
    // An empty value gets its own message, since there is no text to quote back.
    if (text.empty())
        usage_error("limit is not a number: ''");
    // One leading minus is set aside, so that "-5" can be told apart from a word that is no
    // number. A second one stays in digits and fails the test below: "--5" leaves "-5".
    std::string digits = text[0] == '-' ? text.substr(1) : text;
    std::size_t dot = digits.find('.');
    // Digits and dots only, at least one digit and at most one dot: "5", ".5" and "5." pass, while
    // "." and "1.2.3" do not.
    bool well_formed = digits.find_first_not_of("0123456789.") == std::string::npos &&
                       digits.find_first_of("0123456789") != std::string::npos &&
                       (dot == std::string::npos || digits.find('.', dot + 1) == std::string::npos);
    if (!well_formed)
        usage_error("limit is not a number: '" + text + "'");
    double kib = std::strtod(digits.c_str(), nullptr);
    // "-0" is let through and means the same as 0, no limit.
    if (text[0] == '-' && kib != 0)
        usage_error("limit must not be negative: '" + text + "'");
    // Refused rather than changed: below one byte a second the float would round to 0, which
    // means no limit, and a figure beyond its range could only become another limit.
    double bytes = kib * 1024.0;
    // The comparison is negated so that whatever is not provably in range is refused. A digit
    // string too long for a double comes back from strtod as infinity, stays infinity when
    // multiplied, and ends here.
    if (!(bytes <= FLT_MAX))
        usage_error("limit is too large: '" + text + "'");
    float limit = static_cast<float>(bytes);
    // 0.0009 KiB is 0.9216 bytes and is refused, 0.001 KiB is 1.024 bytes and passes. The test on
    // kib lets a plain 0 through as no limit.
    if (kib > 0 && limit < 1)
        usage_error("limit is below one byte per second: '" + text + "'");
    // The result is in bytes per second, not in the KiB the user typed: "1.5" gives 1536.
    return limit;
}

// The first line of the file, without its line end. The text of the file is never shown.
// shown: how a refusal names the file.
std::string read_code_file(const std::string& path, const std::string& shown) {
    // A relative path starts at the current directory, not at --folder, which parse_or_refuse only
    // looks at after all options are read.
    plat::Fd file(plat::open_read(plat::CURRENT_DIR, path.c_str()));
    // The message names the file through shown alone. Putting path in it could print a code that
    // was typed in the wrong place.
    if (file.fd < 0)
        usage_error("cannot read " + shown + ": " + plat::error_text());
    std::string text;
    char buffer[512];
    // Reads on until a line end has arrived, the file is over or the text has passed 4096 bytes.
    // The bound keeps a file without line ends from filling memory; as it is tested after the
    // append, text can reach 4096 + 512 = 4608 bytes.
    for (;;) {
        const int64_t n = plat::read(file.fd, buffer, sizeof buffer);
        if (n < 0)
            usage_error("cannot read " + shown + ": " + plat::error_text());
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.find('\n') != std::string::npos || text.size() > 4096)
            break;
    }
    // Without a line end find gives npos, and substr then keeps the whole text, so a file whose
    // only line is not terminated works too. An empty file gives an empty string, which
    // parse_or_refuse refuses.
    text = text.substr(0, text.find('\n'));
    // A file with CR LF line ends would otherwise add an invisible character to the code.
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

// "[::1]" is the address alone; a port behind the brackets, or behind a name or an IPv4
// address, counts as a --port at that place. More than one colon without brackets is an IPv6
// address.
// True where the value carried a port.
bool parse_host(const std::string& value, engine::TransferRequest& request) {
    // Has to come first: front() below is undefined on an empty string.
    if (value.empty())
        usage_error("host must not be empty");
    std::string host = value, port;
    bool has_port = false;
    if (value.front() == '[') {
        const std::size_t close = value.find(']');
        // close == 1 is "[]", brackets with nothing between them.
        if (close == std::string::npos || close == 1)
            usage_error("host is not an address in brackets: '" + value + "'");
        host = value.substr(1, close - 1);
        // After the bracket comes either nothing or a colon and the port: "[::1]:5100" gives host
        // "::1" and port "5100", "[::1]5100" is refused.
        if (close + 1 < value.size()) {
            if (value[close + 1] != ':')
                usage_error("host is not an address in brackets: '" + value + "'");
            port = value.substr(close + 2);
            has_port = true;
        }
    } else if (std::size_t colon = value.find(':');
               colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
        // Exactly one colon was found, so "box:5100" splits into "box" and "5100". "::1" has more
        // than one, skips this branch and stays whole as the host.
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
        has_port = true;
        if (host.empty())
            usage_error("host must not be empty: '" + value + "'");
    }
    // has_port is asked rather than whether port is empty, so that "box:" is refused for its
    // missing number and does not quietly fall back to the default port.
    if (has_port) {
        std::optional<uint16_t> number = parse_port(port);
        if (!number)
            usage_error("port must be an integer from 1 to 65535: '" + port + "'");
        request.port = *number;
    }
    // Stored without brackets and port; pick_peer may later replace it with an announced address.
    request.host = host;
    return has_port;
}

// Refuses a folder that does not exist, is no directory or cannot be entered; on return the folder
// passed all three tests. Nothing is kept open for the transfer on purpose of the parse: the
// caller stores only the path.
void check_folder(const std::string& folder) {
    plat::FileInfo info;
    if (!plat::stat_at(plat::CURRENT_DIR, folder.c_str(), true, info))
        usage_error("cannot use folder '" + folder + "': " + plat::error_text());
    // The stat succeeded here, so there is no system error to report and the message has its own
    // words.
    if (info.kind != plat::Kind::Directory)
        usage_error("folder '" + folder + "' is not a directory");
    // A successful stat says nothing about the right to open or enter a directory, so both are
    // tried now, before any connection is made.
    plat::Fd dir(plat::open_dir(plat::CURRENT_DIR, folder.c_str(), true));
    if (dir.fd < 0 || !plat::may_enter(dir.fd))
        usage_error("cannot enter folder '" + folder + "': " + plat::error_text());
}

// Keys for options without a short form. They start at 256, above every character, because they
// share one switch in parse_or_refuse with the letters of the short options. Only their being
// distinct matters, not their order or gaps.
constexpr int OPT_VERSION = 256;
constexpr int OPT_PLAIN = 257;
constexpr int OPT_TOTAL = 266;
constexpr int OPT_BIND = 270;
constexpr int OPT_CODE_FILE = 280;
constexpr int OPT_ASK_CODE = 281;
constexpr int OPT_CHECKSUM = 262;
constexpr int OPT_NO_ANNOUNCE = 290;
constexpr int OPT_PORCELAIN = 291;
constexpr int OPT_KEEP = 292;

// One row of the table that find_long searches.
struct LongOption {
    const char* name;
    // A letter where a short form exists, so that --port and -p run through the same case.
    int key;
    // Where this is false, even an attached value is refused: "--keep=1" is an unknown option.
    bool takes_value;
};

// Each key here needs its case in parse_or_refuse, whose switch has no default: a key without one
// would be accepted and do nothing. A new name can also make an abbreviation ambiguous: "--t"
// means --total only as long as no other name starts with t.
const LongOption LONG_OPTIONS[] = {
    {"connect", 'c', true},
    {"port", 'p', true},
    {"folder", 'f', true},
    {"limit", 'l', true},
    {"help", 'h', false},
    {"version", OPT_VERSION, false},
    {"plain", OPT_PLAIN, false},
    {"total", OPT_TOTAL, false},
    {"bind", OPT_BIND, true},
    {"code-file", OPT_CODE_FILE, true},
    {"ask-code", OPT_ASK_CODE, false},
    {"checksum", OPT_CHECKSUM, false},
    {"no-announce", OPT_NO_ANNOUNCE, false},
    {"porcelain", OPT_PORCELAIN, false},
    {"keep", OPT_KEEP, false},
};

// Short options, all taking a value but -h.
constexpr std::string_view SHORT_OPTIONS = "cpflh";

// The option named exactly, or else the only one the name begins ("--conn"); none where it
// begins two ("--p": port or plain).
// name is the start of an option's whole name.
bool begins(const std::string& name, const char* whole) {
    // strncmp over zero characters matches everything, so an empty name, as in "--=x", has to be
    // ruled out first.
    return !name.empty() && std::strncmp(whole, name.c_str(), name.size()) == 0;
}

// Looks for the whole name first, so a name written out wins even if it also begins a longer one.
// The null result covers both unknown and ambiguous names, and the caller answers both as an
// unknown option: "--con" is --connect, but "--co" could also be --code-file.
const LongOption* find_long(const std::string& name) {
    for (const LongOption& option : LONG_OPTIONS)
        if (name == option.name)
            return &option;
    const LongOption* found = nullptr;
    for (const LongOption& option : LONG_OPTIONS) {
        // Written out only: "--po" stays --port, as it was before --porcelain came.
        if (option.key == OPT_PORCELAIN)
            continue;
        // Compares only as many characters as were typed. A typed name longer than the option's
        // differs at the terminating zero and does not match.
        if (std::strncmp(option.name, name.c_str(), name.size()) != 0)
            continue;
        if (found)
            return nullptr;
        found = &option;
    }
    return found;
}

// Works in two passes: the loop reads the words in order and fills options, then the checks that
// need the whole line follow, since options may come in any order. --help and --version answer
// from within the loop, so "-h --bogus" shows the help while "--bogus -h" is refused.
Parsed parse_or_refuse(const std::vector<std::string>& args) {
    Options options;
    engine::TransferRequest& request = options.request;
    // Held back until the command is known, so that only the last --folder is checked on disk, and
    // only for get and send.
    std::optional<std::string> folder;
    enum class CodeFrom { File, Terminal };
    // Which option supplied the code. While it is unset, FERRIK_CODE may still supply one; once
    // set, a second code option is refused.
    std::optional<CodeFrom> code_from;
    // Names the code file in a refusal by the option as typed, without its value, for use when
    // that option was abbreviated.
    std::string code_file_shown;

    // Read as getopt_long reads them, so that a line written for other tools means the same
    // here: options and operands mix until "--", a lone "-" is an operand, a value may be the
    // next word whatever it looks like, and with POSIXLY_CORRECT the first operand ends the
    // options.
    const bool options_first = std::getenv("POSIXLY_CORRECT") != nullptr;
    // The first one becomes the command, the others its ITEMs.
    std::vector<std::string> operands;
    bool options_over = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Words under two characters, "" and "-", go to the operands, so arg[1] can be read below.
        if (options_over || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            options_over = options_over || options_first;
            continue;
        }
        // Only the first "--" is dropped. Later ones meet options_over above and become operands,
        // as does "-x" in "send -- -x".
        if (arg == "--") {
            options_over = true;
            continue;
        }
        int key;
        bool takes_value;
        std::optional<std::string> attached; // "--port=5100", "-p5100"
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            // For "--port=5100" equals is 6 and the name is the 4 characters after the dashes.
            // Without "=" the length is computed from npos and is huge, and substr cuts it at the
            // end of the word.
            const std::string name = arg.substr(2, equals - 2);
            // Refused before any prefix could make it --code-file, and never echoed.
            if (name == "code")
                usage_error("a code is never given as an argument, which every local user can "
                            "read: use --code-file, FERRIK_CODE or --ask-code");
            // What may have been meant for a code option shows no value: it may be the code.
            const bool code_like =
                name.rfind("code", 0) == 0 || begins(name, "code-file") || begins(name, "ask-code");
            // "--codes=abc" is therefore reported as '--codes=...', while an unrelated word such
            // as "--foo=abc" is quoted in full.
            const std::string shown =
                code_like && equals != std::string::npos ? "--" + name + "=..." : arg;
            const LongOption* option = find_long(name);
            if (!option || (!option->takes_value && equals != std::string::npos))
                usage_error("unknown option '" + shown + "'");
            key = option->key;
            takes_value = option->takes_value;
            // An optional keeps "--folder=" apart from "--folder": the first carries an empty
            // value, refused further down, the second takes the next word.
            if (equals != std::string::npos)
                attached = arg.substr(equals + 1);
            // Set anew for each long option and read only by the --code-file case of the same
            // round. As --code-file has no short form, it cannot be left over from an earlier
            // word.
            code_file_shown = "code file given to '--" + name + "'";
        } else {
            // Only the first letter counts: -h needs nothing after it, the others take the
            // rest of the word as their value.
            if (SHORT_OPTIONS.find(arg[1]) == std::string_view::npos)
                usage_error(std::string("unknown option '-") + arg[1] + "'");
            // The letter itself is the key, the same one that LONG_OPTIONS gives the long form.
            key = arg[1];
            takes_value = key != 'h';
            // An equals sign is no separator here: "-p=5100" has the value "=5100", which
            // parse_port refuses.
            if (arg.size() > 2)
                attached = arg.substr(2);
        }
        std::string value;
        // An attached value goes before the next word. Taking the next word moves i past it, so
        // that the loop does not read it again: in "-f --keep" the folder is "--keep" and the
        // option --keep is not set.
        if (takes_value) {
            if (attached)
                value = *attached;
            else if (i + 1 < args.size())
                value = args[++i];
            else
                usage_error("option '" + arg + "' needs a value");
        }

        // A repeated option overwrites what the earlier one stored, so "-p 1 -p 2" leaves port 2.
        // The two code options are the exception and refuse a second one.
        switch (key) {
        case OPT_PLAIN:
            request.plain = true;
            break;
        case OPT_CODE_FILE:
            // Catches the same option given twice as well as one of each, in either order.
            if (code_from)
                usage_error("one code only: --code-file or --ask-code");
            // The file is read at once, inside the loop, so an unreadable one is reported before a
            // missing command would be. The path is quoted only if the option was written out in
            // full, with or without "=".
            code_from = CodeFrom::File;
            // An abbreviation may have been meant as --code: its value is never shown.
            request.code =
                read_code_file(value, arg.rfind("--code-file", 0) == 0 ? "code file '" + value + "'"
                                                                       : code_file_shown);
            break;
        case OPT_ASK_CODE:
            if (code_from)
                usage_error("one code only: --code-file or --ask-code");
            code_from = CodeFrom::Terminal;
            // Only noted here. main asks for the code once the whole line has been accepted, and
            // then applies the same checks to it as the end of this function does to the other
            // sources.
            options.ask_code = true;
            break;
        case OPT_TOTAL:
            options.total = true;
            request.file_bar = false;
            break;
        case OPT_CHECKSUM:
            request.checksum = true;
            break;
        case OPT_NO_ANNOUNCE:
            request.announce_self = false;
            break;
        case OPT_PORCELAIN:
            options.porcelain = true;
            break;
        case OPT_KEEP:
            options.keep = true;
            break;
        case 'h':
            return Answer{Answer::Stream::Out, USAGE, EXIT_SUCCESS};
        // FERRIK_VERSION has to be a string literal, as it is joined to its neighbours by the
        // compiler.
        case OPT_VERSION:
            return Answer{Answer::Stream::Out, "ferrik-cli " FERRIK_VERSION "\n", EXIT_SUCCESS};
        case 'c':
            // Only ever set, never cleared: in "-p 5100 -c box" the port still counts as given,
            // and pick_peer then accepts only ends on that port.
            if (parse_host(value, request))
                options.port_given = true;
            // --connect alone makes this end a Client. Options that exclude it are checked after
            // the loop, because it may come behind them.
            request.role = engine::Role::Client;
            break;
        case OPT_BIND:
            if (value.empty())
                usage_error("bind address must not be empty");
            // The port is --port's alone: "[::1]:5100" would reach the resolver as a name.
            if (value.front() == '[' && (value.back() != ']' || value.size() < 3))
                usage_error("bind address is not an address in brackets: '" + value + "'");
            // Kept as typed, brackets included. "[::1]" passes, "[]" is too short, and
            // "[::1]:5100" fails because it does not end in a bracket.
            request.bind_address = value;
            break;
        case 'p': {
            std::optional<uint16_t> port = parse_port(value);
            if (!port)
                usage_error("port must be an integer from 1 to 65535: '" + value + "'");
            // The last port on the line holds, wherever it came from: "-c box:2 -p 1" gives 1, "-p
            // 1 -c box:2" gives 2.
            request.port = *port;
            options.port_given = true;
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
        }
    }

    // Has to precede front() below, which needs at least one operand.
    if (operands.empty())
        usage_error("missing command: get or send");
    const std::string& command = operands.front();
    // new-code and peers return before the folder, role and code checks below, which concern a
    // transfer only.
    if (command == "new-code") {
        if (operands.size() > 1)
            usage_error("new-code takes no ITEM: '" + operands[1] + "'");
        const std::string code = engine::new_code();
        // An empty code is how a failed random source shows; printing it would leave a script with
        // a blank line and status 0.
        if (code.empty())
            return Answer{Answer::Stream::Err, "ferrik-cli: the system's random source failed\n",
                          EXIT_FATAL};
        return Answer{Answer::Stream::Out, code + "\n", EXIT_SUCCESS};
    }
    if (command == "peers") {
        if (operands.size() > 1)
            usage_error("peers takes no ITEM: '" + operands[1] + "'");
        // main looks at this flag before it uses anything of the request, so direction and
        // port_text may stay unset.
        options.list_peers = true;
        return options;
    }
    // Placed behind the return for peers, so whatever command gets here is a different one.
    if (options.porcelain)
        usage_error("--porcelain is for peers");
    if (command == "get")
        request.direction = engine::Direction::Receive;
    else if (command == "send")
        request.direction = engine::Direction::Send;
    else
        usage_error("unknown command '" + command + "'");
    options.items.assign(operands.begin() + 1, operands.end());
    // Made only now that the last option has set the port. Code that changes the port later must
    // renew this text as well, as pick_peer does.
    request.port_text = std::to_string(request.port);

    // An empty bind_address means --bind was not given, since the loop refuses an empty value.
    if (!request.bind_address.empty() && request.role == engine::Role::Client)
        usage_error("--bind is for the listening end, not with --connect");
    if (options.keep && request.role == engine::Role::Client)
        usage_error("--keep is for the listening end, not with --connect");
    if (!request.announce_self && request.role == engine::Role::Client)
        usage_error("--no-announce is for the listening end, not with --connect");
    if (request.direction == engine::Direction::Send && options.items.empty())
        usage_error("send needs at least one ITEM");
    if (request.direction == engine::Direction::Receive && !options.items.empty())
        usage_error("get takes no ITEM: '" + options.items.front() + "'");
    // Without --folder nothing is checked and request.folder keeps its default.
    if (folder) {
        check_folder(*folder);
        request.folder = *folder;
    }
    // The environment counts only when no code option was given, so --code-file and --ask-code
    // override it. A variable that is set but empty is treated as absent.
    if (!code_from) {
        const char* env = std::getenv("FERRIK_CODE");
        if (env && *env)
            request.code = env;
    }
    // Needed because the length check below skips an empty code: without this, an empty code file
    // would lead to a transfer without any code, although the user asked for one.
    if (code_from == CodeFrom::File && engine::normalize_code(request.code).empty())
        usage_error("the code file holds no code");
    // A value with nothing left after normalizing, such as one of dashes only, gets this message
    // instead of the one about being too short.
    if (!code_from && !request.code.empty() && engine::normalize_code(request.code).empty())
        usage_error("FERRIK_CODE holds no code");
    // With --ask-code nothing has been typed yet, so there is nothing to measure here; main calls
    // code_problem after the prompt.
    if (!request.code.empty())
        if (const std::string problem = code_problem(request.code); !problem.empty())
            usage_error(problem);
    return options;
}

} // namespace

// Measures the normalized code, so separators do not help it reach the minimum: "ab-cd-ef" is
// eight characters long but counts as six. An empty code is reported as too short too, so both
// callers deal with that case first.
std::string code_problem(const std::string& code) {
    if (engine::normalize_code(code).size() >= engine::SHORTEST_CODE)
        return std::string();
    return "the code is too easy to guess: it needs at least " +
           std::to_string(engine::SHORTEST_CODE) +
           " letters and digits; 'ferrik-cli new-code' gives a fresh one";
}

// Catches Refusal alone; any other exception, such as a failed allocation, passes on to the
// caller.
Parsed parse(const std::vector<std::string>& args) {
    try {
        return parse_or_refuse(args);
    } catch (const Refusal& refusal) {
        // The refusal becomes an ordinary Answer, so main prints it and takes its status the same
        // way as for --help.
        return Answer{Answer::Stream::Err,
                      "ferrik-cli: " + refusal.message + " (see ferrik-cli --help)\n", EXIT_USAGE};
    }
}

} // namespace cli
