// SPDX-License-Identifier: MIT
// ferrik-cli: one transfer from the command line, for scripts and machines without a display.
#include "cli/options.h"
#include "cli/peers.h"
#include "console/console.h"
#include "engine/engine.h"

#include "engine/platform/platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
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
    }
    engine::set_log_streams(console::out(), console::err());
    if (!cli::resolve_by_announcement(options, console::err()))
        return cli::EXIT_FATAL;

    // The stop signals are taken on a thread of their own, since request_stop takes a mutex
    // and is no async-signal-safe call.
    engine::Transfer transfer;
    std::atomic<int> stopped_by{0};
    std::optional<plat::StopSignals> signals;
    signals.emplace(
        [&stopped_by, &transfer](plat::StopSignal sig) {
            stopped_by.store(sig);
            console::interrupt();
            transfer.request_stop();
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

    engine::TransferResult result = engine::run_transfer(transfer, options.request);
    console::end_line();

    signals.reset();
    fflush(console::out());

    switch (result.outcome) {
    case engine::Outcome::Stopped:
        return exit_status_for(static_cast<plat::StopSignal>(stopped_by.load()));
    case engine::Outcome::Fatal:
        return cli::EXIT_FATAL;
    case engine::Outcome::Normal:
        break;
    }
    return result.item_errors ? cli::EXIT_ITEM_ERRORS : cli::EXIT_TRANSFER_OK;
}
