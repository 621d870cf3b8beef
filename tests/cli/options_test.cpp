// SPDX-License-Identifier: MIT
// ferrik-cli's command line, parsed in this process: every case gives either the transfer
// to run or what the program prints, where, and with which status.
#include "cli/options.h"
#include "common/tree.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

namespace {

using testkit::TempDir;

// The whole outcome on one line. Of a transfer only what differs from the defaults is
// named (Server, port 1121, no host, folder or limit), so a field set by mistake shows up;
// port_text is named only where it does not spell the port.
std::string describe(const cli::Parsed& parsed) {
    std::ostringstream s;
    if (const cli::Answer* answer = std::get_if<cli::Answer>(&parsed)) {
        s << (answer->stream == cli::Answer::Stream::Out ? "stdout " : "stderr ") << answer->status
          << ": " << answer->text;
        return s.str();
    }
    const cli::Options& options = std::get<cli::Options>(parsed);
    const engine::TransferRequest& r = options.request;
    if (options.list_peers)
        return options.porcelain ? "peers porcelain" : "peers";
    s << (r.direction == engine::Direction::Send ? "send" : "get");
    if (r.role == engine::Role::Client)
        s << " client";
    if (!r.host.empty())
        s << " host='" << r.host << "'";
    if (r.port != 1121)
        s << " port=" << r.port;
    if (r.port_text != std::to_string(r.port))
        s << " port_text='" << r.port_text << "'";
    if (!r.folder.empty())
        s << " folder='" << r.folder << "'";
    if (r.rate_limit != 0)
        s << " limit=" << r.rate_limit;
    if (r.plain)
        s << " plain";
    if (!r.code.empty())
        s << " code='" << r.code << "'";
    if (options.ask_code)
        s << " ask-code";
    // The one line and the bars of each file go together or not at all.
    if (options.total || !r.file_bar)
        s << (options.total && !r.file_bar ? " total" : " total-half-set");
    if (!r.bind_address.empty())
        s << " bind='" << r.bind_address << "'";
    if (r.checksum)
        s << " checksum";
    if (!r.announce_self)
        s << " no-announce";
    if (options.keep)
        s << " keep";
    for (const std::string& item : options.items)
        s << " '" << item << "'";
    return s.str();
}

std::string refused(const std::string& message) {
    return "stderr 2: ferrik-cli: " + message + " (see ferrik-cli --help)\n";
}

const std::string HELP = std::string("stdout 0: ") + cli::USAGE;
const std::string VERSION = "stdout 0: ferrik-cli " FERRIK_VERSION "\n";

std::string shown(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args)
        text += " '" + a + "'";
    return text;
}

struct Case {
    std::vector<std::string> args;
    std::string want;
};

void set_env(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value ? value : ""); // empty removes it
#else
    if (value)
        ::setenv(name, value, 1);
    else
        ::unsetenv(name);
#endif
}

// Inside a scratch folder holding a folder "tree" and a file "file", so that folders are
// named as short relative paths; without POSIXLY_CORRECT, whatever the caller's is.
class CliOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* posixly = std::getenv("POSIXLY_CORRECT"))
            posixly_ = posixly;
        set_env("POSIXLY_CORRECT", nullptr);
        home_ = std::filesystem::current_path();
        dir_.sub("tree");
        testkit::make_file(dir_ / "file", "x");
        std::filesystem::current_path(std::filesystem::u8path(dir_.path()));
    }
    void TearDown() override {
        std::filesystem::current_path(home_);
        set_env("POSIXLY_CORRECT", posixly_ ? posixly_->c_str() : nullptr);
    }
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases)
            EXPECT_EQ(describe(cli::parse(c.args)), c.want) << shown(c.args);
    }

  private:
    TempDir dir_;
    std::filesystem::path home_;
    std::optional<std::string> posixly_;
};

TEST_F(CliOptions, EachLineGivesItsTransferOrItsAnswer) {
#ifdef _WIN32
    // A file on the way reads as a missing folder there.
    const std::string no_entry = "No such file or directory", not_dir = no_entry;
#else
    const std::string no_entry = strerror(ENOENT);
    const std::string not_dir = strerror(ENOTDIR);
#endif
    check({
        // Commands, items and where options may stand.
        {{"get"}, "get"},
        {{"send", "a", "b"}, "send 'a' 'b'"},
        {{"-p", "5100", "get"}, "get port=5100"},
        {{"send", "a", "-p", "5100", "b", "--plain"}, "send port=5100 plain 'a' 'b'"},
        {{"send", "--", "-p", "5100", "--", "-"}, "send '-p' '5100' '--' '-'"},
        {{"-p", "5100", "--", "send", "--plain"}, "send port=5100 '--plain'"},
        {{"send", "-"}, "send '-'"},
        {{}, refused("missing command: get or send")},
        {{"-p", "5100", "--plain"}, refused("missing command: get or send")},
        {{"put"}, refused("unknown command 'put'")},
        {{"GET"}, refused("unknown command 'GET'")},
        {{"-"}, refused("unknown command '-'")},
        {{"--", "--plain", "get"}, refused("unknown command '--plain'")},
        {{"send"}, refused("send needs at least one ITEM")},
        {{"send", "--", "-f", "tree"}, "send '-f' 'tree'"},
        {{"send", "-f", "tree", "--"}, refused("send needs at least one ITEM")},
        {{"get", "stray", "more"}, refused("get takes no ITEM: 'stray'")},
        {{"get", "--", "-p"}, refused("get takes no ITEM: '-p'")},

        // Each option in every form, with a value that looks like an option taken as it is.
        {{"get", "-c", "h"}, "get client host='h'"},
        {{"get", "-ch"}, "get client host='h'"},
        {{"get", "--connect=h"}, "get client host='h'"},
        {{"get", "--connect", "h"}, "get client host='h'"},
        {{"get", "--conn", "h"}, "get client host='h'"},
        {{"get", "-c", "-p"}, "get client host='-p'"},
        {{"get", "--connect=a=b"}, "get client host='a=b'"},
        {{"get", "-p5100"}, "get port=5100"},
        {{"get", "--port=5100"}, "get port=5100"},
        {{"get", "--port", "5100"}, "get port=5100"},
        {{"get", "--po", "5100"}, "get port=5100"},
        {{"get", "-p", "1", "-p", "65535"}, "get port=65535"},
        {{"get", "-p", "00080"}, "get port=80"},
        {{"get", "-f", "tree"}, "get folder='tree'"},
        {{"get", "-ftree"}, "get folder='tree'"},
        {{"get", "--folder=tree"}, "get folder='tree'"},
        {{"get", "--folder", "tree"}, "get folder='tree'"},
        {{"get", "-l", "1.5"}, "get limit=1536"},
        {{"get", "-l1.5"}, "get limit=1536"},
        {{"get", "--limit=1.5"}, "get limit=1536"},
        {{"get", "--limit", "1.5"}, "get limit=1536"},
        {{"get", "--plain"}, "get plain"},
        {{"get", "--pl"}, "get plain"},
        {{"get", "--total"}, "get total"},
        {{"send", "a", "--tot", "--plain"}, "send plain total 'a'"},
        {{"send", "--checksum", "a"}, "send checksum 'a'"},
        {{"get", "--ch"}, "get checksum"},
        {{"get", "--c", "h"}, refused("unknown option '--c'")}, // --connect or --checksum

        // Unknown options and missing values.
        {{"get", "--bogus"}, refused("unknown option '--bogus'")},
        {{"get", "---c"}, refused("unknown option '---c'")},
        {{"get", "--p", "5100"}, refused("unknown option '--p'")}, // --port or --plain
        {{"get", "--=h"}, refused("unknown option '--=h'")},
        {{"get", "--plain=yes"}, refused("unknown option '--plain=yes'")},
        {{"get", "--total=1"}, refused("unknown option '--total=1'")},
        {{"get", "--help=x"}, refused("unknown option '--help=x'")},
        {{"get", "-x"}, refused("unknown option '-x'")},
        {{"get", "-xh"}, refused("unknown option '-x'")},
        {{"get", "--plain", "-xy"}, refused("unknown option '-x'")},
        {{"get", "--port=5100", "-xy"}, refused("unknown option '-x'")},
        {{"get", "-:"}, refused("unknown option '-:'")},
        {{"get", "-f"}, refused("option '-f' needs a value")},
        {{"send", "x", "--connect"}, refused("option '--connect' needs a value")},
        {{"get", "--po"}, refused("option '--po' needs a value")},
        {{"get", "-c", ""}, refused("host must not be empty")},
        {{"get", "--connect="}, refused("host must not be empty")},
        {{"get", "--folder="}, refused("folder must not be empty")},

        // Ports.
        {{"get", "-p", "0"}, refused("port must be an integer from 1 to 65535: '0'")},
        {{"get", "-p", "65536"}, refused("port must be an integer from 1 to 65535: '65536'")},
        {{"get", "-p", "000080"}, refused("port must be an integer from 1 to 65535: '000080'")},
        {{"get", "-p", "abc"}, refused("port must be an integer from 1 to 65535: 'abc'")},
        {{"get", "-p", "-1"}, refused("port must be an integer from 1 to 65535: '-1'")},
        {{"get", "-p", " 80"}, refused("port must be an integer from 1 to 65535: ' 80'")},
        {{"get", "-p5100x"}, refused("port must be an integer from 1 to 65535: '5100x'")},
        {{"get", "-p", ""}, refused("port must be an integer from 1 to 65535: ''")},
        {{"get", "--port="}, refused("port must be an integer from 1 to 65535: ''")},

        // Limits, in KiB per second: decimals only, and nothing a float cannot hold.
        {{"get", "-l", "0"}, "get"},
        {{"get", "-l", "-0"}, "get"},
        {{"get", "-l", ".5"}, "get limit=512"},
        {{"get", "-l", "2."}, "get limit=2048"},
        {{"get", "-l", "0.0009765625"}, "get limit=1"}, // one byte a second exactly
        {{"get", "-l", "-1"}, refused("limit must not be negative: '-1'")},
        {{"get", "-l", "-0.5"}, refused("limit must not be negative: '-0.5'")},
        {{"get", "-l", "abc"}, refused("limit is not a number: 'abc'")},
        {{"get", "-l", ""}, refused("limit is not a number: ''")},
        {{"get", "-l", "1e3"}, refused("limit is not a number: '1e3'")},
        {{"get", "-l", "inf"}, refused("limit is not a number: 'inf'")},
        {{"get", "-l", "0x10"}, refused("limit is not a number: '0x10'")},
        {{"get", "-l", "."}, refused("limit is not a number: '.'")},
        {{"get", "-l", "1.2.3"}, refused("limit is not a number: '1.2.3'")},
        {{"get", "-l", "--1"}, refused("limit is not a number: '--1'")},
        {{"get", "-l", "0.0009"}, refused("limit is below one byte per second: '0.0009'")},
        {{"get", "-l", std::string(40, '9')},
         refused("limit is too large: '" + std::string(40, '9') + "'")},
        {{"get", "-l", "1" + std::string(400, '0')},
         refused("limit is too large: '1" + std::string(400, '0') + "'")},

        // Folders, looked at on disk.
        {{"get", "-f", "missing"}, refused("cannot use folder 'missing': " + no_entry)},
        {{"get", "-f", "file"}, refused("folder 'file' is not a directory")},
        {{"get", "-f", "file/x"}, refused("cannot use folder 'file/x': " + not_dir)},

        // The first fault along the line is the one named; the command and its items are
        // looked at after the options, the folder last.
        {{"get", "-p", "0", "--bogus"}, refused("port must be an integer from 1 to 65535: '0'")},
        {{"get", "--bogus", "-p", "0"}, refused("unknown option '--bogus'")},
        {{"put", "-l", "x"}, refused("limit is not a number: 'x'")},
        {{"send", "-f", "missing"}, refused("send needs at least one ITEM")},
        {{"get", "x", "-f", "missing"}, refused("get takes no ITEM: 'x'")},

        // Help and version answer at once, whatever else the line holds after them.
        {{"--help"}, HELP},
        {{"-h"}, HELP},
        {{"--he"}, HELP},
        {{"-hx"}, HELP},
        {{"put", "-p", "0x", "--help"}, refused("port must be an integer from 1 to 65535: '0x'")},
        {{"put", "--help", "-p", "0x"}, HELP},
        {{"send", "-h"}, HELP},
        {{"--version"}, VERSION},
        {{"--vers", "--help"}, VERSION},
        {{"--version=1"}, refused("unknown option '--version=1'")},
    });
}

// An IPv6 address has colons of its own: a port comes after brackets only, and one in the
// host counts as a --port where it stands.
TEST_F(CliOptions, PeersAndAnnouncing) {
    check({
        {{"peers"}, "peers"},
        {{"--porcelain", "peers"}, "peers porcelain"},
        {{"peers", "alpha"}, refused("peers takes no ITEM: 'alpha'")},
        {{"get", "--porcelain"}, refused("--porcelain is for peers")},
        {{"get", "--no-announce"}, "get no-announce"},
        {{"send", "--no-announce", "-c", "alpha", "file"},
         refused("--no-announce is for the listening end, not with --connect")},
        {{"get", "--keep"}, "get keep"},
        {{"get", "--keep", "-c", "alpha"},
         refused("--keep is for the listening end, not with --connect")},
        // Only written out: a short form would take --port's.
        {{"get", "--porc"}, refused("unknown option '--porc'")},
    });
}

TEST_F(CliOptions, HostsOfBothFamiliesAndWhereToListen) {
    const std::string bad_port = "port must be an integer from 1 to 65535: ";
    check({
        {{"get", "-c", "::1"}, "get client host='::1'"},
        {{"get", "-c", "[::1]"}, "get client host='::1'"},
        {{"get", "-c", "[::1]:5100"}, "get client host='::1' port=5100"},
        {{"get", "-c", "fe80::1%eth0"}, "get client host='fe80::1%eth0'"},
        {{"get", "-c", "[2001:db8::7]:65535"}, "get client host='2001:db8::7' port=65535"},
        {{"get", "-c", "server.lan:5100"}, "get client host='server.lan' port=5100"},
        {{"get", "-c", "192.0.2.1:5100"}, "get client host='192.0.2.1' port=5100"},
        {{"get", "-p", "5200", "-c", "h:5100"}, "get client host='h' port=5100"},
        {{"get", "-c", "h:5100", "-p", "5200"}, "get client host='h' port=5200"},
        {{"get", "-c", "[::1]:0"}, refused(bad_port + "'0'")},
        {{"get", "-c", "[::1]:"}, refused(bad_port + "''")},
        {{"get", "-c", "h:x"}, refused(bad_port + "'x'")},
        {{"get", "-c", "[::1"}, refused("host is not an address in brackets: '[::1'")},
        {{"get", "-c", "[]"}, refused("host is not an address in brackets: '[]'")},
        {{"get", "-c", "[::1]5100"}, refused("host is not an address in brackets: '[::1]5100'")},
        {{"get", "-c", ":5100"}, refused("host must not be empty: ':5100'")},

        {{"get", "--bind", "127.0.0.1"}, "get bind='127.0.0.1'"},
        {{"send", "--bind=[::1]", "a"}, "send bind='[::1]' 'a'"},
        {{"get", "--bi", "localhost"}, "get bind='localhost'"},
        {{"get", "--bind="}, refused("bind address must not be empty")},
        {{"get", "--bind=[::1]:5100"},
         refused("bind address is not an address in brackets: '[::1]:5100'")},
        {{"get", "--bind=[]"}, refused("bind address is not an address in brackets: '[]'")},
        {{"get", "--bind"}, refused("option '--bind' needs a value")},
        {{"get", "--bind", "::1", "-c", "h"},
         refused("--bind is for the listening end, not with --connect")},
    });
}

// Each parse starts from nothing, also after one that stopped in the middle of an argument
// or before the end of the line.
TEST_F(CliOptions, ParsesDoNotLeakIntoEachOther) {
    check({
        {{"-xy", "get"}, refused("unknown option '-x'")},
        {{"-p5100", "get"}, "get port=5100"},
        {{"--help", "send", "a"}, HELP},
        {{"send", "b"}, "send 'b'"},
        {{"send", "--", "c", "-p"}, "send 'c' '-p'"},
        {{"get", "-p", "5101"}, "get port=5101"},
    });
}

// As with other tools, POSIXLY_CORRECT asks for the options first: the command ends them.
TEST_F(CliOptions, PosixlyCorrectEndsOptionsAtTheCommand) {
    set_env("POSIXLY_CORRECT", "1");
    check({
        {{"-p", "5100", "send", "a", "-p", "5101", "--", "b"},
         "send port=5100 'a' '-p' '5101' '--' 'b'"},
        {{"--", "send", "a"}, "send 'a'"},
        {{"get", "--plain"}, refused("get takes no ITEM: '--plain'")},
    });
}

TEST_F(CliOptions, FolderThatCannotBeEnteredIsRefused) {
#ifdef _WIN32
    GTEST_SKIP() << "a folder's mode bits are POSIX";
#else
    if (::geteuid() == 0)
        GTEST_SKIP() << "root enters any folder";
    ASSERT_EQ(::chmod("tree", 0600), 0);
    check({{{"get", "-f", "tree"},
            refused("cannot enter folder 'tree': " + std::string(strerror(EACCES)))}});
    ASSERT_EQ(::chmod("tree", 0700), 0);
#endif
}

// A code comes from a file, the environment or the terminal, never from the arguments; the
// file's text is never shown, not even when the file holds no code.
TEST_F(CliOptions, CodeSourcesAndRefusals) {
    testkit::make_file("./code", "7kqm-2xwd 9tpa\r\nsecond line\n");
    testkit::make_file("./blank", " - \n7KQM\n");
    const std::string never =
        refused("a code is never given as an argument, which every local user can read: use "
                "--code-file, FERRIK_CODE or --ask-code");
    const std::string no_entry = "No such file or directory";
    set_env("FERRIK_CODE", nullptr);
    check({
        {{"get", "--code-file", "code"}, "get code='7kqm-2xwd 9tpa'"},
        {{"get", "--code-f=code"}, "get code='7kqm-2xwd 9tpa'"},
        {{"get", "--ask-code"}, "get ask-code"},
        {{"get", "--code", "SECRET"}, never},
        {{"get", "--code=SECRET"}, never},
        {{"get", "--code-file", "missing"},
         refused("cannot read code file 'missing': " + no_entry)},
        {{"get", "--code-file", "blank"}, refused("the code file holds no code")},
        {{"get", "--code-file", "code", "--ask-code"},
         refused("one code only: --code-file or --ask-code")},
    });
    set_env("FERRIK_CODE", "from-the-env");
    check({
        {{"get"}, "get code='from-the-env'"},
        // What the command line names wins over the environment.
        {{"get", "--code-file", "code"}, "get code='7kqm-2xwd 9tpa'"},
        {{"get", "--ask-code"}, "get ask-code"},
    });
    set_env("FERRIK_CODE", "--");
    check({{{"get"}, refused("FERRIK_CODE holds no code")}});
    set_env("FERRIK_CODE", nullptr);
}

// What may have been meant for a code option never shows its value, which may be the code:
// abbreviations of --code-file, of --ask-code, and options that begin like --code.
TEST_F(CliOptions, ValuesOfCodeLikeOptionsAreNeverShown) {
    const char SECRET[] = "7KQM-2XWD-9TPA";
    set_env("FERRIK_CODE", nullptr);
    const std::vector<std::vector<std::string>> lines = {
        {"get", std::string("--cod=") + SECRET},    {"get", "--cod", SECRET},
        {"get", std::string("--code-f=") + SECRET}, {"get", std::string("--co=") + SECRET},
        {"get", std::string("--c=") + SECRET},      {"get", std::string("--codes=") + SECRET},
        {"get", std::string("--ask=") + SECRET},    {"get", std::string("--ask-code=") + SECRET},
    };
    for (const std::vector<std::string>& line : lines) {
        const std::string answer = describe(cli::parse(line));
        EXPECT_EQ(answer.find("7KQM"), std::string::npos) << answer;
        EXPECT_NE(answer.find("ferrik-cli: "), std::string::npos) << answer;
    }
    EXPECT_NE(describe(cli::parse({"get", "--cod=7KQM"})).find("code file given to '--cod'"),
              std::string::npos);
    EXPECT_EQ(describe(cli::parse({"get", "--co=7KQM"})), refused("unknown option '--co=...'"));
}

// Fewer than eight letters and digits, however the code is written or wherever it comes from,
// are too easy to guess; eight are enough.
TEST_F(CliOptions, CodesTooEasyToGuessAreRefused) {
    const std::string too_easy =
        refused("the code is too easy to guess: it needs at least 8 letters and digits; "
                "'ferrik-cli new-code' gives a fresh one");
    testkit::make_file("./short", "7KQM-2XW\n");
    testkit::make_file("./spaced", "7 - K - Q - M - 2 - X - W\n");
    testkit::make_file("./eight", "7kqm-2xwd\n");
    set_env("FERRIK_CODE", nullptr);
    check({
        {{"get", "--code-file", "short"}, too_easy},
        {{"get", "--code-file", "spaced"}, too_easy},
        {{"get", "--code-file", "eight"}, "get code='7kqm-2xwd'"},
    });
    set_env("FERRIK_CODE", "abc-1234");
    check({{{"get"}, too_easy}});
    set_env("FERRIK_CODE", nullptr);
    EXPECT_EQ(cli::code_problem("7KQM 2XWD"), "");
    EXPECT_NE(cli::code_problem("7KQM-2XW"), "");
}

// A fresh code: three groups of four from an alphabet without look-alikes (about 59 bits),
// different each time, and the same code to both ends whatever its case, spaces and dashes.
TEST_F(CliOptions, NewCodeIsFreshAndReadsWell) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        cli::Parsed parsed = cli::parse({"new-code"});
        const cli::Answer* answer = std::get_if<cli::Answer>(&parsed);
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer->status, 0);
        EXPECT_TRUE(std::regex_match(
            answer->text, std::regex("[2-9A-HJKMNP-TV-Z]{4}(-[2-9A-HJKMNP-TV-Z]{4}){2}\n")))
            << answer->text;
        seen.insert(answer->text);
    }
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(describe(cli::parse({"new-code", "x"})), refused("new-code takes no ITEM: 'x'"));
    EXPECT_EQ(engine::normalize_code("7kqm-2xwd 9TPA"), engine::normalize_code("7KQM2XWD-9tpa"));
    EXPECT_NE(engine::normalize_code("7KQM-2XWD-9TPA"), engine::normalize_code("7KQM-2XWD-9TPB"));
}

} // namespace
