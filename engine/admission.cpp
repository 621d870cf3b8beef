// SPDX-License-Identifier: MIT
#include "engine/admission.h"

#include "engine/code.h"
#include "engine/engine.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/transfer.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

namespace engine {

namespace {

constexpr int64_t MS = 1000000;
// Guessing the code online takes for ever at one try a second from each address.
constexpr int64_t WRONG_CODE_INTERVAL_NS = 1000 * MS;
// While others wait, a connection that has had this long gives its place up, those that said
// least first: a crowd that keeps connecting cannot keep out the right peer, whose whole
// exchange takes a few round trips.
constexpr int64_t CROWDED_AFTER_NS = 1000 * MS;
// Addresses whose wrong code is remembered; beyond this, the expired ones are forgotten.
constexpr std::size_t MOST_REMEMBERED = 4096;
// Connections held at once. Those that have said nothing yet cost a handle and no work, so
// the system's queue is drained and the right peer's connection is taken, not dropped, while
// strangers keep theirs open; only those that speak get one of the exchanges' places.
constexpr std::size_t MOST_HELD = 1024;

struct Knock {
    socket_t sock = plat::NO_SOCKET;
    std::string peer, address;
    int64_t since = 0, until = 0;
    bool spoke = false;  // bytes (or the end) came before it had a place
    bool placed = false; // its exchange runs
    std::unique_ptr<CodeExchange> exchange;

    bool open() const {
        const CodeExchange::State state = exchange->state();
        return state == CodeExchange::State::Going || state == CodeExchange::State::Judging;
    }
    bool waiting() const { return open() && !placed; }
};

// The peer's address without its port: where guesses come from.
std::string address_of(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A stranger's knock is no error of the transfer: it is shown, not counted.
void say_refused(TransferState& t, const Knock& knock) {
    const std::string refused = "Refused the connection" +
                                (knock.peer.empty() ? std::string() : " from " + knock.peer) +
                                ": " + knock.exchange->refusal().text;
    write_line(t, log_err(t), "ERROR: " + refused + "\n");
    set_status(t, "Waiting for connexion ... (" + refused + ")");
}

// Whatever leaves the wait, the sockets of the exchanges that did not win are closed.
struct Knocks {
    std::vector<Knock> all;
    ~Knocks() {
        for (Knock& knock : all)
            plat::close_socket(knock.sock);
    }
    void close(std::size_t i) {
        plat::close_socket(all[i].sock);
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));
    }
};

bool aged(const Knock& knock, int64_t now) {
    return now - knock.since >= CROWDED_AFTER_NS;
}

// Of those that match, the one that gives its place up: it said least, then came first.
template <typename Match> Knock* crowded_out(std::vector<Knock>& knocks, int64_t now, Match match) {
    Knock* victim = nullptr;
    for (Knock& knock : knocks) {
        if (!knock.open() || !match(knock) || !aged(knock, now))
            continue;
        if (!victim || knock.exchange->heard() < victim->exchange->heard() ||
            (knock.exchange->heard() == victim->exchange->heard() && knock.since < victim->since))
            victim = &knock;
    }
    return victim;
}

std::size_t most_held() {
    return std::clamp<std::size_t>(plat::open_files_limit() / 2, MOST_EXCHANGES, MOST_HELD);
}

} // namespace

Admitted admit_with_code(TransferState& t, Listener& listener, const std::string& code) {
    Knocks knocks;
    std::unordered_map<std::string, int64_t> wrong_at;
    const std::size_t held_at_most = most_held();
    bool crowd = false; // a peer waited at the port while every handle was held
    std::vector<plat::Waited> waited;
    std::vector<Knock*> polled;
    for (;;) {
        t.throw_if_stopped();
        int64_t now = plat::monotonic_ns();

        // Handles for those at the port.
        auto held = [&] {
            return static_cast<std::size_t>(std::count_if(knocks.all.begin(), knocks.all.end(),
                                                          [](const Knock& k) { return k.open(); }));
        };
        if (crowd && held() >= held_at_most) {
            if (Knock* victim = crowded_out(knocks.all, now,
                                            [](const Knock& k) { return !k.placed && !k.spoke; }))
                victim->exchange->refuse(Refusal::Crowded);
        }
        for (std::size_t free = held_at_most - std::min(held(), held_at_most); free > 0; --free) {
            const socket_t sock = listener.accept_now(t);
            if (sock == plat::NO_SOCKET)
                break;
            Knock knock;
            knock.sock = sock;
            knock.peer = listener.peer_text();
            knock.address = address_of(knock.peer);
            knock.since = now;
            knock.until = now + int64_t(EXCHANGE_MS) * MS;
            knock.exchange = std::make_unique<CodeExchange>(sock, code, false);
            knock.exchange->greet();
            knocks.all.push_back(std::move(knock));
        }
        crowd = false;

        // Places for those that spoke, the first first; one that waits may take the place of
        // an exchange that has had its time.
        for (;;) {
            Knock* next = nullptr;
            for (Knock& knock : knocks.all)
                if (knock.waiting() && knock.spoke && (!next || knock.since < next->since))
                    next = &knock;
            if (!next)
                break;
            const std::size_t placed = static_cast<std::size_t>(
                std::count_if(knocks.all.begin(), knocks.all.end(),
                              [](const Knock& k) { return k.open() && k.placed; }));
            if (placed >= MOST_EXCHANGES) {
                Knock* victim =
                    crowded_out(knocks.all, now, [](const Knock& k) { return k.placed; });
                if (!victim)
                    break;
                victim->exchange->refuse(Refusal::Crowded);
            }
            next->placed = true;
            next->exchange->advance();
        }

        for (Knock& knock : knocks.all) {
            if (knock.exchange->state() == CodeExchange::State::Judging) {
                const auto last = wrong_at.find(knock.address);
                if (last == wrong_at.end() || now - last->second >= WRONG_CODE_INTERVAL_NS) {
                    if (knock.exchange->judge() == CodeExchange::State::Refused &&
                        knock.exchange->refusal().kind == Refusal::WrongCode)
                        wrong_at[knock.address] = now;
                }
            }
            if (knock.open() && now >= knock.until) {
                const bool judging = knock.exchange->state() == CodeExchange::State::Judging;
                knock.exchange->refuse(judging                        ? Refusal::Guessing
                                       : knock.spoke && !knock.placed ? Refusal::Crowded
                                                                      : Refusal::Silent);
            }
        }

        for (Knock& winner : knocks.all) {
            if (winner.exchange->state() != CodeExchange::State::Proven)
                continue;
            Admitted admitted;
            admitted.channel = winner.exchange->take_channel(&t.wake);
            admitted.sock = std::exchange(winner.sock, plat::NO_SOCKET);
            admitted.peer = winner.peer;
            for (Knock& other : knocks.all) {
                if (other.sock == plat::NO_SOCKET)
                    continue;
                other.exchange->refuse(Refusal::Beaten);
                if (other.exchange->state() == CodeExchange::State::Refused)
                    say_refused(t, other);
            }
            return admitted;
        }
        for (std::size_t i = knocks.all.size(); i-- > 0;) {
            if (knocks.all[i].exchange->state() != CodeExchange::State::Refused)
                continue;
            say_refused(t, knocks.all[i]);
            knocks.close(i);
        }
        if (wrong_at.size() > MOST_REMEMBERED) {
            for (auto it = wrong_at.begin(); it != wrong_at.end();)
                it = now - it->second >= WRONG_CODE_INTERVAL_NS ? wrong_at.erase(it) : ++it;
        }

        // Until the next event: a socket of an exchange, one that speaks, a peer at the port,
        // an exchange's time, the next verdict that an address may have, or a handle or a
        // place that may be given up.
        int64_t next = INT64_MAX;
        waited.clear();
        polled.clear();
        bool spoken_waits = false, placed_full = false;
        std::size_t placed = 0;
        for (const Knock& knock : knocks.all) {
            spoken_waits = spoken_waits || (knock.waiting() && knock.spoke);
            placed += knock.placed ? 1 : 0;
        }
        placed_full = placed >= MOST_EXCHANGES;
        bool listen = knocks.all.size() < held_at_most;
        for (Knock& knock : knocks.all) {
            next = std::min(next, knock.until);
            if (knock.placed && knock.exchange->state() == CodeExchange::State::Going) {
                waited.push_back({knock.sock, knock.exchange->wants(), false});
                polled.push_back(&knock);
            } else if (!knock.placed && !knock.spoke) {
                waited.push_back({knock.sock, plat::READABLE, false});
                polled.push_back(&knock);
            } else if (knock.exchange->state() == CodeExchange::State::Judging) {
                if (const auto last = wrong_at.find(knock.address); last != wrong_at.end())
                    next = std::min(next, last->second + WRONG_CODE_INTERVAL_NS);
            }
            // A handle that may be given up to one at the port, a place to one that spoke.
            const bool may_yield_handle = !listen && !knock.placed && !knock.spoke;
            const bool may_yield_place = spoken_waits && placed_full && knock.placed;
            if (may_yield_handle || may_yield_place) {
                if (aged(knock, now))
                    listen = listen || may_yield_handle;
                else
                    next = std::min(next, knock.since + CROWDED_AFTER_NS);
            }
        }
        const std::size_t knock_handles = waited.size();
        if (listen)
            for (socket_t sock : listener.handles())
                waited.push_back({sock, plat::READABLE, false});
        now = plat::monotonic_ns();
        const int timeout_ms =
            next == INT64_MAX ? -1
                              : static_cast<int>(std::clamp<int64_t>((next - now + MS - 1) / MS, 0,
                                                                     int64_t(EXCHANGE_MS)));
        const plat::Ready ready = plat::wait_any(waited.data(), waited.size(), &t.wake, timeout_ms);
        if (ready != plat::Ready::Yes)
            continue;
        for (std::size_t i = 0; i < knock_handles; ++i) {
            if (!waited[i].ready)
                continue;
            if (polled[i]->placed)
                polled[i]->exchange->advance();
            else
                polled[i]->spoke = true;
        }
        for (std::size_t i = knock_handles; i < waited.size(); ++i)
            crowd = crowd || (waited[i].ready && knocks.all.size() >= held_at_most);
    }
}

} // namespace engine
