// SPDX-License-Identifier: MIT
#include "support.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace support {

namespace {

// The far end's log goes to files: a pipe that nobody reads while the GUI thread waits in
// Stop would hold the far end up.
QString logStem() {
    static QTemporaryDir logs;
    static int count = 0;
    return logs.filePath(QString::number(++count));
}

} // namespace

Cli::Cli(const QStringList& arguments, const QString& workingDirectory) : m_stem(logStem()) {
    if (!workingDirectory.isEmpty())
        m_process.setWorkingDirectory(workingDirectory);
    m_process.setStandardInputFile(QProcess::nullDevice());
    m_process.setStandardOutputFile(m_stem + QStringLiteral(".out"));
    m_process.setStandardErrorFile(m_stem + QStringLiteral(".err"));
    m_process.start(QStringLiteral(FERRIK_CLI), arguments);
    m_process.waitForStarted(10000);
}

Cli::~Cli() {
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

int Cli::exitCode(int timeoutMs) {
    if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
        return -1;
    if (m_process.exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process.exitCode();
}

QByteArray Cli::out() const {
    return readFile(m_stem + QStringLiteral(".out"));
}

QByteArray Cli::err() const {
    return readFile(m_stem + QStringLiteral(".err"));
}

int freePort() {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (sock >= 0)
        ::close(sock);
    return port;
}

bool isListening(int port) {
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return false;
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 4 || fields[3] != "0A")
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() == 2 && local[1].toInt(nullptr, 16) == port)
            return true;
    }
    return false;
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray pattern(int size, unsigned seed) {
    QByteArray bytes(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

QString treeText(const QString& root) {
    QStringList lines;
    const QDir base(root);
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString line = base.relativeFilePath(path);
        if (info.isDir()) {
            line += QStringLiteral("/");
        } else {
            line += QStringLiteral(" %1 %2")
                        .arg(info.size())
                        .arg(QString::fromLatin1(
                            QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1)
                                .toHex()));
        }
        lines << line;
    }
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

} // namespace support
