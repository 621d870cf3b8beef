// SPDX-License-Identifier: MIT
// From the window's fields to the engine's transfer request.
#pragma once

#include <QtCore/QString>

#include "engine/engine.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// A name or text as the engine takes and gives it: the file system's own bytes on POSIX,
// UTF-8 on Windows, where the engine's platform layer makes UTF-16 of it.
std::string engine_bytes(const QString& text);
QString from_engine_bytes(const std::string& bytes);

// The window's fields, copied on the GUI thread just before the worker starts, so later
// edits cannot reach a running transfer.
struct TransferSettings {
    QString folder;
    QString limit;
    QString port;
    QString address;
    bool address_enabled = false;          // true exactly in the Client role
    QString code;                          // empty: none
    bool checksum = false;                 // compare files of equal size by digest before a skip
    QString listen_on;                     // the address a Server listens on; empty: every address
    bool announce = true;                  // a Server announces itself while it waits
    engine::KeptPort* kept_port = nullptr; // a Server's port kept for the next transfer
};

// The Limit field's text as the engine's rate: K/s times 1024, read as a decimal number and
// worked out in double, so that no figure overflows on its way to the float. Empty is 0, no
// limit. A text that gives no rate says why and gives 0.
struct RateLimit {
    enum class Problem { none, not_a_number, too_small, too_large };
    Problem problem = Problem::none;
    float bytes_per_second = 0;
};
RateLimit rate_limit(const QString& limit);

// The list's entry at an index as a file-system path, or nothing past the last one; asked
// on the worker thread.
using ListEntries = std::function<std::optional<std::string>(std::size_t)>;

// The transfer that the settings ask for, read the way the window's fields are read: the
// limit as rate_limit() reads it, an empty port as the default and any other as an
// integer cut to its low 16 bits, the Client role only with an address. The folder, the
// address and the list entries reach the file system and the resolver in the file system's
// encoding, as does the address to listen on, without blanks around it. The runner then opens
// the connection it describes.
engine::TransferRequest open_connection(const TransferSettings& settings, bool receiving,
                                        ListEntries entries);
