// SPDX-License-Identifier: MIT
#include "app/connection.h"

#include "app/bridge.h"

#include <QtCore/QFile>

namespace {

std::string file_system_bytes(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

} // namespace

ferrik::TransferRequest open_connection(const TransferSettings& settings, bool receiving) {
    ferrik::TransferRequest request;
    request.direction = receiving ? ferrik::Direction::Receive : ferrik::Direction::Send;
    request.folder = file_system_bytes(settings.folder);
    request.rate_limit = static_cast<float>(settings.limit.toFloat() * 1024.0);
    request.port = settings.port.isEmpty() ? ferrik::DEFAULT_PORT
                                           : static_cast<uint16_t>(settings.port.toInt() & 0xFFFF);
    // Shown as typed: with an empty field the text ends in the colon.
    request.port_text = settings.port.toUtf8().toStdString();
    if (settings.address_enabled && !settings.address.isEmpty()) {
        request.role = ferrik::Role::Client;
        request.host = file_system_bytes(settings.address);
    } else {
        request.role = ferrik::Role::Server;
    }
    request.entry = bridge::list_entry;
    return request;
}
