// SPDX-License-Identifier: MIT
#include "engine/code.h"

#include "engine/cpace.h"
#include "engine/engine.h"
#include "engine/secure_channel.h"
#include "engine/transfer.h"

#include <sodium.h>

#include <cstring>

namespace engine {

namespace {

using cpace::Bytes;
using Stream = crypto_secretstream_xchacha20poly1305_state;

// STEP_WRONG takes the place of the listening end's confirmation when the peer's was wrong,
// so that the peer can say why rather than that the connection closed.
enum Step : int32_t { STEP_NONCE = 1, STEP_SHARE = 2, STEP_CONFIRM = 3, STEP_WRONG = 4 };
constexpr std::size_t NONCE_SIZE = 16;
constexpr std::size_t TAG_SIZE = 32;
// The payload of a confirmation is a tag followed by this header: 32 + 24 = 56 bytes, or 112 hex
// digits in the header block's name.
constexpr std::size_t STREAM_HEADER = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
// The associated data of this end's message: which exchange this is, so that a later one
// can be told apart, and whether this end can seal records with AES-256-GCM. Both ends'
// data are in the session key, so a changed offer fails the confirmation.
const char AD[] = "Ferrik 1";
// Compared as a whole in take_channel, so any other text from the peer, even a longer one, leaves
// both ends on the stream cipher.
const char AD_AES[] = "Ferrik 1 AES";

// No letters that read like digits or like each other (I, L, O, U), no 0 or 1.
const char CODE_ALPHABET[] = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
// Twelve characters out of 30, shown as 14 with the two dashes: 30^12 is a little under 2^59
// codes.
constexpr int CODE_GROUPS = 3, CODE_GROUP_SIZE = 4;

// sodium_init gives 0 the first time and 1 when the library was already set up, so only a negative
// result is a failure. That failure is kept as well: a later call does not try again.
bool sodium_ready() {
    // Process-wide: the crypto library is set up once for the whole process.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

std::string hex(const Bytes& bytes) {
    // One byte more than the digits, because sodium_bin2hex also writes a terminating null, which
    // is then taken off.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// Gives the bytes of a string of hex digits, and false for an odd length or for any other
// character. An empty string is valid and gives no bytes; whether that length is acceptable is
// left to the handler of the step.
bool unhex(const char* s, Bytes& out) {
    const std::size_t n = std::strlen(s);
    out.clear();
    if (n % 2)
        return false;
    if (n == 0)
        return true;
    out.resize(n / 2);
    std::size_t length = 0;
    // With no end pointer passed, sodium_hex2bin itself fails when it stops before the last
    // character.
    return sodium_hex2bin(out.data(), out.size(), s, n, nullptr, &length, nullptr) == 0 &&
           length == out.size();
}

// 32 bytes of HMAC-SHA-512 keyed with the session key: one key for each use.
void derive(const std::array<unsigned char, cpace::ISK_SIZE>& isk, const char* label,
            unsigned char out[32]) {
    // The label is hashed without its terminating null, and the first 32 of the 64 bytes are kept.
    // Labels have to differ between uses, and both ends must spell them alike, or their keys do
    // not match.
    crypto_auth_hmacsha512_state state;
    unsigned char mac[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512_init(&state, isk.data(), isk.size());
    crypto_auth_hmacsha512_update(&state, reinterpret_cast<const unsigned char*>(label),
                                  std::strlen(label));
    crypto_auth_hmacsha512_final(&state, mac);
    std::memcpy(out, mac, 32);
    sodium_memzero(mac, sizeof mac);
    sodium_memzero(&state, sizeof state);
}

// An end's confirmation: keyed with its confirmation key, over the header of the stream it
// is about to send, so that a changed header fails here and not at the first record.
void confirmation_tag(const unsigned char key[32], const unsigned char* stream_header,
                      unsigned char out[TAG_SIZE]) {
    unsigned char mac[crypto_auth_hmacsha512_BYTES];
    crypto_auth_hmacsha512(mac, stream_header, STREAM_HEADER, key);
    std::memcpy(out, mac, TAG_SIZE);
    sodium_memzero(mac, sizeof mac);
}

} // namespace

// Makes the ways of typing one code equal: "abcd-2345" and "ABCD 2345" both become "ABCD2345".
// Characters outside the alphabet are kept, so a mistyped one makes the codes differ instead of
// vanishing.
std::string normalize_code(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (c == ' ' || c == '-' || c == '\t')
            continue;
        out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return out;
}

// The result is empty when the crypto library could not be set up, so a caller has to check for
// that.
std::string new_code() {
    std::string code;
    if (!sodium_ready())
        return code;
    for (int i = 0; i < CODE_GROUPS * CODE_GROUP_SIZE; ++i) {
        if (i > 0 && i % CODE_GROUP_SIZE == 0)
            code += '-';
        // The size less one leaves out the terminating null, so the index runs from 0 to 29, each
        // equally likely.
        code += CODE_ALPHABET[randombytes_uniform(sizeof CODE_ALPHABET - 1)];
    }
    return code;
}

void Refusal::set(Kind why) {
    // Indexed by the value of Kind: an enumerator that is added or moved needs the same change
    // here.
    static const char* const texts[] = {"",
                                        "it has no code",
                                        "the codes differ",
                                        "its messages are not valid",
                                        "it said nothing in time",
                                        "it closed the connection",
                                        "it was slow while others waited",
                                        "its address tried a wrong code less than a second ago",
                                        "another peer proved the code first",
                                        "it is busy with another transfer"};
    kind = why;
    text = texts[why];
}

// The state machine of one exchange. Each end sends and then reads a nonce, then a share; after
// that the initiator confirms first and the responder answers only once it has judged that
// confirmation. One header block is in flight at a time, in the direction that `sending` tells,
// and the done counters let a partial send or receive go on at the next call.
struct CodeExchange::Impl {
    plat::socket_t sock;
    bool initiator;
    Bytes prs;
    State state = State::Going;
    Refusal refusal;
    // The step whose header is being sent or awaited; a header of another step is refused.
    int32_t step = STEP_NONCE;
    bool sending = true;
    HeaderBlock out, in;
    std::size_t out_done = 0, in_done = 0;
    // Valid headers received so far. It tells a peer that knows codes from one that does not, and
    // lets the admission give up first those that said least.
    int heard = 0;

    Bytes nonce, sid, msg, their_msg, their_ad;
    std::array<unsigned char, cpace::SCALAR_SIZE> y{};
    bool offer_aes = false;
    unsigned char their_confirm_key[32] = {}, push_key[32] = {}, pull_key[32] = {};
    Stream push{}, pull{};
    // Ours is filled by heard_share and emptied by take_channel, which marks the channel as taken.
    Bytes confirm, their_confirm;

    Impl(plat::socket_t s, const std::string& code, bool init) : sock(s), initiator(init) {
        const std::string text = normalize_code(code);
        prs.assign(text.begin(), text.end());
    }

    ~Impl() {
        sodium_memzero(prs.data(), prs.size());
        sodium_memzero(y.data(), y.size());
        sodium_memzero(their_confirm_key, sizeof their_confirm_key);
        sodium_memzero(push_key, sizeof push_key);
        sodium_memzero(pull_key, sizeof pull_key);
        sodium_memzero(&push, sizeof push);
        sodium_memzero(&pull, sizeof pull);
    }

    State refuse(Refusal::Kind kind) {
        // Only an exchange that is still open can be refused: the first reason stays, and a proven
        // one is not undone. Admission relies on this when it refuses all the others as beaten.
        if (state == State::Going || state == State::Judging) {
            refusal.set(kind);
            state = State::Refused;
        }
        return state;
    }

    void queue(int32_t what, const Bytes& payload) {
        // The payload travels as hex in the header's name field, which is text, and the step in
        // its value field.
        encode_header(out, HDR_CODE, false, what, 0, hex(payload).c_str());
        out_done = 0;
        sending = true;
    }

    void expect(int32_t what) {
        step = what;
        in_done = 0;
        sending = false;
    }

    State start() {
        // The constructor drops this result, but the state keeps it: greet and advance then do
        // nothing.
        if (!sodium_ready())
            return refuse(Refusal::Invalid);
        nonce.resize(NONCE_SIZE);
        randombytes_buf(nonce.data(), nonce.size());
        queue(STEP_NONCE, nonce);
        return state;
    }

    // What comes after this end's header of the current step went out.
    void sent() {
        // The responder's confirmation is the last header of the exchange. Everything else that is
        // sent is answered by a header of the same step, the initiator's confirmation too.
        if (step == STEP_CONFIRM && !initiator)
            state = State::Proven; // the verdict was given before
        else
            expect(step);
    }

    State heard_nonce(const Bytes& their_nonce) {
        if (their_nonce.size() != NONCE_SIZE)
            return refuse(Refusal::Invalid);
        // The session's identifier: a nonce of each end, the initiator's first.
        sid.resize(2 * NONCE_SIZE);
        // Both ends must arrive at the same 32 bytes, so the order goes by role and not by whose
        // nonce it is.
        std::memcpy(sid.data(), (initiator ? nonce : their_nonce).data(), NONCE_SIZE);
        std::memcpy(sid.data() + NONCE_SIZE, (initiator ? their_nonce : nonce).data(), NONCE_SIZE);
        std::array<unsigned char, cpace::POINT_SIZE> g, y_pub;
        y = cpace::sample_scalar();
        if (!cpace::calculate_generator(prs, {}, sid, g) || !cpace::scalar_mult(y, g, y_pub))
            return refuse(Refusal::Invalid);
        // Remembered, as take_channel must decide by what was offered in this message.
        offer_aes = aes_records_available();
        msg = cpace::message(y_pub, text(offer_aes ? AD_AES : AD));
        step = STEP_SHARE;
        queue(STEP_SHARE, msg);
        return state;
    }

    State heard_share(const Bytes& theirs) {
        their_msg = theirs;
        std::array<unsigned char, cpace::POINT_SIZE> their_y, k;
        const bool valid = cpace::parse_message(their_msg, their_y, their_ad) &&
                           cpace::scalar_mult_vfy(y, their_y.data(), k);
        // The secret scalar serves for one share only and is wiped before the result is looked at,
        // so that a refusal leaves none behind either.
        sodium_memzero(y.data(), y.size());
        if (!valid)
            return refuse(Refusal::Invalid);
        // The initiator's message goes first at both ends; in the order of "mine, theirs" the two
        // keys would never agree.
        std::array<unsigned char, cpace::ISK_SIZE> isk =
            initiator ? cpace::isk(sid, k, msg, their_msg) : cpace::isk(sid, k, their_msg, msg);
        sodium_memzero(k.data(), k.size());
        unsigned char confirm_key[32];
        // The labels are crossed by role: what one end derives as its own confirmation key, the
        // other derives as the peer's. The push and pull keys below pair up the same way, with a
        // separate key for each direction.
        derive(isk, initiator ? "Ferrik confirm initiator" : "Ferrik confirm responder",
               confirm_key);
        derive(isk, initiator ? "Ferrik confirm responder" : "Ferrik confirm initiator",
               their_confirm_key);
        derive(isk, initiator ? "Ferrik stream initiator" : "Ferrik stream responder", push_key);
        derive(isk, initiator ? "Ferrik stream responder" : "Ferrik stream initiator", pull_key);
        sodium_memzero(isk.data(), isk.size());

        confirm.assign(TAG_SIZE + STREAM_HEADER, 0);
        // Before the tag, which covers the stream header that this call writes behind it, at bytes
        // 32 to 55.
        crypto_secretstream_xchacha20poly1305_init_push(&push, &confirm[TAG_SIZE], push_key);
        confirmation_tag(confirm_key, &confirm[TAG_SIZE], confirm.data());
        sodium_memzero(confirm_key, sizeof confirm_key);
        step = STEP_CONFIRM;
        // The initiator has to show its proof first; the responder keeps its own confirmation
        // ready and sends it from judge.
        if (initiator)
            queue(STEP_CONFIRM, confirm);
        else
            expect(STEP_CONFIRM);
        return state;
    }

    State heard_confirm(const Bytes& theirs) {
        if (theirs.size() != TAG_SIZE + STREAM_HEADER)
            return refuse(Refusal::Invalid);
        their_confirm = theirs;
        // The responder stops here until its caller calls judge, which lets admission space out
        // the verdicts for one address. The initiator has nothing to wait for.
        state = State::Judging;
        return initiator ? judge() : state;
    }

    State judge() {
        if (state != State::Judging)
            return state;
        unsigned char expected[TAG_SIZE];
        confirmation_tag(their_confirm_key, &their_confirm[TAG_SIZE], expected);
        // Compares in constant time, so the time taken does not tell how many bytes were right.
        const bool right = crypto_verify_32(their_confirm.data(), expected) == 0;
        sodium_memzero(expected, sizeof expected);
        if (!right) {
            if (!initiator) {
                // Said once and not waited for: the peer learns no more than from the close.
                queue(STEP_WRONG, {});
                plat::send(sock, out.bytes, sizeof out.bytes, false);
            }
            return refuse(Refusal::WrongCode);
        }
        if (crypto_secretstream_xchacha20poly1305_init_pull(&pull, &their_confirm[TAG_SIZE],
                                                            pull_key) != 0)
            return refuse(Refusal::Invalid);
        // Back to Going, because advance runs only in that state. The responder may remain there
        // after a right code, while the socket has no room for its confirmation; sent makes it
        // Proven.
        state = State::Going;
        if (initiator) {
            state = State::Proven;
            return state;
        }
        queue(STEP_CONFIRM, confirm);
        return advance();
    }

    State received() {
        char name[NAME_BUFFER];
        int32_t value = 0;
        const int32_t type = decode_header(in, nullptr, &value, nullptr, name);
        if (type == HDR_BUSY)
            return refuse(Refusal::Busy);
        if (type != HDR_CODE)
            return refuse(Refusal::NoCode);
        // Only where the responder's confirmation is due. At any other step this value does not
        // match and counts as an invalid message.
        if (initiator && step == STEP_CONFIRM && value == STEP_WRONG)
            return refuse(Refusal::WrongCode);
        Bytes theirs;
        if (value != step || !unhex(name, theirs))
            return refuse(Refusal::Invalid);
        // Counted before the content is judged, so a well-formed header with a bad share counts
        // too.
        ++heard;
        switch (step) {
        case STEP_NONCE:
            return heard_nonce(theirs);
        case STEP_SHARE:
            return heard_share(theirs);
        default:
            return heard_confirm(theirs);
        }
    }

    // Sends the opening nonce without reading anything, so a connection can be greeted before it
    // has a place among the running exchanges. What did not fit goes out later from advance, which
    // continues at out_done.
    void greet() {
        if (state != State::Going || !sending || step != STEP_NONCE)
            return;
        plat::Io io = plat::send(sock, out.bytes + out_done, sizeof out.bytes - out_done, false);
        if (io.done()) {
            out_done += static_cast<std::size_t>(io.count);
            if (out_done == sizeof out.bytes)
                sent();
        } else if (io.status != plat::Io::WouldBlock) {
            refuse(Refusal::NoCode);
        }
    }

    State advance() {
        // Goes on until the socket would block or the state leaves Going. The handlers switch
        // direction and reset the counters, so one call can pass through several steps.
        while (state == State::Going) {
            if (sending) {
                plat::Io io =
                    plat::send(sock, out.bytes + out_done, sizeof out.bytes - out_done, false);
                if (io.status == plat::Io::WouldBlock)
                    return state;
                if (!io.done())
                    return refuse(step == STEP_NONCE && heard == 0 ? Refusal::NoCode
                                                                   : Refusal::Gone);
                out_done += static_cast<std::size_t>(io.count);
                if (out_done == sizeof out.bytes)
                    sent();
            } else {
                // Asks for no more than the rest of this header: records that follow the last one
                // stay in the socket for the channel.
                plat::Io io =
                    plat::receive(sock, in.bytes + in_done, sizeof in.bytes - in_done, false);
                if (io.status == plat::Io::WouldBlock)
                    return state;
                // A peer that knows no code ends the connection at the first header it
                // cannot read; one that knows codes ends it only after its own.
                if (!io.done())
                    return refuse(heard > 0 ? Refusal::Gone : Refusal::NoCode);
                in_done += static_cast<std::size_t>(io.count);
                if (in_done == sizeof in.bytes)
                    received();
            }
        }
        return state;
    }
};

CodeExchange::CodeExchange(plat::socket_t sock, const std::string& code, bool initiator)
    : impl_(std::make_unique<Impl>(sock, code, initiator)) {
    impl_->start();
}

CodeExchange::~CodeExchange() = default;

void CodeExchange::greet() {
    impl_->greet();
}

CodeExchange::State CodeExchange::advance() {
    return impl_->advance();
}

CodeExchange::State CodeExchange::judge() {
    return impl_->judge();
}

short CodeExchange::wants() const {
    // Of use only while the state is Going; in the others there is nothing to wait for on the
    // socket.
    return impl_->sending ? plat::WRITABLE : plat::READABLE;
}

CodeExchange::State CodeExchange::state() const {
    return impl_->state;
}

int CodeExchange::heard() const {
    return impl_->heard;
}

void CodeExchange::refuse(Refusal::Kind kind) {
    impl_->refuse(kind);
}

const Refusal& CodeExchange::refusal() const {
    return impl_->refusal;
}

std::unique_ptr<Channel> CodeExchange::take_channel(const plat::Wake* wake) {
    Impl& x = *impl_;
    // Gives the channel once: null before the proof, and null again after the first call.
    if (x.state != State::Proven || x.confirm.empty())
        return nullptr;
    std::unique_ptr<Channel> channel;
    // AES needs the offer of both ends, and each end comes to the same answer from the same two
    // messages. That channel starts from the bare keys, the other from the stream states whose
    // headers were exchanged.
    if (x.offer_aes && x.their_ad == text(AD_AES))
        channel = std::make_unique<SecureChannel>(x.sock, x.push_key, x.pull_key, wake);
    else
        channel = std::make_unique<SecureChannel>(x.sock, x.push, x.pull, wake);
    x.confirm.clear();
    return channel;
}

std::unique_ptr<Channel> code_handshake(TransferState& t, plat::socket_t sock,
                                        const std::string& code, bool initiator, int timeout_ms,
                                        Refusal& refusal) {
    // Widened before multiplying: 10000 ms are 10,000,000,000 ns, more than a 32-bit int holds.
    const int64_t until = plat::monotonic_ns() + int64_t(timeout_ms) * 1000000;
    CodeExchange exchange(sock, code, initiator);
    for (;;) {
        CodeExchange::State state = exchange.advance();
        // With a single peer there are no verdicts to space out, so the code is judged at once.
        if (state == CodeExchange::State::Judging)
            state = exchange.judge();
        if (state != CodeExchange::State::Going)
            break;
        const int64_t left_ms = (until - plat::monotonic_ns()) / 1000000;
        const plat::Ready ready =
            left_ms < 0 ? plat::Ready::Timeout
                        : plat::wait(sock, exchange.wants(), &t.wake, static_cast<int>(left_ms));
        // Before the time-out is looked at, so that a stop leaves as a stop and not as a silent
        // peer.
        t.throw_if_stopped();
        if (ready == plat::Ready::Timeout)
            exchange.refuse(Refusal::Silent);
    }
    refusal = exchange.refusal();
    // Null unless the code was proven; `refusal` then holds the reason.
    return exchange.take_channel(&t.wake);
}

} // namespace engine
