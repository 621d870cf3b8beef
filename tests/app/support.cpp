// SPDX-License-Identifier: MIT
#include "support.h"

#include "common/tree.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <QtTest/QTest>

#include <string>
#include <vector>

namespace support {

namespace {

// As the test kit takes names: the file system's bytes, UTF-8 on Windows.
std::string local(const QString& path) {
#ifdef _WIN32
    return path.toUtf8().toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

// The far end's log goes to files: a pipe that nobody reads while the GUI thread waits in
// Stop would hold the far end up.
testkit::ChildOptions childOptions(const QString& workingDirectory,
                                   const QStringList& environment) {
    // One folder for the whole process, removed when statics are destroyed, so the logs outlast
    // each Child and out() and err() can still read them.
    static QTemporaryDir logs;
    static int count = 0;
    // The count goes up before use: the first child writes 1.out and 1.err, the second 2.out and
    // 2.err, and no two runs share a log.
    const QString stem = logs.filePath(QString::number(++count));
    testkit::ChildOptions options;
    options.out_path = local(stem + QStringLiteral(".out"));
    options.err_path = local(stem + QStringLiteral(".err"));
    options.working_directory = local(workingDirectory);
    for (const QString& e : environment)
        options.environment.push_back(e.toStdString());
    return options;
}

// The program comes first, as argv[0]; arguments are encoded like paths because they may name
// files.
std::vector<std::string> commandLine(const QString& program, const QStringList& arguments) {
    std::vector<std::string> argv{local(program)};
    for (const QString& a : arguments)
        argv.push_back(local(a));
    return argv;
}

} // namespace

Child::Child(const QString& program, const QStringList& arguments, const QString& workingDirectory,
             const QStringList& environment)
    : m_child(commandLine(program, arguments), childOptions(workingDirectory, environment)) {}

Child::~Child() = default;

int Child::exitCode(int timeoutMs) {
    // Waiting in the event loop keeps a window in this process working while the child runs. On a
    // timeout the child is left running, so a later call can wait again.
    if (!QTest::qWaitFor([this] { return !m_child.running(); }, timeoutMs))
        return -1;
    // The child has already ended here, so a zero wait is enough to collect its status.
    return m_child.exit_code(std::chrono::milliseconds(0));
}

Cli::Cli(const QStringList& arguments, const QString& workingDirectory)
    : Child(QStringLiteral(FERRIK_CLI), arguments, workingDirectory) {}

// QSettings objects that already exist keep their old path, so call this before creating them.
void settingsIn(const QString& folder) {
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
#ifdef _WIN32
    QSettings::setDefaultFormat(QSettings::IniFormat);
#endif
}

IsolatedSettings::IsolatedSettings() {
    settingsIn(m_dir.path());
}

void writeFile(const QString& path, const QByteArray& content) {
    testkit::make_file(local(path), content.toStdString());
}

QByteArray readFile(const QString& path) {
    return QByteArray::fromStdString(testkit::read_file(local(path)));
}

// The size must not be negative: the cast to size_t would turn -1 into a huge length.
QByteArray pattern(int size, unsigned seed) {
    return QByteArray::fromStdString(testkit::pattern(std::size_t(size), seed));
}

// An empty or missing root gives an empty string. A link to a folder is listed with a slash but
// not entered.
QString treeText(const QString& root) {
    QStringList lines;
    const QDir base(root);
    // Hidden and System bring in dot files and broken links, so leftovers of that kind show up in
    // a comparison.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Relative names let trees under different roots compare equal.
        QString line = base.relativeFilePath(path);
        if (info.isDir()) {
            line += QStringLiteral("/");
        } else {
            // A 3-byte file b in folder a gives "a/b 3 " and 40 hex digits. The name stays outside
            // the arg() template, so a "%1" in it is not replaced.
            line += QStringLiteral(" %1 %2")
                        .arg(info.size())
                        .arg(QString::fromLatin1(
                            QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1)
                                .toHex()));
        }
        lines << line;
    }
    // Directory iteration has no fixed order.
    lines.sort();
    return lines.join(QLatin1Char('\n'));
}

} // namespace support
