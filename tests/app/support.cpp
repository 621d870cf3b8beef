// SPDX-License-Identifier: MIT
#include "support.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <QtTest/QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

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

Child::Child(const QString& program, const QStringList& arguments, const QString& workingDirectory,
             const QStringList& environment)
    : m_stem(logStem()) {
    std::vector<std::string> args{QFile::encodeName(program).toStdString()};
    for (const QString& a : arguments)
        args.push_back(QFile::encodeName(a).toStdString());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    for (const QString& e : environment)
        env.push_back(e.toStdString());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = QFile::encodeName(m_stem + QStringLiteral(".out")).toStdString();
    const std::string err = QFile::encodeName(m_stem + QStringLiteral(".err")).toStdString();
    const std::string dir = QFile::encodeName(workingDirectory).toStdString();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&files, dir.c_str());
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0)
        qFatal("cannot start %s", argv[0]);
    posix_spawn_file_actions_destroy(&files);
    m_pid = pid;
}

Child::~Child() {
    if (!m_reaped) {
        ::kill(pid_t(m_pid), SIGKILL);
        ::waitpid(pid_t(m_pid), &m_status, 0);
    }
}

bool Child::running() {
    if (!m_reaped && ::waitpid(pid_t(m_pid), &m_status, WNOHANG) == pid_t(m_pid))
        m_reaped = true;
    return !m_reaped;
}

int Child::exitCode(int timeoutMs) {
    if (!QTest::qWaitFor([this] { return !running(); }, timeoutMs))
        return -1;
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

QByteArray Child::out() const {
    return readFile(m_stem + QStringLiteral(".out"));
}

QByteArray Child::err() const {
    return readFile(m_stem + QStringLiteral(".err"));
}

Cli::Cli(const QStringList& arguments, const QString& workingDirectory)
    : Child(QStringLiteral(FERRIK_CLI), arguments, workingDirectory) {}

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
