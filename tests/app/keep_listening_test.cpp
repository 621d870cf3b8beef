// SPDX-License-Identifier: MIT
// "Keep listening after a transfer": a Server that takes one peer after another until Stop.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/options_menu.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAction>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>

#include <memory>

// Drives a real window in the Server role against separate command-line senders. Each test gets
// fresh settings and a fresh window, while one worker thread serves them all. The tests click the
// window's own buttons, then judge by exit codes, received files and whether the port still
// listens.
class KeepListeningTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Declared before the window, so the window is destroyed first, as in cleanup().
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    Ui_ferrik* ui() const { return m_window->ui.get(); }
    // Looked up at each call because open() replaces the window; a stored pointer would dangle
    // after m_window.reset().
    QAction* keep() const { return m_window->findChild<OptionsMenu*>()->keep_action(); }
    void open() {
        m_window = std::make_unique<ferrik>();
        // A plain pointer that owns nothing, so it must be set again for each new window.
        g_main_window = m_window.get();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    static bool waitListening(int port) {
        return QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000);
    }
    int send(int port, const QString& source, const char* item) {
        support::Cli sender({QStringLiteral("send"), QStringLiteral("-c"),
                             QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                             QString::number(port), QStringLiteral("-f"), source,
                             QString::fromLatin1(item)});
        return sender.exitCode();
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
        // The settings must be in place before the window is built. They outlive a reopening
        // within one test, which is how a restart is imitated.
        m_settings = std::make_unique<support::IsolatedSettings>();
        open();
    }
    void cleanup() {
        m_window.reset();
        g_main_window = nullptr;
        m_settings.reset();
    }

    // Off at first, and kept for the next start once chosen.
    void theChoiceIsKept() {
        QVERIFY(keep()->isCheckable());
        QVERIFY(!keep()->isChecked());
        keep()->trigger();
        // Destroys the old window before open() builds the next, so the two never overlap.
        m_window.reset();
        open();
        QVERIFY(keep()->isChecked());
    }

    // Two peers one after the other into one Get; Stop then ends it for good.
    void aServerTakesPeerAfterPeerUntilStop() {
        const QString source = m_dir.filePath(QStringLiteral("src"));
        const QString folder = m_dir.filePath(QStringLiteral("dst"));
        support::writeFile(source + QStringLiteral("/one.txt"), "one");
        support::writeFile(source + QStringLiteral("/two.txt"), "two");
        QVERIFY(QDir().mkpath(folder));
        keep()->trigger();
        const int port = testkit::free_port();
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(folder);
        ui()->btnGet->click();
        QVERIFY(waitListening(port));

        QCOMPARE(send(port, source, "one.txt"), 0);
        QCOMPARE(support::readFile(folder + QStringLiteral("/one.txt")), QByteArray("one"));
        // Get is not clicked again: this send succeeds only if the server went on listening by
        // itself.
        QCOMPARE(send(port, source, "two.txt"), 0);
        QCOMPARE(support::readFile(folder + QStringLiteral("/two.txt")), QByteArray("two"));
        // A click on a disabled button does nothing, so Stop must be enabled first.
        QTRY_VERIFY(g_worker->isRunning() && ui()->btnStop->isEnabled());

        ui()->btnStop->click();
        QTRY_VERIFY(ui()->btnGet->isEnabled());
        // Keeps the event loop running for 200 ms, so a late restart would show up in the next
        // check.
        QTest::qWait(200);
        QVERIFY(!g_worker->isRunning());
        QVERIFY(QTest::qWaitFor([port] { return !testkit::is_listening(port); }, 5000));
    }
};

QTEST_MAIN(KeepListeningTest)
#include "keep_listening_test.moc"
