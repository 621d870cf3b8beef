// SPDX-License-Identifier: MIT
// The list shows what it holds: each row's size at its right, a folder's files and bytes
// counted in the background, missing items marked, and the whole list's totals in the status
// bar while no transfer runs. Real files and folders in a temporary folder.
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/list_sizes.h"
#include "app/overall_meter.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>
#include <QtWidgets/QListView>

#include <memory>

class ListTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    QString path(const QString& relative) const { return m_dir.filePath(relative); }
    ListSizes* sizes() const { return m_window->findChild<ListSizes*>(); }
    OverallMeter* meter() const { return m_window->findChild<OverallMeter*>(); }
    QString sizeOf(const QString& row) const { return sizes()->size_text(row); }

  private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        g_worker = new ::thread;
        // 1,204 files of 3,500 bytes in two levels, and one of 7 bytes.
        for (int i = 0; i < 1204; ++i)
            support::writeFile(path(QStringLiteral("tree/%1/f%2").arg(i % 7).arg(i)),
                               QByteArray(3500, 'x'));
        support::writeFile(path(QStringLiteral("one.txt")), "seven!!");
        support::writeFile(path(QStringLiteral("empty/.keep")), QByteArray());
    }
    void cleanupTestCase() {
        delete g_worker;
        g_worker = nullptr;
    }
    void init() {
        m_settings = std::make_unique<support::IsolatedSettings>();
        m_window = std::make_unique<ferrik>();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void cleanup() { m_window.reset(); }

    void sizesBesideTheRowsAndTheTotals() {
        QVERIFY(!meter()->isVisible()); // an empty list has no totals
        const QString tree = path(QStringLiteral("tree"));
        const QString one = path(QStringLiteral("one.txt"));
        const QString gone = path(QStringLiteral("never-there"));
        m_window->append_paths({tree, one, gone});
        // A folder is counted in the background; until then it says so, and so do the totals.
        QCOMPARE(sizeOf(tree), QStringLiteral("counting\u2026"));
        QCOMPARE(sizes()->totals_texts().value(0),
                 QStringLiteral("3 items (1 missing), counting\u2026"));
        QTRY_COMPARE(sizeOf(tree), QStringLiteral("1,204 files, 4.0 MB"));
        QCOMPARE(sizeOf(one), QStringLiteral("7 bytes"));
        QCOMPARE(sizeOf(gone), QStringLiteral("missing"));
        QTRY_COMPARE(meter()->text(), QStringLiteral("3 items (1 missing), 1,205 files, 4.0 MB"));
        QVERIFY(meter()->isVisible());
        // The rows keep their text: the sizes are only drawn beside it.
        QCOMPARE(m_window->list_entry(0).value(), engine_path(tree));
    }

    // An item deleted after it was added is missing once the window looks again; the sizes
    // follow the rows when the list changes.
    void theSizesFollowTheFiles() {
        const QString file = path(QStringLiteral("later.bin"));
        support::writeFile(file, QByteArray(2048, 'y'));
        m_window->append_paths({file, path(QStringLiteral("empty"))});
        QTRY_COMPARE(sizeOf(path(QStringLiteral("empty"))), QStringLiteral("1 file, 0 bytes"));
        QCOMPARE(sizeOf(file), QStringLiteral("2.0 KB"));
        QVERIFY(QFile::remove(file));
        sizes()->refresh();
        QCOMPARE(sizeOf(file), QStringLiteral("missing"));
        QTRY_COMPARE(meter()->text(), QStringLiteral("2 items (1 missing), 1 file, 0 bytes"));
        m_window->ui->btnClear->click();
        QTRY_VERIFY(!meter()->isVisible());
        // A relative row is looked up in the Folder, as a Send does.
        m_window->ui->linFolder->setText(m_dir.path());
        m_window->append_paths({QStringLiteral("one.txt")});
        QCOMPARE(sizeOf(QStringLiteral("one.txt")), QStringLiteral("7 bytes"));
    }

    // The size is drawn at the row's right, beside the text, where a bare row has nothing.
    void theSizeIsDrawnAtTheRight() {
        QListView* view = m_window->ui->listView;
        m_window->ui->linFolder->setText(m_dir.path());
        m_window->append_paths({QStringLiteral("one.txt")});
        view->clearSelection();
        view->setCurrentIndex(QModelIndex());
        const QRect row = view->visualRect(view->model()->index(0, 0));
        const QImage image = view->viewport()->grab().toImage();
        const QColor base = view->viewport()->palette().color(QPalette::Base);
        const auto inked = [&](int from, int to) {
            for (int x = from; x < to; ++x)
                for (int y = row.top(); y <= row.bottom(); ++y)
                    if (image.pixelColor(x, y) != base)
                        return true;
            return false;
        };
        const int width = view->viewport()->width();
        QVERIFY(inked(width - 40, width));         // "7 bytes"
        QVERIFY(inked(0, 40));                     // the path
        QVERIFY(!inked(width / 2, width * 3 / 4)); // the room between them
    }

    // Pictures for a person to look at, written when FERRIK_SCREENSHOT_DIR names a directory:
    // the window idle with a list whose folder is counted, and a Send at 40 %.
    void screenshot() {
        const QString dir = qEnvironmentVariable("FERRIK_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("FERRIK_SCREENSHOT_DIR not set");
        QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("idle.png"))));
        const QString big = path(QStringLiteral("big.bin"));
        support::writeFile(big, support::pattern(8 << 20, 5));
        m_window->append_paths({path(QStringLiteral("tree")), path(QStringLiteral("one.txt")), big,
                                path(QStringLiteral("never-there"))});
        QTRY_VERIFY(!sizes()->counting());
        QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("list-counted.png"))));

        const QString folder = path(QStringLiteral("shot-received"));
        QVERIFY(QDir().mkpath(folder));
        const int port = testkit::free_port();
        support::Cli receiver({QStringLiteral("get"), QStringLiteral("-p"), QString::number(port),
                               QStringLiteral("-f"), folder});
        QVERIFY(QTest::qWaitFor([port] { return testkit::is_listening(port); }, 10000));
        m_window->ui->btnClear->click();
        m_window->append_paths({big});
        m_window->ui->linAddress->setText(QStringLiteral("127.0.0.1"));
        m_window->ui->linPort->setText(QString::number(port));
        m_window->ui->linLimit->setText(QStringLiteral("1024"));
        m_window->ui->btnSend->click();
        QTRY_VERIFY2_WITH_TIMEOUT(
            m_window->windowTitle().section(QLatin1Char('%'), 0, 0).toInt() >= 40,
            qPrintable(m_window->windowTitle() + g_status_label->text()), 20000);
        QVERIFY(m_window->grab().save(QDir(dir).filePath(QStringLiteral("send-40.png"))));
        m_window->ui->btnStop->click();
    }

  private:
    static std::string engine_path(const QString& path) {
        return QFile::encodeName(path).toStdString();
    }
};

QTEST_MAIN(ListTest)
#include "list_test.moc"
