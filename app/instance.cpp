// SPDX-License-Identifier: MIT
#include "app/instance.h"

#include "engine/platform/platform.h"

#include <QtCore/QByteArray>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

namespace {

constexpr int kConnectMs = 2000;
constexpr int kAnswerMs = 10000;
// Each path ends in a NUL, which no path holds; an empty one ends the message.
const char kEnd = '\0';
const QByteArray kTaken = QByteArrayLiteral("taken\n");

} // namespace

QString instance_name() {
    const QString user = qEnvironmentVariable("USER", qEnvironmentVariable("USERNAME"));
    const QString config = qEnvironmentVariable(
        "XDG_CONFIG_HOME", QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    const QByteArray key = QCryptographicHash::hash((user + QLatin1Char('\n') + config).toUtf8(),
                                                    QCryptographicHash::Sha256)
                               .toHex()
                               .left(16);
    const QString name = QStringLiteral("ferrik-") + QString::fromLatin1(key);
#ifdef _WIN32
    return name; // a named pipe, which the user's own rights guard
#else
    // In the user's own runtime folder, where nobody else can put a socket of that name.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? name : QDir(runtime).filePath(name);
#endif
}

bool hand_to_window(const QString& name, const QStringList& paths) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(kConnectMs))
        return false;
    // The window may come to the front only with the leave of the process in front: this one.
    plat::allow_foreground_window();
    QByteArray message;
    for (const QString& path : paths)
        message += path.toUtf8() + kEnd;
    message += kEnd;
    socket.write(message);
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        if (!socket.waitForReadyRead(kAnswerMs))
            return false;
        answer += socket.readAll();
    }
    return answer == kTaken;
}

InstanceServer::InstanceServer(const QString& name, std::function<void(const QStringList&)> take,
                               QObject* parent)
    : QObject(parent), m_server(new QLocalServer(this)), m_take(std::move(take)) {
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(name)) {
        // Left by a window that ended without closing it: no window answered on it.
        QLocalServer::removeServer(name);
        m_server->listen(name);
    }
    connect(m_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
}

bool InstanceServer::listening() const {
    return m_server->isListening();
}

void InstanceServer::accept() {
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        auto* received = new QByteArray;
        connect(socket, &QObject::destroyed, [received] { delete received; });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket, received] {
            *received += socket->readAll();
            // Complete once it ends in the empty path: a NUL after a NUL, or alone.
            if (!(received->endsWith(QByteArray(2, kEnd)) || *received == QByteArray(1, kEnd)))
                return;
            QStringList paths;
            for (const QByteArray& path : received->split(kEnd))
                if (!path.isEmpty())
                    paths << QString::fromUtf8(path);
            received->clear();
            m_take(paths);
            socket->write(kTaken);
            socket->flush();
        });
    }
}

QStringList paths_from_arguments(const QStringList& arguments, QString* error) {
    QStringList paths;
    bool options = true;
    for (const QString& argument : arguments.mid(1)) {
        if (options && argument == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && argument.startsWith(QLatin1Char('-')) && argument != QLatin1String("-")) {
            if (error)
                *error = QStringLiteral("unknown option '%1'").arg(argument);
            return {};
        }
        // Made absolute: the window's own current directory is not the caller's.
        paths << QDir::cleanPath(QFileInfo(argument).absoluteFilePath());
    }
    return paths;
}
