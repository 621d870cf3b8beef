// SPDX-License-Identifier: MIT
#include "engine/stream.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/overall.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/pump.h"
#include "engine/writers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace engine {

namespace {

// The window: deep enough for well over 100 ms of round trip at 20,000 files a second, and
// bounded in memory and descriptors however long the tree.
constexpr int64_t WINDOW_ITEMS = 8192;    // announcements without their answer yet
constexpr int64_t SMALL_FILE = 64 * 1024; // read when announced, so no descriptor waits
constexpr int64_t MAX_BUFFERED = 2 << 20; // bytes of small files waiting for their answers
constexpr int64_t MAX_OPEN = 64;          // larger files open, waiting for their answers
// Announcements leave in batches of this much: few sends, yet the receiving end starts on the
// first files while the sending end reads the next (a batch of 256 KiB, a thousand small
// files, left it idle for as long as their reading took).
constexpr std::size_t OUT_FLUSH = 32 * 1024;
// Sent bytes are dropped from the front of the buffer once this many wait there.
constexpr std::size_t OUT_SENT_KEPT = 256 * 1024;
constexpr std::size_t OUT_CAP = 512 * 1024;
// What a receiving end takes from a peer that announces without end and never reads.
constexpr std::size_t MAX_AHEAD = 65536;
constexpr std::size_t MAX_ANSWERS_UNSENT = 8 << 20;
constexpr std::size_t IN_BUFFER = 256 * 1024;
constexpr std::size_t SENT_KEPT = 64 * 1024; // answers sent, before they leave the buffer
constexpr std::size_t ANSWERS_FLUSH = 64 * 1024;
// Files whose digest differed, waiting for their second sending.
constexpr std::size_t MAX_AGAIN = 16;
constexpr std::size_t OUTCOMES_HELD = 16 * 1024;
// Files sent and waiting for their outcomes (a few batches of them), and the bytes of small
// ones kept meanwhile.
constexpr int64_t MAX_SENT = 4096;
constexpr int64_t MAX_KEPT = 512 << 10;
constexpr int64_t TOTALS_NS = 250000000;
// The longest name a peer may announce, well beyond what any system holds.
constexpr std::size_t MAX_NAME = 4096;
// Received files this small, their data all in, are written on the writer threads; what
// waits there is bounded in bytes (its data and what each file costs beside it) and in files
// (each may hold a directory's handle). Deep enough for several directories of a thousand
// tiny files at once, since the files of one directory go to one thread.
constexpr int64_t WRITER_FILE = 64 * 1024;
constexpr std::size_t WRITERS_BYTES = 3 << 19;
constexpr std::size_t WRITERS_FILES = 4096;
// Room of small files' data kept for the next ones: at most 64 of up to 4 KiB each.
constexpr std::size_t SPARE_DATA = 4096;
constexpr std::size_t SPARE_DATAS = 64;

HeaderBlock make_header(int32_t type, int32_t value, int64_t size, const char* name) {
    HeaderBlock block;
    encode_header(block, type, false, value, size, name);
    return block;
}

// A log line held in a queue of work behind the entries ahead of it.
struct HeldLine {
    FILE* stream = nullptr; // set: the entry is this line
    std::string line;
    bool is_line() const { return stream != nullptr; }
};

// The work of a streamed end in its order, with the log lines that come while the end works
// ahead of its log held in their places: a line prints when what is ahead of it is done.
template <class Entry> class HeldQueue {
  public:
    // must_wait: whether a line that comes now waits behind the queue; queued: told after.
    template <class Wait, class Queued>
    HeldQueue(TransferState& t, Wait must_wait, Queued queued) : t_(t) {
        t_.hold = [this, must_wait, queued](FILE* stream, const std::string& text) {
            if (entries.empty() || !must_wait())
                return false;
            Entry entry;
            entry.stream = stream;
            entry.line = text;
            entries.push_back(std::move(entry));
            queued();
            return true;
        };
    }
    ~HeldQueue() { t_.hold = nullptr; }
    HeldQueue(const HeldQueue&) = delete;
    HeldQueue& operator=(const HeldQueue&) = delete;

    // The held lines at the head go out; print false drops them (what a declined directory
    // held is no line of the transfer).
    void release_lines(bool print) {
        while (!entries.empty() && entries.front().is_line()) {
            if (print)
                print_line(t_, entries.front().stream, entries.front().line);
            entries.pop_front();
        }
    }

    std::deque<Entry> entries;

  private:
    TransferState& t_;
};

} // namespace

// ---- the sending end ----------------------------------------------------------------------

class StreamSender {
  public:
    explicit StreamSender(TransferState& t)
        : t_(t), queue_(
                     t, [this] { return !at_head_; }, [] {}) {
        t_.channel->set_blocking(false);
        // The file that carried the offer went the other way; its outcome comes first.
        TransferState::OfferedFile& o = t_.offered_file;
        if (t_.extras && o.active) {
            Item item;
            item.name = o.name;
            item.size = o.size;
            item.mode = o.mode;
            item.file = std::move(o.file);
            // A skipped one cannot go again: it only waits for the word that it failed.
            item.again = o.failed;
            item.skipped = o.skipped;
            if (item.file.fd >= 0)
                ++open_files_;
            if (item.file.fd < 0) {
                item.kept = true;
                kept_ += item.size;
            }
            first_waiting_ += !item.again;
            sent_.push_back(std::move(item));
        }
        o = TransferState::OfferedFile();
    }
    ~StreamSender() { t_.channel->set_blocking(true); }
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    void send_walk(Walker& walker, Announcement* first) {
        if (first)
            announce(*first, walker);
        Announcement a;
        for (;;) {
            send_totals();
            apply_answers();
            if (!window_full()) {
                if (!walker.next(a))
                    break;
                announce(a, walker);
                a = Announcement();
                if (out_.size() - out_done_ >= OUT_FLUSH)
                    pump(false);
                continue;
            }
            pump(true);
        }
        pump(false);
    }

    // True when the end went out here.
    bool finish() {
        for (;;) {
            send_totals();
            apply_answers();
            const bool all_out = queue_.entries.empty() && !data_.active;
            // The end goes right behind the last data; the peer then waits only for the files
            // that it asks again, which come behind it with a last end.
            if (t_.early_end && all_out && !ends_sent_) {
                // The last totals go ahead of it; the count has had the walk's lead, so it
                // is done or nearly.
                if (t_.counter && !totals_done_ && !t_.counter->finished()) {
                    pump(false);
                    t_.pause(1000);
                    continue;
                }
                send_totals(true);
                put_header(HDR_END, 0, 0, nullptr);
                ends_sent_ = 1;
            }
            if (all_out && resends_.empty() && first_waiting_ == 0 && again_after_end_ &&
                ends_sent_ == 1) {
                put_header(HDR_END, 0, 0, nullptr);
                ends_sent_ = 2;
            }
            if (all_out && out_done_ == out_.size() && sent_.empty() && resends_.empty())
                return ends_sent_ > 0;
            pump(true);
        }
    }

  private:
    struct Item : HeldLine {
        enum Kind { File, Dir, Up } kind = File;
        std::string name;
        int64_t size = 0;
        Fd file;             // a larger file, read once its answer is in
        std::string content; // a small file, read when it was announced
        int read_error = 0;  // reading the small file: its errno, or -1 when it came short
        uint32_t mode = 0;
        bool again = false;  // sent a second time, its digest having differed
        bool verify = false; // only its digest went, for the peer to compare
        bool kept = false;   // a small one's content, kept for its outcome
        // Counted as skipped until its outcome says otherwise.
        bool skipped = false;
    };
    struct Answer {
        int32_t type;
        int32_t value;
        int64_t offset;
        std::string text; // a file or directory that the peer could not store: why
    };
    struct Outcome {
        int32_t value;
        std::string text;
    };
    // The data of a file on its way: the head of the queue's, or one sent again.
    struct Data {
        bool active = false;
        int64_t left = 0;
        int64_t from = -1; // a small file's: where its content goes on; -1: from the pump
        Item* item = nullptr;
        bool again = false;
        int64_t at = 0; // the file's position, for the digest
    };

    bool window_full() const {
        return awaiting_ >= WINDOW_ITEMS || buffered_ >= max_buffered_ || kept_ >= MAX_KEPT ||
               sent_.size() >= static_cast<std::size_t>(MAX_SENT) || open_files_ >= max_open_ ||
               out_.size() - out_done_ + later_.size() >= OUT_CAP ||
               queue_.entries.size() >= static_cast<std::size_t>(2 * WINDOW_ITEMS);
    }

    // Bytes for the peer, in order: behind the data of a file that is on its way.
    void put(const void* p, std::size_t n) {
        std::string& to = data_.active ? later_ : out_;
        to.append(static_cast<const char*>(p), n);
    }
    void put_header(int32_t type, int32_t value, int64_t size, const char* name) {
        HeaderBlock block = make_header(type, value, size, name);
        put(block.bytes, HeaderBlock::SIZE);
    }

    // What of a name its header's field cannot hold goes ahead of the header.
    void put_name_rest(const std::string& name) {
        const std::size_t field = HeaderBlock::NAME_FIELD;
        for (std::size_t at = field; at < name.size(); at += field)
            put_header(HDR_NAME, 0, 0, name.substr(at, field).c_str());
    }

    void announce(Announcement& a, Walker& walker) {
        Item item;
        item.name = a.name;
        if (a.kind == Announcement::Up) {
            item.kind = Item::Up;
            // The directory's time and mode, applied once its last entry is in.
            if (t_.extras)
                put_header(HDR_UP, wire_time(a.info.mtime.sec), wire_mode(a.info.mode), nullptr);
            else
                put_header(HDR_UP, 0, 0, nullptr);
        } else if (a.kind == Announcement::Dir) {
            item.kind = Item::Dir;
            // Its mode, so that a private directory is made private, not only once it is full.
            put_name_rest(a.name);
            put_header(HDR_DIR, t_.extras ? wire_mode(a.frame.mode) : 0, 0, a.name.c_str());
            walker.enter(std::move(a.frame));
            ++awaiting_;
        } else {
            item.kind = Item::File;
            item.size = a.info.size;
            item.mode = a.info.mode;
            if (a.read) {
                item.content = std::move(a.content);
                item.read_error = a.read_error;
                buffered_ += item.size;
            } else if (item.size <= SMALL_FILE) {
                read_small(a.file.fd, item);
                buffered_ += item.size;
            } else {
                item.file = std::move(a.file);
                ++open_files_;
            }
            put_name_rest(a.name);
            put_header(HDR_FILE, wire_time(a.info.mtime.sec), item.size, a.name.c_str());
            ++awaiting_;
        }
        queue_.entries.push_back(std::move(item));
    }

    static void read_small(plat::fd_t fd, Item& item) {
        item.content.resize(static_cast<std::size_t>(item.size));
        std::size_t done = 0;
        while (done < item.content.size()) {
            int64_t n = plat::read(fd, &item.content[done], item.content.size() - done);
            if (n <= 0) {
                item.read_error = n < 0 ? plat::error() : -1;
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    // Acts on the head of the queue, in order, as far as the answers go.
    void apply_answers() {
        at_head_ = true;
        struct Leave {
            bool& flag;
            ~Leave() { flag = false; }
        } leave{at_head_};
        settle_outcomes();
        while (!data_.active) {
            if (!resends_.empty()) {
                start_again();
                continue;
            }
            if (queue_.entries.empty())
                return;
            if (queue_.entries.front().is_line()) {
                queue_.release_lines(skip_depth_ == 0);
                continue;
            }
            Item& head = queue_.entries.front();
            if (head.kind == Item::Up) {
                if (skip_depth_ > 0)
                    --skip_depth_;
                queue_.entries.pop_front();
                continue;
            }
            // A batch of answers can release thousands of small files at once: what waits
            // for the socket stays bounded, the rest follows once it has taken some.
            if (answers_.empty() || out_.size() - out_done_ >= OUT_CAP)
                return;
            Answer answer = answers_.front();
            answers_.pop_front();
            if (skip_depth_ > 0) {
                // Inside a declined directory, which the other conversation never enters.
                if (head.kind == Item::Dir)
                    ++skip_depth_;
                else
                    overall_file_ended(t_, 0); // counted among the totals all the same
                drop_head();
                continue;
            }
            // A small file that goes as announced needs its printable name only on a failure.
            if (head.kind == Item::File && answer.type != HDR_SKIP &&
                !(t_.extras && answer.value == OUTCOME_LARGER) && head.file.fd < 0) {
                start_data(head, answer.offset, nullptr);
                continue;
            }
            const std::string shown = printable_name(head.name.c_str());
            if (head.kind == Item::Dir) {
                if (answer.type == HDR_SKIP) {
                    log_line(t_, "--- Skipping directory '%s'\n", shown.c_str());
                    peer_failed(answer, shown, false);
                    skip_depth_ = 1;
                } else {
                    log_line(t_, ">>> Entering directory '%s'\n", shown.c_str());
                }
                drop_head();
            } else if (answer.type == HDR_SKIP) {
                log_skipped_file(t_, shown, head.size);
                peer_failed(answer, shown, true);
                drop_head();
            } else {
                if (t_.extras && answer.value == OUTCOME_LARGER)
                    log_line(t_,
                             "--- '%s' is larger at the peer: sending it again from its start\n",
                             shown.c_str());
                start_data(head, answer.offset, &shown);
            }
        }
    }

    void peer_failed(const Answer& answer, const std::string& shown, bool file) {
        if (!t_.extras || answer.value != OUTCOME_FAILED)
            return;
        report_error_text(t_, printable_name(answer.text.c_str()).c_str(),
                          "Peer could not store '%s'", shown.c_str());
        // Failed, not skipped as complete.
        if (file) {
            --t_.files_skipped;
            ++t_.files_failed;
        }
    }

    void release(const Item& item) {
        if (item.kind != Item::File)
            return;
        if (item.file.fd >= 0)
            --open_files_;
        else if (item.kept)
            kept_ -= item.size;
        else
            buffered_ -= item.size;
    }

    void drop_head() {
        release(queue_.entries.front());
        queue_.entries.pop_front();
    }

    // A file whose data is out: between two Ferrik ends it is kept until its outcome came,
    // so that it can go again.
    void retire(Item&& item) {
        if (!t_.extras) {
            release(item);
            return;
        }
        // What waits for its outcome no longer holds back the announcements.
        if (item.file.fd < 0 && !item.kept) {
            buffered_ -= item.size;
            kept_ += item.size;
            item.kept = true;
        }
        ++first_waiting_;
        sent_.push_back(std::move(item));
    }

    void settle_outcomes() {
        // Their lines would fall between the lines of the file on its way: they wait for its
        // end (what is sent meanwhile does not depend on them).
        if (data_.active)
            return;
        while (!outcomes_.empty()) {
            Outcome o = std::move(outcomes_.front());
            outcomes_.pop_front();
            Item& item = sent_.front();
            first_waiting_ -= !item.again;
            // Most outcomes print nothing: the name is made printable only for a line.
            if (o.value == OUTCOME_STORED) {
                release(item);
                sent_.pop_front();
                continue;
            }
            const std::string shown = printable_name(item.name.c_str());
            if ((o.value == OUTCOME_DIFFERS || o.value == OUTCOME_LARGER) && !item.again) {
                if (o.value == OUTCOME_LARGER)
                    log_line(t_,
                             "--- '%s' is larger at the peer: sending it again from its start\n",
                             shown.c_str());
                else
                    log_line(t_,
                             "--- Digest of '%s' differs at the peer: sending it again from its "
                             "start\n",
                             shown.c_str());
                if (!item.verify)
                    overall_file_again(t_, item.size);
                item.again = true;
                // It goes after all: moved, not skipped.
                if (item.skipped) {
                    --t_.files_skipped;
                    item.skipped = false;
                }
                resends_.push_back(std::move(item));
                sent_.pop_front();
                continue;
            }
            if (o.value == OUTCOME_SAME)
                log_skipped_file(t_, shown, item.size);
            else if (o.value == OUTCOME_FAILED)
                report_error_text(t_, printable_name(o.text.c_str()).c_str(),
                                  "Peer could not store '%s'", shown.c_str());
            else if (o.value != OUTCOME_STORED)
                report_error_text(t_, "Content differs from the sent file",
                                  "Peer could not store '%s'", shown.c_str());
            // Not there: failed, neither moved nor skipped.
            if (o.value != OUTCOME_SAME && o.value != OUTCOME_STORED) {
                --(item.skipped ? t_.files_skipped : t_.files_moved);
                ++t_.files_failed;
            }
            release(item);
            sent_.pop_front();
        }
    }

    // The digest of the file on its way, `size` bytes, from the follower where one reads it.
    void put_digest(std::string& to, int64_t size = 0, const char* name = "") {
        DigestBytes d = digest_.value();
        if (follower_) {
            if (!follower_->finish(size, d))
                fatal_error(t_, "Cannot read file '%s'", printable_name(name).c_str());
            follower_.reset();
        }
        to.append(reinterpret_cast<const char*>(d.data()), DIGEST_SIZE);
    }

    // A file whose digest differed, from its start, behind a header of its own.
    void start_again() {
        Item& item = resends_.front();
        const std::string shown = printable_name(item.name.c_str());
        if (ends_sent_)
            again_after_end_ = true;
        put_header(HDR_AGAIN, wire_mode(item.mode), item.size, nullptr);
        digest_.reset();
        progress_start(t_, item.name.c_str(), item.size, 0);
        if (item.file.fd >= 0) {
            if (!plat::seek(item.file.fd, 0))
                fatal_error(t_, "Could not seek file '%s'", shown.c_str());
            pump_.emplace(t_, item.file.fd, 0, item.size, shown);
            follow(item.file.fd, item.size);
            data_ = {true, item.size, -1, &item, true, 0};
            if (item.size == 0) {
                put_digest(out_);
                end_data();
            }
            return;
        }
        digest_.add(item.content.data(), item.content.size());
        if (t_.progress.rate_limit > 0 && item.size > 0) {
            data_ = {true, item.size, 0, &item, true, 0};
            return;
        }
        put(item.content.data(), item.content.size());
        progress_add(t_, static_cast<uint32_t>(item.size));
        put_digest(out_);
        progress_finish(t_);
        sent_.push_back(std::move(item));
        resends_.pop_front();
    }

    // The whole transfer's count as far as it got, a few times a second, then the totals.
    // last: the count as it ended, whatever the time since the one before.
    void send_totals(bool last = false) {
        overall_notify(t_, false);
        // After the end the peer reads only what it asked again.
        if (!t_.extras || !t_.counter || totals_done_ || ends_sent_)
            return;
        const bool complete = t_.counter->complete();
        const int64_t now = plat::monotonic_ns();
        if (!complete && !last && now - totals_ns_ < TOTALS_NS)
            return;
        const int64_t files = t_.counter->files(), bytes = t_.counter->bytes();
        if (!complete && files == totals_files_ && bytes == totals_bytes_)
            return;
        totals_ns_ = now;
        totals_files_ = files;
        totals_bytes_ = bytes;
        totals_done_ = complete;
        char text[32];
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(files));
        put_header(HDR_TOTALS, complete ? 1 : 0, bytes < MAX_WIRE_SIZE ? bytes : MAX_WIRE_SIZE,
                   text);
    }

    // A large file whose bytes go straight from the page cache: digested beside the transfer.
    void follow(plat::fd_t file, int64_t size) {
        if (!t_.extras || !pump_ || !pump_->sent() || size < FOLLOW_SIZE)
            return;
        follower_.emplace(file);
        follower_->reach(size);
    }

    // given: the head's printable name, made here when none is given and one is needed.
    void start_data(Item& head, int64_t offset, const std::string* given) {
        std::string made;
        auto shown_name = [&]() -> const std::string& {
            if (!given) {
                made = printable_name(head.name.c_str());
                given = &made;
            }
            return *given;
        };
        // Equal in size at the peer, which compares the digests: only the digest goes.
        const bool verify = t_.extras && offset == head.size && head.size > 0;
        // The pump checks the offset of a file read from its descriptor; a small one's here.
        if (head.file.fd >= 0)
            pump_.emplace(t_, head.file.fd, offset, head.size, shown_name());
        else if (offset < 0 || offset > head.size)
            check_answered_offset(t_, offset, head.size, shown_name());
        if (t_.extras) {
            digest_.reset();
            if (head.file.fd < 0)
                digest_.add(head.content.data(), head.content.size());
            else if (!verify)
                follow(head.file.fd, head.size);
            // The part the peer has is read here too; it ends where the pump goes on.
            if (head.file.fd >= 0 && !follower_ && offset > 0 &&
                !digest_file(digest_, head.file.fd, 0, offset, t_.buffer, BLOCK_SIZE))
                fatal_error(t_, "Cannot read file '%s'", shown_name().c_str());
        }
        const int64_t left = head.size - offset;
        put_header(HDR_DATA, t_.extras ? wire_mode(head.mode) : 0, left, nullptr);
        if (verify) {
            put_digest(out_);
            pump_.reset();
            head.verify = true;
            retire(std::move(head));
            queue_.entries.pop_front();
            return;
        }
        progress_start(t_, head.name.c_str(), head.size, offset);
        if (head.file.fd >= 0) {
            data_ = {true, left, -1, &head, false, offset};
            if (left == 0) {
                if (t_.extras)
                    put_digest(out_, head.size, head.name.c_str());
                end_data();
            }
            return;
        }
        if (head.read_error > 0) {
            plat::set_error(head.read_error);
            fatal_error(t_, "Cannot read file '%s'", shown_name().c_str());
        }
        if (head.read_error < 0)
            fatal_error_text(t_, "File became shorter while being sent", "Cannot read file '%s'",
                             shown_name().c_str());
        if (t_.progress.rate_limit > 0 && left > 0) {
            // Paced as it goes out, not as it is queued: the display and the "Completed"
            // line follow what the peer can have.
            data_ = {true, left, offset, &head, false, offset};
            return;
        }
        for (int64_t at = offset; at < head.size;) {
            int64_t n = head.size - at < BLOCK_SIZE ? head.size - at : BLOCK_SIZE;
            put(head.content.data() + at, static_cast<std::size_t>(n));
            progress_add(t_, static_cast<uint32_t>(n));
            at += n;
        }
        if (t_.extras)
            put_digest(out_);
        progress_finish(t_);
        retire(std::move(head));
        queue_.entries.pop_front();
    }

    void end_data() {
        data_.active = false;
        pump_.reset();
        progress_finish(t_);
        if (data_.again) {
            sent_.push_back(std::move(resends_.front()));
            resends_.pop_front();
        } else {
            retire(std::move(queue_.entries.front()));
            queue_.entries.pop_front();
        }
        out_.append(later_);
        later_.clear();
    }

    // Moves some of the data on its way; false when the socket takes nothing now.
    bool send_data() {
        Item& head = *data_.item;
        const std::string shown = printable_name(head.name.c_str());
        // Under a rate limit each block is paced on its own: a burst paced afterwards would
        // overrun the limit, then sleep for seconds, deaf to a peer that has gone.
        const int64_t most = t_.progress.rate_limit > 0 ? pace_block(t_) : BLOCK_SIZE * 16;
        const int64_t want = data_.left < most ? data_.left : most;
        int64_t n;
        if (data_.from >= 0) {
            n = want;
            out_.append(head.content, static_cast<std::size_t>(data_.from),
                        static_cast<std::size_t>(n));
            data_.from += n;
        } else {
            n = pump_->next(want);
            if (n == 0)
                return false;
            if (!pump_->sent()) {
                if (t_.extras && !follower_)
                    digest_.add(t_.buffer, static_cast<std::size_t>(n));
                out_.append(reinterpret_cast<const char*>(t_.buffer), static_cast<std::size_t>(n));
            } else if (t_.extras && !follower_) {
                // Sent straight from the page cache: read back from there for the digest.
                if (!digest_file(digest_, head.file.fd, data_.at, data_.at + n, t_.buffer,
                                 BLOCK_SIZE))
                    fatal_error(t_, "Cannot read file '%s'", shown.c_str());
            }
        }
        data_.at += n;
        data_.left -= n;
        if (data_.left == 0 && t_.extras)
            put_digest(out_, head.size, head.name.c_str());
        progress_add(t_, static_cast<uint32_t>(n));
        return true;
    }

    // Writes what the socket takes and reads the answers that came; with `wait`, blocks
    // until one of the two moved something.
    void pump(bool wait) {
        for (;;) {
            bool moved = false;
            bool want_write = false;
            while (out_done_ < out_.size()) {
                plat::Io io =
                    t_.channel->send(out_.data() + out_done_, out_.size() - out_done_, false);
                if (io.done()) {
                    out_done_ += static_cast<std::size_t>(io.count);
                    moved = true;
                } else if (io.status == plat::Io::WouldBlock) {
                    want_write = true;
                    break;
                } else {
                    fatal_error(t_, "Sending data");
                }
            }
            if (out_done_ != out_.size() && out_done_ >= OUT_SENT_KEPT) {
                // Sent bytes kept until the socket drains would grow the buffer past its cap.
                out_.erase(0, out_done_);
                out_done_ = 0;
            }
            if (out_done_ == out_.size()) {
                out_.clear();
                out_done_ = 0;
                if (data_.active && data_.left == 0) {
                    // Its last bytes are out: only now is the file done.
                    end_data();
                    moved = true;
                } else if (data_.active) {
                    if (send_data())
                        moved = true;
                    else
                        want_write = true;
                }
            }
            moved = read_answers() || moved;
            if (moved || !wait)
                return;
            wait_channel(t_, *t_.channel,
                         want_write ? short(plat::READABLE | plat::WRITABLE)
                                    : short(plat::READABLE));
        }
    }

    bool read_answers() {
        bool got = false;
        for (;;) {
            plat::Io io = t_.channel->receive(in_ + in_len_, sizeof in_ - in_len_, false);
            if (io.status == plat::Io::WouldBlock)
                return got;
            // Past the end a peer that has sent every outcome may close: whatever is left to
            // do with them, nothing more can come.
            if (io.status == plat::Io::Closed && ends_sent_ && !peer_closed_ && awaiting_ == 0 &&
                in_len_ == 0 && outcomes_.size() == sent_.size()) {
                peer_closed_ = true;
                return true;
            }
            if (!io.done())
                receive_failed(t_, io);
            got = true;
            in_len_ += static_cast<std::size_t>(io.count);
            std::size_t at = 0;
            for (; in_len_ - at >= HeaderBlock::SIZE; at += HeaderBlock::SIZE) {
                HeaderBlock block;
                std::memcpy(block.bytes, in_ + at, HeaderBlock::SIZE);
                Answer answer{};
                char text[NAME_BUFFER];
                answer.type = decode_header(block, nullptr, &answer.value, &answer.offset, text);
                if (answer.type == HDR_OUTCOME && t_.extras) {
                    // Only for a file whose data went out; they come in the order it went.
                    if (outcomes_.size() >= sent_.size()) {
                        plat::set_error(EPROTO);
                        fatal_error(t_, "Receiving data");
                    }
                    outcomes_.push_back({answer.value, text});
                    continue;
                }
                if (answer.value == OUTCOME_FAILED && t_.extras)
                    answer.text = text;
                // Here an answer is one or the other: anything else is no answer at all.
                if (answer.type != HDR_ACCEPT && answer.type != HDR_SKIP) {
                    plat::set_error(EPROTO);
                    fatal_error(t_, "Unexpected header type (%d)", answer.type);
                }
                if (awaiting_ == 0) {
                    plat::set_error(EPROTO);
                    fatal_error(t_, "Receiving data");
                }
                --awaiting_;
                answers_.push_back(answer);
            }
            std::memmove(in_, in_ + at, in_len_ - at);
            in_len_ -= at;
        }
    }

    TransferState& t_;
    bool at_head_ = false;
    HeldQueue<Item> queue_;
    std::deque<Answer> answers_;
    int64_t awaiting_ = 0;
    int64_t buffered_ = 0;
    int64_t kept_ = 0; // bytes of small files sent and waiting for their outcomes
    int64_t open_files_ = 0;
    // Under a rate limit no more is read ahead than about a second's worth.
    const int64_t max_buffered_ =
        t_.progress.rate_limit > 0
            ? std::clamp<int64_t>(static_cast<int64_t>(t_.progress.rate_limit), 1, MAX_BUFFERED)
            : MAX_BUFFERED;
    const int64_t max_open_ = static_cast<int64_t>(descriptor_share(MAX_OPEN));
    int skip_depth_ = 0;
    std::string out_;
    std::size_t out_done_ = 0;
    std::string later_;
    Data data_;
    std::optional<SendPump> pump_; // the head file's, when it is read from its descriptor
    std::optional<DigestFollower> follower_;
    // Between two Ferrik ends: files whose outcome has not come yet, in the order their data
    // went, those to send again, the outcomes read and not yet acted on, and the totals.
    std::deque<Item> sent_;
    std::deque<Item> resends_;
    std::deque<Outcome> outcomes_;
    Digest digest_; // of the file on its way
    // The count so far goes only once counting has taken a while: a short one sends its
    // totals alone.
    int64_t totals_ns_ = plat::monotonic_ns(), totals_files_ = -1, totals_bytes_ = -1;
    bool totals_done_ = false;
    // HDR_END ahead of the outcomes: how many went, and whether a file went again after the
    // first, which then owes the peer a last one.
    int ends_sent_ = 0;
    bool again_after_end_ = false;
    bool peer_closed_ = false;
    std::size_t first_waiting_ = 0; // of sent_: sent once, so their outcome may ask again
    unsigned char in_[HeaderBlock::SIZE * 64];
    std::size_t in_len_ = 0;
};

void StreamSenderDeleter::operator()(StreamSender* s) const {
    delete s;
}

void stream_send_item(TransferState& t, Walker& walker, Announcement* first) {
    if (!t.sender)
        t.sender.reset(new StreamSender(t));
    t.sender->send_walk(walker, first);
}

bool stream_finish(TransferState& t) {
    if (!t.sender)
        return false;
    const bool end_sent = t.sender->finish();
    t.sender.reset();
    return end_sent;
}

// ---- the receiving end --------------------------------------------------------------------

namespace {

class StreamReceiver {
  public:
    explicit StreamReceiver(TransferState& t)
        : t_(t), in_(IN_BUFFER), queue_(
                                     t, [this] { return !in_data_; }, [this] { check_ahead(); }) {
        t_.channel->set_blocking(false);
        if (t_.extras)
            t_.creation_mask = plat::creation_mask();
        // A line that comes while files are with the writers waits behind them.
        auto held = std::move(t_.hold);
        t_.hold = [this, held](FILE* stream, const std::string& text) {
            if (held(stream, text))
                return true;
            if (in_data_ || flights_.empty())
                return false;
            Flight f;
            f.p.stream = stream;
            f.p.line = text;
            flights_.push_back(std::move(f));
            return true;
        };
        // Before a fatal line: what the writers have, written and reported in its place.
        t_.settle = [this] { settle_flights(true); };
    }
    ~StreamReceiver() {
        t_.settle = nullptr;
        writers_.reset();
        t_.channel->set_blocking(true);
    }
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    void run() {
        try {
            run_conversation();
        } catch (const TransferAborted&) {
            // A stop: the files received so far are written and told as before it.
            if (!flights_.empty()) {
                t_.settle = nullptr;
                try {
                    settle_flights(true);
                } catch (const TransferAborted&) {
                }
            }
            throw;
        }
    }

  private:
    void run_conversation() {
        if (t_.extras && t_.offered_file.active)
            on_first();
        t_.offered_file = TransferState::OfferedFile();
        for (;;) {
            t_.throw_if_stopped();
            HeaderBlock block;
            take(block.bytes, HeaderBlock::SIZE);
            int32_t value = 0;
            int64_t size = 0;
            int32_t type = decode_header(block, nullptr, &value, &size, t_.received_name);
            if (end_seen_ && type != HDR_AGAIN && type != HDR_END)
                unexpected(type);
            if (type == HDR_FILE || type == HDR_DIR)
                take_name();
            else if (!name_rest_.empty())
                unexpected(type);
            switch (type) {
            case HDR_FILE:
                on_file(value, size);
                break;
            case HDR_DIR:
                on_dir(value);
                break;
            case HDR_NAME:
                if (t_.extras) {
                    name_rest_ += t_.received_name;
                    if (name_rest_.size() > MAX_NAME)
                        fatal_error_text(t_, "Name too long", "Receiving data");
                    break;
                }
                unexpected(type);
            case HDR_UP:
                if (skip_depth_ > 0) {
                    --skip_depth_;
                } else {
                    if (t_.extras && t_.received.current())
                        dir_end(t_.received.current(), value, static_cast<int32_t>(size));
                    t_.received.leave();
                }
                break;
            case HDR_DATA:
                if (!queue_.entries.empty()) {
                    on_data(size, value);
                    break;
                }
                unexpected(type);
            case HDR_AGAIN:
                if (t_.extras && !again_.empty()) {
                    Pending p = std::move(again_.front());
                    again_.pop_front();
                    if (size != p.size)
                        fatal_error_text(t_, "Data does not match the announced size",
                                         "Receiving data");
                    receive_data(p, size, value, true);
                    break;
                }
                unexpected(type);
            case HDR_TOTALS:
                if (t_.extras) {
                    overall_peer_totals(t_, std::atoll(t_.received_name), size, value == 1);
                    break;
                }
                unexpected(type);
            case HDR_END:
                settle_flights(true);
                if (!queue_.entries.empty())
                    unexpected(type);
                if (!again_.empty()) {
                    // Ahead of the outcomes: what they ask again comes behind it, then a last end.
                    if (!t_.early_end || end_seen_)
                        unexpected(type);
                    end_seen_ = true;
                    release_outcomes();
                    flush_answers(false);
                    break;
                }
                flush_answers(true);
                return;
            default:
                unexpected(type);
            }
        }
    }

    struct Pending : HeldLine {
        std::string name;
        int64_t size = 0;
        FilePlan plan;
        DirRef dir; // also once the sender has left it
        // A line entry: the end of this directory, applied in its turn through the handle
        // opened when it came (end_error: why none).
        DirRef end_of;
        int32_t value = 0;
        Fd file; // one whose digest differed, kept for its second sending
        Fd end_handle;
        int end_error = 0;
    };
    // What has gone to the writers, in the conversation's order, with the lines and directory
    // ends that come behind it.
    struct Flight {
        Pending p; // a line entry, or the file
        std::unique_ptr<WriteJob> job;
    };

    // The name of the header just read, with what came of it ahead of the header.
    void take_name() {
        name_ = t_.received_name;
        if (name_rest_.empty())
            return;
        if (name_.size() != std::size_t(HeaderBlock::NAME_FIELD))
            fatal_error_text(t_, "Name too long", "Receiving data");
        name_ += name_rest_;
        name_rest_.clear();
    }

    [[noreturn]] void unexpected(int32_t type) {
        plat::set_error(EPROTO);
        fatal_error(t_, "Unexpected header type (%d)", type);
    }

    void check_ahead() const {
        if (queue_.entries.size() > MAX_AHEAD)
            fatal_error_text(t_, "Too many items announced ahead", "Receiving data");
    }

    void answer(int32_t type, int64_t offset = 0, int32_t value = 0, const char* text = nullptr) {
        HeaderBlock block = make_header(type, value, offset, text);
        out_.append(reinterpret_cast<const char*>(block.bytes), HeaderBlock::SIZE);
        // A long run of headers read ahead: their answers go before they pile up here.
        if (out_.size() - out_done_ >= ANSWERS_FLUSH)
            flush_answers(false);
    }

    // HDR_SKIP; between two Ferrik ends it also says when an ERROR line came with it.
    void decline(uint64_t errors_before, int64_t skipped_before) {
        if (t_.files_skipped == skipped_before)
            overall_file_ended(t_, 0);
        if (t_.extras && t_.reported > errors_before)
            answer(HDR_SKIP, 0, OUTCOME_FAILED, t_.last_error_text.c_str());
        else
            answer(HDR_SKIP);
    }

    // Outcomes wait for a send that goes anyway, or for this end to run out of input: the
    // sending end needs them only for its log and its end, and one send per file would cost
    // more than the file.
    void outcome(int32_t value, const std::string& text = std::string()) {
        HeaderBlock block =
            make_header(HDR_OUTCOME, value, 0, text.empty() ? nullptr : text.c_str());
        outcomes_.append(reinterpret_cast<const char*>(block.bytes), HeaderBlock::SIZE);
        if (outcomes_.size() >= OUTCOMES_HELD) {
            release_outcomes();
            if (out_.size() - out_done_ >= ANSWERS_FLUSH)
                flush_answers(false);
        }
    }

    void release_outcomes() {
        out_.append(outcomes_);
        outcomes_.clear();
    }

    void on_file(int32_t value, int64_t size) {
        const char* name = name_.c_str();
        const std::string shown = printable_name(name);
        const uint64_t errors = t_.reported;
        const int64_t skipped = t_.files_skipped;
        // A name that a writer has yet to make: what it made decides this one's answer.
        if (!flights_.empty() && !skip_depth_)
            while (flying_.count(flying_key(t_.received.current(), name)))
                settle_one(true);
        FilePlan plan;
        if (!plan_received_file(t_, name, size, value, skip_depth_ > 0, shown, plan)) {
            decline(errors, skipped);
            return;
        }
        const DirRef& where = t_.received.current();
        const int dir = t_.received.fd(where);
        // Whether new files can be made here is asked once per directory, not per file.
        const bool known = plan.create && writable_known_ && where == writable_;
        if (!probe_planned(t_, dir, name, plan, shown, known)) {
            decline(errors, skipped);
            return;
        }
        if (plan.create) {
            writable_ = where;
            writable_known_ = true;
        }
        answer(HDR_ACCEPT, plan.offset, t_.extras && plan.larger > 0 ? OUTCOME_LARGER : 0);
        Pending p;
        p.name = name;
        p.size = size;
        p.value = value;
        p.plan = plan;
        p.dir = where;
        if (where)
            ++where->pending;
        queue_.entries.push_back(std::move(p));
        check_ahead();
    }

    void on_dir(int32_t mode) {
        const char* name = name_.c_str();
        if (skip_depth_ > 0) {
            ++skip_depth_;
            answer(HDR_SKIP);
            return;
        }
        // What a declined directory holds comes all the same: it is answered and dropped.
        if (!acceptable_name(name, t_.extras && HOLDS_ANY_NAME)) {
            report_declined_name(t_, name, true);
            skip_depth_ = 1;
            if (t_.extras)
                answer(HDR_SKIP, 0, OUTCOME_FAILED, t_.last_error_text.c_str());
            else
                answer(HDR_SKIP);
            return;
        }
        const std::string shown = printable_name(name);
        // Made with its own bits, its owner's kept so that its entries can be made in it; the
        // end of the directory gives the rest.
        const uint32_t made = t_.extras && (mode & MODE_KNOWN) && plat::HAS_MODES
                                  ? (static_cast<uint32_t>(mode) & 0777) | 0700
                                  : 0777;
        if (!plat::name_holdable(name) || !t_.received.enter(name, made, false)) {
            report_error(t_, "Cannot change to dir '%s'", shown.c_str());
            skip_depth_ = 1;
            if (t_.extras)
                answer(HDR_SKIP, 0, OUTCOME_FAILED, t_.last_error_text.c_str());
            else
                answer(HDR_SKIP);
            return;
        }
        log_line(t_, ">>> Entering directory '%s'\n", shown.c_str());
        answer(HDR_ACCEPT);
    }

    void on_data(int64_t size, int32_t mode) {
        Pending p = std::move(queue_.entries.front());
        queue_.entries.pop_front();
        if (size != p.size - p.plan.offset)
            fatal_error_text(t_, "Data does not match the announced size", "Receiving data");
        const DirRef dir = p.dir;
        if (!hand_over(p, size, mode)) {
            // Its lines would come before those of the files that the writers have.
            settle_flights(true);
            receive_data(p, size, mode, false);
        }
        if (dir && --dir->pending == 0 && dir->ended)
            end_dir(dir);
    }

    // A new file whose data is all here goes to a writer thread; false: not this one.
    bool hand_over(Pending& p, int64_t size, int32_t mode) {
        if (writer_count_ == 0 || size > WRITER_FILE || p.plan.offset != 0 || p.plan.verify)
            return false;
        const std::size_t need =
            static_cast<std::size_t>(size) + (t_.extras ? DIGEST_SIZE : std::size_t(0));
        // While the writers have files, the rest of a small one is waited for beside them:
        // taking it in line would wait for all of them first.
        while (!buffered(need))
            if (failed_ || !idle(false))
                return false;
        const plat::fd_t dir = t_.received.fd(p.dir);
        if (dir == plat::NO_FD)
            return false;
        if (!writers_)
            writers_ = std::make_unique<Writers>(writer_count_);
        // While the directory stays the same, its handle is shared by its files' jobs.
        if (dir_handle_of_ != p.dir || !started_lane_)
            ++lane_;
        started_lane_ = true;
        if (!p.dir) {
            dir_handle_.reset();
        } else if (dir_handle_of_ != p.dir || !dir_handle_) {
            Fd copy(plat::duplicate(dir));
            if (copy.fd < 0)
                return false;
            dir_handle_ = std::make_shared<Fd>(std::move(copy));
        }
        dir_handle_of_ = p.dir;
        while (!flights_.empty() && (flight_bytes_ + need + flight_cost(p) > WRITERS_BYTES ||
                                     flight_files_ >= max_flight_files_))
            settle_one(true);
        // A writer's file is written in place under the writing mark, named from the start.
        p.plan.unnamed = false;
        auto job = std::make_unique<WriteJob>();
        job->dir_handle = p.dir ? dir_handle_ : nullptr;
        job->dir = p.dir ? dir_handle_->fd : dir;
        job->name = p.name;
        job->plan = p.plan;
        job->wire_mode = t_.extras ? mode : 0;
        job->creation_mask = t_.creation_mask;
        if (!spare_data_.empty()) {
            job->data = std::move(spare_data_.back());
            spare_data_.pop_back();
        }
        job->data.assign(reinterpret_cast<const char*>(&in_[in_pos_]),
                         static_cast<std::size_t>(size));
        in_pos_ += static_cast<std::size_t>(size);
        if (t_.extras) {
            job->check_digest = true;
            take(job->sent.data(), DIGEST_SIZE);
        }
        flight_bytes_ += need + flight_cost(p);
        ++flight_files_;
        flying_.insert(flying_key(p.dir, p.name.c_str()));
        Flight f;
        f.p = std::move(p);
        f.job = std::move(job);
        flights_.push_back(std::move(f));
        writers_->start(flights_.back().job.get(), lane_);
        // Lines held behind this file now wait behind it with the writers.
        release_held();
        settle_flights(false);
        return true;
    }

    // What a file with the writers takes beside its data: its entries here and with them,
    // its name in each, and what the allocator adds.
    static std::size_t flight_cost(const Pending& p) {
        return sizeof(Flight) + sizeof(WriteJob) + 3 * p.name.size() + 128;
    }

    static std::string flying_key(const DirRef& dir, const char* name) {
        const ReceivedDir* at = dir.get();
        std::string key(reinterpret_cast<const char*>(&at), sizeof at);
        key += name;
        return key;
    }

    // Whether `need` bytes are in the buffer, after taking what the channel has now.
    bool buffered(std::size_t need) {
        if (need > in_.size())
            return false;
        while (in_len_ - in_pos_ < need) {
            if (failed_)
                return false;
            if (in_.size() - in_pos_ < need) {
                std::memmove(in_.data(), &in_[in_pos_], in_len_ - in_pos_);
                in_len_ -= in_pos_;
                in_pos_ = 0;
            }
            // The sending end waits for these answers before it sends more data.
            if (out_done_ < out_.size())
                flush_answers(false);
            plat::Io io = t_.channel->receive(&in_[in_len_], in_.size() - in_len_, false);
            if (io.status == plat::Io::WouldBlock)
                return false;
            if (!io.done()) {
                // Told once the part that is here is written, as a file written in line tells.
                failed_.emplace(io, plat::error());
                return false;
            }
            in_len_ += static_cast<std::size_t>(io.count);
        }
        return true;
    }

    // The oldest file with the writers, once written, told in its place with what follows it.
    // False when none is done (wait: waits for it).
    bool settle_one(bool wait) {
        Flight& head = flights_.front();
        if (!wait && !writers_->done(head.job.get()))
            return false;
        writers_->wait(head.job.get());
        Flight f = std::move(head);
        flights_.pop_front();
        flight_bytes_ -=
            f.job->data.size() + (t_.extras ? DIGEST_SIZE : std::size_t(0)) + flight_cost(f.p);
        --flight_files_;
        flying_.erase(flying_.find(flying_key(f.p.dir, f.p.name.c_str())));
        in_data_ = true;
        report_written(f.p, *f.job);
        // Its room serves a later file: thousands of allocations and frees of a file's size
        // in a row are slow where the allocator's per-thread cache holds a few.
        if (f.job->data.capacity() <= SPARE_DATA && spare_data_.size() < SPARE_DATAS)
            spare_data_.push_back(std::move(f.job->data));
        f.job.reset();
        // The lines and directory ends behind it, up to the next file.
        while (!flights_.empty() && flights_.front().p.is_line()) {
            Pending line = std::move(flights_.front().p);
            flights_.pop_front();
            if (line.end_of)
                apply_deferred_end(line);
            else
                print_line(t_, line.stream, line.line);
        }
        in_data_ = false;
        return true;
    }

    void settle_flights(bool all) {
        while (!flights_.empty() && settle_one(all)) {
        }
    }

    // What receive_data would have said of a file that a writer wrote.
    void report_written(Pending& p, WriteJob& job) {
        const std::string shown = printable_name(p.name.c_str());
        const uint64_t errors_before = t_.reported;
        const bool opened = report_opened(t_, job.opened, job.is_open, shown, p.dir.get());
        if (opened) {
            progress_start(t_, p.name.c_str(), p.size, 0);
            if (job.write_error) {
                plat::set_error(job.write_error);
                report_error(t_, "Cannot write file '%s'", shown.c_str());
            }
            if (p.size > 0)
                progress_add(t_, static_cast<uint32_t>(p.size));
        } else {
            overall_file_ended(t_, 0);
        }
        if (!t_.extras) {
            if (opened) {
                if (job.write_error)
                    progress_abandon(t_);
                else
                    progress_finish(t_);
                if (job.close_error) {
                    plat::set_error(job.close_error);
                    report_error(t_, "Cannot write file '%s'", shown.c_str());
                } else if (job.times_error) {
                    plat::set_error(job.times_error);
                    report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
                }
            }
            return;
        }
        if (opened) {
            // A file that failed gets no Completed line for bytes it did not get.
            if (job.write_error)
                progress_abandon(t_);
            else
                progress_finish(t_);
            if (job.times_error) {
                plat::set_error(job.times_error);
                report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
            }
        }
        if (job.digest_differs) {
            Fd kept = std::move(job.kept);
            if (again_.size() < descriptor_share(MAX_AGAIN)) {
                log_line(t_,
                         "--- Digest of '%s' differs from the sent file's: receiving it again "
                         "from its start\n",
                         shown.c_str());
                overall_file_again(t_, p.size);
                if (!plat::truncate(kept.fd, 0)) {
                    report_error(t_, "Cannot write file '%s'", shown.c_str());
                    outcome(OUTCOME_FAILED, t_.last_error_text);
                    return;
                }
                p.file = std::move(kept);
                p.plan.verify = false;
                again_.push_back(std::move(p));
                outcome(OUTCOME_DIFFERS);
                return;
            }
            report_error_text(t_, "Content differs from the sent file", "Cannot write file '%s'",
                              shown.c_str());
            plat::truncate(kept.fd, 0);
            kept.reset();
        }
        if (job.close_error) {
            plat::set_error(job.close_error);
            report_error(t_, "Cannot write file '%s'", shown.c_str());
        }
        const bool failed = t_.reported > errors_before;
        outcome(failed ? OUTCOME_FAILED : OUTCOME_STORED,
                failed ? t_.last_error_text : std::string());
    }

    void apply_deferred_end(Pending& entry) {
        --deferred_ends_;
        apply_dir_end(entry.end_of, entry.end_handle, entry.end_error);
    }

    // Lines held at the head of the queue: out now, or behind the files with the writers.
    void release_held() {
        while (!queue_.entries.empty() && queue_.entries.front().is_line()) {
            Pending line = std::move(queue_.entries.front());
            queue_.entries.pop_front();
            if (!flights_.empty()) {
                Flight f;
                f.p = std::move(line);
                flights_.push_back(std::move(f));
            } else if (line.end_of) {
                apply_deferred_end(line);
            } else {
                print_line(t_, line.stream, line.line);
            }
        }
    }

    // A directory whose last file is in: its time and mode now, or, while files are with the
    // writers, in the place where its lines would come.
    void end_dir(const DirRef& dir) {
        // Each waiting end holds a handle: past a few, the writers are waited for instead.
        if (!flights_.empty() && deferred_ends_ >= max_deferred_ends_)
            settle_flights(true);
        if (flights_.empty()) {
            apply_dir_end(dir);
            return;
        }
        Pending entry;
        entry.stream = log_out(t_);
        entry.end_of = dir;
        // Opened now, while the directory is at hand (later it may have to be found again).
        entry.end_handle = Fd(plat::open_listable(t_.received.fd(dir), "."));
        entry.end_error = plat::error();
        ++deferred_ends_;
        if (!queue_.entries.empty() && !in_data_) {
            queue_.entries.push_back(std::move(entry));
            check_ahead();
        } else {
            Flight f;
            f.p = std::move(entry);
            flights_.push_back(std::move(f));
        }
    }

    // A file's data, `count` bytes, and between two Ferrik ends its digest, compared with the
    // whole file's as it is here (a part that was here before included), and its outcome.
    void receive_data(Pending& p, int64_t count, int32_t mode, bool again) {
        // The answers so far let the sending end go on while this file comes.
        flush_answers(false);
        in_data_ = true;
        const std::string shown = printable_name(p.name.c_str());
        const int dir = t_.received.fd(p.dir);
        const uint64_t errors_before = t_.reported;
        const bool verify = p.plan.verify && !again;
        const int64_t from = again ? 0 : p.plan.offset;
        Fd file;
        if (again) {
            file = std::move(p.file);
            if (!plat::seek(file.fd, 0)) {
                report_error(t_, "Cannot write file '%s'", shown.c_str());
                file.reset();
            }
        } else
            file = open_planned(t_, dir, p.name.c_str(), p.plan, shown, t_.extras ? mode : 0,
                                p.dir.get());
        NameWhatCame named(file, dir, p.name.c_str(), p.plan.unnamed);
        FileWriter writer(t_, file.fd, shown);
        bool readable = true;
        std::optional<WritingThread> behind;
        if (file.fd < 0) {
            writer.discard();
        } else {
            if (t_.extras && p.size >= FOLLOW_SIZE && t_.progress.rate_limit <= 0) {
                behind.emplace(file.fd, from);
                writer.write_behind(&*behind);
            } else if (t_.extras) {
                digest_.reset();
                readable =
                    from == 0 || digest_file(digest_, file.fd, 0, from, t_.buffer, BLOCK_SIZE);
                writer.digest_into(&digest_, from);
            }
            if (!verify)
                progress_start(t_, p.name.c_str(), p.size, from);
        }
        take_data(writer, count, file.fd >= 0);
        writer.drain();
        if (file.fd < 0)
            overall_file_ended(t_, 0);
        if (!t_.extras) {
            if (file.fd >= 0)
                finish_received_file(t_, file, dir, p.name.c_str(), p.value, p.plan.unnamed, writer,
                                     shown);
            done_with_data();
            return;
        }
        // Its times before its digest comes: a file complete in size has them whatever comes
        // next; one that turns out to differ is emptied, which makes it a correct start again.
        Fd kept;
        if (file.fd >= 0 && !verify)
            finish_received_file(t_, file, dir, p.name.c_str(), p.value, p.plan.unnamed, writer,
                                 shown, &kept);
        else
            kept = std::move(file);
        DigestBytes sent{};
        take(sent.data(), DIGEST_SIZE);
        int32_t result = OUTCOME_STORED;
        DigestBytes here = digest_.value();
        if (behind && !behind->digest(here))
            readable = false;
        behind.reset();
        if (kept.fd >= 0 && !writer.failed() && !(readable && here == sent)) {
            if (!again && again_.size() < descriptor_share(MAX_AGAIN)) {
                log_line(t_,
                         "--- Digest of '%s' differs from the sent file's: receiving it again "
                         "from its start\n",
                         shown.c_str());
                if (!verify)
                    overall_file_again(t_, p.size);
                if (!plat::truncate(kept.fd, 0)) {
                    report_error(t_, "Cannot write file '%s'", shown.c_str());
                    outcome(OUTCOME_FAILED, t_.last_error_text);
                    done_with_data();
                    return;
                }
                p.file = std::move(kept);
                p.plan.verify = false;
                again_.push_back(std::move(p));
                outcome(OUTCOME_DIFFERS);
                done_with_data();
                return;
            }
            // What is there is not the sent file, nor a prefix of it: nothing stays.
            report_error_text(t_, "Content differs from the sent file", "Cannot write file '%s'",
                              shown.c_str());
            plat::truncate(kept.fd, 0);
            kept.reset();
        } else if (verify && kept.fd >= 0 && !writer.failed()) {
            log_skipped_file(t_, shown, p.size);
            // The same file: with the sent time, so that the next transfer needs no digest.
            result = OUTCOME_SAME;
            if (p.value > 0 && !plat::set_times(kept.fd, {p.value, 0}, {p.value, 0})) {
                report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
                result = OUTCOME_FAILED;
            }
            kept.reset();
        }
        if (kept.fd >= 0 && !plat::close(kept.release()) && !writer.failed()) {
            report_error(t_, "Cannot write file '%s'", shown.c_str());
            // Data that did not reach the disk must not look complete to the next transfer.
            plat::touch_at(dir, p.name.c_str());
        }
        if (result == OUTCOME_STORED && t_.reported > errors_before)
            result = OUTCOME_FAILED;
        outcome(result, result == OUTCOME_FAILED ? t_.last_error_text : std::string());
        done_with_data();
    }

    void take_data(FileWriter& writer, int64_t size, bool shown) {
        for (int64_t left = size; left > 0;) {
            t_.throw_if_stopped();
            int64_t n = in_len_ - in_pos_;
            if (n > 0) {
                n = n < left ? n : left;
                // The same for the bytes that came ahead of their turn.
                if (t_.progress.rate_limit > 0 && n > pace_block(t_))
                    n = pace_block(t_);
                writer.write(&in_[in_pos_], n);
                in_pos_ += static_cast<std::size_t>(n);
            } else if (writer.zero_copy(left)) {
                n = writer.splice_from(left);
            } else if (writer.failed() || left >= BLOCK_SIZE || t_.progress.rate_limit > 0) {
                const int64_t block = pace_block(t_);
                n = receive(t_.buffer, left < block ? left : block);
                writer.write(t_.buffer, n);
            } else {
                fill(); // a small rest: take what follows it too
                continue;
            }
            if (n == 0) {
                if (!outcomes_.empty()) {
                    release_outcomes();
                    flush_answers(false);
                }
                wait_channel(t_, *t_.channel,
                             out_done_ < out_.size() ? short(plat::READABLE | plat::WRITABLE)
                                                     : short(plat::READABLE));
                continue;
            }
            if (shown)
                progress_add(t_, static_cast<uint32_t>(n));
            left -= n;
        }
    }

    void done_with_data() {
        in_data_ = false;
        // Lines held behind this file go out now, up to the next file.
        release_held();
    }

    // The sending end left the current directory; it gets its time and mode once the files
    // announced in it are in (new ones change its time), at once where none waits.
    void dir_end(const DirRef& dir, int32_t time, int32_t mode) {
        dir->ended = true;
        dir->end_time = time;
        dir->end_mode = mode;
        if (dir->pending == 0)
            end_dir(dir);
    }

    // On its own handle, so that nothing swapped in under its name is touched.
    void apply_dir_end(const DirRef& dir) {
        Fd handle(plat::open_listable(t_.received.fd(dir), "."));
        apply_dir_end(dir, handle, plat::error());
    }

    // handle: opened for it, else open_error tells why not.
    void apply_dir_end(const DirRef& dir, Fd& handle, int open_error) {
        const int32_t time = dir->end_time, mode = dir->end_mode;
        const std::string shown = printable_name(dir->name.c_str());
        if (handle.fd < 0) {
            plat::set_error(open_error);
            report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
            return;
        }
        if (!apply_mode(t_, handle.fd, mode))
            report_error(t_, "Cannot set permissions on '%s'", shown.c_str());
        if (time <= 0)
            return;
        const plat::Time at{time, 0};
        if (plat::set_times(handle.fd, at, at))
            return;
        // A system whose directory handles cannot take times: by name, from the parent.
        if (!plat::HAS_MODES &&
            plat::set_times_at(t_.received.fd(dir->parent), dir->name.c_str(), at, at))
            return;
        report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
    }

    // The file that carried the offer was skipped as complete in size before the digests could
    // be compared: compared now, and sent again where they differ. A larger copy goes again
    // whatever its digest.
    void verify_first(const DigestBytes& sent, bool larger) {
        TransferState::OfferedFile& o = t_.offered_file;
        const std::string shown = printable_name(o.name.c_str());
        const plat::fd_t dir = t_.received.fd(o.dir);
        Fd file(dir == plat::NO_FD ? plat::NO_FD : plat::open_write(dir, o.name.c_str(), false));
        plat::FileInfo info;
        bool busy = false;
        if (file.fd < 0 || !plat::stat(file.fd, info) || info.kind != plat::Kind::Regular ||
            info.size != (larger ? o.found_size : o.size) || !plat::try_lock(file.fd, busy)) {
            if (busy || (file.fd >= 0 && info.kind == plat::Kind::Regular))
                report_error_text(t_, "Changed since it was answered for", "Cannot open file '%s'",
                                  shown.c_str());
            else
                report_error(t_, "Cannot open file '%s'", shown.c_str());
            outcome(OUTCOME_FAILED, t_.last_error_text);
            return;
        }
        Digest here;
        if (!larger && digest_file(here, file.fd, 0, o.size, t_.buffer, BLOCK_SIZE) &&
            here.value() == sent) {
            // The same file: with the sent time, so that the next transfer needs no digest.
            if (o.value > 0 && !plat::set_times(file.fd, {o.value, 0}, {o.value, 0})) {
                report_error(t_, "Cannot set modification time on '%s'", shown.c_str());
                outcome(OUTCOME_FAILED, t_.last_error_text);
                return;
            }
            outcome(OUTCOME_STORED);
            return;
        }
        if (larger)
            log_line(t_,
                     "--- '%s' is larger here than the sent file: receiving it again from its "
                     "start\n",
                     shown.c_str());
        else
            log_line(t_,
                     "--- Digest of '%s' differs from the sent file's: receiving it again "
                     "from its start\n",
                     shown.c_str());
        overall_file_again(t_, o.size);
        if (!plat::truncate(file.fd, 0)) {
            report_error(t_, "Cannot write file '%s'", shown.c_str());
            outcome(OUTCOME_FAILED, t_.last_error_text);
            return;
        }
        t_.written.insert({info.dev, info.ino}, info.links, o.dir.get());
        Pending p;
        p.name = o.name;
        p.size = o.size;
        p.value = o.value;
        p.dir = o.dir;
        p.file = std::move(file);
        again_.push_back(std::move(p));
        outcome(larger ? OUTCOME_LARGER : OUTCOME_DIFFERS);
    }

    // The mode and digest of the file that carried the offer, which came the one-answer way.
    void on_first() {
        HeaderBlock block;
        take(block.bytes, HeaderBlock::SIZE);
        int32_t mode = 0;
        int64_t size = 0;
        const int32_t type = decode_header(block, nullptr, &mode, &size, nullptr);
        TransferState::OfferedFile& o = t_.offered_file;
        if (type != HDR_FIRST || (size != 0 && size != int64_t(DIGEST_SIZE)) ||
            (size == 0 && !o.skipped))
            unexpected(type);
        DigestBytes sent{};
        if (size > 0)
            take(sent.data(), DIGEST_SIZE);
        if (o.skipped) {
            // Between two Ferrik ends a file is the same when size and time agree.
            const bool larger = o.found_size > o.size;
            const bool other_time = o.value <= 0 || o.found_time != o.value;
            if (!o.failed && o.complete && size > 0 && (larger || t_.checksum || other_time))
                verify_first(sent, larger);
            else
                outcome(o.failed ? OUTCOME_FAILED : OUTCOME_STORED, o.error_text);
            return;
        }
        const std::string shown = printable_name(o.name.c_str());
        const uint64_t errors_before = t_.reported;
        if (o.failed) {
            outcome(OUTCOME_FAILED, o.error_text);
            return;
        }
        if (!apply_mode(t_, o.file.fd, mode))
            report_error(t_, "Cannot set permissions on '%s'", shown.c_str());
        if (!o.digest_known || o.digest != sent) {
            log_line(t_,
                     "--- Digest of '%s' differs from the sent file's: receiving it again "
                     "from its start\n",
                     shown.c_str());
            overall_file_again(t_, o.size);
            if (!plat::truncate(o.file.fd, 0)) {
                report_error(t_, "Cannot write file '%s'", shown.c_str());
                outcome(OUTCOME_FAILED, t_.last_error_text);
                return;
            }
            Pending p;
            p.name = o.name;
            p.size = o.size;
            p.value = o.value;
            p.dir = o.dir;
            p.file = std::move(o.file);
            again_.push_back(std::move(p));
            outcome(OUTCOME_DIFFERS);
            return;
        }
        outcome(t_.reported > errors_before ? OUTCOME_FAILED : OUTCOME_STORED,
                t_.reported > errors_before ? t_.last_error_text : std::string());
    }

    // Some bytes straight from the channel; 0 when it has none now.
    int64_t receive(void* to, int64_t length) {
        if (failed_) {
            plat::set_error(failed_->second);
            receive_failed(t_, failed_->first);
        }
        plat::Io io = t_.channel->receive(to, static_cast<std::size_t>(length), false);
        if (io.status == plat::Io::WouldBlock)
            return 0;
        if (!io.done())
            receive_failed(t_, io);
        return io.count;
    }

    // Exactly `length` bytes of the stream.
    void take(void* to, std::size_t length) {
        while (in_len_ - in_pos_ < length)
            fill();
        std::memcpy(to, &in_[in_pos_], length);
        in_pos_ += length;
    }

    // More of the stream into the buffer; blocks until some came, sending answers meanwhile.
    void fill() {
        if (in_pos_ > 0) {
            std::memmove(in_.data(), &in_[in_pos_], in_len_ - in_pos_);
            in_len_ -= in_pos_;
            in_pos_ = 0;
        }
        for (;;) {
            // A peer that sends and never reads gets no more read from it than it takes.
            flush_answers(out_.size() - out_done_ > MAX_ANSWERS_UNSENT);
            int64_t n = receive(&in_[in_len_], static_cast<int64_t>(in_.size() - in_len_));
            if (n > 0) {
                in_len_ += static_cast<std::size_t>(n);
                return;
            }
            idle(true);
        }
    }

    // Nothing to read now: the outcomes of what the writers have done go, and while they have
    // more, the oldest is waited for (its outcome may be what the sending end waits for);
    // else the channel, or false where that is not wanted.
    bool idle(bool may_wait) {
        settle_flights(false);
        if (!outcomes_.empty()) {
            release_outcomes();
            flush_answers(false);
            return true;
        }
        if (!flights_.empty()) {
            settle_one(true);
            settle_flights(false);
            return true;
        }
        if (!may_wait)
            return false;
        wait_channel(t_, *t_.channel,
                     out_done_ < out_.size() ? short(plat::READABLE | plat::WRITABLE)
                                             : short(plat::READABLE));
        return true;
    }

    // Sends what the socket takes of the answers; with `all`, waits until every one is out.
    void flush_answers(bool all) {
        // Outcomes go along with answers that go anyway.
        if (!outcomes_.empty() && (all || out_done_ < out_.size()))
            release_outcomes();
        while (out_done_ < out_.size()) {
            plat::Io io = t_.channel->send(out_.data() + out_done_, out_.size() - out_done_, false);
            if (io.done()) {
                out_done_ += static_cast<std::size_t>(io.count);
            } else if (io.status == plat::Io::WouldBlock) {
                if (!all) {
                    // What went is dropped, or answers that keep coming would keep it all.
                    if (out_done_ >= SENT_KEPT) {
                        out_.erase(0, out_done_);
                        out_done_ = 0;
                    }
                    return;
                }
                wait_channel(t_, *t_.channel, plat::WRITABLE);
            } else {
                fatal_error(t_, "Sending data");
            }
        }
        out_.clear();
        out_done_ = 0;
    }

    TransferState& t_;
    std::vector<unsigned char> in_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    std::string out_;
    std::size_t out_done_ = 0;
    std::string outcomes_; // not yet in out_
    HeldQueue<Pending> queue_;
    // Files whose digest differed, in the order their second sending comes.
    std::deque<Pending> again_;
    Digest digest_;
    int skip_depth_ = 0;
    bool in_data_ = false;
    bool end_seen_ = false; // an end that came ahead of files asked again
    std::string name_;      // of the header just read
    std::string name_rest_; // what came of the next header's name ahead of it
    // The directory known to take new files.
    DirRef writable_;
    bool writable_known_ = false;
    // A failure of the channel found while looking ahead, told at the next receive.
    std::optional<std::pair<plat::Io, int>> failed_;
    const std::size_t writer_count_ = writer_threads(t_.progress.rate_limit > 0, t_.writers);
    const std::size_t max_flight_files_ = descriptor_share(WRITERS_FILES);
    std::deque<Flight> flights_;
    std::vector<std::string> spare_data_;         // the room of written files' data, for the next
    std::unordered_multiset<std::string> flying_; // their directories and names
    std::size_t flight_bytes_ = 0, flight_files_ = 0;
    std::shared_ptr<Fd> dir_handle_; // a copy of the handle of dir_handle_of_, for the jobs
    DirRef dir_handle_of_;
    std::size_t deferred_ends_ = 0;
    const std::size_t max_deferred_ends_ = descriptor_share(64);
    std::size_t lane_ = 0; // of the directory of the last file handed over
    bool started_lane_ = false;
    std::unique_ptr<Writers> writers_; // last: its threads end before what they use goes
};

} // namespace

void stream_receive(TransferState& t) {
    StreamReceiver receiver(t);
    receiver.run();
}

} // namespace engine
