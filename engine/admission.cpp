// SPDX-License-Identifier: MIT
#include "engine/admission.h"

#include "engine/code.h"
#include "engine/engine.h"
#include "engine/log.h"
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
// While every place is held and more peers wait, an exchange that has had this long gives its
// place up, those that said least first: a crowd that says nothing cannot keep the right peer,
// whose whole exchange takes a few round trips, out for longer.
constexpr int64_t CROWDED_AFTER_NS = 1000 * MS;
// Addresses whose wrong code is remembered; beyond this, the expired ones are forgotten.
constexpr std::size_t MOST_REMEMBERED = 4096;

struct Knock {
    socket_t sock = plat::NO_SOCKET;
    std::string peer, address;
    int64_t since = 0, until = 0;
    std::unique_ptr<CodeExchange> exchange;

    bool open() const {
        const CodeExchange::State state = exchange->state();
        return state == CodeExchange::State::Going || state == CodeExchange::State::Judging;
    }
};

// The peer's address without its port: where guesses come from.
std::string address_of(const std::string& peer) {
    const std::size_t colon = peer.rfind(':');
    return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A stranger's knock is no error of the transfer: it is shown, not counted.
void say_refused(const Knock& knock) {
    const std::string refused = "Refused the connection" +
                                (knock.peer.empty() ? std::string() : " from " + knock.peer) +
                                ": " + knock.exchange->refusal().text;
    write_line(log_err(), "ERROR: " + refused + "\n");
    set_status("Waiting for connexion ... (" + refused + ")");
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

// The exchange that gives its place to a peer that waits, or none yet.
Knock* crowded_out(std::vector<Knock>& knocks, int64_t now) {
    Knock* victim = nullptr;
    for (Knock& knock : knocks) {
        if (now - knock.since < CROWDED_AFTER_NS)
            continue;
        if (!victim || knock.exchange->heard() < victim->exchange->heard() ||
            (knock.exchange->heard() == victim->exchange->heard() && knock.since < victim->since))
            victim = &knock;
    }
    return victim;
}

} // namespace

Admitted admit_with_code(TransferState& t, Listener& listener, const std::string& code) {
    Knocks knocks;
    std::unordered_map<std::string, int64_t> wrong_at;
    bool crowd = false; // a peer waited to be taken while every place was held
    std::vector<plat::Waited> waited;
    for (;;) {
        t.throw_if_stopped();
        int64_t now = plat::monotonic_ns();

        if (crowd && knocks.all.size() >= MOST_EXCHANGES) {
            if (Knock* victim = crowded_out(knocks.all, now))
                victim->exchange->refuse(Refusal::Crowded);
        }
        const std::size_t places =
            MOST_EXCHANGES - static_cast<std::size_t>(
                                 std::count_if(knocks.all.begin(), knocks.all.end(),
                                               [](const Knock& knock) { return knock.open(); }));
        for (std::size_t taken = 0; taken < places; ++taken) {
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
            knock.exchange->advance();
            knocks.all.push_back(std::move(knock));
        }
        crowd = false;

        for (Knock& knock : knocks.all) {
            if (knock.exchange->state() == CodeExchange::State::Judging) {
                const auto last = wrong_at.find(knock.address);
                if (last == wrong_at.end() || now - last->second >= WRONG_CODE_INTERVAL_NS) {
                    if (knock.exchange->judge() == CodeExchange::State::Refused &&
                        knock.exchange->refusal().kind == Refusal::WrongCode)
                        wrong_at[knock.address] = now;
                }
            }
            if (knock.open() && now >= knock.until)
                knock.exchange->refuse(knock.exchange->state() == CodeExchange::State::Judging
                                           ? Refusal::Guessing
                                           : Refusal::Silent);
        }

        for (std::size_t i = 0; i < knocks.all.size(); ++i) {
            if (knocks.all[i].exchange->state() != CodeExchange::State::Proven)
                continue;
            Knock& winner = knocks.all[i];
            Admitted admitted;
            admitted.channel = winner.exchange->take_channel(&t.wake);
            admitted.sock = std::exchange(winner.sock, plat::NO_SOCKET);
            admitted.peer = winner.peer;
            for (Knock& other : knocks.all) {
                if (other.sock == plat::NO_SOCKET)
                    continue;
                other.exchange->refuse(Refusal::Beaten);
                if (other.exchange->state() == CodeExchange::State::Refused)
                    say_refused(other);
            }
            return admitted;
        }
        for (std::size_t i = knocks.all.size(); i-- > 0;) {
            if (knocks.all[i].exchange->state() != CodeExchange::State::Refused)
                continue;
            say_refused(knocks.all[i]);
            knocks.close(i);
        }
        if (wrong_at.size() > MOST_REMEMBERED) {
            for (auto it = wrong_at.begin(); it != wrong_at.end();)
                it = now - it->second >= WRONG_CODE_INTERVAL_NS ? wrong_at.erase(it) : ++it;
        }

        // Until the next event: a socket of an exchange, a peer at the port, an exchange's
        // time, the next verdict that an address may have, or a place that frees up.
        int64_t next = INT64_MAX;
        waited.clear();
        for (const Knock& knock : knocks.all) {
            next = std::min(next, knock.until);
            if (knock.exchange->state() == CodeExchange::State::Going)
                waited.push_back({knock.sock, knock.exchange->wants(), false});
            else if (const auto last = wrong_at.find(knock.address); last != wrong_at.end())
                next = std::min(next, last->second + WRONG_CODE_INTERVAL_NS);
        }
        const std::size_t exchanges = waited.size();
        const bool full = knocks.all.size() >= MOST_EXCHANGES;
        bool listen = !full;
        if (full) {
            // Listened to only while a place could be freed for a peer that waits.
            for (const Knock& knock : knocks.all) {
                if (now - knock.since >= CROWDED_AFTER_NS)
                    listen = true;
                else
                    next = std::min(next, knock.since + CROWDED_AFTER_NS);
            }
        }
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
        std::size_t w = 0;
        for (Knock& knock : knocks.all) {
            if (knock.exchange->state() != CodeExchange::State::Going)
                continue;
            if (waited[w++].ready)
                knock.exchange->advance();
        }
        for (std::size_t i = exchanges; i < waited.size(); ++i)
            crowd = crowd || (full && waited[i].ready);
    }
}

} // namespace engine
