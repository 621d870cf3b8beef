// SPDX-License-Identifier: MIT
// The worker class thread and the global pointers: their shape and the stop
// that main uses at exit.
#include "app/globals.h"
#include "app/thread.h"

#include <QtTest/QtTest>

namespace {

// A transfer that runs until it is told to stop, standing in for the real one.
class BusyWorker : public ::thread {
  protected:
    void run() override {
        while (!stop_requested)
            QThread::msleep(1);
    }
};

} // namespace

class WorkerTest : public QObject {
    Q_OBJECT

  private slots:
    void metaObject() {
        const QMetaObject& meta = ::thread::staticMetaObject;
        QCOMPARE(meta.className(), "thread");
        QCOMPARE(meta.superClass(), &QThread::staticMetaObject);
        QCOMPARE(meta.methodCount(), meta.methodOffset()); // no signals or slots of its own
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
        BusyWorker worker;
        worker.start();
        QVERIFY(worker.isRunning());
        worker.stop_transfer();
        QVERIFY(worker.isFinished());
        QVERIFY(!worker.isRunning());
    }

    void workerIsReusable() {
        BusyWorker worker;
        for (int round = 0; round < 3; ++round) {
            worker.stop_requested = false; // as the controller does before each start
            worker.start();
            worker.stop_transfer();
            QVERIFY(worker.isFinished());
        }
    }
};

QTEST_GUILESS_MAIN(WorkerTest)
#include "worker_test.moc"
