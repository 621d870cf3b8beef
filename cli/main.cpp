// SPDX-License-Identifier: MIT
// ferrik-cli: one transfer from the command line, for scripts and machines without a display.
#include "cli/options.h"
#include "console/console.h"
#include "engine/engine.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace {

// After a stop signal the transfer ends at once; should anything still hold it (a disk that
// does not answer, say), the process ends anyway after this long.
constexpr time_t kStopGraceSeconds = 1;
constexpr long kStopGraceNanoseconds = 500000000;

int exit_status_for(int sig) {
    return sig == SIGTERM ? cli::EXIT_SIGTERM : cli::EXIT_SIGINT;
}

} // namespace

int main(int argc, char** argv) {
    console::prepare_process();
    // argc is 0 for a program started with an empty argv, which has no name either.
    cli::Parsed parsed = cli::parse(std::vector<std::string>(argv + (argc > 0), argv + argc));
    if (const cli::Answer* answer = std::get_if<cli::Answer>(&parsed)) {
        fputs(answer->text.c_str(), answer->stream == cli::Answer::Stream::Out ? stdout : stderr);
        return answer->status;
    }
    cli::Options& options = std::get<cli::Options>(parsed);
    engine::set_log_streams(console::out(), console::err());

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
    std::atomic<int> stopped_by{0};
    std::thread watcher([&signals, &over, &stopped_by, &transfer] {
        int sig = 0;
        while (sigwait(&signals, &sig) == 0) {
            if (sig == SIGUSR1) {
                if (over.load())
                    return;
                continue; // someone else's SIGUSR1 must not end the watch
            }
            break;
        }
        stopped_by.store(sig);
        console::interrupt();
        transfer.request_stop();
        const timespec grace{kStopGraceSeconds, kStopGraceNanoseconds};
        for (;;) {
            int got = sigtimedwait(&signals, nullptr, &grace);
            if (got == SIGUSR1 && over.load())
                return;
            if (got < 0 && errno == EAGAIN) {
                console::end_line();
                _exit(exit_status_for(sig));
            }
        }
    });

    const std::vector<std::string>& items = options.items;
    options.request.entry = [&items](std::size_t index) -> std::optional<std::string> {
        if (index < items.size())
            return items[index];
        return std::nullopt;
    };
    options.request.announce = [](const std::string& text) {
        fprintf(console::err(), "%s\n", text.c_str());
    };

    engine::TransferResult result = engine::run_transfer(transfer, options.request);
    console::end_line();

    over.store(true);
    pthread_kill(watcher.native_handle(), SIGUSR1);
    watcher.join();
    fflush(console::out());

    switch (result.outcome) {
    case engine::Outcome::Stopped:
        return exit_status_for(stopped_by.load());
    case engine::Outcome::Fatal:
        return cli::EXIT_FATAL;
    case engine::Outcome::Normal:
        break;
    }
    return result.item_errors ? cli::EXIT_ITEM_ERRORS : cli::EXIT_TRANSFER_OK;
}
