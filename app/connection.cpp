// SPDX-License-Identifier: MIT
#include "app/connection.h"

#include <QtCore/QFile>

#include <cfloat>
#include <cmath>

// Turns the window's texts into the engine's request and opens nothing itself. open_connection()
// fills the request from the settings, with names going through engine_bytes() and the limit
// through rate_limit(); from_engine_bytes() is the way back for names. The port text and the code
// are UTF-8 on every platform.
std::string engine_bytes(const QString& text) {
#ifdef _WIN32
    return text.toUtf8().toStdString();
#else
    return QFile::encodeName(text).toStdString();
#endif
}

QString from_engine_bytes(const std::string& bytes) {
#ifdef _WIN32
    return QString::fromStdString(bytes);
#else
    return QFile::decodeName(QByteArray::fromStdString(bytes));
#endif
}

RateLimit rate_limit(const QString& limit) {
    RateLimit rate;
    if (limit.isEmpty())
        return rate;
    bool ok = false;
    const double kib = limit.toDouble(&ok);
    if (!ok && std::isinf(kib) && kib > 0) { // a number beyond double
        rate.problem = RateLimit::Problem::too_large;
        return rate;
    }
    if (!ok || std::isnan(kib) || kib < 0) {
        rate.problem = RateLimit::Problem::not_a_number;
        return rate;
    }
    const double bytes = kib * 1024.0;
    // Checked before the cast, since a double beyond float's range has no defined conversion.
    // "100" gives 102400 bytes per second, "0.0005" gives 0.512 and is too small, and "0" passes
    // as no limit.
    if (!std::isfinite(bytes) || bytes > double(FLT_MAX))
        rate.problem = RateLimit::Problem::too_large;
    else if (bytes > 0 && bytes < 1) // the engine would wait for ages between its blocks
        rate.problem = RateLimit::Problem::too_small;
    else
        rate.bytes_per_second = static_cast<float>(bytes);
    return rate;
}

engine::TransferRequest open_connection(const TransferSettings& settings, bool receiving,
                                        ListEntries entries) {
    engine::TransferRequest request;
    request.direction = receiving ? engine::Direction::Receive : engine::Direction::Send;
    request.folder = engine_bytes(settings.folder);
    // The problem is dropped here, so a bad limit would run as no limit; callers check
    // rate_limit() first.
    request.rate_limit = rate_limit(settings.limit).bytes_per_second;
    // "70000" becomes 4464, and a text that is no integer becomes 0.
    request.port = settings.port.isEmpty() ? engine::DEFAULT_PORT
                                           : static_cast<uint16_t>(settings.port.toInt() & 0xFFFF);
    // Shown as typed: with an empty field the text ends in the colon.
    request.port_text = settings.port.toUtf8().toStdString();
    // An enabled but empty address falls through to the Server role.
    if (settings.address_enabled && !settings.address.isEmpty()) {
        request.role = engine::Role::Client;
        request.host = engine_bytes(settings.address);
    } else {
        request.role = engine::Role::Server;
        // A Client's own end is the system's choice, as ever.
        request.bind_address = engine_bytes(settings.listen_on.trimmed());
        request.kept_port = settings.kept_port;
    }
    request.code = settings.code.toUtf8().toStdString();
    request.checksum = settings.checksum;
    request.announce_self = settings.announce;
    request.entry = std::move(entries);
    return request;
}
