// SPDX-License-Identifier: MIT
#include "engine/secure_channel.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace engine {

namespace {

using Stream = crypto_secretstream_xchacha20poly1305_state;
constexpr std::size_t ABYTES = crypto_secretstream_xchacha20poly1305_ABYTES;
// An AES-GCM record: its kind (a secretstream tag), then the sealed bytes and their MAC;
// as long as a secretstream record of the same bytes.
constexpr std::size_t AES_KIND = 1;
static_assert(AES_KIND + crypto_aead_aes256gcm_ABYTES == ABYTES);

void record_nonce(uint64_t number, unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES]) {
    std::memset(nonce, 0, crypto_aead_aes256gcm_NPUBBYTES);
    for (int i = 0; i < 8; ++i)
        nonce[crypto_aead_aes256gcm_NPUBBYTES - 1 - i] =
            static_cast<unsigned char>(number >> (8 * i));
}

// Records go to a thread a few at a time (each hand-over costs a wake-up of a thread, dear
// on a virtual machine), and a few such slots are on their way in each direction: enough for
// the threads and the socket to keep each other busy, few enough to bound what is read ahead
// (about 1 MiB).
constexpr std::size_t SLOTS = 4;
constexpr std::size_t SLOT_PLAIN = SLOT_RECORDS * MAX_RECORD_PLAIN;
constexpr std::size_t RECORD_SPAN = RECORD_HEADER + MAX_RECORD;
constexpr std::size_t SLOT_SEALED = SLOT_RECORDS * RECORD_SPAN;
// A record's plain bytes lie behind its header and its first sealed byte (the kind, or the
// secretstream's tag): a slot needs no second buffer.
constexpr std::size_t PLAIN_AT = RECORD_HEADER + AES_KIND;
// A record this small is sealed or opened by the caller itself when nothing waits before
// it: handing it to a thread would cost more than the cipher, and a message waits the less.
constexpr std::size_t INLINE_LIMIT = 4096;
// A wait of the caller's that asked to block still returns this often, so that the caller can
// look at the peer and at a stop.
constexpr int WAIT_SLICE_MS = 1000;
// The flush before the end waits this long between looks at the peer.
constexpr int FLUSH_SLICE_MS = 5000;
// Received bytes are taken a slot's worth at a time, so that a fast stream costs few calls.
constexpr std::size_t RAW_BUFFER = SLOT_SEALED + RECORD_HEADER + MAX_RECORD;
// Records at least this long go to their slot by an exchange of buffers, the few bytes behind
// them copied instead; shorter ones are copied.
constexpr std::size_t EXCHANGE_LIMIT = 65536;

// The lock is held for moments only: a thread that finds it taken tries again for a while
// instead of sleeping at once, which would cost it and the holder a system call each.
void relock(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < 2000; ++i)
        if (lock.try_lock())
            return;
    lock.lock();
}

std::size_t record_length(const unsigned char* at) {
    return (std::size_t(at[0]) << 8) | at[1];
}

} // namespace

SecureChannel::SecureChannel(plat::socket_t sock, const Stream& push, const Stream& pull,
                             const plat::Wake* wake)
    : sock_(sock), socket_(sock), wake_(wake), push_(push), pull_(pull) {
    init();
}

SecureChannel::SecureChannel(plat::socket_t sock, const unsigned char push_key[32],
                             const unsigned char pull_key[32], const plat::Wake* wake)
    : sock_(sock), socket_(sock), wake_(wake), aes_(true) {
    crypto_aead_aes256gcm_beforenm(&aes_push_, push_key);
    crypto_aead_aes256gcm_beforenm(&aes_pull_, pull_key);
    init();
}

void SecureChannel::init() {
    // The secretstream state is one chain: one thread keeps its records in order. (Asked
    // once: the system answers the count of processors by reading a file.)
    threads_ = aes_ ? std::clamp<std::size_t>(std::thread::hardware_concurrency() / 4, 1, 2) : 1;
    raw_.reset(new unsigned char[RAW_BUFFER]);
    for (Ring* ring : {&out_, &in_}) {
        ring->slots.resize(SLOTS);
        for (Slot& slot : ring->slots) {
            // Left as they come (no zeroing): a page is only taken when a record needs it.
            slot.sealed.reset(new unsigned char[ring == &in_ ? RAW_BUFFER : SLOT_SEALED]);
        }
    }
}

std::unique_lock<std::mutex> SecureChannel::hold() {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    relock(lock);
    return lock;
}

bool aes_records_available() {
    return crypto_aead_aes256gcm_is_available() == 1;
}

SecureChannel::~SecureChannel() {
    {
        std::unique_lock<std::mutex> lock = hold();
        quit_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
    sodium_memzero(&aes_push_, sizeof aes_push_);
    sodium_memzero(&aes_pull_, sizeof aes_pull_);
    sodium_memzero(&push_, sizeof push_);
    sodium_memzero(&pull_, sizeof pull_);
    for (Ring* ring : {&out_, &in_})
        for (Slot& slot : ring->slots) {
            sodium_memzero(slot.sealed.get(), slot.plain_touched);
            if (slot.file != plat::NO_FD)
                plat::close(slot.file);
        }
    sodium_memzero(raw_.get(), raw_touched_);
}

plat::Io SecureChannel::failed(int code) {
    plat::set_error(code);
    return {plat::Io::Failed, 0};
}

// ---- the cipher, on whichever thread holds the slot

void SecureChannel::read_plain(Slot& slot, bool own) {
    for (std::size_t at = 0, i = 0; at < slot.plain_len && !slot.read_error; ++i) {
        const std::size_t want = std::min(slot.plain_len - at, MAX_RECORD_PLAIN);
        for (std::size_t got = 0; got < want;) {
            const int64_t n = plat::read_at(slot.file, plain_of(slot, i) + got, want - got,
                                            slot.file_at + int64_t(at + got));
            if (n <= 0) {
                slot.read_error = n == 0 ? FILE_SHORTER : plat::error() ? plat::error() : EIO;
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        at += want;
    }
    if (own)
        plat::close(slot.file);
    slot.file = plat::NO_FD;
}

void SecureChannel::seal(Slot& slot) {
    if (slot.file != plat::NO_FD) {
        read_plain(slot, true);
        if (slot.read_error) {
            slot.sealed_len = 0;
            return;
        }
    }
    std::size_t at = 0, out = 0;
    uint64_t number = slot.number;
    do {
        const std::size_t length = std::min(slot.plain_len - at, MAX_RECORD_PLAIN);
        const bool last = at + length == slot.plain_len;
        const unsigned char tag = last ? slot.tag : 0;
        const std::size_t sealed = length + ABYTES;
        unsigned char* const to = &slot.sealed[out + RECORD_HEADER];
        unsigned char* const plain = &slot.sealed[out + PLAIN_AT];
        slot.sealed[out] = static_cast<unsigned char>(sealed >> 8);
        slot.sealed[out + 1] = static_cast<unsigned char>(sealed);
        unsigned long long written = 0;
        if (aes_) {
            unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
            record_nonce(number, nonce);
            to[0] = tag;
            crypto_aead_aes256gcm_encrypt_afternm(to + AES_KIND, &written, plain, length, to,
                                                  AES_KIND, nullptr, nonce, &aes_push_);
        } else {
            // One thread at a time and in order: the state runs on from record to record.
            crypto_secretstream_xchacha20poly1305_push(&push_, to, &written, plain, length, nullptr,
                                                       0, tag);
        }
        ++number;
        at += length;
        out += RECORD_HEADER + sealed;
    } while (at < slot.plain_len);
    slot.sealed_len = out;
    slot.pos = 0;
}

void SecureChannel::open(Slot& slot) {
    // A record that fails is never handed on, not even in part: the caller sees the records
    // before it, then its failure, and nothing after it.
    slot.plain_len = 0;
    slot.pos = 0;
    slot.pieces = slot.piece = 0;
    slot.ok = true;
    slot.final = false;
    uint64_t number = slot.number;
    const std::size_t end = slot.sealed_at + slot.sealed_len;
    for (std::size_t at = slot.sealed_at; at < end && slot.ok && !slot.final; ++number) {
        const std::size_t sealed = record_length(&slot.sealed[at]);
        unsigned char* const from = &slot.sealed[at + RECORD_HEADER];
        unsigned char* const to = &slot.sealed[at + PLAIN_AT];
        unsigned long long length = 0;
        unsigned char tag = 0;
        bool ok = sealed >= ABYTES;
        if (ok && aes_) {
            unsigned char nonce[crypto_aead_aes256gcm_NPUBBYTES];
            record_nonce(number, nonce);
            tag = from[0];
            ok = crypto_aead_aes256gcm_decrypt_afternm(to, &length, nullptr, from + AES_KIND,
                                                       sealed - AES_KIND, from, AES_KIND, nonce,
                                                       &aes_pull_) == 0;
        } else if (ok) {
            ok = crypto_secretstream_xchacha20poly1305_pull(&pull_, to, &length, &tag, from, sealed,
                                                            nullptr, 0) == 0;
        }
        slot.ok = ok;
        if (!ok)
            break;
        if (length > 0) {
            slot.piece_at[slot.pieces] = at + PLAIN_AT;
            slot.plain_len += static_cast<std::size_t>(length);
            slot.piece_end[slot.pieces++] = slot.plain_len;
            slot.plain_touched = std::max(slot.plain_touched, at + PLAIN_AT + std::size_t(length));
        }
        slot.final = tag == crypto_secretstream_xchacha20poly1305_TAG_FINAL;
        at += RECORD_HEADER + sealed;
    }
}

std::size_t SecureChannel::next_plain(Slot& slot, const unsigned char*& from) {
    while (slot.pos == slot.piece_end[slot.piece])
        ++slot.piece;
    const std::size_t begin = slot.piece > 0 ? slot.piece_end[slot.piece - 1] : 0;
    from = &slot.sealed[slot.piece_at[slot.piece] + slot.pos - begin];
    return slot.piece_end[slot.piece] - slot.pos;
}

bool SecureChannel::work_one(std::unique_lock<std::mutex>& lock) {
    Ring* ring = nullptr;
    for (Ring* r : {&out_, &in_}) {
        if (r->next < r->count && r->at(r->next).state == Slot::Queued) {
            ring = r;
            break;
        }
    }
    if (!ring)
        return false;
    Slot& slot = ring->at(ring->next++);
    slot.state = Slot::Working;
    lock.unlock();
    if (ring == &out_)
        seal(slot);
    else
        open(slot);
    relock(lock);
    slot.state = Slot::Done;
    --ring->busy;
    // The caller waits only for the record at a head, or for all of them.
    if (&slot == &ring->front() || ring->busy == 0) {
        lock.unlock();
        work_done_.notify_all();
        relock(lock);
    }
    return true;
}

void SecureChannel::work() {
    std::unique_lock<std::mutex> lock = hold();
    for (;;) {
        if (work_one(lock))
            continue;
        if (quit_)
            return;
        // Asleep, not watching: a slot takes a while to come, and a thread that watches for
        // it takes a processor from the transfer's own threads on a busy machine.
        work_ready_.wait(lock);
    }
}

// Under the lock: the slot at the ring's end is handed to the threads (then woken by the
// caller, outside the lock, so that they do not wake to wait for it).
void SecureChannel::enqueue(Ring& ring, std::unique_lock<std::mutex>& lock) {
    ring.back().state = Slot::Queued;
    ++ring.busy;
    try {
        if (workers_.size() < threads_)
            workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // No thread to be had: the caller does the work itself, as before there were any.
    }
    if (workers_.empty())
        while (work_one(lock)) {
        }
}

// ---- sending

bool SecureChannel::room_to_send() {
    std::unique_lock<std::mutex> lock = hold();
    return !out_.full();
}

SecureChannel::Slot& SecureChannel::reserve() {
    std::unique_lock<std::mutex> lock = hold();
    Slot& slot = out_.slots[(out_.head + out_.count) % SLOTS];
    slot.plain_len = 0;
    slot.read_error = 0;
    return slot;
}

unsigned char* SecureChannel::plain_of(Slot& slot, std::size_t record) {
    return &slot.sealed[record * RECORD_SPAN + PLAIN_AT];
}

void SecureChannel::commit(Slot& slot, std::size_t length, unsigned char tag) {
    slot.plain_len = length;
    const std::size_t records = (length + MAX_RECORD_PLAIN - 1) / MAX_RECORD_PLAIN;
    slot.plain_touched = std::max(slot.plain_touched, length + records * (RECORD_HEADER + ABYTES));
    slot.tag = tag;
    slot.number = sent_records_;
    sent_records_ += std::max<std::size_t>(1, (length + MAX_RECORD_PLAIN - 1) / MAX_RECORD_PLAIN);
    std::unique_lock<std::mutex> lock = hold();
    ++out_.count;
    if (length <= INLINE_LIMIT && out_.busy == 0) {
        // Nothing before it is with a thread, and nothing can be handed on meanwhile.
        out_.next = out_.count;
        lock.unlock();
        seal(slot);
        relock(lock);
        slot.state = Slot::Done;
        return;
    }
    enqueue(out_, lock);
    lock.unlock();
    work_ready_.notify_one();
}

bool SecureChannel::flush() {
    if (error_)
        return false;
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock<std::mutex> lock = hold();
            if (out_.count > 0 && out_.front().state == Slot::Done)
                slot = &out_.front();
        }
        if (!slot)
            return true;
        if (slot->read_error) {
            error_ = slot->read_error;
            return false;
        }
        while (slot->pos < slot->sealed_len) {
            plat::Io io =
                plat::send(sock_, &slot->sealed[slot->pos], slot->sealed_len - slot->pos, false);
            if (io.status == plat::Io::WouldBlock)
                return true;
            if (!io.done()) {
                error_ = plat::error() ? plat::error() : EPIPE;
                return false;
            }
            slot->pos += static_cast<std::size_t>(io.count);
        }
        std::unique_lock<std::mutex> lock = hold();
        out_.pop();
        --out_.next;
    }
}

plat::Io SecureChannel::send(const void* buffer, std::size_t length, bool wait) {
    if (write_shut_)
        return failed(EPIPE);
    for (;;) {
        if (!flush())
            return failed(error_);
        if (room_to_send())
            break;
        if (!wait || this->wait(plat::WRITABLE, wake_, WAIT_SLICE_MS) != plat::Ready::Yes)
            return {plat::Io::WouldBlock, 0};
    }
    const std::size_t n = std::min(length, SLOT_PLAIN);
    Slot& slot = reserve();
    const unsigned char* from = static_cast<const unsigned char*>(buffer);
    for (std::size_t at = 0, i = 0; at < n; at += MAX_RECORD_PLAIN, ++i)
        std::memcpy(plain_of(slot, i), from + at, std::min(n - at, MAX_RECORD_PLAIN));
    commit(slot, n, 0);
    if (!flush())
        return failed(error_);
    return {plat::Io::Done, static_cast<int64_t>(n)};
}

plat::Io SecureChannel::send_file(plat::fd_t file, int64_t offset, std::size_t length) {
    if (write_shut_)
        return failed(EPIPE);
    for (;;) {
        if (!flush())
            return failed(error_);
        if (room_to_send())
            break;
        if (!blocking_ || wait(plat::WRITABLE, wake_, WAIT_SLICE_MS) != plat::Ready::Yes)
            return {plat::Io::WouldBlock, 0};
    }
    if (length == 0)
        return {plat::Io::Done, 0};
    const std::size_t n = std::min(length, SLOT_PLAIN);
    Slot& slot = reserve();
    // The caller may close its handle before the thread reads: the slot reads through its own.
    const plat::fd_t own = plat::duplicate(file);
    slot.file = own == plat::NO_FD ? file : own;
    slot.file_at = offset;
    slot.plain_len = n;
    if (own == plat::NO_FD) {
        // No handle to spare: read now, while the caller's is sure to be open.
        read_plain(slot, false);
        if (slot.read_error) {
            slot.plain_touched = SLOT_SEALED; // what was read is wiped at the end too
            return failed(slot.read_error);
        }
    }
    commit(slot, n, 0);
    if (!flush())
        return failed(error_);
    return {plat::Io::Done, static_cast<int64_t>(n)};
}

bool SecureChannel::file_taken() {
    {
        std::unique_lock<std::mutex> lock = hold();
        work_done_.wait(lock, [this] { return out_.busy == 0; });
        for (std::size_t i = 0; i < out_.count && !error_; ++i)
            error_ = out_.at(i).read_error;
    }
    if (!error_)
        return true;
    plat::set_error(error_);
    return false;
}

bool SecureChannel::shutdown_write() {
    if (write_shut_)
        return true;
    while (!error_ && !room_to_send()) {
        flush();
        if (room_to_send())
            break;
        const plat::Ready ready = wait(plat::WRITABLE, wake_, FLUSH_SLICE_MS);
        if (ready == plat::Ready::Woken)
            return false;
        if (ready == plat::Ready::Timeout && socket_.peer_gone(true))
            error_ = ETIMEDOUT;
    }
    if (error_) {
        plat::set_error(error_);
        return false;
    }
    commit(reserve(), 0, crypto_secretstream_xchacha20poly1305_TAG_FINAL);
    write_shut_ = true;
    for (;;) {
        if (!flush()) {
            plat::set_error(error_);
            return false;
        }
        {
            std::unique_lock<std::mutex> lock = hold();
            if (out_.count == 0)
                break;
            if (out_.front().state != Slot::Done) {
                work_done_.wait(lock);
                continue;
            }
        }
        const plat::Ready ready = plat::wait(sock_, plat::WRITABLE, wake_, FLUSH_SLICE_MS);
        if (ready == plat::Ready::Woken)
            return false;
        if (ready == plat::Ready::Timeout && socket_.peer_gone(true)) {
            error_ = ETIMEDOUT;
            plat::set_error(error_);
            return false;
        }
    }
    return plat::shutdown_write(sock_);
}

// ---- receiving

bool SecureChannel::fill() {
    if (raw_closed_ || error_)
        return false;
    // Moved to the front only when a whole record might no longer fit behind them.
    if (raw_pos_ > 0 && RAW_BUFFER - raw_pos_ < RECORD_HEADER + MAX_RECORD) {
        std::memmove(raw_.get(), &raw_[raw_pos_], raw_len_ - raw_pos_);
        raw_len_ -= raw_pos_;
        raw_pos_ = 0;
    }
    if (raw_len_ == RAW_BUFFER)
        return false; // full of records that wait for a slot
    // Up to the end of a slot's worth of records where it can (those not yet seen taken as
    // long as they can be): then nothing is left behind them to be copied when the slot
    // takes the buffer.
    std::size_t end = raw_pos_;
    for (std::size_t i = 0; i < SLOT_RECORDS; ++i) {
        const std::size_t sealed =
            end + RECORD_HEADER <= raw_len_ ? record_length(&raw_[end]) : MAX_RECORD;
        end += RECORD_HEADER + sealed;
        if (sealed <= ABYTES)
            break;
    }
    if (end <= raw_len_)
        return false; // a slot's worth that waits for a slot: the socket holds the rest
    const std::size_t room = std::min(RAW_BUFFER - raw_len_, end - raw_len_);
    plat::Io io = plat::receive(sock_, &raw_[raw_len_], room, false);
    if (io.status == plat::Io::WouldBlock)
        return false;
    if (io.status == plat::Io::Closed) {
        raw_closed_ = true;
        return true;
    }
    if (!io.done()) {
        error_ = plat::error() ? plat::error() : ECONNRESET;
        return true;
    }
    raw_len_ += static_cast<std::size_t>(io.count);
    // A receive that got all it asked for leaves more in the socket, which the caller reads
    // next: a slot not yet full waits for it rather than leave a part record to be copied.
    dispatch(std::size_t(io.count) == room);
    return true;
}

void SecureChannel::dispatch(bool full_slots_only) {
    for (;;) {
        // The whole records at the head of the raw buffer, as many as a slot takes; a record
        // without content goes alone (below).
        std::size_t take = 0, records = 0, first = 0;
        for (;;) {
            const std::size_t have = raw_len_ - raw_pos_ - take;
            if (records == SLOT_RECORDS || have < RECORD_HEADER)
                break;
            const std::size_t sealed = record_length(&raw_[raw_pos_ + take]);
            if (records == 0)
                first = sealed;
            else if (sealed <= ABYTES)
                break;
            // A length too short for its tag is no record; opening it says so.
            if (sealed >= ABYTES && have < RECORD_HEADER + sealed)
                break;
            take += std::min(RECORD_HEADER + sealed, have);
            ++records;
            if (sealed <= ABYTES)
                break;
        }
        if (final_queued_ || records == 0 || (full_slots_only && records < SLOT_RECORDS))
            return;
        Slot* slot = nullptr;
        bool inline_open = false;
        {
            std::unique_lock<std::mutex> lock = hold();
            if (in_.full())
                return;
            // A record without content may be the final one, after which nothing is taken:
            // it is opened here, once those before it are.
            if (first <= ABYTES)
                work_done_.wait(lock, [this] { return in_.busy == 0; });
            slot = &in_.slots[(in_.head + in_.count) % SLOTS];
            inline_open = take <= INLINE_LIMIT && in_.busy == 0;
        }
        slot->sealed_len = take;
        slot->number = received_records_;
        received_records_ += records;
        if (take >= EXCHANGE_LIMIT) {
            // The slot is done with its buffer: it takes the received one whole, and gives its
            // own for what came behind these records.
            std::swap(slot->sealed, raw_);
            std::swap(slot->plain_touched, raw_touched_);
            slot->sealed_at = raw_pos_;
            const std::size_t rest = raw_len_ - raw_pos_ - take;
            std::memcpy(raw_.get(), &slot->sealed[raw_pos_ + take], rest);
            raw_pos_ = 0;
            raw_len_ = rest;
        } else {
            std::memcpy(slot->sealed.get(), &raw_[raw_pos_], take);
            slot->sealed_at = 0;
            raw_pos_ += take;
            if (raw_pos_ == raw_len_)
                raw_pos_ = raw_len_ = 0;
        }
        if (inline_open) {
            open(*slot);
            std::unique_lock<std::mutex> lock = hold();
            ++in_.count;
            in_.next = in_.count;
            slot->state = Slot::Done;
            if (!slot->ok || slot->final)
                final_queued_ = true;
            continue;
        }
        {
            std::unique_lock<std::mutex> lock = hold();
            ++in_.count;
            enqueue(in_, lock);
        }
        work_ready_.notify_one();
    }
}

bool SecureChannel::head_with_worker(Ring& ring) {
    std::unique_lock<std::mutex> lock = hold();
    return ring.count > 0 && ring.front().state != Slot::Done;
}

void SecureChannel::wait_for_worker(int timeout_ms) {
    std::unique_lock<std::mutex> lock = hold();
    const auto ready = [this] {
        return (out_.count == 0 || out_.front().state == Slot::Done) &&
               (in_.count == 0 || in_.front().state == Slot::Done);
    };
    if (timeout_ms < 0)
        work_done_.wait(lock, ready);
    else
        work_done_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
}

bool SecureChannel::ready_to_read() {
    if (error_ || final_seen_)
        return true;
    std::unique_lock<std::mutex> lock = hold();
    if (in_.count > 0)
        return in_.front().state == Slot::Done;
    return raw_closed_;
}

plat::Io SecureChannel::receive(void* buffer, std::size_t length, bool wait) {
    for (;;) {
        Slot* head = nullptr;
        {
            std::unique_lock<std::mutex> lock = hold();
            if (in_.count > 0 && in_.front().state == Slot::Done)
                head = &in_.front();
        }
        if (head && !error_ && !final_seen_) {
            if (head->pos < head->plain_len) {
                std::size_t n = 0;
                while (n < length && head->pos < head->plain_len) {
                    const unsigned char* from = nullptr;
                    const std::size_t piece = std::min(length - n, next_plain(*head, from));
                    std::memcpy(static_cast<unsigned char*>(buffer) + n, from, piece);
                    head->pos += piece;
                    n += piece;
                }
                return {plat::Io::Done, static_cast<int64_t>(n)};
            }
            if (!head->ok) {
                error_ = EBADMSG;
                continue;
            }
            if (head->final) {
                final_seen_ = true;
                continue;
            }
            std::unique_lock<std::mutex> lock = hold();
            in_.pop();
            --in_.next;
            continue;
        }
        if (error_)
            return failed(error_);
        if (final_seen_)
            return {plat::Io::Closed, 0};
        // What this end owes the peer goes out first: the peer may wait for it to answer.
        if (!flush())
            return failed(error_);
        dispatch();
        bool pending = false;
        {
            std::unique_lock<std::mutex> lock = hold();
            pending = in_.count > 0;
        }
        if (pending && !head_with_worker(in_))
            continue; // it came back meanwhile
        if (pending) {
            while (fill()) { // read ahead while the threads open
            }
            if (!wait)
                return {plat::Io::WouldBlock, 0};
            wait_for_worker(WAIT_SLICE_MS);
            continue;
        }
        if (raw_closed_) {
            // The stream ended without its final record: cut, never a clean end.
            error_ = PEER_END_MISSING;
            continue;
        }
        if (fill())
            continue;
        if (!wait)
            return {plat::Io::WouldBlock, 0};
        const plat::Ready ready = this->wait(plat::READABLE, wake_, WAIT_SLICE_MS);
        if (ready != plat::Ready::Yes)
            return {plat::Io::WouldBlock, 0};
    }
}

plat::Io SecureChannel::receive_file(plat::fd_t file, std::size_t length, void* scratch,
                                     std::size_t scratch_size, bool& refused) {
    (void)scratch;
    (void)scratch_size;
    refused = false;
    for (;;) {
        Slot* head = nullptr;
        {
            std::unique_lock<std::mutex> lock = hold();
            if (in_.count > 0 && in_.front().state == Slot::Done)
                head = &in_.front();
        }
        if (head && !error_ && !final_seen_ && head->pos < head->plain_len) {
            const unsigned char* from = nullptr;
            const std::size_t n = std::min(length, next_plain(*head, from));
            head->pos += n;
            // What the file refuses is dropped, and the rest goes on being read.
            for (std::size_t done = 0; done < n;) {
                const int64_t w = plat::write(file, from + done, n - done);
                if (w <= 0) {
                    if (w == 0)
                        plat::set_error(ENOSPC);
                    refused = true;
                    break;
                }
                done += static_cast<std::size_t>(w);
            }
            return {plat::Io::Done, static_cast<int64_t>(n)};
        }
        // Everything else (a failed record, the end, an empty record) as a plain read tells.
        unsigned char probe;
        plat::Io io = receive(&probe, 0, blocking_);
        if (!io.done())
            return io;
        {
            std::unique_lock<std::mutex> lock = hold();
            if (in_.count == 0 || in_.front().state != Slot::Done)
                return {plat::Io::WouldBlock, 0};
        }
    }
}

plat::Ready SecureChannel::wait(short events, const plat::Wake* wake, int timeout_ms) {
    const int64_t until = plat::monotonic_ns() + int64_t(timeout_ms) * 1000000;
    for (;;) {
        flush();
        if (events & plat::READABLE)
            dispatch();
        if ((events & plat::READABLE) && ready_to_read())
            return plat::Ready::Yes;
        if ((events & plat::WRITABLE) && (error_ || room_to_send()))
            return plat::Ready::Yes;
        int left = -1;
        if (timeout_ms >= 0) {
            left = static_cast<int>((until - plat::monotonic_ns()) / 1000000);
            if (left < 0)
                return plat::Ready::Timeout;
        }
        // A record still with a thread comes back within moments: the socket can wait. (Not
        // ready to read with records on their way: the head was with a thread a moment ago,
        // and a head that came back since ends the wait for it at once.)
        bool opening = false;
        {
            std::unique_lock<std::mutex> lock = hold();
            opening = in_.count > 0;
        }
        if (head_with_worker(out_) || ((events & plat::READABLE) && opening)) {
            // What the socket has is read ahead and handed on meanwhile.
            while (fill()) {
            }
            wait_for_worker(left < 0 ? WAIT_SLICE_MS : std::min(left, WAIT_SLICE_MS));
            continue;
        }
        short want = short(events & plat::READABLE);
        {
            std::unique_lock<std::mutex> lock = hold();
            if (out_.count > 0)
                want = short(want | plat::WRITABLE);
        }
        const plat::Ready ready = plat::wait(sock_, want, wake, left);
        if (ready != plat::Ready::Yes)
            return ready;
        if (events & plat::READABLE)
            fill();
    }
}

} // namespace engine
