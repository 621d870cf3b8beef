// SPDX-License-Identifier: MIT
// The window as people expect it beyond its first form: it remembers its fields, the list
// can be edited, closing asks during a transfer, refused fields and failed transfers say so,
// and the end of a transfer is told. Real transfers against ferrik-cli on 127.0.0.1.
#include "app/code_field.h"
#include "app/connection.h"
#include "app/elide.h"
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/list_editing.h"
#include "app/status_label.h"
#include "app/thread.h"
#include "app/transfer_report.h"
#include "app/ui_ferrik.h"
#include "modal.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringListModel>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAction>
#include <QtGui/QFontMetrics>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <memory>

using support::Cli;

namespace {

// The tests set this address so that a Client's transfer stays on this machine, where the peer is
// either a child process or a SilentPeer.
const QString kLocalhost = QStringLiteral("127.0.0.1");
// The text the address field holds until someone types an address. It has to match the window's
// own prompt character for character, because closingKeepsTheFields puts it in the field as a
// prompt left alone.
const QString kPrompt = QStringLiteral("<type an address or IP>");
// Upper bound in milliseconds for a worker to end, used by waitIdle. A stopped or failed transfer
// ends far sooner; the 30 seconds leave room for a slow machine.
const int kTransferMs = 30000;

// The window's controls in the order of the form.
const char* const kControls[] = {
    "linAddress",  "linPort", "linFolder", "btnFolder", "linLimit", "listView", "radioServer",
    "radioClient", "btnGet",  "btnSend",   "btnAdd",    "btnClear", "btnStop",
};

// Walks kControls instead of the argument, so the result has the order of the form and can be
// compared directly with enabledControls(). A name in left_out that is not in kControls drops
// nothing.
QStringList controlsBut(const QStringList& left_out) {
    QStringList names;
    for (const char* name : kControls)
        if (!left_out.contains(QLatin1String(name)))
            names << QString::fromLatin1(name);
    return names;
}

// A peer on 127.0.0.1 that takes a connection and never says a word: a Client's transfer
// waits for it until stopped.
class SilentPeer {
#ifdef _WIN32
    using Socket = SOCKET;
    // SOCKET is an unsigned type on Windows, so a failed socket cannot be found with a test for
    // less than zero. Comparing with kNone works on both platforms.
    static constexpr Socket kNone = INVALID_SOCKET;
    static void closeSocket(Socket s) {
        ::closesocket(s);
    }
    // A timeout of 0 makes the poll return at once. The result is the number of ready sockets: 1
    // means ready, while 0 (nothing yet) and an error both give false.
    static bool readable(Socket s) {
        WSAPOLLFD ready{s, POLLRDNORM, 0};
        return WSAPoll(&ready, 1, 0) == 1;
    }
#else
    using Socket = int;
    static constexpr Socket kNone = -1;
    static void closeSocket(Socket s) {
        ::close(s);
    }
    // On a listening socket, readable means that a connection is waiting, so the accept that
    // follows a true result does not hold up the test's event loop.
    static bool readable(Socket s) {
        pollfd ready{s, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
#endif

  public:
    // Has a listening socket ready on return, so a test can hand out port() at once. A failure
    // ends the whole test program through qFatal, so the rest of the class may assume a valid
    // listener.
    SilentPeer() {
#ifdef _WIN32
        // Winsock refuses socket calls until it has been started, so this has to come before the
        // socket is created.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroing the address leaves the port at 0, which asks the system to choose a free one.
        // Test programs running side by side therefore do not fight over a fixed number.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Not const, because getsockname writes the length of the address back into it.
        socklen_t size = sizeof address;
        // The steps depend on each other in this order, and || stops at the first that fails. The
        // last one overwrites address with the bound one, which is how the port chosen by the
        // system becomes known.
        if (m_listener == kNone ||
            ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) < 0 ||
            ::listen(m_listener, 1) < 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) < 0)
            qFatal("no listening socket");
        // The socket API keeps the port in network byte order; port() has to return the ordinary
        // number that goes into the Port field.
        m_port = ntohs(address.sin_port);
    }
    // The accepted connection stays open until here. Closing it earlier would end the transfer
    // that is supposed to wait, and a test would then see a failure instead of a stop.
    ~SilentPeer() {
        if (m_peer != kNone)
            closeSocket(m_peer);
        closeSocket(m_listener);
    }
    // The object owns its sockets, and a copy would close the same ones a second time.
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    int port() const {
        return m_port;
    }
    // Polls through qWaitFor, which runs the event loop, so the window stays alive during the
    // wait. Gives up with false after 10 seconds. Meant for one call per object, as m_peer holds a
    // single connection.
    bool waitConnected() {
        return QTest::qWaitFor(
            [this] {
                if (!readable(m_listener))
                    return false;
                // Keeping the accepted socket in m_peer is what leaves the other side connected to
                // a peer that neither answers nor hangs up.
                m_peer = ::accept(m_listener, nullptr, nullptr);
                return m_peer != kNone;
            },
            10000);
    }

  private:
    Socket m_listener = kNone;
    Socket m_peer = kNone;
    int m_port = 0;
};

} // namespace

// Drives a real window by its controls and reads the outcome from its labels, list and boxes. One
// worker serves the whole run, while init and cleanup give each test, and each data row, its own
// window and settings. A typical test fills the fields, waits for the peer to listen, clicks Get
// or Send, waits with waitSummary and then checks. The waits run the event loop, which the window
// needs to learn what the worker did.
class ConductTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Set up in init before the window opens and left alone by restart(), so a reopened window
    // finds what the previous one stored. It is declared before m_window and is therefore
    // destroyed after it.
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    Ui_ferrik* ui() const { return m_window->ui.get(); }
    // The cast gives null if the view has some other kind of model, so the callers rely on the
    // window using a string list model.
    QStringListModel* model() const {
        return qobject_cast<QStringListModel*>(ui()->listView->model());
    }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    ListEditing* editing() const { return ui()->listView->findChild<ListEditing*>(); }
    // Looked up by object name at each call instead of being kept, because restart() replaces the
    // window and with it the label.
    QLabel* summary() const { return m_window->findChild<QLabel*>(QStringLiteral("summary")); }
    QPushButton* details() const {
        return m_window->findChild<QPushButton*>(QStringLiteral("details"));
    }
    // Asks the live widgets by object name, in the order of kControls, so a failed comparison
    // lists exactly which controls were on. Each name in kControls must exist in the window, since
    // the result of findChild is used without a check.
    QStringList enabledControls() const {
        QStringList names;
        for (const char* name : kControls)
            if (m_window->findChild<QWidget*>(QString::fromLatin1(name))->isEnabled())
                names << QString::fromLatin1(name);
        return names;
    }

    // A window as at a start of the program, on the settings of this test.
    void open() {
        // The assignment builds the new window before it destroys the one held so far. Where the
        // old one has to go first, the caller resets m_window, as restart() does.
        m_window = std::make_unique<ferrik>();
        g_main_window = m_window.get();
        m_window->show();
        // QVERIFY returns from the function it stands in, so a failure here leaves open() but not
        // a test that called it through restart(). The failure is still recorded.
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void restart() {
        // The old window goes before the new one is built, as with a real quit and start.
        // Otherwise two windows would exist while the new one is being constructed.
        m_window.reset();
        open();
    }
    // Keeps the event loop running while it polls the worker. It says nothing about whether the
    // window has reacted to the end; waitSummary covers that.
    static bool waitIdle() {
        return QTest::qWaitFor([] { return !g_worker->isRunning(); }, kTransferMs);
    }
    // Has to succeed before the other side connects. A Client that starts too early finds nobody
    // on the port and ends with a fatal error.
    static bool waitListening(int port) {
        return QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000);
    }
    // The worker has ended and the window has taken note of how.
    bool waitSummary() {
        // A summary still visible from an earlier transfer would satisfy the second half at once.
        // A test that runs two transfers therefore first waits for the traces of the first one to
        // disappear.
        return waitIdle() && QTest::qWaitFor([this] { return summary()->isVisible(); }, 10000);
    }
    // Finds a message box that is open without blocking the test. A closed box can remain a child
    // of the window for a while, so visibility decides; null means that none is showing.
    QMessageBox* openBox() const {
        for (QMessageBox* box : m_window->findChildren<QMessageBox*>())
            if (box->isVisible())
                return box;
        return nullptr;
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        // Makes Qt draw the file choosers itself, so that choosersOpenAtTheFolder can read and
        // steer them as ordinary widgets.
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        // The leading :: is needed: inside a QObject the plain name would find the member function
        // QObject::thread() instead of the class. The worker is created before the first window
        // opens.
        g_worker = new ::thread;
    }
    // Runs after the last cleanup, when no window is left that could still use the worker.
    void cleanupTestCase() {
        delete g_worker;
        g_worker = nullptr;
    }
    void init() {
        // The settings have to be in place before open(), because the window reads its fields from
        // them when it starts.
        m_settings = std::make_unique<support::IsolatedSettings>();
        open();
    }
    // Leaves g_main_window null between tests instead of pointing at a destroyed window.
    // m_settings stays until the next init replaces it.
    void cleanup() {
        m_window.reset();
        g_main_window = nullptr;
    }

    // Someone who restarts Ferrik and presses Get at once reaches the same peer and receives
    // into the same folder: a transfer that starts keeps the fields.
    void aRestartGetsFromTheSamePeerIntoTheSameFolder() {
        const QString source = path(QStringLiteral("again-source"));
        // The space and the accented letter make the folder prove that it survives being stored
        // and read back unchanged.
        const QString folder = path(QStringLiteral("again r\u00e9ception"));
        support::writeFile(source + QStringLiteral("/one.txt"), "one");
        support::writeFile(source + QStringLiteral("/two.txt"), "two");
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        // Starts a fresh sending peer for one item, with the same port and source folder each
        // time, so the second transfer differs from the first in nothing but the file.
        const auto sender = [&](const char* item) {
            return std::make_unique<Cli>(QStringList{QStringLiteral("send"), QStringLiteral("-p"),
                                                     QString::number(port), QStringLiteral("-f"),
                                                     source, QString::fromLatin1(item)});
        };

        auto first = sender("one.txt");
        QVERIFY(waitListening(port));
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(folder);
        ui()->linLimit->setText(QStringLiteral("100000"));
        ui()->btnGet->click();
        QCOMPARE(first->exitCode(), 0);
        // Waiting for the summary makes sure that the window has finished with the first transfer
        // before it is destroyed.
        QVERIFY(waitSummary());

        // From here on no field is filled in by the test: the second Get runs purely on what the
        // first one stored.
        restart();
        QCOMPARE(ui()->linAddress->text(), kLocalhost);
        QCOMPARE(ui()->linLimit->text(), QStringLiteral("100000"));
        auto second = sender("two.txt");
        QVERIFY(waitListening(port));
        ui()->btnGet->click();
        QCOMPARE(second->exitCode(), 0);
        QVERIFY(waitIdle());
        // Checks the remembered folder by its effect: two.txt can arrive here only if the reopened
        // window still had the accented path.
        QCOMPARE(support::readFile(folder + QStringLiteral("/two.txt")), QByteArray("two"));
    }

    // Closing keeps the fields too; the address prompt is no address to keep.
    void closingKeepsTheFields_data() {
        QTest::addColumn<bool>("server");
        QTest::addColumn<QString>("address");
        // The prompt row uses the Server role, which needs no address, so leaving the field
        // untouched is the normal case there.
        QTest::newRow("server, prompt left") << true << kPrompt;
        QTest::newRow("client, an address") << false << QStringLiteral("peer.example");
    }
    void closingKeepsTheFields() {
        QFETCH(bool, server);
        QFETCH(QString, address);
        const QString folder = path(QStringLiteral("kept"));
        QVERIFY(QDir().mkpath(folder));
        ui()->linAddress->setText(address);
        ui()->linPort->setText(QStringLiteral("5100"));
        ui()->linFolder->setText(folder);
        ui()->linLimit->setText(QStringLiteral("1.5"));
        (server ? ui()->radioServer : ui()->radioClient)->click();
        // No transfer runs, so close() has to succeed without a question. This is the step that
        // stores the fields, as no transfer was started in this test.
        QVERIFY(m_window->close());

        restart();
        QCOMPARE(ui()->linAddress->text(), address);
        QCOMPARE(ui()->linAddress->selectedText(), address); // typing still replaces it
        // The address field is usable in the Client role only, so its state also shows that the
        // role was restored in full and not just the radio button.
        QCOMPARE(ui()->linAddress->isEnabled(), !server);
        QCOMPARE(ui()->radioServer->isChecked(), server);
        QCOMPARE(ui()->radioClient->isChecked(), !server);
        QCOMPARE(ui()->linPort->text(), QStringLiteral("5100"));
        QCOMPARE(ui()->linFolder->text(), folder);
        QCOMPARE(ui()->linLimit->text(), QStringLiteral("1.5"));
    }

    void deleteAndTheContextMenuEditTheList() {
        m_window->append_paths(
            {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        QListView* view = ui()->listView;
        QCOMPARE(view->contextMenuPolicy(), Qt::ActionsContextMenu);
        QStringList entries;
        // Separators have no text of their own, so they are written as "-" to let one comparison
        // cover the entries, their order and their grouping.
        for (QAction* action : view->actions())
            entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
        QCOMPARE(entries, QStringList({QStringLiteral("Add files..."),
                                       QStringLiteral("Add folder..."), QStringLiteral("-"),
                                       QStringLiteral("Remove"), QStringLiteral("Clear")}));
        QVERIFY(!editing()->remove()->isEnabled()); // nothing selected

        // Two rows that are not neighbours, because removing one shifts those below it. Once row 1
        // is gone, d moves from row 3 to row 2; a removal that ignored this would miss it. What
        // has to remain is a and c.
        for (int row : {1, 3})
            view->selectionModel()->select(model()->index(row, 0), QItemSelectionModel::Select);
        QVERIFY(editing()->remove()->isEnabled());
        view->setFocus();
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(model()->stringList(), QStringList({QStringLiteral("a"), QStringLiteral("c")}));
        // The view's model and the list that the worker reads must change together. After the
        // removal, c has moved up to index 1 and index 2 lies past the end, which gives nullopt.
        QCOMPARE(m_window->list_entry(1), std::optional<std::string>("c")); // the worker's copy
        QCOMPARE(m_window->list_entry(2), std::nullopt);

        view->selectionModel()->select(model()->index(0, 0), QItemSelectionModel::Select);
        // Triggers the menu's action directly, so both ways of removing, by key and by menu, are
        // covered.
        editing()->remove()->trigger();
        QCOMPARE(model()->stringList(), QStringList({QStringLiteral("c")}));
        QVERIFY(editing()->clear()->isEnabled());
        editing()->clear()->trigger();
        QCOMPARE(model()->rowCount(), 0);
        QVERIFY(!editing()->clear()->isEnabled());
    }

    // Every chooser opens at the Folder field's folder, not where the last one was left.
    void choosersOpenAtTheFolder_data() {
        QTest::addColumn<QString>("chooser");
        QTest::newRow("folder button") << "btnFolder";
        QTest::newRow("add button") << "btnAdd";
        QTest::newRow("add files...") << "files";
        QTest::newRow("add folder...") << "folder";
    }
    void choosersOpenAtTheFolder() {
        QFETCH(QString, chooser);
        const QString folder = path(QStringLiteral("start \u00e9"));
        // Lies inside the start folder, so creating it creates both. It also differs from the
        // start folder, which tells an actual choice apart from the chooser's initial position.
        const QString picked = folder + QStringLiteral("/picked");
        QVERIFY(QDir().mkpath(picked));
        ui()->linFolder->setText(folder);
        QString openedAt;
        // The driver must exist before the click below: the chooser is modal, and control does not
        // come back to the test until something closes it.
        OnNextModal driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            openedAt = dialog->directory().absolutePath();
            if (chooser == QStringLiteral("folder")) {
                dialog->setDirectory(picked);
                // QFileDialog declares accept() as protected, while it is public in QDialog.
                // Calling it through the base class is allowed and, being virtual, still runs the
                // file dialog's own version.
                static_cast<QDialog*>(dialog)->accept();
            } else {
                // For the other choosers only the starting folder matters, so they are dismissed
                // without a choice.
                dialog->reject();
            }
        });
        if (chooser == QStringLiteral("files"))
            editing()->add_files()->trigger();
        else if (chooser == QStringLiteral("folder"))
            editing()->add_folder()->trigger();
        else
            m_window->findChild<QPushButton*>(chooser)->click();
        QCOMPARE(openedAt, QDir(folder).absolutePath());
        if (chooser == QStringLiteral("folder"))
            QCOMPARE(model()->stringList(), QStringList({picked}));
    }

    // Refused before anything connects: no status text, no worker, the box says what.
    void fieldsAreRefusedBeforeConnecting_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("text");
        QTest::newRow("folder missing") << "linFolder" << path(QStringLiteral("missing"));
        QTest::newRow("folder a file") << "linFolder" << path(QStringLiteral("plain.txt"));
        // The values sit at the edges of the range and of the syntax: 0 and 65536 lie just outside
        // 1 to 65535, " 80" would pass a parser that skips blanks, and "1e3" would pass as 1000 if
        // read as a floating-point number.
        for (const char* port : {"0", "65536", "70000", "abc", " 80", "-1", "1e3"})
            QTest::newRow(qPrintable(QStringLiteral("port '%1'").arg(QLatin1String(port))))
                << "linPort" << QString::fromLatin1(port);
        // "inf" and "1.5x" are here because common number parsers take them, the first as a value
        // and the second by stopping at the x.
        for (const char* limit : {"-1", "abc", "inf", "1.5x"})
            QTest::newRow(qPrintable(QStringLiteral("limit '%1'").arg(QLatin1String(limit))))
                << "linLimit" << QString::fromLatin1(limit);
    }
    void fieldsAreRefusedBeforeConnecting() {
        QFETCH(QString, field);
        QFETCH(QString, text);
        support::writeFile(path(QStringLiteral("plain.txt")), "x");
        ui()->radioServer->click();
        // A valid port goes in first, so that the field under test is the only wrong one. In the
        // port rows the next line overwrites it.
        ui()->linPort->setText(QString::number(testkit::free_port()));
        m_window->findChild<QLineEdit*>(field)->setText(text);
        QStringList texts;
        // Records each status text as it is shown. Looking at the label at the end would miss a
        // text that was replaced in the meantime.
        connect(qobject_cast<StatusLabel*>(g_status_label), &StatusLabel::shown, this,
                [&](const QString& shown) { texts << shown; });
        QString title, said;
        OnNextModal driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            QCOMPARE(box->icon(), QMessageBox::Critical);
            title = box->windowTitle();
            said = box->text();
            box->accept();
        });
        ui()->btnGet->click();
        QCOMPARE(title, QStringLiteral("Error"));
        // The refusal has to quote the field's content in single quotes, for example ' 80', where
        // the leading blank would otherwise be invisible.
        QVERIFY2(said.contains(QStringLiteral("'%1'").arg(text)), qPrintable(said));
        QVERIFY(!g_worker->isRunning());
        // Delivers what is still queued, so a status text that was posted but not yet shown cannot
        // slip past the check that follows.
        QCoreApplication::processEvents();
        QVERIFY2(texts.isEmpty(), qPrintable(texts.join(QLatin1Char('|'))));
    }

    // A Limit is refused when it gives the engine no rate it can hold: none below one byte a
    // second but above 0, none beyond float. What passes is the rate the transfer gets.
    void theLimitIsAcceptedOrRefused_data() {
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QString>("refusal"); // part of the box's text; empty: accepted
        QTest::addColumn<float>("rate");      // bytes per second, when accepted
        const QString notANumber = QStringLiteral("must be a number of K/s, 0 or more");
        const QString tooSmall = QStringLiteral("must be at least one byte a second");
        const QString tooLarge = QStringLiteral("is too large");
        QTest::newRow("empty") << QString() << QString() << 0.0f;
        QTest::newRow("0") << QStringLiteral("0") << QString() << 0.0f;
        // The field is in K/s with 1024 bytes to the K: 1.5 * 1024 = 1536 bytes a second.
        QTest::newRow("1.5") << QStringLiteral("1.5") << QString() << 1536.0f;
        // 0.001 * 1024 = 1.024, just above the lowest rate of one byte a second. The next row
        // gives 0.1024 and is refused, although it is a valid number above 0.
        QTest::newRow("0.001: just over a byte") << QStringLiteral("0.001") << QString() << 1.024f;
        QTest::newRow("0.0001") << QStringLiteral("0.0001") << tooSmall << 0.0f;
        // 3e38 itself fits below the float maximum of about 3.4e38, but times 1024 it is about
        // 3e41. The range check therefore has to look at the product and not at the typed number.
        QTest::newRow("3e38: fits float, its bytes do not")
            << QStringLiteral("3e38") << tooLarge << 0.0f;
        QTest::newRow("1e39: beyond float") << QStringLiteral("1e39") << tooLarge << 0.0f;
        QTest::newRow("-1") << QStringLiteral("-1") << notANumber << 0.0f;
        QTest::newRow("abc") << QStringLiteral("abc") << notANumber << 0.0f;
    }
    void theLimitIsAcceptedOrRefused() {
        QFETCH(QString, limit);
        QFETCH(QString, refusal);
        QFETCH(float, rate);
        ui()->radioServer->click();
        const int port = testkit::free_port();
        ui()->linPort->setText(QString::number(port));
        ui()->linLimit->setText(limit);
        // Stays empty unless a box opens, which is how the accepted rows prove below that nothing
        // was refused.
        QString said;
        OnNextModal driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            QCOMPARE(box->icon(), QMessageBox::Critical);
            said = box->text();
            box->accept();
        });
        ui()->btnGet->click();
        if (!refusal.isEmpty()) {
            QVERIFY2(said.contains(refusal) && said.contains(QStringLiteral("'%1'").arg(limit)),
                     qPrintable(said));
            QVERIFY(!g_worker->isRunning());
            return;
        }
        QVERIFY2(said.isEmpty(), qPrintable(said));
        QVERIFY(g_worker->isRunning());
        // Derives the connection from the worker's own settings, so the check covers the way from
        // the field to the rate. QCOMPARE compares floats with a small tolerance, which 1.024
        // needs, having no exact binary form.
        QCOMPARE(open_connection(g_worker->settings, true, {}).rate_limit, rate);
        QVERIFY(waitListening(port));
        ui()->btnStop->click();
        QVERIFY(waitIdle());
    }

    // While a transfer runs, the fields show what it runs with and nothing can start another
    // one; the list stays open to edits. Stop can be used then and only then, and the end,
    // stopped or not, gives the fields back as the role has them.
    void theFieldsRestWhileATransferRuns_data() {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("stopped");
        QTest::newRow("server, stopped") << "server" << true;
        QTest::newRow("client, stopped") << "client" << true;
        // The only row that ends by itself: the connection is refused, so the fields have to come
        // back after a failure as well as after a stop.
        QTest::newRow("client, nothing to connect to") << "client" << false;
    }
    void theFieldsRestWhileATransferRuns() {
        QFETCH(QString, role);
        QFETCH(bool, stopped);
        const bool server = role == QStringLiteral("server");
        const QStringList running{QStringLiteral("listView"), QStringLiteral("btnAdd"),
                                  QStringLiteral("btnClear"), QStringLiteral("btnStop")};
        // The address is off in the Server role even when idle. The end of a transfer therefore
        // must not simply enable everything; it has to restore the state that belongs to the role.
        const QStringList idle =
            server ? controlsBut({QStringLiteral("linAddress"), QStringLiteral("btnStop")})
                   : controlsBut({QStringLiteral("btnStop")});
        // A new window on empty settings starts in the Client role, with everything but Stop
        // available.
        QCOMPARE(enabledControls(), controlsBut({QStringLiteral("btnStop")}));

        SilentPeer peer;
        int port = peer.port();
        if (server) {
            ui()->radioServer->click();
            port = testkit::free_port();
        } else {
            ui()->linAddress->setText(kLocalhost);
            if (!stopped)
                port = testkit::free_port(); // nothing listens there: a fatal error ends it
        }
        ui()->linPort->setText(QString::number(port));
        QCOMPARE(enabledControls(), idle);
        ui()->btnGet->click();
        // Compared straight after the click, with no event loop in between: the controls have to
        // be off before click() returns, or a second click could start another transfer.
        QCOMPARE(enabledControls(), running);
        if (stopped) {
            // Makes sure that the transfer has really begun before it is stopped: a Server must be
            // listening, and a Client must have reached the silent peer.
            QVERIFY(server ? waitListening(port) : peer.waitConnected());
            QCOMPARE(enabledControls(), running);
            ui()->btnStop->click();
        }
        QVERIFY(waitSummary());
        QCOMPARE(enabledControls(), idle);
        // The row without a stop ends with a fatal error and opens a box. Whether it is already
        // open here does not matter to this test; if it is, it is closed.
        if (QMessageBox* box = openBox())
            box->accept();
    }

    // A transfer that ends with ERROR lines keeps them behind Details, shown as the plain
    // text they are (they hold names a peer may have chosen); the next transfer clears them.
    void theErrorLinesAreShownOnRequest() {
        const QString folder = path(QStringLiteral("errors-source"));
        const QString received = path(QStringLiteral("errors-received"));
        support::writeFile(folder + QStringLiteral("/here.txt"), "here");
        QVERIFY(QDir().mkpath(received));
        const int port = testkit::free_port();
        Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-f"), received});
        QVERIFY(waitListening(port));
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(folder);
        // The first and last names do not exist in the folder, so of three entries two fail and
        // one is sent. "<b>gone&amp;" would lose its tag and turn into "gone&" if some widget took
        // the line for HTML.
        m_window->append_paths({QStringLiteral("<b>gone&amp;"), QStringLiteral("here.txt"),
                                QStringLiteral("manqu\u00e9")});
        QVERIFY(details() != nullptr);
        QVERIFY(!details()->isVisible());
        ui()->btnSend->click();
        // The receiver ends with 0 even though the sender had errors: entries missing at the
        // sending end are not failures of the receiving one.
        QCOMPARE(receiver.exitCode(), 0);
        QVERIFY(waitSummary());
        QVERIFY2(summary()->text().startsWith(QStringLiteral("Completed with errors: ")),
                 qPrintable(summary()->text()));
        QVERIFY(details()->isVisible());

        details()->click();
        // A QPointer turns null when the dialog is destroyed, which lets the end of this test see
        // that the next transfer removed it and did not merely hide it.
        QPointer<QDialog> dialog = m_window->findChild<QDialog*>(QStringLiteral("errorLines"));
        QVERIFY(dialog != nullptr);
        QVERIFY(dialog->isVisible());
        auto* lines = dialog->findChild<QPlainTextEdit*>();
        QVERIFY(lines != nullptr);
        QVERIFY(lines->isReadOnly());
        // Splitting the displayed text also checks the line breaks: one line for each failed
        // entry, and no empty line at the end.
        const QStringList shown = lines->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(shown.size(), 2);
        QVERIFY2(shown[0].startsWith(QStringLiteral("ERROR: ")) &&
                     shown[0].contains(QStringLiteral("'<b>gone&amp;'")),
                 qPrintable(shown[0]));
        QVERIFY2(shown[1].startsWith(QStringLiteral("ERROR: ")) &&
                     shown[1].contains(QStringLiteral("'manqu\u00e9'")),
                 qPrintable(shown[1]));

        // A stopped wait has no errors: nothing to show after it either.
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(testkit::free_port()));
        ui()->btnGet->click();
        // Waits until the new start has cleared the old errors before pressing Stop. Without this
        // the checks could still be looking at what the first transfer left.
        QTRY_VERIFY(!details()->isVisible());
        QTRY_VERIFY(dialog == nullptr);
        ui()->btnStop->click();
        QVERIFY(waitSummary());
        QVERIFY(!details()->isVisible());
    }

    // The engine keeps the first lines only: a full list says so at its end.
    void aFullListOfErrorLinesSaysSo() {
        engine::TransferResult result;
        result.item_errors = true;
        // One line short of the limit, so 999 entries and no note. The line added further down
        // makes the list exactly full, which is enough for the note to appear.
        result.error_lines.assign(engine::TransferResult::MAX_ERROR_LINES - 1, "ERROR: x");
        QStringList lines = TransferReport::error_list_text(result).split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), int(engine::TransferResult::MAX_ERROR_LINES) - 1);
        QCOMPARE(lines.last(), QStringLiteral("ERROR: x"));
        result.error_lines.push_back("ERROR: y");
        lines = TransferReport::error_list_text(result).split(QLatin1Char('\n'));
        // One more than the limit, because the note is an extra line after the 1000 kept ones and
        // does not take the place of the last error.
        QCOMPARE(lines.size(), int(engine::TransferResult::MAX_ERROR_LINES) + 1);
        QCOMPARE(lines[lines.size() - 2], QStringLiteral("ERROR: y"));
        QCOMPARE(lines.last(), QStringLiteral("(only the first 1000 lines were kept)"));
    }

    // Empty fields are still the current directory and no limit; edge values pass.
    void acceptableFieldsStart() {
        ui()->radioServer->click();
        ui()->linFolder->clear();
        ui()->linLimit->setText(QStringLiteral("0"));
        const int port = testkit::free_port();
        ui()->linPort->setText(QString::number(port));
        ui()->btnGet->click();
        QVERIFY(g_worker->isRunning());
        QVERIFY(waitListening(port));
        ui()->btnStop->click();
        QVERIFY(waitSummary());
        // A Stop is no error: no box, and the summary says it was stopped.
        QCoreApplication::processEvents();
        // The pending events have just been delivered, so a box that was on its way would be open
        // by now.
        QCOMPARE(openBox(), nullptr);
        QVERIFY2(summary()->text().startsWith(QStringLiteral("Stopped: 0 files, 0 bytes in ")),
                 qPrintable(summary()->text()));
    }

    // A fatal error is told where someone who started Ferrik from the menu sees it.
    void aFatalErrorShowsAWarning() {
        const int port = testkit::free_port(); // nothing listens there
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(QString::number(port));
        ui()->btnGet->click();
        QVERIFY(waitSummary());
        // The box may open a little after the summary appears, so its arrival is waited for
        // instead of checked once.
        QTRY_VERIFY(openBox() != nullptr);
        QMessageBox* box = openBox();
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QVERIFY2(box->text().startsWith(QStringLiteral("Connecting to host '127.0.0.1': ")),
                 qPrintable(box->text()));
        QCOMPARE(summary()->text(), QStringLiteral("Failed: ") + box->text());
        // However long the text, the window keeps its width.
        QCOMPARE(m_window->width(), 550);
        // 2000 letters without a blank offer no place to wrap, the worst case for a label that
        // might push its window wider.
        summary()->setText(QString(2000, QLatin1Char('x')));
        // A changed text reaches the layout through the event loop, so the width would not have
        // had a chance to change without this.
        QCoreApplication::processEvents();
        QCOMPARE(m_window->width(), 550);
        // The window could keep its width for now and still demand more later; a small minimum
        // shows that the layout itself does not ask for the length of the text.
        QVERIFY(m_window->minimumSizeHint().width() < 550);
        QCOMPARE(g_status_label->text(), QStringLiteral("Ready"));
        box->accept();

        // The next start clears the summary.
        ui()->radioServer->click();
        ui()->btnGet->click();
        // Waits for the old summary to go before Stop is pressed, since the end of this transfer
        // brings up a summary of its own.
        QTRY_VERIFY(!summary()->isVisible());
        ui()->btnStop->click();
    }

    // After "Ready", the summary tells what moved.
    void theSummaryCountsFilesAndBytes() {
        const QString source = path(QStringLiteral("count-source"));
        const QString folder = path(QStringLiteral("count-folder"));
        support::writeFile(source + QStringLiteral("/a.bin"), support::pattern(300000, 1));
        support::writeFile(source + QStringLiteral("/b.txt"), "b");
        support::writeFile(source + QStringLiteral("/c.txt"), "");
        // Same name and same content as the sender's file, so nothing is left to transfer for it.
        support::writeFile(folder + QStringLiteral("/b.txt"), "b"); // complete: skipped
        const int port = testkit::free_port();
        Cli sender({QStringLiteral("send"), QStringLiteral("-p"), QString::number(port),
                    QStringLiteral("-f"), source, QStringLiteral("a.bin"), QStringLiteral("b.txt"),
                    QStringLiteral("c.txt")});
        QVERIFY(waitListening(port));
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(folder);
        ui()->btnGet->click();
        QCOMPARE(sender.exitCode(), 0);
        QVERIFY(waitSummary());
        // a.bin and the empty c.txt make 2 files with 300000 + 0 bytes, and b.txt is the one
        // skipped. An empty file counts as transferred. The time varies from run to run, so only
        // its form is fixed.
        const QRegularExpression expected(
            QStringLiteral(R"(^Completed: 2 files, 300,000 bytes, 1 skipped in \d+:\d\d$)"));
        QVERIFY2(expected.match(summary()->text()).hasMatch(), qPrintable(summary()->text()));
        QCOMPARE(g_status_label->text(), QStringLiteral("Ready"));
    }

    // Files that the receiving end could not store are failed, not skipped.
    void filesThatFailedAtThePeerCountAsFailed() {
        const QString source = path(QStringLiteral("fail-source"));
        const QString folder = path(QStringLiteral("fail-folder"));
        support::writeFile(source + QStringLiteral("/a.bin"), support::pattern(10000, 2));
        support::writeFile(source + QStringLiteral("/b.bin"), support::pattern(10000, 3));
        // Directories in their places: "Is a directory" at the receiving end.
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/a.bin/x")));
        QVERIFY(QDir().mkpath(folder + QStringLiteral("/b.bin/x")));
        const int port = testkit::free_port();
        Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-f"), folder});
        QVERIFY(waitListening(port));
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(source);
        m_window->append_paths({QStringLiteral("a.bin"), QStringLiteral("b.bin")});
        ui()->btnSend->click();
        // Here the failures are the receiver's own, so it ends with 1. In
        // theErrorLinesAreShownOnRequest they lie with the sender, and the receiver ends with 0.
        QCOMPARE(receiver.exitCode(), 1);
        QVERIFY(waitSummary());
        const QRegularExpression expected(
            QStringLiteral(R"(^Completed with errors: 0 files, 0 bytes, 2 failed in \d+:\d\d$)"));
        QVERIFY2(expected.match(summary()->text()).hasMatch(), qPrintable(summary()->text()));
    }

    // A code-protected Send in the Server role, stopped in its file. The title tells how far
    // it is, the protection stays in sight, the time is the transfer's and not the wait's,
    // and the partial file counts with its bytes.
    void aStoppedTransferCountsWhatMoved() {
        const QString source = path(QStringLiteral("stop-source"));
        const QString folder = path(QStringLiteral("stop-folder"));
        // 4 << 20 is 4194304 bytes. At the limit of 256 K/s set below, or 262144 bytes a second,
        // the file takes about 16 seconds, which leaves plenty of time to stop in the middle of
        // it.
        const int size = 4 << 20;
        support::writeFile(source + QStringLiteral("/big.bin"), support::pattern(size, 4));
        support::writeFile(path(QStringLiteral("stop-code")), "7KQM-2XWD-9TPA\n");
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(port));
        ui()->linFolder->setText(source);
        ui()->linLimit->setText(QStringLiteral("256"));
        // The same code as in the receiver's file, but in lower case and with blanks for dashes.
        // The transfer can only begin if both spellings count as equal.
        m_window->code_field->edit->setText(QStringLiteral("7kqm 2xwd 9tpa"));
        m_window->append_paths({QStringLiteral("big.bin")});
        ui()->btnSend->click();
        QVERIFY(waitListening(port));
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Waiting \u2014 Ferrik"));
        QLabel* guarded = m_window->findChild<QLabel*>(QStringLiteral("protected"));
        // The label exists from the start but stays hidden while nobody is connected, as there is
        // no protected connection to speak of yet.
        QVERIFY(guarded != nullptr && !guarded->isVisible());
        // Longer than the time accepted at the end. If the wait were counted, the summary would
        // show at least 0:02, while the pattern below allows 0:00 or 0:01.
        QTest::qWait(2500); // a wait that the time leaves out
        Cli receiver({QStringLiteral("get"), QStringLiteral("-c"), kLocalhost, QStringLiteral("-p"),
                      QString::number(port), QStringLiteral("--code-file"),
                      path(QStringLiteral("stop-code")), QStringLiteral("-f"), folder});
        const QRegularExpression percent(QStringLiteral("^\\d+% \u2014 Ferrik$"));
        // A percentage in the title replaces the waiting text once the peer is connected and the
        // file is under way.
        QTRY_VERIFY2_WITH_TIMEOUT(percent.match(m_window->windowTitle()).hasMatch(),
                                  qPrintable(m_window->windowTitle()), 10000);
        QVERIFY(guarded->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(g_status_label->text().contains(QStringLiteral("big.bin")), 10000);
        QVERIFY(guarded->isVisible()); // the status text moved on, the protection stays
        ui()->btnStop->click();
        QVERIFY(waitSummary());
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Ferrik"));
        QVERIFY(!guarded->isVisible());
        const QRegularExpression expected(
            QStringLiteral(R"(^Stopped: 1 file, ([0-9,]+) bytes in 0:0[01]$)"));
        const QRegularExpressionMatch match = expected.match(summary()->text());
        QVERIFY2(match.hasMatch(), qPrintable(summary()->text()));
        // The summary groups its digits, as in 1,048,576, and toLongLong does not accept the
        // commas in this form, so they are taken out first.
        const qint64 moved = match.captured(1).remove(QLatin1Char(',')).toLongLong();
        // Strictly between nothing and the whole file: the partial file is counted with the bytes
        // that moved, not with its full size.
        QVERIFY2(moved > 0 && moved < size, qPrintable(summary()->text()));
    }

    // No answers Yes only: the window and the transfer stay.
    void closingDuringATransferAsks() {
        ui()->radioServer->click();
        const int port = testkit::free_port();
        ui()->linPort->setText(QString::number(port));
        ui()->btnGet->click();
        QVERIFY(waitListening(port));
        QString asked;
        {
            // The inner block ends this driver before the second one is created, so that the two
            // do not both answer the next question.
            OnNextModal driver([&](QWidget* modal) {
                auto* box = qobject_cast<QMessageBox*>(modal);
                QVERIFY(box != nullptr);
                asked = box->text();
                box->button(QMessageBox::No)->click();
            });
            // After No, close() has to report that the window refused, and the checks below
            // confirm that neither the window nor the worker was affected.
            QVERIFY(!m_window->close());
        }
        QCOMPARE(asked, QStringLiteral("A transfer is running. Stop it and quit Ferrik?"));
        QVERIFY(m_window->isVisible());
        QVERIFY(g_worker->isRunning());

        OnNextModal driver([](QWidget* modal) {
            qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Yes)->click();
        });
        QVERIFY(m_window->close());
        QVERIFY(!m_window->isVisible());
        // Checked without waiting, so close() itself must not return before the worker has ended.
        // The free port on the next line shows that the listening socket is gone too.
        QVERIFY(!g_worker->isRunning());
        QVERIFY(!testkit::is_listening(port));
    }

    // Progress texts keep their figures and lose the middle of the name; others their middle.
    void longStatusTextsLoseTheirMiddle_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("kept"); // the start that stays whole
        const QString name =
            QStringLiteral("begin-") + QString(200, QLatin1Char('x')) + QStringLiteral("-end.bin");
        // In a progress text the figures come first and must stay readable, so the cut may begin
        // only after the start of the name. In the other row the port at the end has to remain as
        // well.
        QTest::newRow("progress") << QStringLiteral("42%  ETA 1:05 (512.0 K/s)  ") + name
                                  << QStringLiteral("42%  ETA 1:05 (512.0 K/s)  begin");
        QTest::newRow("other") << QStringLiteral("Connecting to ") + name + QStringLiteral(":1121")
                               << QStringLiteral("Connecting to begin");
    }
    void longStatusTextsLoseTheirMiddle() {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        const QFontMetrics metrics(m_window->font());
        // A third of the full width guarantees that the text must be shortened, whatever font the
        // machine uses.
        const int width = metrics.horizontalAdvance(text) / 3;
        const QString shown = elide_status(text, metrics, width);
        QVERIFY(metrics.horizontalAdvance(shown) <= width);
        QVERIFY2(shown.startsWith(kept), qPrintable(shown));
        QVERIFY2(shown.contains(QStringLiteral("\u2026")), qPrintable(shown));
        // The end survives too: ".bin" in the progress row and "1121", the port, in the other.
        QCOMPARE(shown.right(4), text.right(4));
        // A text that fits within the width has to come back unchanged, without an ellipsis.
        QCOMPARE(elide_status(QStringLiteral("Ready"), metrics, width), QStringLiteral("Ready"));
    }

    // Answers on the console without a window; without a display, one line instead of the
    // toolkit's abort.
    void theProgramAnswersWithoutAWindow() {
        support::Child help(QStringLiteral(FERRIK_APP), {QStringLiteral("--help")});
        QCOMPARE(help.exitCode(), 0);
        QVERIFY2(help.out().startsWith("Usage: ferrik "), help.out().constData());
        // Keeps the help readable on a console of 80 columns; a line that fills the last column
        // can already cause an extra wrap.
        for (const QByteArray& line : help.out().split('\n'))
            QVERIFY2(line.size() < 80, line.constData());
        support::Child version(QStringLiteral(FERRIK_APP), {QStringLiteral("--version")});
        QCOMPARE(version.exitCode(), 0);
        QVERIFY2(version.out().startsWith("ferrik "), version.out().constData());

#ifdef _WIN32
        // QSKIP leaves the function here, so on Windows the help and version checks above still
        // count and just the part without a display is left out.
        QSKIP("Windows always has a display: without one is an X11 and Wayland matter");
#endif
        // Empties both display variables and also QT_QPA_PLATFORM, which could otherwise select a
        // platform that needs no display and let the program start after all.
        support::Child blind(QStringLiteral(FERRIK_APP), {}, QString(),
                             {QStringLiteral("DISPLAY="), QStringLiteral("WAYLAND_DISPLAY="),
                              QStringLiteral("QT_QPA_PLATFORM=")});
        QCOMPARE(blind.exitCode(), 1);
        // Exactly one line break on the error output means the program's own message stands alone,
        // without the toolkit's messages around it.
        QCOMPARE(blind.err().count('\n'), 1);
        QVERIFY2(blind.err().startsWith("ferrik: no display"), blind.err().constData());
    }

    // The empty list says what it is for, and shows when it has the keyboard.
    void theEmptyListShowsAHintAndItsFocus() {
        QWidget* viewport = ui()->listView->viewport();
        const QColor base = viewport->palette().color(QPalette::Base);
        // Counts the pixels that differ from the background. The test compares these counts with
        // each other and never with fixed numbers, so it does not depend on font or style.
        const auto marked = [&] {
            const QImage image = viewport->grab().toImage();
            int count = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    count += image.pixelColor(x, y) != base;
            return count;
        };
        const int hint = marked();
        QVERIFY(hint > 0);
        m_window->activateWindow();
        // The list can hold the keyboard focus only in an active window, and activation is up to
        // the window system, so it has to be waited for.
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        ui()->listView->setFocus();
        QTRY_VERIFY(ui()->listView->hasFocus());
        QVERIFY(marked() > hint); // the frame
        m_window->append_paths({QStringLiteral("a")});
        ui()->listView->clearSelection();
        // A selected or current row may be drawn with a highlight, which would add many pixels and
        // spoil the comparison with the hint.
        ui()->listView->setCurrentIndex(QModelIndex());
        QVERIFY(marked() < hint); // one short row, no hint
    }
};

// Supplies main() with a QApplication and runs the private slots as tests. The generated file
// included after it is needed because the Q_OBJECT class is declared in a source file and not in a
// header.
QTEST_MAIN(ConductTest)
#include "conduct_test.moc"
