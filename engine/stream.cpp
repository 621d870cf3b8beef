// SPDX-License-Identifier: MIT
#include "engine/stream.h"

#include "engine/errors.h"
#include "engine/log.h"
#include "engine/progress.h"
#include "engine/protocol.h"
#include "engine/pump.h"

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace engine {

namespace {

// The window: deep enough for well over 100 ms of round trip at 20,000 files a second, and
// bounded in memory and descriptors however long the tree.
constexpr int64_t WINDOW_ITEMS = 8192;    // announcements without their answer yet
constexpr int64_t SMALL_FILE = 64 * 1024; // read when announced, so no descriptor waits
constexpr int64_t MAX_BUFFERED = 2 << 20; // bytes of small files waiting for their answers
constexpr int64_t MAX_OPEN = 64;          // larger files open, waiting for their answers
constexpr std::size_t OUT_FLUSH = 256 * 1024;
constexpr std::size_t OUT_CAP = 1 << 20;
// What a receiving end takes from a peer that announces without end and never reads.
constexpr std::size_t MAX_AHEAD = 65536;
constexpr std::size_t MAX_ANSWERS_UNSENT = 8 << 20;
constexpr std::size_t IN_BUFFER = 256 * 1024;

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
    }
    ~StreamSender() { t_.channel->set_blocking(true); }
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    void send_walk(Walker& walker) {
        Announcement a;
        for (;;) {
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

    void finish() {
        for (;;) {
            apply_answers();
            if (queue_.entries.empty() && !data_.active && out_done_ == out_.size())
                return;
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
    };
    struct Answer {
        int32_t type;
        int64_t offset;
    };
    // The data of the head file, on its way from its descriptor.
    struct Data {
        bool active = false;
        int64_t left = 0;
        int64_t from = -1; // a small file's: where its content goes on; -1: from the pump
    };

    bool window_full() const {
        return awaiting_ >= WINDOW_ITEMS || buffered_ >= max_buffered_ ||
               open_files_ >= max_open_ || out_.size() - out_done_ + later_.size() >= OUT_CAP ||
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

    void announce(Announcement& a, Walker& walker) {
        Item item;
        item.name = a.name;
        if (a.kind == Announcement::Up) {
            item.kind = Item::Up;
            put_header(HDR_UP, 0, 0, nullptr);
        } else if (a.kind == Announcement::Dir) {
            item.kind = Item::Dir;
            put_header(HDR_DIR, 0, 0, a.name.c_str());
            walker.enter(std::move(a.frame));
            ++awaiting_;
        } else {
            item.kind = Item::File;
            item.size = a.info.size;
            if (item.size <= SMALL_FILE) {
                read_small(a.file.fd, item);
                buffered_ += item.size;
            } else {
                item.file = std::move(a.file);
                ++open_files_;
            }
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
        while (!queue_.entries.empty() && !data_.active) {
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
            if (answers_.empty())
                return;
            Answer answer = answers_.front();
            answers_.pop_front();
            const std::string shown = printable_name(head.name.c_str());
            if (skip_depth_ > 0) {
                // Inside a declined directory, which the other conversation never enters.
                if (head.kind == Item::Dir)
                    ++skip_depth_;
                drop_head();
            } else if (head.kind == Item::Dir) {
                if (answer.type == HDR_SKIP) {
                    log_line(t_, "--- Skipping directory '%s'\n", shown.c_str());
                    skip_depth_ = 1;
                } else {
                    log_line(t_, ">>> Entering directory '%s'\n", shown.c_str());
                }
                drop_head();
            } else if (answer.type == HDR_SKIP) {
                log_skipped_file(t_, shown);
                drop_head();
            } else {
                start_data(head, answer.offset, shown);
            }
        }
    }

    void drop_head() {
        Item& head = queue_.entries.front();
        if (head.kind == Item::File) {
            if (head.file.fd >= 0)
                --open_files_;
            else
                buffered_ -= head.size;
        }
        queue_.entries.pop_front();
    }

    void start_data(Item& head, int64_t offset, const std::string& shown) {
        // The pump checks the offset of a file read from its descriptor; a small one's here.
        if (head.file.fd >= 0)
            pump_.emplace(t_, head.file.fd, offset, head.size, shown);
        else
            check_answered_offset(t_, offset, head.size, shown);
        const int64_t left = head.size - offset;
        put_header(HDR_DATA, 0, left, nullptr);
        progress_start(t_, head.name.c_str(), head.size, offset);
        if (head.file.fd >= 0) {
            data_ = {true, left, -1};
            if (left == 0)
                end_data();
            return;
        }
        if (head.read_error > 0) {
            plat::set_error(head.read_error);
            fatal_error(t_, "Cannot read file '%s'", shown.c_str());
        }
        if (head.read_error < 0)
            fatal_error_text(t_, "File became shorter while being sent", "Cannot read file '%s'",
                             shown.c_str());
        if (t_.progress.rate_limit > 0 && left > 0) {
            // Paced as it goes out, not as it is queued: the display and the "Completed"
            // line follow what the peer can have.
            data_ = {true, left, offset};
            return;
        }
        for (int64_t at = offset; at < head.size;) {
            int64_t n = head.size - at < BLOCK_SIZE ? head.size - at : BLOCK_SIZE;
            put(head.content.data() + at, static_cast<std::size_t>(n));
            progress_add(t_, static_cast<uint32_t>(n));
            at += n;
        }
        progress_finish(t_);
        drop_head();
    }

    void end_data() {
        data_.active = false;
        pump_.reset();
        progress_finish(t_);
        drop_head();
        out_.append(later_);
        later_.clear();
    }

    // Moves some of the head file's data; false when the socket takes nothing now.
    bool send_data() {
        Item& head = queue_.entries.front();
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
            if (!pump_->sent())
                out_.append(reinterpret_cast<const char*>(t_.buffer), static_cast<std::size_t>(n));
        }
        data_.left -= n;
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
            if (!io.done())
                receive_failed(t_, io);
            got = true;
            in_len_ += static_cast<std::size_t>(io.count);
            std::size_t at = 0;
            for (; in_len_ - at >= HeaderBlock::SIZE; at += HeaderBlock::SIZE) {
                HeaderBlock block;
                std::memcpy(block.bytes, in_ + at, HeaderBlock::SIZE);
                Answer answer{};
                answer.type = decode_header(block, nullptr, nullptr, &answer.offset, nullptr);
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
    unsigned char in_[HeaderBlock::SIZE * 64];
    std::size_t in_len_ = 0;
};

void StreamSenderDeleter::operator()(StreamSender* s) const {
    delete s;
}

void stream_send_item(TransferState& t, Walker& walker) {
    if (!t.sender)
        t.sender.reset(new StreamSender(t));
    t.sender->send_walk(walker);
}

void stream_finish(TransferState& t) {
    if (!t.sender)
        return;
    t.sender->finish();
    t.sender.reset();
}

// ---- the receiving end --------------------------------------------------------------------

namespace {

class StreamReceiver {
  public:
    explicit StreamReceiver(TransferState& t)
        : t_(t), in_(IN_BUFFER), queue_(
                                     t, [this] { return !in_data_; }, [this] { check_ahead(); }) {
        t_.channel->set_blocking(false);
    }
    ~StreamReceiver() { t_.channel->set_blocking(true); }
    StreamReceiver(const StreamReceiver&) = delete;
    StreamReceiver& operator=(const StreamReceiver&) = delete;

    void run() {
        for (;;) {
            t_.throw_if_stopped();
            HeaderBlock block;
            take(block.bytes, HeaderBlock::SIZE);
            int32_t value = 0;
            int64_t size = 0;
            int32_t type = decode_header(block, nullptr, &value, &size, t_.received_name);
            switch (type) {
            case HDR_FILE:
                on_file(value, size);
                break;
            case HDR_DIR:
                on_dir();
                break;
            case HDR_UP:
                if (skip_depth_ > 0)
                    --skip_depth_;
                else
                    t_.received.leave();
                break;
            case HDR_DATA:
                if (!queue_.entries.empty()) {
                    on_data(size);
                    break;
                }
                unexpected(type);
            case HDR_END:
                if (!queue_.entries.empty())
                    unexpected(type);
                flush_answers(true);
                return;
            default:
                unexpected(type);
            }
        }
    }

  private:
    struct Pending : HeldLine {
        std::string name;
        int64_t size = 0;
        int32_t value = 0;
        FilePlan plan;
        DirRef dir; // also once the sender has left it
    };

    [[noreturn]] void unexpected(int32_t type) {
        plat::set_error(EPROTO);
        fatal_error(t_, "Unexpected header type (%d)", type);
    }

    void check_ahead() const {
        if (queue_.entries.size() > MAX_AHEAD)
            fatal_error_text(t_, "Too many items announced ahead", "Receiving data");
    }

    void answer(int32_t type, int64_t offset = 0) {
        HeaderBlock block = make_header(type, 0, offset, nullptr);
        out_.append(reinterpret_cast<const char*>(block.bytes), HeaderBlock::SIZE);
    }

    void on_file(int32_t value, int64_t size) {
        const char* name = t_.received_name;
        const std::string shown = printable_name(name);
        FilePlan plan;
        if (!plan_received_file(t_, name, size, value, skip_depth_ > 0, shown, plan)) {
            answer(HDR_SKIP);
            return;
        }
        const DirRef& where = t_.received.current();
        const int dir = t_.received.fd(where);
        // Whether new files can be made here is asked once per directory, not per file.
        const bool known = plan.create && writable_known_ && where == writable_;
        if (!probe_planned(t_, dir, name, plan, shown, known)) {
            answer(HDR_SKIP);
            return;
        }
        if (plan.create) {
            writable_ = where;
            writable_known_ = true;
        }
        answer(HDR_ACCEPT, plan.offset);
        Pending p;
        p.name = name;
        p.size = size;
        p.value = value;
        p.plan = plan;
        p.dir = where;
        queue_.entries.push_back(std::move(p));
        check_ahead();
    }

    void on_dir() {
        const char* name = t_.received_name;
        if (skip_depth_ > 0) {
            ++skip_depth_;
            answer(HDR_SKIP);
            return;
        }
        // What a declined directory holds comes all the same: it is answered and dropped.
        if (!acceptable_name(name)) {
            skip_depth_ = 1;
            answer(HDR_SKIP);
            return;
        }
        const std::string shown = printable_name(name);
        if (!plat::name_holdable(name) || !t_.received.enter(name)) {
            report_error(t_, "Cannot change to dir '%s'", shown.c_str());
            skip_depth_ = 1;
            answer(HDR_SKIP);
            return;
        }
        log_line(t_, ">>> Entering directory '%s'\n", shown.c_str());
        answer(HDR_ACCEPT);
    }

    void on_data(int64_t size) {
        Pending p = std::move(queue_.entries.front());
        queue_.entries.pop_front();
        if (size != p.size - p.plan.offset)
            fatal_error_text(t_, "Data does not match the announced size", "Receiving data");
        // The answers so far let the sending end go on while this file comes.
        flush_answers(false);
        in_data_ = true;
        const std::string shown = printable_name(p.name.c_str());
        const int dir = t_.received.fd(p.dir);
        Fd file = open_planned(t_, dir, p.name.c_str(), p.plan, shown);
        FileWriter writer(t_, file.fd, shown);
        if (file.fd < 0)
            writer.discard();
        else
            progress_start(t_, p.name.c_str(), p.size, p.plan.offset);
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
                wait_channel(t_, *t_.channel, plat::READABLE);
                continue;
            }
            if (file.fd >= 0)
                progress_add(t_, static_cast<uint32_t>(n));
            left -= n;
        }
        if (file.fd >= 0)
            finish_received_file(t_, file, dir, p.name.c_str(), p.value, writer, shown);
        in_data_ = false;
        // Lines held behind this file go out now, up to the next file.
        queue_.release_lines(true);
    }

    // Some bytes straight from the channel; 0 when it has none now.
    int64_t receive(void* to, int64_t length) {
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
            wait_channel(t_, *t_.channel,
                         out_done_ < out_.size() ? short(plat::READABLE | plat::WRITABLE)
                                                 : short(plat::READABLE));
        }
    }

    // Sends what the socket takes of the answers; with `all`, waits until every one is out.
    void flush_answers(bool all) {
        while (out_done_ < out_.size()) {
            plat::Io io = t_.channel->send(out_.data() + out_done_, out_.size() - out_done_, false);
            if (io.done()) {
                out_done_ += static_cast<std::size_t>(io.count);
            } else if (io.status == plat::Io::WouldBlock) {
                if (!all)
                    return;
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
    HeldQueue<Pending> queue_;
    int skip_depth_ = 0;
    bool in_data_ = false;
    // The directory known to take new files.
    DirRef writable_;
    bool writable_known_ = false;
};

} // namespace

void stream_receive(TransferState& t) {
    StreamReceiver receiver(t);
    receiver.run();
}

} // namespace engine
