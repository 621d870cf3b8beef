// SPDX-License-Identifier: MIT
// The worker class thread and the global pointers: their shape and the stop
// that main uses at exit.
#include "app/globals.h"
#include "app/thread.h"
#include "engine/engine.h"
#include "support.h"

#include <QtTest/QtTest>

namespace {

// A worker waiting for a peer on a port of its own: a transfer that runs until it is told
// to stop.
void prepareWaiting(::thread& worker, int port) {
    worker.receiving = true;
    worker.settings = TransferSettings();
    worker.settings.port = QString::number(port);
    worker.stop_requested = false; // as the controller does before each start
}

} // namespace

class WorkerTest : public QObject {
    Q_OBJECT

  private slots:
    void metaObject() {
        const QMetaObject& meta = ::thread::staticMetaObject;
        QCOMPARE(meta.className(), "thread");
        QCOMPARE(meta.superClass(), &QThread::staticMetaObject);
        // One signal of its own, no slots.
        QCOMPARE(meta.methodCount(), meta.methodOffset() + 1);
        QCOMPARE(meta.method(meta.methodOffset()).methodSignature(),
                 QByteArray("peer_connected()"));
    }

    void defaults() {
        ::thread worker; // inside a QObject, plain thread names QObject::thread()
        QVERIFY(!worker.receiving);
        QCOMPARE(worker.sock, -1);
        QVERIFY(!worker.stop_requested);
        QVERIFY(worker.settings.folder.isEmpty());
        QVERIFY(worker.settings.limit.isEmpty());
        QVERIFY(worker.settings.port.isEmpty());
        QVERIFY(worker.settings.address.isEmpty());
        QVERIFY(!worker.settings.address_enabled);
        QVERIFY(!worker.isRunning());
        QCOMPARE(worker.parent(), nullptr);
    }

    void globalsStartEmpty() {
        QCOMPARE(g_worker, nullptr);
        QCOMPARE(g_main_window, nullptr);
        QCOMPARE(g_status_label, nullptr);
    }

    void stopWhenIdleDoesNothing() {
        ::thread worker;
        worker.stop_transfer();
        QVERIFY(!worker.stop_requested);
        QVERIFY(!worker.isRunning());
    }

    // What main does after the event loop: a running transfer is ended and waited for, so
    // no QThread is left running when the process goes down.
    void stopEndsARunningTransfer() {
        ::thread worker;
        const int port = testkit::free_port();
        prepareWaiting(worker, port);
        worker.start();
        QTRY_VERIFY(testkit::is_listening(port));
        QVERIFY(worker.isRunning());
        worker.stop_transfer();
        QVERIFY(worker.isFinished());
        QVERIFY(worker.stop_requested);
        QCOMPARE(worker.ending.load(), engine::Outcome::Stopped);
        QVERIFY(!testkit::is_listening(port));
    }

    // The one worker serves transfer after transfer. Whether a stop comes before the socket
    // exists or after, the transfer ends as stopped and leaves no listener behind.
    void stopRightAfterTheStartIsNotLost() {
        ::thread worker;
        const int port = testkit::free_port();
        for (int round = 0; round < 20; ++round) {
            prepareWaiting(worker, port);
            worker.start();
            worker.stop_transfer();
            QVERIFY(worker.isFinished());
            QCOMPARE(worker.ending.load(), engine::Outcome::Stopped);
            QCOMPARE(worker.sock, -1);
        }
        QVERIFY(!testkit::is_listening(port));
    }
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "worker_test.moc"
