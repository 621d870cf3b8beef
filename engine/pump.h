// SPDX-License-Identifier: MIT
// The data of a file on its way out, in both conversations: the answer's offset checked and
// taken, then piece after piece, straight from the disk where the channel can.
#pragma once

#include "engine/internal.h"

#include "engine/channel.h"
#include "engine/transfer.h"

#include <cstdint>
#include <string>

namespace engine {

// An offset outside the file, which only a misbehaving peer asks for, ends the transfer:
// nothing is read outside the file.
void check_answered_offset(TransferState& t, int64_t offset, int64_t size,
                           const std::string& shown);

class SendPump {
  public:
    // Places the file at the offset that the answer gave, checked as above.
    SendPump(TransferState& t, plat::fd_t file, int64_t offset, int64_t size,
             const std::string& shown);

    int64_t left() const { return left_; }
    // The next piece of at most `most` bytes. Straight onto the channel where it can take a
    // file's bytes (sent() then says so; 0 when it takes nothing now); else read into the
    // transfer's buffer for the caller to send. A read error or a file that came short ends
    // the transfer.
    int64_t next(int64_t most);
    bool sent() const { return zero_copy_; }

  private:
    [[noreturn]] void failed();

    TransferState& t_;
    plat::fd_t file_;
    int64_t at_; // where the next piece begins in the file
    int64_t left_;
    bool zero_copy_;
    std::string shown_;
};

} // namespace engine
