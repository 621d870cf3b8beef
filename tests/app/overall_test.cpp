// SPDX-License-Identifier: MIT
// The whole transfer's bar and line in the status bar, fed from another thread as the engine
// feeds them, and what a real transfer shows there.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/overall_meter.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QProgressBar>

#include <memory>
#include <thread>

Q_DECLARE_METATYPE(engine::OverallProgress)

using support::Cli;

namespace {

const QString kLocalhost = QStringLiteral("127.0.0.1");
const int kTransferMs = 30000;

engine::OverallProgress known(int64_t files_done, int64_t files_total, int64_t bytes_done,
                              int64_t bytes_total) {
    engine::OverallProgress p;
    p.files_done = files_done;
    p.files_total = p.files_counted = files_total;
    p.bytes_done = bytes_done;
    p.bytes_total = p.bytes_counted = bytes_total;
    p.rate = 1258291;
    p.seconds_left = 1;
    return p;
}

engine::OverallProgress counting(int64_t files_counted, int64_t bytes_counted) {
    engine::OverallProgress p;
    p.files_done = 2;
    p.bytes_done = 1234567;
    p.files_counted = files_counted;
    p.bytes_counted = bytes_counted;
    return p;
}

// As the engine gives it: from a thread of its own, which never waits for the window.
void feed(OverallMeter* meter, const engine::OverallProgress& progress) {
    std::thread([&] { meter->post(progress); }).join();
}

} // namespace

class OverallTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    Ui_ferrik* ui() const { return m_window->ui.get(); }
    OverallMeter* meter() const { return m_window->findChild<OverallMeter*>(); }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }

    bool waitIdle() {
        return QTest::qWaitFor(
            [this] { return !g_worker->isRunning() && ui()->btnGet->isEnabled(); }, kTransferMs);
    }
    static bool waitListening(int port) {
        return QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000);
    }
    void listen(int port, const QString& folder) {
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(folder);
        ui()->btnGet->click();
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        g_worker = new ::thread;
    }
    void cleanupTestCase() {
        delete g_worker;
        g_worker = nullptr;
    }
    void init() {
        m_settings = std::make_unique<support::IsolatedSettings>();
        m_window = std::make_unique<ferrik>();
        g_main_window = m_window.get();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QVERIFY(meter() != nullptr);
    }
    void cleanup() {
        m_window.reset();
        g_main_window = nullptr;
    }

    // In the status bar, beside the status label and not in its place; nothing at the start.
    void placedBesideTheStatusText() {
        QCOMPARE(meter()->parentWidget(), ui()->statusBar);
        QVERIFY(!meter()->isVisible());
        QCOMPARE(g_status_label->text(), QStringLiteral("Ready"));
        QVERIFY(!meter()->bar()->isTextVisible()); // the line says the percentage
    }

    void barAndText_data() {
        QTest::addColumn<engine::OverallProgress>("progress");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<int>("maximum"); // 0: busy, no figure yet
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        const int steps = OverallMeter::kSteps;
        QTest::newRow("under way")
            << known(2, 10, 1234567, 2939000) << true << steps << 420
            << QStringLiteral("42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01");
        QTest::newRow("done") << known(10, 10, 2939000, 2939000) << true << steps << steps
                              << QStringLiteral("100%  file 10 of 10  2,939,000 of 2,939,000 "
                                                "bytes  1.2 M/s  ETA 0:01");
        // Empty files only: the files say how far it is.
        QTest::newRow("no bytes") << known(1, 4, 0, 0) << true << steps << steps / 4
                                  << QStringLiteral(
                                         "25%  file 2 of 4  0 of 0 bytes  1.2 M/s  ETA 0:01");
        QTest::newRow("more done than the total")
            << known(3, 2, 9000, 4000) << true << steps << steps
            << QStringLiteral("100%  file 2 of 2  9,000 of 4,000 bytes  1.2 M/s  ETA 0:01");
        QTest::newRow("counting")
            << counting(40, 9876543) << true << 0 << 0
            << QStringLiteral("counting\u2026 40 files, 9,876,543 bytes  file 3, 1,234,567 bytes "
                              "done  0.0 B/s");
        QTest::newRow("no totals come")
            << engine::OverallProgress{} << false << steps << 0 << QString();
    }
    void barAndText() {
        QFETCH(engine::OverallProgress, progress);
        QFETCH(bool, shown);
        QFETCH(int, maximum);
        QFETCH(int, value);
        QFETCH(QString, text);
        meter()->begin();
        feed(meter(), progress);
        QCoreApplication::processEvents();
        QCOMPARE(meter()->isVisible(), shown);
        QCOMPARE(meter()->bar()->minimum(), 0);
        QCOMPARE(meter()->bar()->maximum(), maximum);
        if (maximum > 0)
            QCOMPARE(meter()->bar()->value(), value);
        QCOMPARE(meter()->text(), text);
        QCOMPARE(g_status_label->text(), QStringLiteral("Ready")); // left as it was
    }

    // From counting to the totals: the busy bar becomes a figure.
    void countingThenTotals() {
        meter()->begin();
        feed(meter(), counting(5, 500));
        QTRY_COMPARE(meter()->bar()->maximum(), 0);
        feed(meter(), known(2, 8, 250, 1000));
        QTRY_COMPARE(meter()->bar()->maximum(), OverallMeter::kSteps);
        QCOMPARE(meter()->bar()->value(), 250);
        QVERIFY(meter()->text().startsWith(QStringLiteral("25%  file 3 of 8")));
    }

    // A feed far faster than the window draws neither waits for it nor piles up: the feeding
    // thread ends before the window has shown anything, and the last figures are what shows.
    void aFastFeedNeverWaitsAndShowsTheLatest() {
        meter()->begin();
        OverallMeter* target = meter();
        std::thread([target] {
            for (int i = 0; i <= 100000; ++i)
                target->post(known(i / 1000, 100, i, 100000));
        }).join();
        QVERIFY(!meter()->isVisible());
        QTRY_VERIFY(meter()->isVisible());
        QCOMPARE(meter()->bar()->value(), OverallMeter::kSteps);
        QVERIFY(meter()->text().startsWith(QStringLiteral("100%  file 100 of 100")));
    }

    // What comes after the end of a transfer is not shown over the next one's quiet start.
    void aFeedAfterTheEndIsDropped() {
        meter()->begin();
        feed(meter(), known(1, 2, 1, 2));
        meter()->finish();
        QCoreApplication::processEvents();
        QVERIFY(!meter()->isVisible());
        feed(meter(), known(2, 2, 2, 2));
        QCoreApplication::processEvents();
        QVERIFY(!meter()->isVisible());
    }

    // Less room takes the rate first, then the bytes; the percentage, the file count and the
    // time left stay, and no form is cut. At the window's own width the whole line's room is
    // what the bar and the status text leave.
    void theLineShortensInAFixedOrder_data() {
        QTest::addColumn<int>("width"); // of the window; 0: its least
        QTest::addColumn<QString>("shown");
        QTest::newRow("wide") << 1200
                              << QStringLiteral("42%  file 3 of 10  1,234,567 of 2,939,000 bytes  "
                                                "1.2 M/s  ETA 0:01");
        QTest::newRow("550") << 550 << QString();
        QTest::newRow("narrowest") << 0 << QStringLiteral("42%  file 3 of 10  ETA 0:01");
    }
    void theLineShortensInAFixedOrder() {
        QFETCH(int, width);
        QFETCH(QString, shown);
        const QString line =
            QStringLiteral("42%  file 3 of 10  1,234,567 of 2,939,000 bytes  1.2 M/s  ETA 0:01");
        const QStringList forms{
            line,
            QStringLiteral("42%  file 3 of 10  1,234,567 of 2,939,000 bytes  ETA 0:01"),
            QStringLiteral("42%  file 3 of 10  ETA 0:01"),
        };
        QCOMPARE(OverallMeter::forms(line), forms);
        meter()->begin();
        feed(meter(), known(2, 10, 1234567, 2939000));
        QTRY_VERIFY(meter()->isVisible());
        m_window->resize(QSize(width == 0 ? 1 : width, m_window->height()));
        QTRY_COMPARE(m_window->width(), width == 0 ? m_window->minimumSizeHint().width() : width);
        QCoreApplication::processEvents();
        QCOMPARE(meter()->text(), line);
        if (!shown.isEmpty())
            QCOMPARE(meter()->shown_text(), shown);
        else // which of the shorter forms fits depends on the font
            QVERIFY2(forms.mid(1).contains(meter()->shown_text()),
                     qPrintable(meter()->shown_text()));
        QVERIFY(g_status_label->width() > 0);
    }

    void countingShortensToo() {
        const QString line = QStringLiteral(
            "counting\u2026 12 files, 3,456 bytes  file 3, 1,234,567 bytes done  1.2 M/s");
        QCOMPARE(OverallMeter::forms(line),
                 (QStringList{line,
                              QStringLiteral("counting\u2026 12 files, 3,456 bytes  file 3, "
                                             "1,234,567 bytes done"),
                              QStringLiteral("counting\u2026 12 files  file 3")}));
    }

    // A long line is cut to the room there is: the window keeps its size.
    void aLongLineKeepsTheWindowsSize() {
        const QSize size = m_window->size();
        const int narrowest = m_window->minimumSizeHint().width();
        meter()->begin();
        feed(meter(),
             known(int64_t(1) << 40, int64_t(1) << 50, int64_t(1) << 61, int64_t(1) << 62));
        QTRY_VERIFY(meter()->isVisible());
        QCoreApplication::processEvents();
        QCOMPARE(m_window->minimumSizeHint().width(), narrowest);
        QCOMPARE(m_window->size(), size);
        QVERIFY(g_status_label->width() > 0);
    }

    // A picture of the status bar at work for a person to look at: written when
    // FERRIK_SCREENSHOT_DIR names a directory.
    void screenshot() {
        const QString dir = qEnvironmentVariable("FERRIK_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("FERRIK_SCREENSHOT_DIR not set");
        g_status_label->setText(QStringLiteral("42%  ETA 0:01 (1.2 M/s)  photos/2024/summer.jpg"));
        meter()->begin();
        feed(meter(), known(2, 10, 1234567, 2939000));
        QTRY_VERIFY(meter()->isVisible());
        QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("ferrik-overall.png"))));
        m_window->resize(m_window->size() + QSize(400, 0));
        QTRY_COMPARE(m_window->width(), 950);
        QVERIFY(
            m_window->grab().save(QDir(dir).filePath(QStringLiteral("ferrik-overall-wide.png"))));
    }

    // The worker hands the window's meter to the transfer: figures given while it runs show,
    // and its end hides them.
    void aTransferFeedsTheMeterAndItsEndHidesIt() {
        const QString folder = path(QStringLiteral("fed"));
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        listen(port, folder);
        QVERIFY(waitListening(port));
        QVERIFY(g_worker->overall);
        const engine::OverallProgress progress = known(0, 1, 0, 10);
        std::thread([&] { g_worker->overall(progress); }).join();
        QTRY_VERIFY(meter()->isVisible());
        QVERIFY(meter()->text().startsWith(QStringLiteral("0%  file 1 of 1")));
        ui()->btnStop->click();
        QVERIFY(waitIdle());
        QTRY_VERIFY(!meter()->isVisible());
    }

    // A peer that tells no totals (one that speaks only the described conversation): the
    // receiving window shows no bar at any time, and the files arrive as ever.
    void aPeerWithoutTotalsShowsNoBar() {
        const QString source = path(QStringLiteral("plain-source"));
        const QString folder = path(QStringLiteral("plain-folder"));
        for (int i = 0; i < 20; ++i)
            support::writeFile(source + QStringLiteral("/f%1").arg(i), support::pattern(20000, i));
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        listen(port, folder);
        QVERIFY(waitListening(port));
        Cli sender({QStringLiteral("send"), QStringLiteral("--plain"), QStringLiteral("-c"),
                    kLocalhost, QStringLiteral("-p"), QString::number(port), QStringLiteral("-f"),
                    source, QStringLiteral(".")});
        bool everShown = false;
        QVERIFY(QTest::qWaitFor(
            [&] {
                everShown = everShown || meter()->isVisible();
                return !g_worker->isRunning() && ui()->btnGet->isEnabled();
            },
            kTransferMs));
        QCOMPARE(sender.exitCode(), 0);
        QVERIFY(!everShown);
        QCOMPARE(support::treeText(folder + QStringLiteral("/plain-source")),
                 support::treeText(source));
    }
};

QTEST_MAIN(OverallTest)
#include "overall_test.moc"
