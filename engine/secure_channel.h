// SPDX-License-Identifier: MIT
// The channel of two ends that share a code: every byte in authenticated, encrypted records
// over the connected socket, one key per direction, and a final record for the end.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"

#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace engine {

// On the wire a record is its length (two bytes, big-endian) and the sealed bytes.
constexpr std::size_t RECORD_HEADER = 2;
constexpr std::size_t MAX_RECORD = 65535;
constexpr std::size_t MAX_RECORD_PLAIN = MAX_RECORD - crypto_secretstream_xchacha20poly1305_ABYTES;
// The most records that go to a thread at once.
constexpr std::size_t SLOT_RECORDS = 4;

// Whether AES-256-GCM may seal the records: the CPU has the instructions that make it the
// faster cipher here (measured: 1.7 GB/s against 0.9 for XChaCha20-Poly1305).
bool aes_records_available();

// Sealing and opening run on threads of the channel's own, beside the caller's reads and
// writes of the socket and of files; the socket itself is only ever touched by the caller.
class SecureChannel : public Channel {
  public:
    // Records of libsodium's secretstream. Both states are ready: the sending one pushed its
    // header to the peer, the receiving one pulled the peer's. The wake ends the channel's
    // own waits (its flush before the end).
    SecureChannel(plat::socket_t sock, const crypto_secretstream_xchacha20poly1305_state& push,
                  const crypto_secretstream_xchacha20poly1305_state& pull, const plat::Wake* wake);
    // Records of AES-256-GCM, one key per direction and the record's number as its nonce, so
    // that a record out of its place fails as one changed; the kind of the record (a message
    // or the final one) travels before the sealed bytes and is authenticated with them.
    SecureChannel(plat::socket_t sock, const unsigned char push_key[32],
                  const unsigned char pull_key[32], const plat::Wake* wake);
    ~SecureChannel() override;

    plat::Io send(const void* buffer, std::size_t length, bool wait) override;
    plat::Io receive(void* buffer, std::size_t length, bool wait) override;
    plat::Ready wait(short events, const plat::Wake* wake, int timeout_ms) override;
    // Sends what is still buffered and the final record, then ends the stream.
    bool shutdown_write() override;
    bool peer_gone(bool sending) override { return socket_.peer_gone(sending); }
    plat::socket_t socket() const override { return sock_; }

    // A file's bytes are read straight into a record and written straight from one: not
    // without a copy, but without the caller's.
    bool zero_copy() const override { return true; }
    // The file is read by the thread that seals its records, beside the caller's sending.
    plat::Io send_file(plat::fd_t file, int64_t offset, std::size_t length) override;
    bool file_taken() override;
    plat::Io receive_file(plat::fd_t file, std::size_t length, void* scratch,
                          std::size_t scratch_size, bool& refused) override;
    // A blocking channel's file calls wait a while for room or bytes, as the socket's would.
    void set_blocking(bool blocking) override {
        blocking_ = blocking;
        socket_.set_blocking(blocking);
    }

  private:
    // A few records on their way, handed to a thread at once: the sealed records, each with
    // its header, sealed and opened in place (the plain bytes of a record lie where its
    // sealed ones do). A failed record ends the slot (ok false) after the plain bytes of those
    // before it; so does the final one (final true).
    struct Slot {
        enum State { Free, Queued, Working, Done } state = Free;
        std::unique_ptr<unsigned char[]> sealed;
        std::size_t plain_len = 0, sealed_len = 0;
        std::size_t plain_touched = 0; // how far in `sealed` plain bytes reached, wiped at the end
        // The opened records' plain bytes: where each begins in `sealed`, where each ends of
        // the slot's plain bytes, and the one that `pos` is in.
        std::size_t piece_at[SLOT_RECORDS] = {}, piece_end[SLOT_RECORDS] = {};
        std::size_t pieces = 0, piece = 0;
        std::size_t sealed_at = 0; // where its received records begin in `sealed`
        std::size_t pos = 0;       // sent of the sealed bytes, or read of the plain ones
        uint64_t number = 0;       // of the first record
        unsigned char tag = 0;     // of the last record sealed
        bool ok = true, final = false;
        // A sending slot's plain bytes still to be read, from file_at on, by the thread that
        // seals it: its own handle of the file, closed once read. A failed read (read_error)
        // leaves the slot unsealed, and nothing of it or after it is sent.
        plat::fd_t file = plat::NO_FD;
        int64_t file_at = 0;
        int read_error = 0;
    };
    // Records in their order on the wire: [head, head + count), of which those from `next`
    // on wait for a thread to take them.
    struct Ring {
        std::vector<Slot> slots;
        std::size_t head = 0, count = 0, next = 0;
        std::size_t busy = 0; // queued or being worked on
        Slot& at(std::size_t i) { return slots[(head + i) % slots.size()]; }
        Slot& front() { return slots[head]; }
        Slot& back() { return at(count - 1); }
        bool full() const { return count == slots.size(); }
        void pop() {
            slots[head].state = Slot::Free;
            head = (head + 1) % slots.size();
            --count;
        }
    };

    void init();
    std::unique_lock<std::mutex> hold();
    // What the socket takes of the sealed records now; false on a failure (kept in error_).
    bool flush();
    // What the socket has now into the raw buffer; false when nothing came.
    bool fill();
    // Whole records of the raw buffer to be opened, as far as there is room for them; with
    // full_slots_only, only as many as fill a slot.
    void dispatch(bool full_slots_only = false);
    // A record of `length` plain bytes, which the caller then writes into the slot's plain
    // buffer, is queued by commit(). Sealed at once when small and nothing waits before it.
    Slot& reserve();
    // Where a sending slot's record takes its plain bytes.
    static unsigned char* plain_of(Slot& slot, std::size_t record);
    // The next of a received slot's plain bytes that lie together (some are left), and how
    // many.
    static std::size_t next_plain(Slot& slot, const unsigned char*& from);
    void commit(Slot& slot, std::size_t length, unsigned char tag);
    bool room_to_send();
    bool ready_to_read();
    // Whether the record at a ring's head is still with a thread; waits for it to come back.
    bool head_with_worker(Ring& ring);
    void wait_for_worker(int timeout_ms);
    void seal(Slot& slot);
    // The slot's plain bytes from its file, whose handle is closed after where it is the
    // slot's own.
    void read_plain(Slot& slot, bool own);
    void open(Slot& slot);
    void enqueue(Ring& ring, std::unique_lock<std::mutex>& lock);
    // Seals or opens the next slot that waits, if any; the lock is let go meanwhile.
    bool work_one(std::unique_lock<std::mutex>& lock);
    void work();
    plat::Io failed(int code);

    plat::socket_t sock_;
    SocketChannel socket_;
    const plat::Wake* wake_;
    bool aes_ = false;
    crypto_secretstream_xchacha20poly1305_state push_{};
    crypto_secretstream_xchacha20poly1305_state pull_{};
    crypto_aead_aes256gcm_state aes_push_{}, aes_pull_{};
    uint64_t sent_records_ = 0, received_records_ = 0;

    std::mutex mutex_;
    std::condition_variable work_ready_, work_done_;
    std::vector<std::thread> workers_;
    std::size_t threads_ = 1; // the most workers
    bool quit_ = false;
    Ring out_, in_;

    // Received, not yet handed to a slot; a receiving slot's buffer is as large, so that a
    // slot's worth of records changes places with it instead of being copied.
    std::unique_ptr<unsigned char[]> raw_;
    std::size_t raw_pos_ = 0, raw_len_ = 0;
    std::size_t raw_touched_ = 0; // how far plain bytes reached in it, as a slot's buffer
    bool final_seen_ = false;     // the peer's final record, read: a clean end
    bool final_queued_ = false;   // nothing after it is taken
    bool raw_closed_ = false;     // the socket's end of stream
    int error_ = 0;               // a failure that ends the channel, as <cerrno> names it
    bool write_shut_ = false;
    bool blocking_ = true;
};

} // namespace engine
