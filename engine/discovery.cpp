// SPDX-License-Identifier: MIT
// Announcing a listening end on the local network, and hearing the others.
#include "engine/discovery.h"

#include "engine/platform/datagram.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace engine {

// Sends and reads small datagrams over IPv4 broadcast and an IPv6 multicast group, so that ends on
// one network find each other without a server. Announcer runs a thread that repeats one prebuilt
// announcement every two seconds and answers queries at a limited rate. Hearing is the other side:
// it asks, takes announcements and answers, and keeps one entry per instance id. find_peers drives
// it once for a fixed time; PeerWatch drives it in rounds on a thread and publishes the list under
// a mutex. Both threads end by a signalled wake and a join in the destructor.
const uint8_t DISCOVERY_GROUP[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x21, 0, 0xfe};

namespace {

constexpr uint8_t MAGIC[4] = {'F', 'R', 'K', 'P'};
constexpr uint8_t VERSION = 1;
constexpr int64_t ANNOUNCE_INTERVAL_NS = 2000000000;
// Answers to queries: this many at once, and as many again each second.
constexpr int ANSWER_BURST = 4;
constexpr int64_t ANSWER_REFILL_NS = 250000000;
// How long an end that is heard no more stays in a watched list.
constexpr int64_t FORGET_NS = 5000000000;
// The most ends held at once, so a flood of made-up announcements cannot grow the list.
constexpr std::size_t MAX_HEARD = 256;

int64_t now_ns() {
    return plat::monotonic_ns();
}

bool has_header(const uint8_t* data, std::size_t size, uint8_t kind) {
    // The size is tested first, so a datagram shorter than the six header bytes is refused before
    // any of them is read.
    return size >= DISCOVERY_HEADER && std::memcmp(data, MAGIC, 4) == 0 && data[4] == VERSION &&
           data[5] == kind;
}

// Well-formed UTF-8 without control characters: a name goes on a terminal as it comes.
bool printable_utf8(const std::string& text) {
    // Unsigned bytes, because the comparisons below would go wrong for bytes from 0x80 up where
    // char is signed.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned c = *p;
        int more;
        uint32_t code;
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7f)
                return false;
            ++p;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            // The lead byte tells how many continuation bytes follow and gives the top bits. E2 82
            // AC has two more: 0x02, then 0x82, then 0x20AC.
            more = 1, code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            more = 2, code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            more = 3, code = c & 0x07;
        } else {
            return false;
        }
        // The whole character takes more + 1 bytes; one that the end of the text cuts short is
        // refused before its missing bytes are read.
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xc0) != 0x80)
                return false;
            code = code << 6 | (p[i] & 0x3f);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms (C0 80 would decode to 0, below the 0x80 that two bytes must
        // reach), values past Unicode's end, surrogates, and the control characters 0x80 to 0x9F,
        // which the single-byte test above cannot see.
        if (code < least[more] || code > 0x10ffff || (code >= 0xd800 && code < 0xe000) ||
            (code >= 0x80 && code < 0xa0))
            return false;
        p += more + 1;
    }
    return true;
}

// High byte first whatever the machine's own order: port 1121 is 0x0461 and goes out as 04 61.
void put16(std::string& out, uint16_t v) {
    out += char(v >> 8);
    out += char(v & 0xff);
}

uint64_t random_instance() {
    // Process-wide: the crypto library is set up once for the whole process.
    static const bool ready = sodium_init() >= 0;
    uint64_t id = 0;
    if (ready)
        randombytes_buf(&id, sizeof id);
    // Zero stands for "no random number was had", so the two clocks mixed together then serve as
    // the id. Listeners key their lists by this id.
    return id ? id : uint64_t(plat::wall_clock_us()) ^ uint64_t(now_ns());
}

plat::NetAddress group_address() {
    plat::NetAddress group;
    group.v6 = true;
    std::memcpy(group.bytes, DISCOVERY_GROUP, 16);
    return group;
}

// The interfaces a datagram goes out on: where `only` holds addresses, those that hold one of
// them; else every one but the loopback.
struct Outlets {
    std::vector<plat::LocalAddress> all; // for the askers that are directly attached
    std::vector<plat::NetAddress> v4;    // broadcast addresses
    std::vector<uint32_t> v6;            // interfaces that take the group
};

// Works in two passes: the first picks interfaces by index, the second gathers every address of
// those picked. An end bound to one IPv4 address thus also reaches the IPv6 group on the same
// interface.
Outlets outlets(const std::vector<plat::NetAddress>& only) {
    Outlets o;
    std::vector<plat::LocalAddress> local;
    plat::local_addresses(local);
    bool wildcard = only.empty();
    for (const plat::NetAddress& a : only) {
        static const uint8_t zero[16] = {};
        if (std::memcmp(a.bytes, zero, a.v6 ? 16 : 4) == 0)
            wildcard = true;
    }
    std::set<uint32_t> chosen;
    for (const plat::LocalAddress& l : local) {
        if (wildcard ? !l.loopback
                     : std::any_of(only.begin(), only.end(),
                                   [&](const plat::NetAddress& a) { return a == l.address; }))
            chosen.insert(l.index);
    }
    std::set<uint32_t> v6_done;
    for (const plat::LocalAddress& l : local) {
        if (!chosen.count(l.index))
            continue;
        o.all.push_back(l);
        // Two addresses on one network share a broadcast address; it is kept once, so that a
        // datagram does not go out there twice.
        if (!l.address.v6 && l.broadcast &&
            std::none_of(o.v4.begin(), o.v4.end(),
                         [&](const plat::NetAddress& b) { return b == l.broadcast_address; }))
            o.v4.push_back(l.broadcast_address);
        // An interface often has several IPv6 addresses, but the group is sent to by index, once
        // for each. The insert comes last, so an address that fails the other tests does not use
        // up its interface's turn.
        if (l.address.v6 && l.multicast && !l.loopback && v6_done.insert(l.index).second)
            o.v6.push_back(l.index);
    }
    return o;
}

// On a network of one of the interfaces: an IPv6 link-local asker on one of them by its index.
bool directly_attached(const Outlets& o, const plat::NetAddress& from) {
    for (const plat::LocalAddress& l : o.all) {
        if (l.address.v6 != from.v6)
            continue;
        // Link-local addresses look alike on every interface, so comparing prefixes would prove
        // nothing; only the scope tells which link the asker is on.
        if (from.link_local()) {
            if (from.scope == l.index)
                return true;
        } else if (!l.address.link_local() && plat::same_network(l.address, from, l.prefix)) {
            return true;
        }
    }
    return false;
}

// The sockets of one end that hears on the discovery port, of both families.
struct Ears {
    plat::DatagramSocket v4, v6;
    std::set<uint32_t> joined;

    void open(uint16_t port) {
        if (v4.open(false, port, true))
            v4.allow_broadcast();
        v6.open(true, port, true);
    }
    void join(const Outlets& o) {
        if (!v6.is_open())
            return;
        // An index is recorded only after its join succeeded. A failed join is tried again at the
        // next call, and an interface that appears later is joined then.
        for (uint32_t index : o.v6)
            if (!joined.count(index) && v6.join(group_address(), index))
                joined.insert(index);
    }
    std::vector<plat::socket_t> handles() const {
        std::vector<plat::socket_t> out;
        if (v4.is_open())
            out.push_back(v4.handle());
        if (v6.is_open())
            out.push_back(v6.handle());
        return out;
    }
    // Maps a position in handles() back to its socket, so both must keep the same order: IPv4
    // first if open, then IPv6. With only IPv6 open, position 0 is v6.
    plat::DatagramSocket& at(std::size_t i) { return v4.is_open() && i == 0 ? v4 : v6; }
};

// Results of the sends are not looked at: an interface that fails does not keep the datagram from
// the others, and the next round tries it again.
void send_out(Ears& ears, const Outlets& o, const std::string& datagram) {
    if (ears.v4.is_open())
        for (const plat::NetAddress& b : o.v4)
            ears.v4.send_to(datagram.data(), datagram.size(), b, DISCOVERY_PORT);
    if (ears.v6.is_open())
        for (uint32_t index : o.v6)
            ears.v6.send_to(datagram.data(), datagram.size(), group_address(), DISCOVERY_PORT,
                            index);
}

} // namespace

std::string announced_name(const std::string& name) {
    std::string cut = name.substr(0, MAX_NAME);
    // Back to the start of a character, so a cut never leaves half of one.
    if (cut.size() < name.size())
        while (!cut.empty() && (static_cast<unsigned char>(name[cut.size()]) & 0xc0) == 0x80)
            cut.pop_back();
    // A name that cannot be shown becomes empty rather than stopping the announcement; the port
    // and the instance id still go out.
    if (!printable_utf8(cut))
        cut.clear();
    return cut;
}

std::string encode_announcement(const Peer& peer) {
    const std::string name = announced_name(peer.name);
    std::string out(reinterpret_cast<const char*>(MAGIC), 4);
    out += char(VERSION);
    out += char(KIND_ANNOUNCEMENT);
    out += char((peer.sends ? FLAG_SENDS : 0) | (peer.code ? FLAG_CODE : 0));
    // One byte is enough, since announced_name leaves at most MAX_NAME (64) bytes.
    out += char(name.size());
    put16(out, peer.port);
    for (int shift = 56; shift >= 0; shift -= 8)
        out += char((peer.instance >> shift) & 0xff);
    return out + name;
}

std::string encode_query() {
    std::string out(reinterpret_cast<const char*>(MAGIC), 4);
    out += char(VERSION);
    out += char(KIND_QUERY);
    // Padded to 82 bytes, the size of an announcement with the longest name, because the announcer
    // does not answer a query smaller than its answer.
    out.resize(QUERY_SIZE, '\0');
    return out;
}

bool decode_announcement(const uint8_t* data, std::size_t size, Peer& peer) {
    if (!has_header(data, size, KIND_ANNOUNCEMENT) || size < ANNOUNCEMENT_FIXED)
        return false;
    const uint8_t flags = data[6];
    const std::size_t length = data[7];
    // Flag bits not known here are refused, and the size must match exactly: a 5-byte name needs
    // 23 bytes, no more and no fewer.
    if ((flags & ~(FLAG_SENDS | FLAG_CODE)) != 0 || length > MAX_NAME ||
        size != ANNOUNCEMENT_FIXED + length)
        return false;
    const uint16_t port = uint16_t(data[8] << 8 | data[9]);
    if (port == 0)
        return false;
    uint64_t instance = 0;
    for (int i = 10; i < 18; ++i)
        instance = instance << 8 | data[i];
    std::string name(reinterpret_cast<const char*>(data + ANNOUNCEMENT_FIXED), length);
    if (!printable_utf8(name))
        return false;
    // Written only after every check has passed, so a refused datagram leaves the caller's peer as
    // it was. The address and time are not in the datagram; Hearing fills them in.
    peer = Peer();
    peer.name = std::move(name);
    peer.port = port;
    peer.sends = (flags & FLAG_SENDS) != 0;
    peer.code = (flags & FLAG_CODE) != 0;
    peer.instance = instance;
    return true;
}

bool is_query(const uint8_t* data, std::size_t size) {
    // The padding's content is not checked, only that the size lies between 82 and 512 bytes.
    return has_header(data, size, KIND_QUERY) && size >= QUERY_SIZE && size <= MAX_DATAGRAM;
}

bool announcing_forbidden() {
    const char* quiet = std::getenv("FERRIK_NO_ANNOUNCE");
    // Unset, empty and "0" all allow announcing; any other value forbids it, even "no".
    return quiet && *quiet && std::strcmp(quiet, "0") != 0;
}

// ---- the announcer ---------------------------------------------------------------------

struct Announcer::Impl {
    std::string announcement;
    std::vector<plat::NetAddress> only;
    plat::Wake stop;
    std::thread thread;

    void run() {
        Ears ears;
        ears.open(DISCOVERY_PORT);
        std::vector<plat::socket_t> handles = ears.handles();
        // With neither family open the thread simply ends; the destructor can still join it.
        if (handles.empty())
            return;
        int tokens = ANSWER_BURST;
        int64_t refilled = now_ns();
        int64_t next = now_ns();
        Outlets o;
        uint8_t buffer[MAX_DATAGRAM];
        for (;;) {
            const int64_t now = now_ns();
            if (now >= next) {
                // Interfaces come and go while an end waits: each round looks afresh.
                o = outlets(only);
                ears.join(o);
                send_out(ears, o, announcement);
                next = now + ANNOUNCE_INTERVAL_NS;
            }
            // Rounded up by a millisecond, so the wait does not end just short of the round and
            // spin on zero waits. The clamp below covers a round that is already overdue.
            const int wait_ms = int((next - now_ns()) / 1000000) + 1;
            const int ready = plat::wait_readable(handles, &stop, std::max(wait_ms, 1));
            if (ready == plat::WOKEN_UP)
                return;
            if (ready < 0)
                continue;
            plat::DatagramSocket& sock = ears.at(std::size_t(ready));
            // At most 64 datagrams before going round again, so a steady stream cannot hold up the
            // next announcement or the stop.
            for (int drained = 0; drained < 64; ++drained) {
                plat::NetAddress from;
                uint16_t from_port = 0;
                const int64_t n = sock.receive_from(buffer, sizeof buffer, from, from_port);
                if (n == plat::DatagramSocket::NONE)
                    break;
                // Only a well-formed query gets an answer, never one longer than the query itself,
                // and only on an attached network. Announcements, this end's own among them, drop
                // out here too.
                if (n < 0 || !is_query(buffer, std::size_t(n)) ||
                    announcement.size() > std::size_t(n) || from_port == 0 ||
                    !directly_attached(o, from))
                    continue;
                const int64_t t = now_ns();
                const int64_t earned = (t - refilled) / ANSWER_REFILL_NS;
                if (earned > 0) {
                    tokens = int(std::min<int64_t>(ANSWER_BURST, tokens + earned));
                    // Advances by whole intervals, so the rest still counts: after 600 ms two
                    // answers are earned and 100 ms carry over. After a long quiet time the count
                    // still stops at ANSWER_BURST.
                    refilled += earned * ANSWER_REFILL_NS;
                }
                if (tokens == 0)
                    continue;
                --tokens;
                sock.send_to(announcement.data(), announcement.size(), from, from_port);
            }
        }
    }
};

Announcer::Announcer(const TransferRequest& request) {
    // An empty impl_ is the quiet state: no thread, and nothing for the destructor to do.
    if (request.role != Role::Server || !request.announce_self || announcing_forbidden())
        return;
    impl_ = std::make_unique<Impl>();
    if (!request.bind_address.empty() &&
        !plat::resolve_addresses(request.bind_address, impl_->only)) {
        // A bind address that does not resolve keeps this end quiet; an empty list would otherwise
        // count as every interface.
        impl_.reset();
        return;
    }
    Peer self;
    self.name = plat::machine_name();
    self.port = request.port;
    self.sends = request.direction == Direction::Send;
    self.code = !request.code.empty();
    self.instance = random_instance();
    impl_->announcement = encode_announcement(self);
    // The thread holds the plain pointer to the heap object, which stays valid because the
    // destructor joins before impl_ is released.
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->run(); });
}

Announcer::~Announcer() {
    if (!impl_)
        return;
    // The signal must come before the join: the thread may be in its wait for up to two seconds,
    // and the join would wait for a loop that has no other way out.
    impl_->stop.signal();
    impl_->thread.join();
}

// ---- hearing ---------------------------------------------------------------------------

namespace {

int address_rank(const plat::NetAddress& a) {
    return !a.v6 ? 0 : a.link_local() ? 2 : 1;
}

// What one end that asks and listens holds: the ears on the discovery port, the sockets
// that ask (and take the answers), and what was heard.
class Hearing {
  public:
    bool open() {
        ears_.open(DISCOVERY_PORT);
        if (ask4_.open(false, 0, false))
            ask4_.allow_broadcast();
        // Port 0 lets the system pick a port of its own for asking. Announcers answer to the port
        // a query came from, so the answers arrive at these sockets and not on the discovery port.
        ask6_.open(true, 0, false);
        // Both lists grow together, so a position from wait_readable finds its socket. The
        // pointers lead into this object, which must therefore stay in place once opened.
        for (plat::DatagramSocket* s : {&ears_.v4, &ears_.v6, &ask4_, &ask6_})
            if (s->is_open()) {
                handles_.push_back(s->handle());
                sockets_.push_back(s);
            }
        return !handles_.empty();
    }

    void ask() {
        Outlets o = outlets({});
        ears_.join(o);
        // Being quiet covers queries as well, but the groups are joined first, so announcements
        // are still heard.
        if (announcing_forbidden())
            return;
        const std::string query = encode_query();
        if (ask4_.is_open())
            for (const plat::NetAddress& b : o.v4)
                ask4_.send_to(query.data(), query.size(), b, DISCOVERY_PORT);
        if (ask6_.is_open())
            for (uint32_t index : o.v6)
                ask6_.send_to(query.data(), query.size(), group_address(), DISCOVERY_PORT, index);
    }

    // Takes what comes until `until` (monotonic) or the wake.
    void listen(int64_t until, const plat::Wake* wake) {
        uint8_t buffer[MAX_DATAGRAM];
        for (;;) {
            const int64_t left = until - now_ns();
            if (left <= 0)
                return;
            const int ready = plat::wait_readable(handles_, wake, int(left / 1000000) + 1);
            // Returns just as it does when time is up; a caller with a wake must ask the wake
            // itself which it was.
            if (ready == plat::WOKEN_UP)
                return;
            if (ready < 0)
                continue;
            plat::DatagramSocket& sock = *sockets_[std::size_t(ready)];
            for (int drained = 0; drained < 64; ++drained) {
                plat::NetAddress from;
                uint16_t from_port = 0;
                const int64_t n = sock.receive_from(buffer, sizeof buffer, from, from_port);
                if (n == plat::DatagramSocket::NONE)
                    break;
                Peer peer;
                if (n < 0 || !decode_announcement(buffer, std::size_t(n), peer))
                    continue;
                heard(peer, from);
            }
        }
    }

    std::vector<Peer> peers(int64_t since_ns) const {
        std::vector<Peer> out;
        for (const auto& [id, entry] : heard_)
            if (entry.peer.heard_ns >= since_ns)
                out.push_back(entry.peer);
        // The map is in order of instance ids, which are random; sorting by name, address and port
        // gives the list a steady order.
        std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
            return a.name != b.name         ? a.name < b.name
                   : a.address != b.address ? a.address < b.address
                                            : a.port < b.port;
        });
        return out;
    }

  private:
    struct Entry {
        Peer peer;
        // Worse than any rank that address_rank gives, so the first datagram from an end sets its
        // address.
        int rank = 3;
    };

    // One entry per end however many ways it is heard; an IPv4 address is the one a user
    // reads best, a link-local IPv6 one the last choice.
    void heard(Peer peer, const plat::NetAddress& from) {
        // Only a new id needs room; ends already held are refreshed even when the list is full.
        // Entries silent for over five seconds go first, and if that frees nothing the newcomer is
        // dropped.
        if (heard_.size() >= MAX_HEARD && !heard_.count(peer.instance)) {
            const int64_t old = now_ns() - FORGET_NS;
            for (auto i = heard_.begin(); i != heard_.end();)
                i = i->second.peer.heard_ns < old ? heard_.erase(i) : std::next(i);
            if (heard_.size() >= MAX_HEARD)
                return;
        }
        Entry& entry = heard_[peer.instance];
        const int rank = address_rank(from);
        peer.heard_ns = now_ns();
        // An equal or better way in replaces the address; a worse one does so only if the end was
        // not heard at all for five seconds. An end heard over IPv4 (0) and then link-local IPv6
        // (2) a second later keeps its IPv4 address.
        if (rank <= entry.rank || entry.peer.heard_ns < peer.heard_ns - FORGET_NS) {
            peer.address = plat::net_address_text(from);
            entry.rank = rank;
        } else {
            peer.address = entry.peer.address;
        }
        // Name, port and flags come from the newest datagram, whichever way it arrived.
        entry.peer = peer;
    }

    Ears ears_;
    plat::DatagramSocket ask4_, ask6_;
    std::vector<plat::socket_t> handles_;
    std::vector<plat::DatagramSocket*> sockets_;
    std::map<uint64_t, Entry> heard_;
};

} // namespace

bool find_peers(int milliseconds, std::vector<Peer>& found) {
    found.clear();
    Hearing hearing;
    if (!hearing.open())
        return false;
    // Taken before asking, so that even the quickest answer counts as heard since the start.
    const int64_t start = now_ns();
    hearing.ask();
    // Widened before multiplying: 3000 ms are 3,000,000,000 ns, too many for a 32-bit int.
    hearing.listen(start + int64_t(milliseconds) * 1000000, nullptr);
    found = hearing.peers(start);
    return true;
}

struct PeerWatch::Impl {
    plat::Wake stop;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Peer> peers; // guarded by mutex

    void run() {
        Hearing hearing;
        // Without any socket the thread ends here and the list stays empty.
        if (!hearing.open())
            return;
        for (;;) {
            hearing.ask();
            const int64_t round = now_ns();
            hearing.listen(round + ANNOUNCE_INTERVAL_NS, &stop);
            // A wait of zero only looks whether the stop was signalled, since listen does not
            // tell.
            if (plat::wait_readable({}, &stop, 0) == plat::WOKEN_UP)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            // Replaces the whole list after each round, so it is empty for the first two seconds.
            // The five-second limit lets an end miss two announcements in a row and stay listed.
            peers = hearing.peers(now_ns() - FORGET_NS);
        }
    }
};

PeerWatch::PeerWatch() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl_->thread = std::thread([impl] { impl->run(); });
}

PeerWatch::~PeerWatch() {
    impl_->stop.signal();
    impl_->thread.join();
}

std::vector<Peer> PeerWatch::peers() const {
    // Gives out a copy made under the lock, so the caller can use it while the thread replaces the
    // list.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->peers;
}

} // namespace engine
