// SPDX-License-Identifier: MIT
// Files handed to the window from outside: the program's arguments fill its list, and a
// second start hands its own to the window that is open, which keeps them for the next
// transfer while a Send runs. Real processes, each test with a settings folder of its own.
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using support::Child;
using support::Cli;

class HandedTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    // The window's settings and its local socket, apart from every other test's and the
    // user's own.
    QStringList environment(const QString& name) const {
        const QString run = path(name + QStringLiteral("-run"));
        QDir().mkpath(run);
        QFile::setPermissions(run, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return {QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                QStringLiteral("XDG_CONFIG_HOME=") + path(name + QStringLiteral("-config")),
                QStringLiteral("XDG_RUNTIME_DIR=") + run};
    }
    // The last list the probe told of.
    static QString lastRows(const Child& probe) {
        QString rows;
        for (const QByteArray& line : probe.out().split('\n'))
            if (line.startsWith("rows: "))
                rows = QString::fromUtf8(line.mid(6).trimmed());
        return rows;
    }
    static bool waitFor(const Child& probe, const QByteArray& line) {
        // Windows ends the lines with \r\n.
        return QTest::qWaitFor(
            [&] { return probe.out().replace('\r', QByteArray()).split('\n').contains(line); },
            20000);
    }
    QString rowsOf(const QStringList& names) const {
        QStringList rows;
        for (const QString& name : names)
            rows << QDir::cleanPath(path(name));
        return rows.join(QLatin1Char('|'));
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        support::writeFile(path(QStringLiteral("a.txt")), "a");
        support::writeFile(path(QStringLiteral("b.txt")), "bb");
        support::writeFile(path(QStringLiteral("dir/in.txt")), "in");
    }

    // `ferrik a.txt dir/` opens with both; `ferrik b.txt` then adds to that window and ends.
    void theArgumentsFillTheListAndASecondStartAddsToIt() {
        const QStringList env = environment(QStringLiteral("add"));
        Child window(QStringLiteral(FERRIK_HAND_PROBE),
                     {QStringLiteral("a.txt"), QStringLiteral("dir/")}, m_dir.path(),
                     env + QStringList{QStringLiteral("FERRIK_PROBE_ROWS=3")});
        const QString first = rowsOf({QStringLiteral("a.txt"), QStringLiteral("dir")});
        QVERIFY2(waitFor(window, "rows: " + first.toUtf8()), window.out().constData());

        Child second(QStringLiteral(FERRIK_APP), {QStringLiteral("b.txt")}, m_dir.path(), env);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(second.err(), QByteArray());
        QVERIFY2(window.exitCode() == 0, window.err().constData());
        QCOMPARE(lastRows(window),
                 rowsOf({QStringLiteral("a.txt"), QStringLiteral("dir"), QStringLiteral("b.txt")}));
    }

    // During a Send the files wait for the next transfer: the running one sends what it had.
    void duringASendTheyWaitForTheNextTransfer() {
        const QStringList env = environment(QStringLiteral("send"));
        const int port = testkit::free_port();
        Child window(QStringLiteral(FERRIK_HAND_PROBE), {QStringLiteral("a.txt")}, m_dir.path(),
                     env + QStringList{QStringLiteral("FERRIK_PROBE_ROWS=2"),
                                       QStringLiteral("FERRIK_PROBE_PORT=%1").arg(port)});
        QVERIFY2(waitFor(window, "sending"), window.out().constData());
        QVERIFY(QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000));

        Child second(QStringLiteral(FERRIK_APP), {QStringLiteral("b.txt")}, m_dir.path(), env);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(lastRows(window), rowsOf({QStringLiteral("a.txt")}));

        const QString received = path(QStringLiteral("received"));
        QVERIFY(QDir().mkpath(received));
        Cli get({QStringLiteral("get"), QStringLiteral("-c"), QStringLiteral("127.0.0.1"),
                 QStringLiteral("-p"), QString::number(port), QStringLiteral("-f"), received});
        QCOMPARE(get.exitCode(), 0);
        QVERIFY2(window.exitCode() == 0, window.err().constData());
        QCOMPARE(QDir(received).entryList(QDir::Files), QStringList{QStringLiteral("a.txt")});
        QCOMPARE(lastRows(window), rowsOf({QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    }

    void anUnknownOptionIsRefused() {
        Child bogus(QStringLiteral(FERRIK_APP), {QStringLiteral("--bogus")}, m_dir.path(),
                    environment(QStringLiteral("bogus")));
        QCOMPARE(bogus.exitCode(), 2);
        QVERIFY2(bogus.err().contains("unknown option '--bogus'"), bogus.err().constData());
    }
};

QTEST_GUILESS_MAIN(HandedTest)
#include "handed_test.moc"
