// SPDX-License-Identifier: MIT
#include "engine/pump.h"

#include "engine/errors.h"
#include "engine/protocol.h"

#include <cerrno>

namespace engine {

namespace {

bool is_connection_error(int error) {
    switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNABORTED:
    case ENETRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

void check_answered_offset(TransferState& t, int64_t offset, int64_t size,
                           const std::string& shown) {
    if (offset >= 0 && offset <= size)
        return;
    plat::set_error(EINVAL);
    fatal_error(t, "Could not seek file '%s'", shown.c_str());
}

SendPump::SendPump(TransferState& t, plat::fd_t file, int64_t offset, int64_t size,
                   const std::string& shown)
    : t_(t), file_(file), at_(offset), left_(size - offset), zero_copy_(false), shown_(shown) {
    check_answered_offset(t, offset, size, shown);
    if (offset > 0 && !plat::seek(file, offset))
        fatal_error(t, "Could not seek file '%s'", shown.c_str());
    // The kernel moves a larger file straight from the page cache to the socket; for a small
    // one the copy is cheaper. A rate limit paces piece by piece, which a copy serves as well.
    zero_copy_ = left_ > BLOCK_SIZE && t.channel->zero_copy();
}

void SendPump::failed() {
    if (is_connection_error(plat::error()))
        fatal_error(t_, "Sending data");
    fatal_error(t_, "Cannot read file '%s'", shown_.c_str());
}

int64_t SendPump::next(int64_t most) {
    const int64_t want = left_ < most ? left_ : most;
    int64_t n = 0;
    if (zero_copy_) {
        plat::Io io = t_.channel->send_file(file_, at_, static_cast<std::size_t>(want));
        if (io.status == plat::Io::WouldBlock)
            return 0;
        if (io.status == plat::Io::Failed) {
            const int error = plat::error();
            if (error == EINVAL || error == ENOSYS) {
                // A file system that cannot: copy instead, from the file's position.
                zero_copy_ = false;
                if (!plat::seek(file_, at_))
                    failed();
                return next(most);
            }
            failed();
        }
        n = io.count; // 0 when the file has no more
        // Its last bytes may still be read behind the call: the file has them, or the
        // transfer ends here, before anything that follows them goes.
        if (n == left_ && !t_.channel->file_taken())
            failed();
    } else {
        const int64_t piece = want < BLOCK_SIZE ? want : BLOCK_SIZE;
        n = plat::read(file_, t_.buffer, static_cast<std::size_t>(piece));
        if (n < 0)
            fatal_error(t_, "Cannot read file '%s'", shown_.c_str());
    }
    if (n == 0)
        fatal_error_text(t_, "File became shorter while being sent", "Cannot read file '%s'",
                         shown_.c_str());
    at_ += n;
    left_ -= n;
    return n;
}

} // namespace engine
