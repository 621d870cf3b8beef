// SPDX-License-Identifier: MIT
// The window class ferrik: its meta-object, the form on
// it, keyboard focus, and how the layout shares out a larger window.
#include "app/connection.h"
#include "app/ferrik.h"
#include "app/globals.h"
#include "app/settings.h"
#include "app/thread.h"
#include "app/ui_ferrik.h"
#include "support.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenuBar>
#include <QtWidgets/QToolButton>

#include <memory>

namespace {

const int kDelta = 200; // pixels added to the window's width or height

// Stop is left out: it can be used, and so reached, only while a transfer runs.
const char* const kFocusOrder[] = {
    "linAddress",  "linPort",   "linCode",  "btnShowCode", "btnNewCode",
    "linFolder",   "btnFolder", "linLimit", "listView",    "radioServer",
    "radioClient", "btnGet",    "btnSend",  "btnAdd",      "btnClear",
};

const char* const kButtonColumn[] = {
    "radioServer", "radioClient", "btnGet", "btnSend", "btnAdd", "btnClear", "btnStop",
};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<support::IsolatedSettings> m_settings;
    std::unique_ptr<ferrik> m_window;

    QWidget* widget(const QString& name) const {
        auto* w = m_window->findChild<QWidget*>(name);
        if (w == nullptr)
            qFatal("no widget %s", qPrintable(name));
        return w;
    }

    // Resizes the shown window and lets the platform and the layouts catch up. A size below
    // the window's minimum ends at the minimum.
    bool resizeTo(QSize size) {
        const QSize expected = size.expandedTo(m_window->minimumSize());
        m_window->resize(size);
        return QTest::qWaitFor([&] { return m_window->size() == expected; }, 5000);
    }

    // Checks the button column: packed at the top of vLayout, below its 5-pixel margin,
    // 10 pixels apart (closed up so that the window keeps its height), each at its own
    // preferred height.
    void checkColumnPacked() {
        const QRect column = m_window->ui->vLayout->geometry();
        int top = column.top() + 5;
        for (const char* name : kButtonColumn) {
            const QWidget* w = widget(QString::fromLatin1(name));
            QCOMPARE(w->y(), top);
            QCOMPARE(w->height(), w->sizeHint().height());
            top += w->height() + 10;
        }
    }

  private slots:
    // As at start-up: the worker exists before any window (the window's destructor stops it).
    void initTestCase() { g_worker = new ::thread; }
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

    void metaObject() {
        const QMetaObject* meta = m_window->metaObject();
        QCOMPARE(meta->className(), "ferrik");
        QCOMPARE(meta->superClass(), &QMainWindow::staticMetaObject);
        QStringList slotNames;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            QCOMPARE(method.methodType(), QMetaMethod::Slot);
            QCOMPARE(method.access(), QMetaMethod::Public);
            QCOMPARE(method.parameterCount(), 0);
            QCOMPARE(method.returnMetaType(), QMetaType::fromType<void>());
            slotNames << QString::fromLatin1(method.name());
        }
        const QStringList expected{
            QStringLiteral("folder"), QStringLiteral("server"), QStringLiteral("client"),
            QStringLiteral("add"),    QStringLiteral("clear"),  QStringLiteral("get"),
            QStringLiteral("send"),   QStringLiteral("stop"),
        };
        QCOMPARE(slotNames, expected);
    }

    void formOnWindow() {
        QVERIFY(m_window->ui != nullptr);
        QCOMPARE(m_window->objectName(), QStringLiteral("ferrik"));
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Ferrik"));
        QCOMPARE(m_window->centralWidget(), m_window->ui->cWidget);
        QCOMPARE(m_window->statusBar(), m_window->ui->statusBar);
        QVERIFY(!m_window->windowIcon().isNull());
        QCOMPARE(m_window->locale(), QLocale(QLocale::English, QLocale::UnitedStates));
        // The form's size, the menu bar included, with room to spare for nothing clipped.
        QCOMPARE(m_window->size(), QSize(550, 424));
        QVERIFY(m_window->minimumSizeHint().height() <= 424);
        QVERIFY(m_window->menuBar()->isVisible());
        QCOMPARE(m_window->menuBar()->geometry().top(), 0);
    }

    // Someone with only a keyboard: the Address has the focus, then Tab follows the screen,
    // and Space on Get starts the transfer that the typed fields ask for.
    void keyboardOnly() {
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTRY_COMPARE(QApplication::focusWidget(), m_window->ui->linAddress);
        QTest::keyClicks(m_window->ui->linAddress, QStringLiteral("127.0.0.1"));
        const auto tab_to = [&](const char* name) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            return QApplication::focusWidget() != nullptr &&
                   QApplication::focusWidget()->objectName() == QLatin1String(name);
        };
        QVERIFY(tab_to("linPort"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("1"));
        for (const char* name : {"linCode", "btnShowCode", "btnNewCode", "linFolder", "btnFolder",
                                 "linLimit", "listView"})
            QVERIFY2(tab_to(name), name);
        // The role's two buttons, then on to Get.
        while (QApplication::focusWidget()->objectName().startsWith(QLatin1String("radio")) ||
               QApplication::focusWidget() == m_window->ui->listView) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != m_window->ui->linAddress);
        }
        QCOMPARE(QApplication::focusWidget(), m_window->ui->btnGet);
        for (const char* name : {"btnSend", "btnAdd", "btnClear"})
            QVERIFY2(tab_to(name), name);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
        QCOMPARE(QApplication::focusWidget(), m_window->ui->btnGet);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // Port 1 on 127.0.0.1: refused at once, and said so.
        QTRY_VERIFY(!g_worker->isRunning() && m_window->ui->btnGet->isEnabled());
        QCOMPARE(g_worker->settings.address, QStringLiteral("127.0.0.1"));
        QCOMPARE(g_worker->settings.port, QStringLiteral("1"));
        // During the transfer Stop was the one button that Tab could reach below Clear.
    }

    // Without a window manager a size smaller than the window's least is grown back, so that
    // no button is ever cut off.
    void neverSmallerThanItsContents() {
        const QSize least = m_window->minimumSizeHint();
        // What the X server does without a window manager, which nobody holds to the hints;
        // the offscreen platform would keep to them itself.
        m_window->setMinimumSize(1, 1);
        m_window->resize(QSize(200, 150));
        QTRY_VERIFY(m_window->width() >= least.width() && m_window->height() >= least.height());
        const QRect stop = m_window->ui->btnStop->geometry();
        QVERIFY(m_window->ui->cWidget->rect().contains(stop));
    }

    void initialFocus() {
        m_window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
        QTRY_COMPARE(QApplication::focusWidget(), m_window->ui->linAddress);
    }

    // The order of the screen, the Code row between the Port and the Folder.
    void focusChain() {
        QStringList chain;
        QWidget* start = m_window->ui->linAddress;
        QWidget* w = start;
        do {
            if (w != m_window.get() && m_window->isAncestorOf(w) &&
                (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->focusProxy() == nullptr &&
                w->isVisibleTo(m_window.get()) && w->isEnabled())
                chain << w->objectName();
            w = w->nextInFocusChain();
        } while (w != start);
        QStringList expected;
        for (const char* name : kFocusOrder)
            expected << QString::fromLatin1(name);
        QCOMPARE(chain, expected);
    }

    void widen_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("grows");
        QTest::addColumn<bool>("preferred"); // keeps its size hint's width
        const auto row = [](const char* name, bool grows, bool preferred) {
            QTest::newRow(name) << QString::fromLatin1(name) << grows << preferred;
        };
        row("linAddress", true, false);
        row("linFolder", true, false);
        row("listView", true, false);
        for (const char* name :
             {"lblAddress", "lblPort", "linPort", "lblFolder", "btnFolder", "lblLimit", "linLimit",
              "btnGet", "btnSend", "btnAdd", "btnClear", "btnStop"})
            row(name, false, true);
        row("radioServer", false, false);
        row("radioClient", false, false);
    }
    void widen() {
        QFETCH(QString, name);
        QFETCH(bool, grows);
        QFETCH(bool, preferred);
        const QWidget* w = widget(name);
        const int before = w->width();
        QVERIFY(resizeTo(m_window->size() + QSize(kDelta, 0)));
        QCOMPARE(w->width(), grows ? before + kDelta : before);
        if (preferred)
            QCOMPARE(w->width(), w->sizeHint().width());
    }

    void narrow_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("linAddress") << QStringLiteral("linAddress");
        QTest::newRow("linFolder") << QStringLiteral("linFolder");
    }
    void narrow() {
        QFETCH(QString, name);
        QVERIFY(resizeTo(QSize(1, m_window->height())));
        QVERIFY(m_window->width() < 550);
        QVERIFY2(widget(name)->width() >= 60, qPrintable(QString::number(widget(name)->width())));
    }

    void heighten_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("grows");
        QTest::newRow("listView") << QStringLiteral("listView") << true;
        for (const char* name : kButtonColumn)
            QTest::newRow(name) << QString::fromLatin1(name) << false;
        for (const char* name : {"linAddress", "linPort", "linFolder", "btnFolder", "linLimit"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void heighten() {
        QFETCH(QString, name);
        QFETCH(bool, grows);
        const QWidget* w = widget(name);
        const QRect before = w->geometry();
        QVERIFY(resizeTo(m_window->size() + QSize(0, kDelta)));
        QCOMPARE(w->height(), grows ? before.height() + kDelta : before.height());
        QCOMPARE(w->y(), before.y()); // nothing moves down: the rows above do not grow
    }

    void buttonColumnPacked_data() {
        QTest::addColumn<int>("extraHeight");
        QTest::newRow("initial size") << 0;
        QTest::newRow("taller") << kDelta;
        QTest::newRow("much taller") << 4 * kDelta;
    }
    void buttonColumnPacked() {
        QFETCH(int, extraHeight);
        QVERIFY(resizeTo(m_window->size() + QSize(0, extraHeight)));
        checkColumnPacked();
        QCOMPARE(m_window->ui->vLayout->geometry().top(), m_window->ui->listView->y());
    }

    // The Code field hides what is typed until Show; New code fills in a fresh code, shown
    // and selected, so it can be read out or copied. The code reaches the transfer and never
    // the settings file.
    void codeField() {
        auto* edit = qobject_cast<QLineEdit*>(widget(QStringLiteral("linCode")));
        auto* show = qobject_cast<QToolButton*>(widget(QStringLiteral("btnShowCode")));
        auto* fresh = qobject_cast<QToolButton*>(widget(QStringLiteral("btnNewCode")));
        QVERIFY(edit && show && fresh);
        QCOMPARE(edit->text(), QString());
        QCOMPARE(edit->echoMode(), QLineEdit::Password);
        show->click();
        QCOMPARE(edit->echoMode(), QLineEdit::Normal);
        show->click();
        QCOMPARE(edit->echoMode(), QLineEdit::Password);

        fresh->click();
        static const QRegularExpression form(
            QStringLiteral("^[2-9A-HJKMNP-TV-Z]{4}(-[2-9A-HJKMNP-TV-Z]{4}){2}$"));
        const QString code = edit->text();
        QVERIFY2(form.match(code).hasMatch(), qPrintable(code));
        QCOMPARE(edit->selectedText(), code);
        QCOMPARE(edit->echoMode(), QLineEdit::Normal);
        fresh->click();
        QVERIFY(edit->text() != code);

        TransferSettings settings;
        settings.code = edit->text();
        QCOMPARE(QString::fromStdString(open_connection(settings, true, {}).code), edit->text());

        save_fields(*m_window->ui);
        QSettings stored(QSettings::defaultFormat(), QSettings::UserScope, QStringLiteral("Ferrik"),
                         QStringLiteral("ferrik"));
        stored.sync();
        QVERIFY(!stored.fileName().isEmpty());
        for (const QString& key : stored.allKeys())
            QVERIFY2(!stored.value(key).toString().contains(edit->text()), qPrintable(key));
        QFile file(stored.fileName());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(edit->text().toUtf8()));
    }

    // A picture of the window for a person to look at: written when FERRIK_SCREENSHOT_DIR
    // names a directory.
    void screenshot() {
        const QPixmap picture = m_window->grab();
        QCOMPARE(picture.size(), m_window->size() * picture.devicePixelRatio());
        const QString dir = qEnvironmentVariable("FERRIK_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("FERRIK_SCREENSHOT_DIR not set");
        QVERIFY(picture.save(QDir(dir).filePath(QStringLiteral("ferrik-window.png"))));
        QVERIFY(resizeTo(m_window->size() + QSize(kDelta, kDelta)));
        QVERIFY(
            m_window->grab().save(QDir(dir).filePath(QStringLiteral("ferrik-window-large.png"))));
        QVERIFY(resizeTo(QSize(1, 1)));
        QVERIFY(
            m_window->grab().save(QDir(dir).filePath(QStringLiteral("ferrik-window-small.png"))));
    }
};

QTEST_MAIN(WindowTest)
#include "window_test.moc"
