// SPDX-License-Identifier: MIT
#include "app/connection.h"

#include <QtCore/QFile>

namespace {

std::string file_system_bytes(const QString& text) {
    return QFile::encodeName(text).toStdString();
}

} // namespace

engine::TransferRequest open_connection(const TransferSettings& settings, bool receiving,
                                        ListEntries entries) {
    engine::TransferRequest request;
    request.direction = receiving ? engine::Direction::Receive : engine::Direction::Send;
    request.folder = file_system_bytes(settings.folder);
    request.rate_limit = static_cast<float>(settings.limit.toFloat() * 1024.0);
    request.port = settings.port.isEmpty() ? engine::DEFAULT_PORT
                                           : static_cast<uint16_t>(settings.port.toInt() & 0xFFFF);
    // Shown as typed: with an empty field the text ends in the colon.
    request.port_text = settings.port.toUtf8().toStdString();
    if (settings.address_enabled && !settings.address.isEmpty()) {
        request.role = engine::Role::Client;
        request.host = file_system_bytes(settings.address);
    } else {
        request.role = engine::Role::Server;
    }
    request.entry = std::move(entries);
    return request;
}
