// SPDX-License-Identifier: MIT
// The Options menu: comparing by checksum and the address to listen on, from the menu to the
// transfer's request, and kept across a restart.
#include "app/connection.h"
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/options_menu.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "modal.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAction>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMenuBar>

#include <memory>

class OptionsTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    Ui_ferrik* ui() const { return m_window->ui.get(); }
    OptionsMenu* menu() const { return m_window->findChild<OptionsMenu*>(); }
    QAction* checksum() const { return menu()->checksum_action(); }
    QAction* listen() const { return menu()->listen_action(); }
    QAction* announce() const { return menu()->announce_action(); }

    void open() {
        m_window = std::make_unique<ferrik>();
        g_main_window = m_window.get();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // Answers the address dialog with the text, or cancels it.
    void answerListen(const QString& typed, bool accept) {
        OnNextModal answer([&](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            QVERIFY(dialog != nullptr);
            dialog->setTextValue(typed);
            accept ? dialog->accept() : dialog->reject();
        });
        listen()->trigger();
    }
    // The request the worker's settings give, as the worker makes it.
    engine::TransferRequest request() const {
        return open_connection(g_worker->settings, true, {});
    }
    // Starts a Get that listens, and stops it: the worker's settings are then this start's.
    void startAndStop() {
        ui()->radioServer->click();
        ui()->linPort->setText(QString::number(testkit::free_port()));
        ui()->linFolder->setText(m_dir.path());
        ui()->btnGet->click();
        QVERIFY(g_worker->isRunning());
        QVERIFY(!checksum()->isEnabled());
        QVERIFY(!listen()->isEnabled());
        ui()->btnStop->click();
        QTRY_VERIFY(ui()->btnGet->isEnabled());
        QVERIFY(checksum()->isEnabled());
        QVERIFY(listen()->isEnabled());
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
        m_settings = std::make_unique<support::IsolatedSettings>();
        open();
        QVERIFY(menu() != nullptr);
    }
    void cleanup() {
        m_window.reset();
        g_main_window = nullptr;
    }

    // A first run: sizes alone, and every address.
    void defaults() {
        QVERIFY(checksum()->isCheckable());
        QVERIFY(!checksum()->isChecked());
        QCOMPARE(listen()->text(), QStringLiteral("&Listen on: every address\u2026"));
        QVERIFY(announce()->isChecked());
        startAndStop();
        QVERIFY(!request().checksum);
        QCOMPARE(request().bind_address, std::string());
        QVERIFY(request().announce_self);
    }

    // Announcing off is kept by a restart and reaches the request; on again, the same.
    void announcingOffOutlivesARestart() {
        announce()->trigger();
        m_window.reset();
        open();
        QVERIFY(!announce()->isChecked());
        startAndStop();
        QVERIFY(!request().announce_self);
        announce()->trigger();
        m_window.reset();
        open();
        startAndStop();
        QVERIFY(request().announce_self);
    }

    // Chosen once, kept by a restart, and in the request of each transfer started after.
    void choicesReachTheRequestAndOutliveARestart() {
        checksum()->trigger();
        answerListen(QStringLiteral("  ::1 "), true);
        QCOMPARE(listen()->text(), QStringLiteral("&Listen on: ::1\u2026"));
        m_window.reset();
        open();
        QVERIFY(checksum()->isChecked());
        QCOMPARE(listen()->text(), QStringLiteral("&Listen on: ::1\u2026"));
        startAndStop();
        QVERIFY(request().checksum);
        QCOMPARE(request().bind_address, std::string("::1"));

        // Back to every address and to sizes alone; a cancelled dialog changes nothing.
        answerListen(QString(), true);
        answerListen(QStringLiteral("192.0.2.1"), false);
        checksum()->trigger();
        QCOMPARE(listen()->text(), QStringLiteral("&Listen on: every address\u2026"));
        m_window.reset();
        open();
        QVERIFY(!checksum()->isChecked());
        startAndStop();
        QVERIFY(!request().checksum);
        QCOMPARE(request().bind_address, std::string());
    }

    // The dialog opens on the address it last took.
    void theDialogShowsTheCurrentAddress() {
        answerListen(QStringLiteral("127.0.0.1"), true);
        QString shown;
        OnNextModal look([&](QWidget* modal) {
            auto* dialog = qobject_cast<QInputDialog*>(modal);
            shown = dialog->textValue();
            dialog->reject();
        });
        listen()->trigger();
        QCOMPARE(shown, QStringLiteral("127.0.0.1"));
    }
};

QTEST_MAIN(OptionsTest)
#include "options_test.moc"
