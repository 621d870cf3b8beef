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

enum Step : int32_t { STEP_NONCE = 1, STEP_SHARE = 2, STEP_CONFIRM = 3 };
constexpr std::size_t NONCE_SIZE = 16;
constexpr std::size_t TAG_SIZE = 32;
constexpr std::size_t STREAM_HEADER = crypto_secretstream_xchacha20poly1305_HEADERBYTES;
// The associated data of this end's message: which exchange this is, so that a later one
// can be told apart, and whether this end can seal records with AES-256-GCM. Both ends'
// data are in the session key, so a changed offer fails the confirmation.
const char AD[] = "Ferrik 1";
const char AD_AES[] = "Ferrik 1 AES";

// No letters that read like digits or like each other (I, L, O, U), no 0 or 1.
const char CODE_ALPHABET[] = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr int CODE_GROUPS = 3, CODE_GROUP_SIZE = 4;

bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

Bytes text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

std::string hex(const Bytes& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

bool unhex(const char* s, Bytes& out) {
    const std::size_t n = std::strlen(s);
    out.clear();
    if (n % 2)
        return false;
    if (n == 0)
        return true;
    out.resize(n / 2);
    std::size_t length = 0;
    return sodium_hex2bin(out.data(), out.size(), s, n, nullptr, &length, nullptr) == 0 &&
           length == out.size();
}

// 32 bytes of HMAC-SHA-512 keyed with the session key: one key for each use.
void derive(const std::array<unsigned char, cpace::ISK_SIZE>& isk, const char* label,
            unsigned char out[32]) {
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

class Exchange {
  public:
    Exchange(TransferState& t, plat::socket_t sock, int timeout_ms, Refusal& refusal)
        : t_(t), sock_(sock), until_(plat::monotonic_ns() + int64_t(timeout_ms) * 1000000),
          refusal_(refusal) {}

    // Sends this end's step and reads the peer's; false with the refusal set.
    bool step(int32_t step, const Bytes& mine, Bytes& theirs) {
        HeaderBlock block;
        encode_header(block, HDR_CODE, false, step, 0, hex(mine).c_str());
        if (!send_block(block)) {
            if (refusal_.kind == Refusal::None)
                refuse(step == STEP_NONCE ? Refusal::NoCode : Refusal::Gone);
            return false;
        }
        if (!receive_block(block))
            return false;
        char name[NAME_BUFFER];
        int32_t value = 0;
        const int32_t type = decode_header(block, nullptr, &value, nullptr, name);
        if (type == HDR_BUSY)
            return refuse(Refusal::Busy);
        if (type != HDR_CODE)
            return refuse(Refusal::NoCode);
        if (value != step || !unhex(name, theirs))
            return refuse(Refusal::Invalid);
        return true;
    }

    bool refuse(Refusal::Kind kind) {
        static const char* const texts[] = {"",
                                            "it has no code",
                                            "the codes differ",
                                            "its messages are not valid",
                                            "it said nothing in time",
                                            "it closed the connection",
                                            "it is busy with another transfer"};
        refusal_.kind = kind;
        refusal_.text = texts[kind];
        return false;
    }

  private:
    // The time left, or -1 (and the refusal) when it is up.
    int left_ms() {
        const int64_t left = (until_ - plat::monotonic_ns()) / 1000000;
        if (left < 0) {
            refuse(Refusal::Silent);
            return -1;
        }
        return static_cast<int>(left);
    }

    bool await(short events) {
        const int left = left_ms();
        if (left < 0)
            return false;
        const plat::Ready ready = plat::wait(sock_, events, &t_.wake, left);
        t_.throw_if_stopped();
        if (ready == plat::Ready::Timeout)
            return refuse(Refusal::Silent);
        return true;
    }

    bool send_block(const HeaderBlock& block) {
        std::size_t done = 0;
        while (done < sizeof block.bytes) {
            plat::Io io = plat::send(sock_, block.bytes + done, sizeof block.bytes - done, false);
            if (io.done()) {
                done += static_cast<std::size_t>(io.count);
            } else if (io.status != plat::Io::WouldBlock) {
                return false;
            } else if (!await(plat::WRITABLE)) {
                return false;
            }
        }
        return true;
    }

    bool receive_block(HeaderBlock& block) {
        std::size_t done = 0;
        while (done < sizeof block.bytes) {
            plat::Io io =
                plat::receive(sock_, block.bytes + done, sizeof block.bytes - done, false);
            if (io.done()) {
                done += static_cast<std::size_t>(io.count);
            } else if (io.status != plat::Io::WouldBlock) {
                // A peer that knows no code ends the connection at the first header it
                // cannot read; one that knows codes ends it only after its own.
                return refuse(got_one_ ? Refusal::Gone : Refusal::NoCode);
            } else if (!await(plat::READABLE)) {
                return false;
            }
        }
        got_one_ = true;
        return true;
    }

    TransferState& t_;
    plat::socket_t sock_;
    int64_t until_;
    Refusal& refusal_;
    bool got_one_ = false;
};

} // namespace

std::string normalize_code(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (c == ' ' || c == '-' || c == '\t')
            continue;
        out += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    return out;
}

std::string new_code() {
    std::string code;
    if (!sodium_ready())
        return code;
    for (int i = 0; i < CODE_GROUPS * CODE_GROUP_SIZE; ++i) {
        if (i > 0 && i % CODE_GROUP_SIZE == 0)
            code += '-';
        code += CODE_ALPHABET[randombytes_uniform(sizeof CODE_ALPHABET - 1)];
    }
    return code;
}

std::unique_ptr<Channel> code_handshake(TransferState& t, plat::socket_t sock,
                                        const std::string& code, bool initiator, int timeout_ms,
                                        Refusal& refusal) {
    refusal = Refusal{};
    Exchange exchange(t, sock, timeout_ms, refusal);
    if (!sodium_ready()) {
        exchange.refuse(Refusal::Invalid);
        return nullptr;
    }

    // The session's identifier: a nonce of each end, the initiator's first.
    Bytes nonce(NONCE_SIZE), their_nonce;
    randombytes_buf(nonce.data(), nonce.size());
    if (!exchange.step(STEP_NONCE, nonce, their_nonce))
        return nullptr;
    if (their_nonce.size() != NONCE_SIZE) {
        exchange.refuse(Refusal::Invalid);
        return nullptr;
    }
    Bytes sid(2 * NONCE_SIZE);
    std::memcpy(sid.data(), (initiator ? nonce : their_nonce).data(), NONCE_SIZE);
    std::memcpy(sid.data() + NONCE_SIZE, (initiator ? their_nonce : nonce).data(), NONCE_SIZE);

    const std::string prs_text = normalize_code(code);
    const Bytes prs(prs_text.begin(), prs_text.end());
    std::array<unsigned char, cpace::POINT_SIZE> g, y_pub, k;
    std::array<unsigned char, cpace::SCALAR_SIZE> y = cpace::sample_scalar();
    if (!cpace::calculate_generator(prs, {}, sid, g) || !cpace::scalar_mult(y, g, y_pub)) {
        sodium_memzero(y.data(), y.size());
        exchange.refuse(Refusal::Invalid);
        return nullptr;
    }
    const bool offer_aes = aes_records_available();
    const Bytes msg = cpace::message(y_pub, text(offer_aes ? AD_AES : AD));
    Bytes their_msg, their_ad;
    std::array<unsigned char, cpace::POINT_SIZE> their_y;
    const bool shared = exchange.step(STEP_SHARE, msg, their_msg);
    if (!shared || !cpace::parse_message(their_msg, their_y, their_ad) ||
        !cpace::scalar_mult_vfy(y, their_y.data(), k)) {
        sodium_memzero(y.data(), y.size());
        if (shared)
            exchange.refuse(Refusal::Invalid);
        return nullptr;
    }
    sodium_memzero(y.data(), y.size());
    std::array<unsigned char, cpace::ISK_SIZE> isk =
        initiator ? cpace::isk(sid, k, msg, their_msg) : cpace::isk(sid, k, their_msg, msg);
    sodium_memzero(k.data(), k.size());

    unsigned char my_tag[TAG_SIZE], their_tag[TAG_SIZE];
    unsigned char push_key[32], pull_key[32];
    derive(isk, initiator ? "Ferrik confirm initiator" : "Ferrik confirm responder", my_tag);
    derive(isk, initiator ? "Ferrik confirm responder" : "Ferrik confirm initiator", their_tag);
    derive(isk, initiator ? "Ferrik stream initiator" : "Ferrik stream responder", push_key);
    derive(isk, initiator ? "Ferrik stream responder" : "Ferrik stream initiator", pull_key);
    sodium_memzero(isk.data(), isk.size());

    Stream push, pull;
    Bytes confirm(my_tag, my_tag + TAG_SIZE);
    confirm.resize(TAG_SIZE + STREAM_HEADER);
    crypto_secretstream_xchacha20poly1305_init_push(&push, &confirm[TAG_SIZE], push_key);
    Bytes their_confirm;
    bool ok = exchange.step(STEP_CONFIRM, confirm, their_confirm);
    if (ok && their_confirm.size() != TAG_SIZE + STREAM_HEADER)
        ok = exchange.refuse(Refusal::Invalid);
    if (ok && crypto_verify_32(their_confirm.data(), their_tag) != 0)
        ok = exchange.refuse(Refusal::WrongCode);
    if (ok && crypto_secretstream_xchacha20poly1305_init_pull(&pull, &their_confirm[TAG_SIZE],
                                                              pull_key) != 0)
        ok = exchange.refuse(Refusal::Invalid);
    sodium_memzero(my_tag, sizeof my_tag);
    sodium_memzero(their_tag, sizeof their_tag);
    std::unique_ptr<SecureChannel> channel;
    if (ok && offer_aes && their_ad == text(AD_AES))
        channel = std::make_unique<SecureChannel>(sock, push_key, pull_key, &t.wake);
    else if (ok)
        channel = std::make_unique<SecureChannel>(sock, push, pull, &t.wake);
    sodium_memzero(push_key, sizeof push_key);
    sodium_memzero(pull_key, sizeof pull_key);
    sodium_memzero(&push, sizeof push);
    sodium_memzero(&pull, sizeof pull);
    return channel;
}

} // namespace engine
