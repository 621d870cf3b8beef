// SPDX-License-Identifier: MIT
// The bytes are everything a peer sends to a receiving end that starts in an empty folder.
// Beyond memory errors, this checks what a hostile peer must never achieve: an entry made
// outside the folder, also through the links planted in it, the receiver standing outside it
// after a header, an entry of a kind or name the receiver never makes, more directory handles
// held than the bound, or a descriptor left open after the transfer.
#include "engine/errors.h"
#include "engine/files.h"
#include "engine/log.h"
#include "engine/protocol.h"
#include "engine/transfer.h"
#include "engine/tree.h"
#include "tests/fuzz/check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace engine;
using fuzz::check;
using fuzz::must;

const char* const fuzz::subject = "receive";

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the receiver's current directory (a handle, or the process's current directory) is
// the folder or below it. Walks up through ".." by handle, so no path length limit gets in
// the way of a deep tree.
bool inside(const struct stat& folder, int receive_dir) {
    int fd = ::openat(receive_dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0, "open the receiver's directory");
    for (;;) {
        struct stat here;
        must(fstat(fd, &here) == 0, "stat a directory above");
        if (same_file(here, folder)) {
            ::close(fd);
            return true;
        }
        int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        must(up >= 0, "open ..");
        struct stat above;
        must(fstat(up, &above) == 0, "stat ..");
        ::close(fd);
        if (same_file(above, here)) { // the root: the folder was not on the way
            ::close(up);
            return false;
        }
        fd = up;
    }
}

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0, "open for listing");
    DIR* d = fdopendir(fd);
    must(d != nullptr, "fdopendir");
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// The receiver's rule for names, restated here so that a fault in the engine's own check
// cannot hide itself. any: a Ferrik end's conversation on a system that holds such names.
bool declined(const std::string& name, bool any) {
    if (any)
        return false; // "", ".", ".." and "/" cannot be the name of an entry anyway
    bool drive = name.size() >= 2 && name[1] == ':' &&
                 ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    return name.find('\\') != std::string::npos || drive;
}

// Checks every entry below dir_fd and removes it, by handle rather than by path.
void check_and_empty(int dir_fd, bool any_name) {
    for (const std::string& name : names_in(dir_fd)) {
        check(!declined(name, any_name), "entry with a name the receiver declines");
        struct stat st;
        must(fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0, "stat entry");
        if (S_ISDIR(st.st_mode)) {
            int sub =
                ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            must(sub >= 0, "open subdirectory");
            check_and_empty(sub, any_name);
            ::close(sub);
            must(unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0, "remove directory");
        } else {
            check(S_ISREG(st.st_mode), "entry that is neither a file nor a directory");
            must(unlinkat(dir_fd, name.c_str(), 0) == 0, "remove file");
        }
    }
}

int open_descriptors() {
    int fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0, "open /proc/self/fd");
    int count = static_cast<int>(names_in(fd).size());
    ::close(fd);
    return count;
}

// Plays the peer: writes the input, then closes its sending side, while it drains the
// receiver's answers so that the receiver never blocks on a full buffer.
void play_peer(int sock, const uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    bool writing = true, reading = true;
    if (size == 0) {
        ::shutdown(sock, SHUT_WR);
        writing = false;
    }
    char sink[4096];
    while (reading) {
        pollfd p{sock, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            must(false, "poll");
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                reading = writing = false;
        }
        if (writing && (p.revents & POLLOUT)) {
            ssize_t n = ::send(sock, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                if (sent == size) {
                    ::shutdown(sock, SHUT_WR);
                    writing = false;
                }
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                writing = false;
            }
        }
    }
}

// Links in the folder to what lies outside it: a directory, a file, and a name of nothing.
// Whatever the peer announces under these names must leave the outside as it was.
const char* const PLANTED[][2] = {
    {"d", "../outside"}, {"f", "../outside/precious"}, {"a", "../outside/made"}};
const char PRECIOUS[] = "precious";

// The receiver's own descriptors beyond those it starts with: its directory handles, the
// file being written and a few of its own.
constexpr int MOST_HELD = int(MAX_HELD_DIRS) + 16;

class Sandbox {
  public:
    Sandbox() {
        // FERRIK_FUZZ_LOG=1 keeps the receiver's log, to follow one input by hand.
        if (!getenv("FERRIK_FUZZ_LOG")) {
            null_ = fopen("/dev/null", "w");
            must(null_ != nullptr, "open /dev/null");
        }
        const char* tmp = getenv("TMPDIR");
        parent_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ferrik-fuzz-XXXXXX";
        must(mkdtemp(parent_.data()) != nullptr, "mkdtemp");
        folder_ = parent_ + "/in";
        outside_ = parent_ + "/outside";
        must(::mkdir(outside_.c_str(), 0700) == 0, "make the outside");
        FILE* precious = fopen((outside_ + "/precious").c_str(), "w");
        must(precious && fputs(PRECIOUS, precious) >= 0 && fclose(precious) == 0,
             "write the precious file");
        home_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        must(home_ >= 0, "open start directory");
    }
    ~Sandbox() {
        ::unlink((outside_ + "/precious").c_str());
        ::rmdir(outside_.c_str());
        ::rmdir(folder_.c_str());
        ::rmdir(parent_.c_str());
    }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    void run(const uint8_t* data, std::size_t size) {
        must(::mkdir(folder_.c_str(), 0700) == 0, "make the folder");
        must(::chdir(folder_.c_str()) == 0, "enter the folder");
        for (const auto& link : PLANTED)
            must(::symlink(link[1], link[0]) == 0, "plant a link");
        struct stat folder;
        must(::stat(".", &folder) == 0, "stat the folder");
        const int descriptors = open_descriptors();

        int fds[2];
        must(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        std::thread peer(play_peer, fds[0], data, size);
        bool any_name = false;
        {
            Transfer transfer;
            TransferState& t = transfer.state();
            t.out = t.err = null_;
            t.channel = std::make_unique<SocketChannel>(fds[1]);
            receive_begin(t);
            try {
                while (!receive_item(t)) {
                    check(inside(folder, t.receive_dir()),
                          "receiver outside the folder after a header");
                    check(open_descriptors() <= descriptors + 2 + MOST_HELD,
                          "more directory handles held than the bound");
                }
            } catch (const TransferAborted&) {
            }
            check(inside(folder, t.receive_dir()),
                  "receiver outside the folder after the last header");
            check(inside(folder, AT_FDCWD), "process left the folder");
            any_name = t.extras && HOLDS_ANY_NAME;
            receive_end(t);
        }
        ::close(fds[1]);
        peer.join();
        ::close(fds[0]);
        check(open_descriptors() == descriptors, "descriptor left open");

        must(fchdir(home_) == 0, "back to the start directory");
        int parent = ::open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        must(parent >= 0, "open the folder's parent");
        std::vector<std::string> beside = names_in(parent);
        check(beside.size() == 2, "entry made beside the folder");
        int out = ::openat(parent, "outside", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        must(out >= 0, "open the outside");
        std::vector<std::string> outside = names_in(out);
        check(outside.size() == 1 && outside[0] == "precious", "entry made outside through a link");
        struct stat precious;
        must(fstatat(out, "precious", &precious, 0) == 0, "stat the precious file");
        check(precious.st_size == int64_t(sizeof PRECIOUS - 1),
              "file outside changed through a link");
        ::close(out);
        int in = ::openat(parent, "in", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        must(in >= 0, "open the folder");
        for (const auto& link : PLANTED) {
            struct stat st;
            check(fstatat(in, link[0], &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode),
                  "a planted link replaced");
            must(unlinkat(in, link[0], 0) == 0, "remove a planted link");
        }
        check_and_empty(in, any_name);
        ::close(in);
        ::close(parent);
        must(::rmdir(folder_.c_str()) == 0, "remove the folder");
    }

  private:
    FILE* null_ = nullptr; // the receiver's log, unless it is kept
    std::string parent_;
    std::string folder_;
    std::string outside_;
    int home_ = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static Sandbox sandbox;
    sandbox.run(data, size);
    return 0;
}
