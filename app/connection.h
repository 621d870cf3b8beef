// SPDX-License-Identifier: MIT
// From the window's fields to the engine's transfer request.
#pragma once

#include "app/thread.h"
#include "engine/runner.h"

// The transfer that the settings ask for, read the way the window's fields are read: the
// limit in KiB/s as a decimal number, an empty port as the default and any other as an
// integer cut to its low 16 bits, the Client role only with an address. The folder, the
// address and the list entries reach the file system and the resolver in the file system's
// encoding. The runner then opens the connection it describes.
engine::TransferRequest open_connection(const TransferSettings& settings, bool receiving);
