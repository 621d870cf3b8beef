// SPDX-License-Identifier: MIT
// ferrik-cli: one transfer from the command line, for scripts and machines without a display.
#include "cli/options.h"
#include "cli/peers.h"
#include "console/console.h"
#include "engine/engine.h"

#include "engine/platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

// After a stop signal the transfer ends at once; should anything still hold it (a disk that
// does not answer, say), the process ends anyway after this long.
constexpr int64_t kStopGraceMs = 1500;

int exit_status_for(plat::StopSignal sig) {
    return sig == plat::TERMINATE ? cli::EXIT_SIGTERM : cli::EXIT_SIGINT;
}

// Of a transfer that was not stopped.
int status_of(const engine::TransferResult& result) {
    if (result.outcome == engine::Outcome::Fatal)
        return cli::EXIT_FATAL;
    return result.item_errors ? cli::EXIT_ITEM_ERRORS : cli::EXIT_TRANSFER_OK;
}

const char* ended_text(int status) {
    switch (status) {
    case cli::EXIT_TRANSFER_OK:
        return "ended normally";
    case cli::EXIT_ITEM_ERRORS:
        return "ended normally, but an item failed";
    default:
        return "ended through a fatal error";
    }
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
    if (options.list_peers)
        return cli::list_peers(options.porcelain);
    if (options.ask_code) {
        if (!plat::read_secret_line("Code: ", options.request.code)) {
            fprintf(stderr, "ferrik-cli: cannot read the code from the terminal: %s\n",
                    plat::error_text().c_str());
            return cli::EXIT_USAGE;
        }
        if (engine::normalize_code(options.request.code).empty()) {
            fputs("ferrik-cli: no code was typed\n", stderr);
            return cli::EXIT_USAGE;
        }
        if (const std::string problem = cli::code_problem(options.request.code); !problem.empty()) {
            fprintf(stderr, "ferrik-cli: %s\n", problem.c_str());
            return cli::EXIT_USAGE;
        }
    }
    options.request.log_out = console::out();
    options.request.log_err = console::err();
    if (!cli::resolve_by_announcement(options, console::err()))
        return cli::EXIT_FATAL;

    // The stop signals are taken on a thread of their own, since request_stop takes a mutex
    // and is no async-signal-safe call.
    // With --keep, one transfer after another: the stop goes to the one that runs, and a
    // stop between two is kept for the next.
    std::mutex current_mutex;
    engine::Transfer* current = nullptr; // guarded by current_mutex
    std::atomic<int> stopped_by{0};
    std::optional<plat::StopSignals> signals;
    signals.emplace(
        [&stopped_by, &current_mutex, &current](plat::StopSignal sig) {
            stopped_by.store(sig);
            console::interrupt();
            std::lock_guard<std::mutex> lock(current_mutex);
            if (current)
                current->request_stop();
        },
        [](plat::StopSignal sig) {
            console::end_line();
            std::_Exit(exit_status_for(sig));
        },
        kStopGraceMs);

    const std::vector<std::string>& items = options.items;
    options.request.entry = [&items](std::size_t index) -> std::optional<std::string> {
        if (index < items.size())
            return items[index];
        return std::nullopt;
    };
    options.request.announce = [](const std::string& text) {
        fprintf(console::err(), "%s\n", text.c_str());
    };
    if (options.total)
        options.request.overall = [](const engine::OverallProgress& progress) {
            console::show_footer(engine::overall_text(progress));
        };

    engine::KeptPort kept;
    if (options.keep)
        options.request.kept_port = &kept;
    int worst = cli::EXIT_TRANSFER_OK;
    int ended = 0;
    engine::TransferResult result;
    for (;;) {
        auto transfer = std::make_unique<engine::Transfer>();
        {
            std::lock_guard<std::mutex> lock(current_mutex);
            if (stopped_by.load())
                break;
            current = transfer.get();
        }
        result = engine::run_transfer(*transfer, options.request);
        console::end_line();
        {
            std::lock_guard<std::mutex> lock(current_mutex);
            current = nullptr;
        }
        // Opening the port failed: there is nothing to stay for.
        if (!options.keep || result.outcome == engine::Outcome::Stopped || !kept.is_open())
            break;
        const int status = status_of(result);
        worst = std::max(worst, status);
        fprintf(console::err(), "Transfer %d %s\n", ++ended, ended_text(status));
        console::resume();
    }

    signals.reset();
    fflush(console::out());

    if (result.outcome == engine::Outcome::Stopped) {
        // A stop while the kept port waits for its next peer ends the run as the user asked.
        const bool waiting =
            result.files_moved == 0 && result.files_skipped == 0 && !result.item_errors;
        if (options.keep && ended > 0 && waiting)
            return worst;
        return exit_status_for(static_cast<plat::StopSignal>(stopped_by.load()));
    }
    return options.keep ? std::max(worst, status_of(result)) : status_of(result);
}
