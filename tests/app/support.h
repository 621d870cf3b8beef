// SPDX-License-Identifier: MIT
// Fixtures of the window tests: ferrik-cli as the other end, ports, trees on disk.
#pragma once

#include "common/child_process.h"
#include "common/net.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace support {

// A program run as a separate process, its output and errors in files. Not a QProcess: the
// race detector cannot follow QProcess's vfork-style child and takes the parent for a forked
// child. A run still going when the object goes is killed, so no test leaves one behind.
class Child {
  public:
    Child(const QString& program, const QStringList& arguments,
          const QString& workingDirectory = QString(), const QStringList& environment = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Waits, bounded, processing events; the exit status, or -1 when it hung or a signal
    // ended it.
    int exitCode(int timeoutMs = 30000);
    QByteArray out() const { return QByteArray::fromStdString(m_child.out()); }
    QByteArray err() const { return QByteArray::fromStdString(m_child.err()); }

  private:
    testkit::ChildProcess m_child;
};

// ferrik-cli, the far end of a real transfer.
class Cli : public Child {
  public:
    explicit Cli(const QStringList& arguments, const QString& workingDirectory = QString());
};

// The window's settings are read from and written to files in `folder` from now on, also on
// Windows, where no path moves the registry, the native store there.
void settingsIn(const QString& folder);

// While it lives, the window's settings are read from and written to a fresh folder of its
// own: each test starts as a first run and leaves the user's settings alone.
class IsolatedSettings {
  public:
    IsolatedSettings();

  private:
    QTemporaryDir m_dir;
};

void writeFile(const QString& path, const QByteArray& content);
QByteArray readFile(const QString& path);
// Bytes that differ from file to file, so a misplaced block shows.
QByteArray pattern(int size, unsigned seed);
// Every entry below root with its kind and, for files, a digest of the content, one a line
// and sorted: two trees are the same when their texts are.
QString treeText(const QString& root);

} // namespace support
