// SPDX-License-Identifier: MIT
// The window at work: its defaults, its list, its buttons and its status label, with real
// transfers against ferrik-cli on 127.0.0.1.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/status_label.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "modal.h"
#include "seams.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QMimeData>
#include <QtCore/QRegularExpression>
#include <QtCore/QStringListModel>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

using support::Cli;

namespace {

const QString kPrompt = QStringLiteral("<type an address or IP>");
const QString kLocalhost = QStringLiteral("127.0.0.1");
const QString kWaiting = QStringLiteral("Waiting for connexion ...");
const QString kReady = QStringLiteral("Ready");
const int kTransferMs = 30000; // bound on one small transfer, generous for the sanitizer runs

// "42%  ETA 1:05 (512.0 K/s)  data.bin"; captures the name.
const QRegularExpression kProgress(
    QStringLiteral(R"(^\d{1,3}%  ETA (\d+:\d\d(:\d\d)?|>4 Days) \( *>?\d+\.\d [BKMG]/s\)  (.+)$)"));

// Types the path into the chooser's name field, as a person would, and accepts. (Selecting
// it through the dialog's own call does nothing while that field has the focus.)
void choose(QFileDialog* dialog, const QString& path) {
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(name != nullptr);
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own is protected
}

} // namespace

class ControllerTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;
    QStringList m_texts; // every text the status label showed, in order

    Ui_ferrik* ui() const { return m_window->ui.get(); }
    QStringListModel* model() const {
        return qobject_cast<QStringListModel*>(ui()->listView->model());
    }
    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    QStringList rows() const { return model()->stringList(); }

    // As Add and a drop do it.
    void appendRow(const QString& text) { m_window->append_paths({text}); }

    void serverRole(int port) {
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(port));
    }
    void clientRole(const QString& portText) {
        ui()->radioClient->click();
        ui()->linAddress->setText(kLocalhost);
        ui()->linPort->setText(portText);
    }

    // Idle as the window sees it too: it has taken the end and given its fields back.
    bool waitIdle() {
        return QTest::qWaitFor(
            [this] { return !g_worker->isRunning() && ui()->btnGet->isEnabled(); }, kTransferMs);
    }
    static bool waitListening(int port) {
        return QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000);
    }
    bool waitText(const QString& text) {
        return QTest::qWaitFor([&] { return m_texts.contains(text); }, 10000);
    }
    bool waitProgress() {
        return QTest::qWaitFor(
            [&] { return !m_texts.isEmpty() && kProgress.match(m_texts.last()).hasMatch(); },
            10000);
    }

    // The texts of one transfer: the opening text, progress texts only, "Ready" last. Gives
    // the file names that the progress texts showed.
    QStringList checkTexts(const QString& opening) {
        QStringList names;
        if (m_texts.size() < 3 || m_texts.first() != opening || m_texts.last() != kReady) {
            qWarning() << m_texts;
            return {QStringLiteral("<bad texts>")};
        }
        for (int i = 1; i < m_texts.size() - 1; ++i) {
            const QRegularExpressionMatch match = kProgress.match(m_texts[i]);
            if (!match.hasMatch()) {
                qWarning() << "not a progress text:" << m_texts[i];
                return {QStringLiteral("<bad texts>")};
            }
            names << match.captured(3);
        }
        names.removeDuplicates();
        names.sort();
        return names;
    }

    // A tree with a name outside ASCII, a file of several blocks, an empty folder.
    void makeTree(const QString& root) {
        support::writeFile(root + QStringLiteral("/\u00e9t\u00e9.txt"), support::pattern(10000, 1));
        support::writeFile(root + QStringLiteral("/sub/data.bin"), support::pattern(300000, 2));
        support::writeFile(root + QStringLiteral("/sub/deeper/c.txt"), "c");
        QDir().mkpath(root + QStringLiteral("/empty"));
    }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
        g_worker = new ::thread;
    }
    void cleanupTestCase() {
        delete g_worker;
        g_worker = nullptr;
    }

    void init() {
        m_texts.clear();
        m_settings = std::make_unique<support::IsolatedSettings>();
        m_window = std::make_unique<ferrik>();
        g_main_window = m_window.get();
        auto* label = qobject_cast<StatusLabel*>(g_status_label);
        QVERIFY(label != nullptr);
        connect(label, &StatusLabel::shown, this, [this](const QString& text) { m_texts << text; });
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() {
        m_window.reset(); // stops a transfer that a failed test left running
        g_main_window = nullptr;
        seams::restore();
    }

    void defaults() {
        QCOMPARE(ui()->linPort->text(), QStringLiteral("1121"));
        QCOMPARE(ui()->linAddress->text(), kPrompt);
        QCOMPARE(ui()->linAddress->selectedText(), kPrompt); // the first typing replaces it
        QVERIFY(ui()->linAddress->isEnabled());
        QVERIFY(ui()->linLimit->text().isEmpty());

        QVERIFY(model() != nullptr);
        QCOMPARE(model()->parent(), nullptr);
        QCOMPARE(model()->rowCount(), 0);

        auto* label = qobject_cast<QLabel*>(g_status_label);
        QCOMPARE(label->text(), kReady);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->parentWidget(), ui()->statusBar);
        QVERIFY2(label->width() > ui()->statusBar->width() / 2, "the label takes the bar's width");
    }

    // The folder starts as the current directory, read in the file system's encoding and
    // at any length.
    void folderDefaultsToTheCurrentDirectory() {
#ifdef _WIN32
        QSKIP("Windows keeps the current directory shorter than 260 characters");
#endif
        QString deep = path(QStringLiteral("d\u00e9part"));
        while (deep.size() < 300)
            deep += QStringLiteral("/un-dossier-assez-long");
        QVERIFY(QDir().mkpath(deep));
        const QString before = QDir::currentPath();
        QCOMPARE(::chdir(QFile::encodeName(deep).constData()), 0);
        m_window = std::make_unique<ferrik>();
        g_main_window = m_window.get();
        QCOMPARE(::chdir(QFile::encodeName(before).constData()), 0);
        QCOMPARE(ui()->linFolder->text(), deep);
    }

    void roleSwitchKeepsTheAddress() {
        ui()->linAddress->setText(QStringLiteral("peer"));
        ui()->radioServer->click();
        QVERIFY(!ui()->linAddress->isEnabled());
        ui()->radioClient->click();
        QVERIFY(ui()->linAddress->isEnabled());
        QCOMPARE(ui()->linAddress->text(), QStringLiteral("peer"));
    }

    // Texts from another thread and from the GUI thread reach the label in the order given:
    // a text given on the GUI thread never overtakes those given before it. The first texts
    // come while the GUI thread waits for their thread, so a sink that waited for the GUI
    // thread would hang here; the next ones while the GUI thread shows them.
    void statusTextsKeepTheirOrder() {
        QStringList expected;
        for (int i = 0; i < 400; ++i)
            expected << QString::number(i);
        const auto give = [](int from, int to) {
            for (int i = from; i < to; ++i)
                seams::engine_status(std::to_string(i).c_str());
        };
        std::thread blocked(give, 0, 200);
        blocked.join();
        std::atomic<bool> done{false};
        std::thread concurrent([&] {
            give(200, 400);
            done = true;
        });
        QTRY_VERIFY(done); // shows texts meanwhile
        concurrent.join();
        seams::engine_status("<b>not markup</b>");
        expected << QStringLiteral("<b>not markup</b>");
        QTRY_COMPARE(m_texts, expected);
        QCOMPARE(g_status_label->text(), expected.last());
    }

    // A long name in a progress text is cut at the edge: the window keeps its size and can
    // still be made as small as before.
    void aLongStatusTextKeepsTheWindowsSize() {
        const QSize size = m_window->size();
        const int narrowest = m_window->minimumSizeHint().width();
        const std::string text = "5%  ETA 0:10 (1.0 M/s)  " + std::string(400, 'n') + ".bin";
        seams::engine_status(text.c_str());
        QTRY_COMPARE(g_status_label->text(), QString::fromStdString(text));
        QCoreApplication::processEvents(); // the layouts catch up
        QCOMPARE(m_window->minimumSizeHint().width(), narrowest);
        QCOMPARE(m_window->size(), size);
    }

    // The worker reads the list as it is at the moment, in the file system's encoding,
    // while the GUI thread waits for it.
    void listEntriesFromAnotherThread() {
        appendRow(QStringLiteral("/tmp/a"));
        appendRow(QStringLiteral("rel/\u00fc"));
        const auto entries = [this] {
            std::vector<std::optional<std::string>> got;
            std::thread worker([&] {
                for (std::size_t i = 0; i < 3; ++i)
                    got.push_back(m_window->list_entry(i));
            });
            worker.join();
            return got;
        };
        auto got = entries();
        QCOMPARE(got[0], std::optional<std::string>("/tmp/a"));
        QCOMPARE(got[1], std::optional<std::string>("rel/\xc3\xbc"));
        QVERIFY(!got[2]);

        model()->setData(model()->index(0, 0), QStringLiteral("edited")); // as an edit in place
        QCOMPARE(entries()[0], std::optional<std::string>("edited"));

        // While the rows change under it, every answer is a row that was there.
        std::atomic<bool> done{false};
        bool seenOther = false;
        std::thread reader([&] {
            while (!done) {
                for (std::size_t i = 0; i < 3; ++i) {
                    const std::optional<std::string> entry = m_window->list_entry(i);
                    if (entry && *entry != "edited" && *entry != "rel/\xc3\xbc" && *entry != "x")
                        seenOther = true;
                }
            }
        });
        for (int round = 0; round < 50; ++round) {
            appendRow(QStringLiteral("x"));
            model()->removeRows(2, 1);
        }
        done = true;
        reader.join();
        QVERIFY(!seenOther);

        ui()->listView->selectionModel()->select(model()->index(1, 0), QItemSelectionModel::Select);
        ui()->btnClear->click(); // all rows, whatever is selected
        QCOMPARE(model()->rowCount(), 0);
        QVERIFY(!entries()[0]);
    }

    void folderChooser_data() {
        QTest::addColumn<bool>("accept");
        QTest::newRow("chosen") << true;
        QTest::newRow("cancelled") << false;
    }
    void folderChooser() {
        QFETCH(bool, accept);
        const QString chosen = path(QStringLiteral("chosen \u00e9"));
        QVERIFY(QDir().mkpath(chosen));
        ui()->linFolder->setText(QStringLiteral("before"));
        QString title;
        OnNextModal driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            title = dialog->windowTitle();
            QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
            if (accept) {
                dialog->setDirectory(chosen);
                static_cast<QDialog*>(dialog)->accept(); // QFileDialog's own is protected
            } else {
                dialog->reject();
            }
        });
        ui()->btnFolder->click();
        QCOMPARE(title, QStringLiteral("Select a folder ..."));
        QCOMPARE(QDir(ui()->linFolder->text()),
                 accept ? QDir(chosen) : QDir(QStringLiteral("before")));
    }

    // Each Add appends the chosen files; the same file twice gives two rows.
    void addAppendsTheChosenFiles() {
        const QString file = path(QStringLiteral("add me.txt"));
        support::writeFile(file, "x");
        appendRow(QStringLiteral("first"));
        for (int round = 0; round < 2; ++round) {
            OnNextModal driver([&](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                QVERIFY(dialog != nullptr);
                QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
                choose(dialog, file);
            });
            ui()->btnAdd->click();
        }
        OnNextModal driver([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
        ui()->btnAdd->click();
        QCOMPARE(rows(), QStringList({QStringLiteral("first"), file, file}));
    }

    // Files and folders dropped from a file manager are appended like added files; the
    // drop never turns into a move that would make the file manager delete them.
    void dropAppendsLocalFilesAndFolders() {
        const QString file = path(QStringLiteral("dropped.txt"));
        const QString folder = path(QStringLiteral("dossier d\u00e9pos\u00e9"));
        support::writeFile(file, "x");
        QVERIFY(QDir().mkpath(folder));
        appendRow(QStringLiteral("first"));
        ui()->listView->setCurrentIndex(model()->index(0, 0));
        QWidget* viewport = ui()->listView->viewport();
        const QPoint at = viewport->rect().center();

        QMimeData files;
        files.setUrls({QUrl::fromLocalFile(file), QUrl(QStringLiteral("http://127.0.0.1/remote")),
                       QUrl::fromLocalFile(folder)});
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton,
                              Qt::NoModifier);
        enter.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(viewport, &enter);
        QVERIFY(enter.isAccepted());
        QCOMPARE(enter.dropAction(), Qt::CopyAction);
        QDropEvent drop(QPointF(at), Qt::CopyAction | Qt::MoveAction, &files, Qt::LeftButton,
                        Qt::NoModifier);
        drop.setDropAction(Qt::MoveAction);
        QApplication::sendEvent(viewport, &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        QCOMPARE(rows(), QStringList({QStringLiteral("first"), file, folder}));
        QCOMPARE(ui()->listView->currentIndex().row(), 0);
        QCOMPARE(m_window->list_entry(2), std::optional<std::string>(engine_bytes(folder)));

        // Anything else is no drop here.
        QMimeData text;
        text.setText(QStringLiteral("just text"));
        QDragEnterEvent other(at, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &other);
        QVERIFY(!other.isAccepted());
        QCOMPARE(model()->rowCount(), 3);
    }

    void clientWithoutAnAddress_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("address");
        QTest::newRow("get, prompt") << "btnGet" << kPrompt;
        QTest::newRow("get, empty") << "btnGet" << QString();
        // The address is checked before an empty list asks for files.
        QTest::newRow("send, prompt, empty list") << "btnSend" << kPrompt;
        QTest::newRow("send, empty") << "btnSend" << QString();
    }
    void clientWithoutAnAddress() {
        QFETCH(QString, button);
        QFETCH(QString, address);
        ui()->linAddress->setText(address);
        if (button == QStringLiteral("btnSend") && address.isEmpty())
            appendRow(path(QStringLiteral("anything")));
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QMessageBox::StandardButtons buttons;
        OnNextModal driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box->accept();
        });
        m_window->findChild<QPushButton*>(button)->click();
        QCOMPARE(title, QStringLiteral("Error"));
        QCOMPARE(text, QStringLiteral("Server Address / IP not specified"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QVERIFY(!g_worker->isRunning());
        QCoreApplication::processEvents();
        QVERIFY2(m_texts.isEmpty(), qPrintable(m_texts.join(QLatin1Char('|'))));
    }

    // Fewer than eight letters and digits, however written, start nothing and say why.
    void aCodeTooEasyToGuessStartsNothing_data() {
        QTest::addColumn<QString>("code");
        QTest::newRow("seven") << QStringLiteral("7KQM-2XW");
        QTest::newRow("spaced and dashed") << QStringLiteral("7 k - q m 2 - - x w");
    }
    void aCodeTooEasyToGuessStartsNothing() {
        QFETCH(QString, code);
        ui()->radioServer->click();
        m_window->findChild<QLineEdit*>(QStringLiteral("linCode"))->setText(code);
        QString text;
        OnNextModal driver([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            QVERIFY(box != nullptr);
            text = box->text();
            box->accept();
        });
        m_window->findChild<QPushButton*>(QStringLiteral("btnGet"))->click();
        QCOMPARE(text, QStringLiteral("The code is too easy to guess: it needs at least 8 "
                                      "letters and digits. New code fills in a fresh one."));
        QVERIFY(!g_worker->isRunning());
    }

    // Server role, address field still at the prompt; the far end connects and sends.
    void getReceivesATreeIntoTheFolder() {
        const QString source = path(QStringLiteral("source"));
        const QString folder = path(QStringLiteral("r\u00e9ception"));
        makeTree(source + QStringLiteral("/tree"));
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        serverRole(port);
        ui()->linFolder->setText(folder);
        ui()->btnGet->click();
        QVERIFY(waitListening(port));

        Cli sender({QStringLiteral("send"), QStringLiteral("--connect"), kLocalhost,
                    QStringLiteral("-p"), QString::number(port), QStringLiteral("-f"), source,
                    QStringLiteral("tree")});
        QCOMPARE(sender.exitCode(), 0);
        QVERIFY(waitIdle());
        QCOMPARE(g_worker->ending.load(), engine::Outcome::Normal);
        QCOMPARE(support::treeText(folder + QStringLiteral("/tree")),
                 support::treeText(source + QStringLiteral("/tree")));
        QTRY_COMPARE(m_texts.last(), kReady);
        QCOMPARE(checkTexts(kWaiting),
                 QStringList({QStringLiteral("c.txt"), QStringLiteral("data.bin"),
                              QStringLiteral("\u00e9t\u00e9.txt")}));
    }

    // Client role; a relative entry is taken from the folder, an absolute one from where it
    // is. The connecting text shows the port as typed.
    void sendDeliversTheList() {
        const QString folder = path(QStringLiteral("d\u00e9part"));
        const QString elsewhere = path(QStringLiteral("ailleurs \u00e9/\u00fc.txt"));
        const QString received = path(QStringLiteral("received"));
        makeTree(folder + QStringLiteral("/tree"));
        support::writeFile(elsewhere, support::pattern(5000, 3));
        QVERIFY(QDir().mkpath(received));
        const int port = testkit::free_port();
        Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-f"), received});
        QVERIFY(waitListening(port));

        const QString portText = QString::number(port);
        clientRole(portText);
        ui()->linFolder->setText(folder);
        appendRow(QStringLiteral("tree"));
        appendRow(elsewhere);
        ui()->btnSend->click();
        QCOMPARE(receiver.exitCode(), 0);
        QVERIFY(waitIdle());
        QCOMPARE(support::treeText(received + QStringLiteral("/tree")),
                 support::treeText(folder + QStringLiteral("/tree")));
        QCOMPARE(support::readFile(received + QStringLiteral("/\u00fc.txt")),
                 support::readFile(elsewhere));
        QTRY_COMPARE(m_texts.last(), kReady);
        QCOMPARE(checkTexts(QStringLiteral("Connecting to 127.0.0.1:") + portText),
                 QStringList({QStringLiteral("c.txt"), QStringLiteral("data.bin"),
                              QStringLiteral("\u00e9t\u00e9.txt"), QStringLiteral("\u00fc.txt")}));
    }

    void sendWithAnEmptyListAsksForFiles_data() {
        QTest::addColumn<bool>("choose");
        QTest::newRow("cancelled: nothing starts") << false;
        QTest::newRow("chosen: appended and sent") << true;
    }
    void sendWithAnEmptyListAsksForFiles() {
        QFETCH(bool, choose);
        const QString file = path(QStringLiteral("chosen.bin"));
        const QString received = path(QStringLiteral("received-chosen"));
        support::writeFile(file, support::pattern(1000, 4));
        QVERIFY(QDir().mkpath(received));
        const int port = testkit::free_port();
        Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-f"), received});
        QVERIFY(waitListening(port));
        clientRole(QString::number(port));

        bool asked = false;
        OnNextModal driver([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            QVERIFY(dialog != nullptr);
            asked = true;
            if (choose) {
                ::choose(dialog, file);
            } else {
                dialog->reject();
            }
        });
        ui()->btnSend->click();
        QVERIFY(asked);
        if (!choose) {
            QVERIFY(!g_worker->isRunning());
            QCOMPARE(model()->rowCount(), 0);
            QCoreApplication::processEvents();
            QVERIFY(m_texts.isEmpty());
            return;
        }
        QCOMPARE(rows(), QStringList({file}));
        QCOMPARE(receiver.exitCode(), 0);
        QCOMPARE(support::readFile(received + QStringLiteral("/chosen.bin")),
                 support::readFile(file));
        QVERIFY(waitIdle());
    }

    // While a transfer runs, Get and Send do nothing at all (not even the address check),
    // and edited fields reach only the next transfer.
    void aRunningTransferKeepsItsSettings() {
        const QString source = path(QStringLiteral("busy-source"));
        const QString first = path(QStringLiteral("busy-first"));
        const QString second = path(QStringLiteral("busy-second"));
        support::writeFile(source + QStringLiteral("/one.txt"), "one");
        support::writeFile(source + QStringLiteral("/two.txt"), "two");
        QVERIFY(QDir().mkpath(first));
        QVERIFY(QDir().mkpath(second));
        const int portA = testkit::free_port();
        const int portB = testkit::free_port();
        serverRole(portA);
        ui()->linFolder->setText(first);
        ui()->btnGet->click();
        QVERIFY(waitListening(portA));

        ui()->linPort->setText(QString::number(portB));
        ui()->linFolder->setText(second);
        ui()->radioClient->click();
        ui()->linAddress->setText(kPrompt);
        bool boxShown = false;
        OnNextModal driver([&](QWidget* modal) {
            boxShown = true;
            qobject_cast<QDialog*>(modal)->reject();
        });
        ui()->btnGet->click();
        ui()->btnSend->click();
        QCoreApplication::processEvents();
        QVERIFY(!boxShown);
        QVERIFY(g_worker->receiving);
        QCOMPARE(g_worker->settings.port, QString::number(portA));
        QCOMPARE(g_worker->settings.folder, first);
        QVERIFY(!g_worker->settings.address_enabled);
        QCOMPARE(m_texts, QStringList({kWaiting}));

        ui()->radioServer->click();
        {
            Cli sender({QStringLiteral("send"), QStringLiteral("-c"), kLocalhost,
                        QStringLiteral("-p"), QString::number(portA), QStringLiteral("-f"), source,
                        QStringLiteral("one.txt")});
            QCOMPARE(sender.exitCode(), 0);
        }
        QVERIFY(waitIdle());
        QVERIFY(QFile::exists(first + QStringLiteral("/one.txt")));
        QVERIFY(!QFile::exists(second + QStringLiteral("/one.txt")));

        ui()->btnGet->click(); // now the edited fields count
        QVERIFY(waitListening(portB));
        Cli sender({QStringLiteral("send"), QStringLiteral("-c"), kLocalhost, QStringLiteral("-p"),
                    QString::number(portB), QStringLiteral("-f"), source,
                    QStringLiteral("two.txt")});
        QCOMPARE(sender.exitCode(), 0);
        QVERIFY(waitIdle());
        QCOMPARE(support::readFile(second + QStringLiteral("/two.txt")), QByteArray("two"));
    }

    // The wait ends at once and silently, the status reads "Ready", and the next Get
    // listens on the same port straight away and completes.
    void stopWhileWaitingForAPeer() {
        const QString source = path(QStringLiteral("wait-source"));
        const QString folder = path(QStringLiteral("wait-folder"));
        support::writeFile(source + QStringLiteral("/late.txt"), "late");
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        serverRole(port);
        ui()->linFolder->setText(folder);
        ui()->btnGet->click();
        QVERIFY(waitListening(port));
        ui()->btnStop->click();
        QVERIFY(!g_worker->isRunning());
        QCOMPARE(g_worker->ending.load(), engine::Outcome::Stopped);
        QVERIFY(!testkit::is_listening(port));
        QTRY_COMPARE(m_texts, QStringList({kWaiting, kReady}));

        ui()->btnStop->click(); // idle: nothing happens
        QCoreApplication::processEvents();
        QCOMPARE(m_texts.size(), 2);

        ui()->btnGet->click();
        QVERIFY(waitListening(port));
        Cli sender({QStringLiteral("send"), QStringLiteral("-c"), kLocalhost, QStringLiteral("-p"),
                    QString::number(port), QStringLiteral("-f"), source,
                    QStringLiteral("late.txt")});
        QCOMPARE(sender.exitCode(), 0);
        QVERIFY(waitIdle());
        QCOMPARE(g_worker->ending.load(), engine::Outcome::Normal);
        QCOMPARE(support::readFile(folder + QStringLiteral("/late.txt")), QByteArray("late"));
    }

    // Caught in the rate limit's pause after the first block of a large file, whose pause
    // would last ten minutes: Stop ends it at once. The far end gets no end header, the part
    // stays, and the next Get resumes it to the whole file.
    void stopInAPauseDuringAFile() {
        const QString source = path(QStringLiteral("big-source"));
        const QString folder = path(QStringLiteral("big-folder"));
        const QByteArray content = support::pattern(24 << 20, 5); // beyond the socket buffers
        support::writeFile(source + QStringLiteral("/big.bin"), content);
        QVERIFY(QDir().mkpath(folder));
        const QString part = folder + QStringLiteral("/big.bin");
        const int port = testkit::free_port();
        serverRole(port);
        ui()->linFolder->setText(folder);
        ui()->linLimit->setText(QStringLiteral("0.001"));
        seams::jump_clock(seams::Pauses::endless);
        ui()->btnGet->click();
        QVERIFY(waitListening(port));
        const QStringList sendArgs{
            QStringLiteral("send"), QStringLiteral("-c"), kLocalhost, QStringLiteral("-p"),
            QString::number(port),  QStringLiteral("-f"), source,     QStringLiteral("big.bin")};
        Cli sender(sendArgs);
        QTRY_COMPARE_WITH_TIMEOUT(seams::pauses_begun(), 1, 10000);
        QVERIFY(waitProgress());

        ui()->btnStop->click();
        QVERIFY(!g_worker->isRunning());
        QCOMPARE(g_worker->ending.load(), engine::Outcome::Stopped);
        QCOMPARE(sender.exitCode(), 3); // its connection broke before any end header
        QTRY_COMPARE(m_texts.last(), kReady);
        const qint64 kept = QFileInfo(part).size();
        QVERIFY2(kept > 0 && kept < content.size(), qPrintable(QString::number(kept)));
        QVERIFY(support::readFile(part) == content.left(int(kept)));

        seams::restore();
        ui()->linLimit->clear();
        ui()->btnGet->click();
        QVERIFY(waitListening(port));
        Cli again(sendArgs);
        QCOMPARE(again.exitCode(), 0);
        QVERIFY(waitIdle());
        QVERIFY(support::readFile(part) == content);
        const QByteArray rest = QByteArray::number(content.size() - kept);
        QVERIFY2(QString::fromUtf8(again.out())
                     .remove(QLatin1Char(','))
                     .contains(QStringLiteral("Completed %1 bytes").arg(QString::fromLatin1(rest))),
                 again.out().constData());
    }

    // The list is read afresh before each item: a row added while the first item is on its
    // way is sent too; Clear then ends the Send after that item, with the end header.
    void listReadAfreshDuringASend_data() {
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("row added") << false
                                   << QStringList({QStringLiteral("a.bin"), QStringLiteral("b.bin"),
                                                   QStringLiteral("late.bin")});
        QTest::newRow("list cleared") << true << QStringList({QStringLiteral("a.bin")});
    }
    void listReadAfreshDuringASend() {
        QFETCH(bool, clear);
        QFETCH(QStringList, expected);
        const QString folder = path(QStringLiteral("afresh-source"));
        const QString received = path(QStringLiteral("afresh-received-%1").arg(int(clear)));
        // Small: after the release the limit still sends a byte at a time, and a write costs
        // much more under wine.
        for (const char* name : {"a.bin", "b.bin", "c.bin", "late.bin"})
            support::writeFile(folder + QLatin1Char('/') + QLatin1String(name),
                               support::pattern(3000, 6));
        QVERIFY(QDir().mkpath(received));
        const int port = testkit::free_port();
        Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                      QStringLiteral("-f"), received});
        QVERIFY(waitListening(port));
        clientRole(QString::number(port));
        ui()->linFolder->setText(folder);
        ui()->linLimit->setText(QStringLiteral("0.001"));
        appendRow(QStringLiteral("a.bin"));
        appendRow(QStringLiteral("b.bin"));
        if (clear)
            appendRow(QStringLiteral("c.bin"));
        seams::jump_clock(seams::Pauses::held);
        ui()->btnSend->click();
        QTRY_VERIFY_WITH_TIMEOUT(seams::pauses_begun() >= 1, 10000); // inside a.bin

        if (clear)
            ui()->btnClear->click();
        else
            appendRow(QStringLiteral("late.bin"));
        seams::release_pauses();
        QCOMPARE(receiver.exitCode(), 0); // it got the end header
        QVERIFY(waitIdle());
        QCOMPARE(g_worker->ending.load(), engine::Outcome::Normal);
        QStringList got = QDir(received).entryList(QDir::Files);
        got.sort();
        QCOMPARE(got, expected);
        QCOMPARE(support::readFile(received + QStringLiteral("/a.bin")),
                 support::readFile(folder + QStringLiteral("/a.bin")));
        QTRY_COMPARE(m_texts.last(), kReady);
    }

    // Closing the window in the middle of a file asks first; answered Yes, the program ends:
    // the transfer is ended first, and nothing complains on the way out.
    void closingTheWindowDuringATransfer() {
        const QString source = path(QStringLiteral("probe-source"));
        const QString folder = path(QStringLiteral("probe-folder"));
        support::writeFile(source + QStringLiteral("/big.bin"), support::pattern(24 << 20, 7));
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        support::Child probe(
            QStringLiteral(FERRIK_CLOSE_PROBE), {},
            folder, // the Folder defaults to it
            {QStringLiteral("QT_QPA_PLATFORM=offscreen"),
             QStringLiteral("XDG_CONFIG_HOME=") + path(QStringLiteral("probe-config")),
             QStringLiteral("FERRIK_PROBE_PORT=%1").arg(port)});
        QVERIFY(waitListening(port));
        Cli sender({QStringLiteral("send"), QStringLiteral("-c"), kLocalhost, QStringLiteral("-p"),
                    QString::number(port), QStringLiteral("-f"), source,
                    QStringLiteral("big.bin")});

        const int code = probe.exitCode(kTransferMs);
        const QByteArray out = probe.out();
        const QByteArray err = probe.err();
        QVERIFY2(code == 0, err.constData());
        QVERIFY2(out.contains("probe: closing in a file"), out.constData());
        QVERIFY2(out.contains("probe: asked, answering Yes"), out.constData());
        QVERIFY2(out.contains("probe: worker ended before exit"), out.constData());
        QVERIFY2(!err.contains("Destroyed while thread"), err.constData());
        QCOMPARE(sender.exitCode(), 3);
        const qint64 kept = QFileInfo(folder + QStringLiteral("/big.bin")).size();
        QVERIFY(kept > 0 && kept < (24 << 20));
    }
};

QTEST_MAIN(ControllerTest)
#include "controller_test.moc"
