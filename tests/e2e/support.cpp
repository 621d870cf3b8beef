// SPDX-License-Identifier: MIT
#include "support.h"

#include <stdexcept>

namespace engine::e2e {

// Starts the command-line program as child processes for the tests, with each child's output going
// to log files of its own. A pair is started in a fixed order: the listening end first, and the
// connecting end only once the port is open.
static std::vector<std::string> cli_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{FERRIK_CLI};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A stem of "run.get" gives "run.get.out" and "run.get.err", so two processes must not share a
// stem.
static testkit::ChildOptions logs_at(const std::string& stem, bool own_group) {
    testkit::ChildOptions options;
    options.own_process_group = own_group;
    options.out_path = stem + ".out";
    options.err_path = stem + ".err";
    return options;
}

Process::Process(const std::vector<std::string>& args, const std::string& log_stem, bool own_group)
    : testkit::ChildProcess(cli_argv(args), logs_at(log_stem, own_group)) {}

Pair start_pair(Listener listener, const std::vector<std::string>& send_args,
                const std::vector<std::string>& get_args, const std::string& log_stem) {
    // Tests run in parallel, so a port can be taken between the pick and the bind: try
    // again with another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::string port = std::to_string(free_port());
        std::vector<std::string> send{"send", "-p", port}, get{"get", "-p", port};
        bool sender_listens = listener == Listener::Sender;
        std::vector<std::string>& connecting = sender_listens ? get : send;
        // Only the connecting end is given an address; the other gets just the port and listens on
        // it.
        connecting.insert(connecting.end(), {"-c", "127.0.0.1"});
        send.insert(send.end(), send_args.begin(), send_args.end());
        get.insert(get.end(), get_args.begin(), get_args.end());

        // Empty on the first attempt, then "-1", "-2" and so on, so a retry does not write over
        // the logs of the attempt before.
        std::string suffix = attempt ? "-" + std::to_string(attempt) : "";
        Pair pair;
        // References into the pair, so that starting in listening order still fills the right
        // members.
        auto& first = sender_listens ? pair.sender : pair.receiver;
        auto& second = sender_listens ? pair.receiver : pair.sender;
        first = std::make_unique<Process>(sender_listens ? send : get,
                                          log_stem + (sender_listens ? ".send" : ".get") + suffix);
        if (!wait_listening(std::stoi(port), *first)) {
            // Only a listener that has exited with this message is worth another port. Any other
            // failure would repeat, so it is thrown with the listener's error text.
            if (!first->running() && first->err().find("Could not open port") != std::string::npos)
                continue;
            throw std::runtime_error("listener did not start: " + first->err());
        }
        second = std::make_unique<Process>(sender_listens ? get : send,
                                           log_stem + (sender_listens ? ".get" : ".send") + suffix);
        return pair;
    }
    // Reached when all five attempts found their port taken.
    throw std::runtime_error("no port could be opened");
}

int64_t file_size(const std::string& path) {
    return testkit::file_size(path);
}

int64_t mtime_of(const std::string& path) {
    return testkit::file_mtime(path);
}

} // namespace engine::e2e
