// SPDX-License-Identifier: MIT
// The form record Ui_ferrik as setupUi leaves it, built on a plain QMainWindow
// so that the controller's later additions to the window class do not show here.
#include "app/ui_ferrik.h"

#include <QtCore/QTranslator>
#include <QtTest/QtTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDockWidget>
#include <QtWidgets/QStyle>
#include <QtWidgets/QToolBar>

#include <cstddef>
#include <memory>
#include <type_traits>

// Offsets are taken because record() compares each member's place in the struct with its row in
// kMembers, and offsetof is only guaranteed for standard-layout types.
static_assert(std::is_standard_layout_v<Ui_ferrik>, "offsetof below needs it");
// With the count check after kMembers and the offset check in record(), this ties the table to the
// struct. A member added to Ui_ferrik stops the build here until both counts and the table are
// brought up to date. With 8-byte pointers the size is 29 * 8 = 232 bytes.
static_assert(sizeof(Ui_ferrik) == 29 * sizeof(void*), "29 pointers and nothing else");

namespace {

// The overload is picked by the member's static type. Widgets and layouts convert to QObject,
// while QSpacerItem has its own overload that yields null, so callers must read a null result as
// "this is the spacer".
QObject* asObject(QObject* object) {
    return object;
}
QObject* asObject(QSpacerItem*) {
    return nullptr;
}

// The three overloads let one piece of template code ask whether a layout item carries a given
// member. QLayoutItem returns null from the accessors that do not fit its kind, so an item holding
// a widget never matches a layout or a spacer. This relies on the member pointer being non-null,
// which record() checks.
bool holds(QLayoutItem* item, const QWidget* widget) {
    return item->widget() == widget;
}
bool holds(QLayoutItem* item, const QLayout* layout) {
    return item->layout() == layout;
}
bool holds(QLayoutItem* item, const QSpacerItem* spacer) {
    return item->spacerItem() == spacer;
}

// The record's members in their declared order, with a way to reach each.
struct Member {
    // Serves twice: as the key for member() and as the object name that setupUi is expected to
    // give the object.
    const char* name;
    std::size_t offset;
    // The exact class expected from the meta-object, so a subclass in its place fails record().
    const char* className;
    // Goes through const void* so that it also works for the spacer, for which object() gives
    // null. That keeps "never created" apart from "not a QObject".
    const void* (*address)(const Ui_ferrik&);
    QObject* (*object)(const Ui_ferrik&);
    bool (*heldBy)(const Ui_ferrik&, QLayoutItem*);
};

// The pointer to member is a template argument, not a function argument, so the lambdas capture
// nothing and can convert to the plain function pointers in Member. A lambda with a capture would
// not convert.
template <auto Pointer>
Member makeMember(const char* name, std::size_t offset, const char* className) {
    return {name,
            offset,
            className,
            [](const Ui_ferrik& ui) -> const void* { return ui.*Pointer; },
            [](const Ui_ferrik& ui) { return asObject(ui.*Pointer); },
            [](const Ui_ferrik& ui, QLayoutItem* item) { return holds(item, ui.*Pointer); }};
}

// Name, offset and pointer to member all come from the one token m, so they cannot drift apart
// within a row.
#define MEMBER(m, cls) makeMember<&Ui_ferrik::m>(#m, offsetof(Ui_ferrik, m), #cls)

// The order of the rows is itself tested: a row's index times the pointer size must equal the
// member's offset. Moving a row without moving the declaration makes record() fail.
const Member kMembers[] = {
    MEMBER(cWidget, QWidget),
    MEMBER(verticalLayout, QVBoxLayout),
    MEMBER(hLayout2, QHBoxLayout),
    MEMBER(hLayout21, QHBoxLayout),
    MEMBER(lblAddress, QLabel),
    MEMBER(linAddress, QLineEdit),
    MEMBER(hLayout22, QHBoxLayout),
    MEMBER(lblPort, QLabel),
    MEMBER(linPort, QLineEdit),
    MEMBER(horizontalLayout_2, QHBoxLayout),
    MEMBER(hLayout21_2, QHBoxLayout),
    MEMBER(lblFolder, QLabel),
    MEMBER(linFolder, QLineEdit),
    MEMBER(btnFolder, QPushButton),
    MEMBER(horizontalLayout, QHBoxLayout),
    MEMBER(lblLimit, QLabel),
    MEMBER(linLimit, QLineEdit),
    MEMBER(hLayout, QHBoxLayout),
    MEMBER(listView, QListView),
    MEMBER(vLayout, QVBoxLayout),
    MEMBER(radioServer, QRadioButton),
    MEMBER(radioClient, QRadioButton),
    MEMBER(btnGet, QPushButton),
    MEMBER(btnSend, QPushButton),
    MEMBER(btnAdd, QPushButton),
    MEMBER(btnClear, QPushButton),
    MEMBER(btnStop, QPushButton),
    MEMBER(verticalSpacer, QSpacerItem),
    MEMBER(statusBar, QStatusBar),
};
#undef MEMBER
static_assert(std::size(kMembers) == 29);

// Looks a member up by a linear search. An unknown name ends the whole run through qFatal, which
// does not return, so a misspelt name in a data table cannot pass as a skipped row. The window's
// name "ferrik" is not in the table and has to be handled before calling this.
const Member& member(const QString& name) {
    for (const Member& m : kMembers)
        if (name == QLatin1String(m.name))
            return m;
    qFatal("no member %s", qPrintable(name));
}

const QLocale kUsEnglish(QLocale::English, QLocale::UnitedStates);

// Marks every text that passes through translation in the context "ferrik" without a
// disambiguation, so a test can tell translated texts from plain ones.
class MarkingTranslator : public QTranslator {
  public:
    // The base class reports a translator with no loaded file as empty, and installTranslator
    // returns false for an empty one. Without this override the QVERIFY in textsPassTranslation
    // would fail.
    bool isEmpty() const override { return false; }
    QString translate(const char* context, const char* source, const char* disambiguation,
                      int) const override {
        // A null string means "no translation here", so the lookup falls back to the source text.
        // A text from another context, or one with a disambiguation, therefore stays unmarked.
        // "Port" in the context "ferrik" becomes "[Port]".
        if (qstrcmp(context, "ferrik") != 0 || disambiguation != nullptr)
            return {};
        return QLatin1Char('[') + QString::fromUtf8(source) + QLatin1Char(']');
    }
};

} // namespace

// Qt Test runs init() before and cleanup() after each data row, so each row gets a newly built
// form. The _data functions run before init(), when m_window is still null, so they must not touch
// m_window or m_ui.
class FormTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QMainWindow> m_window;
    // Holds plain pointers into the object tree that m_window owns. They are valid only between
    // init() and cleanup().
    Ui_ferrik m_ui{};

    // A member by name, or the window itself by its object name.
    QWidget* widget(const QString& name) const {
        // The record has no pointer to the window itself, so its name is answered here before
        // member() would abort on it.
        if (name == QLatin1String("ferrik"))
            return m_window.get();
        // Gives null for the layouts and the spacer, so only names of widgets are of use to
        // callers.
        return qobject_cast<QWidget*>(member(name).object(m_ui));
    }

  private slots:
    void initTestCase() {
        // Anything but English (United States), so a widget that only inherits the default
        // locale instead of the window's shows in the locale test.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    void cleanupTestCase() { QLocale::setDefault(QLocale::c()); }

    // Also called directly by textsPassTranslation to rebuild the form within a row. Assigning to
    // m_window then destroys the earlier window and all it owns.
    void init() {
        m_window = std::make_unique<QMainWindow>();
        // Cleared first so that a member setupUi fails to set is null and is caught by record(),
        // instead of keeping a stale pointer from the previous form.
        m_ui = Ui_ferrik{};
        m_ui.setupUi(m_window.get());
    }
    void cleanup() { m_window.reset(); }

    void record_data() {
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(std::size(kMembers)); ++i)
            QTest::newRow(kMembers[i].name) << i;
    }
    void record() {
        QFETCH(int, index);
        const Member& m = kMembers[index];
        // For example, lblFolder is row 11, so with 8-byte pointers it must lie at byte 88.
        QCOMPARE(m.offset, std::size_t(index) * sizeof(void*)); // declared in this place
        QVERIFY(m.address(m_ui) != nullptr);
        if (QObject* object = m.object(m_ui)) {
            QCOMPARE(object->metaObject()->className(), m.className);
            QCOMPARE(object->objectName(), QString::fromLatin1(m.name));
            // Searches the tree from the window down, so it shows both that the object belongs to
            // this window and that a lookup by name arrives at this object and not at another of
            // the same name.
            QCOMPARE(m_window->findChild<QObject*>(QString::fromLatin1(m.name)), object);
        } else {
            QCOMPARE(m.className, "QSpacerItem"); // the spacer is no QObject and has no name
        }
    }

    // Where each member sits: its parent widget or layout and its place there.
    void tree_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<int>("position");
        // The order of the children is the expected order in the layout, since positions are
        // counted from it. The lists name 26 members; with the three separate rows for cWidget,
        // verticalLayout and statusBar, each of the 29 members gets a row.
        const struct {
            const char* parent;
            std::initializer_list<const char*> children;
        } layouts[] = {
            {"verticalLayout", {"hLayout2", "horizontalLayout_2", "hLayout"}},
            {"hLayout2", {"hLayout21", "hLayout22"}},
            {"hLayout21", {"lblAddress", "linAddress"}},
            {"hLayout22", {"lblPort", "linPort"}},
            {"horizontalLayout_2", {"hLayout21_2", "btnFolder", "horizontalLayout"}},
            {"hLayout21_2", {"lblFolder", "linFolder"}},
            {"horizontalLayout", {"lblLimit", "linLimit"}},
            {"hLayout", {"listView", "vLayout"}},
            {"vLayout",
             {"radioServer", "radioClient", "btnGet", "btnSend", "btnAdd", "btnClear", "btnStop",
              "verticalSpacer"}},
        };
        // A position of -1 marks a member that is not an item in a box layout. tree() must deal
        // with these by name before it reaches itemAt().
        QTest::newRow("cWidget") << QStringLiteral("cWidget") << QStringLiteral("ferrik") << -1;
        QTest::newRow("verticalLayout")
            << QStringLiteral("verticalLayout") << QStringLiteral("cWidget") << -1;
        for (const auto& layout : layouts) {
            int position = 0;
            for (const char* child : layout.children)
                QTest::newRow(child) << QString::fromLatin1(child)
                                     << QString::fromLatin1(layout.parent) << position++;
        }
        QTest::newRow("statusBar") << QStringLiteral("statusBar") << QStringLiteral("ferrik") << -1;
    }
    void tree() {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(int, position);
        const Member& m = member(name);
        QObject* object = m.object(m_ui);

        if (name == QLatin1String("cWidget")) {
            QCOMPARE(m_ui.cWidget->parent(), m_window.get());
            QCOMPARE(m_window->centralWidget(), m_ui.cWidget);
            return;
        }
        if (name == QLatin1String("statusBar")) {
            QCOMPARE(m_ui.statusBar->parent(), m_window.get());
            // QMainWindow::statusBar() creates a bar when none is set, so a non-null result would
            // prove nothing. Comparing it with the form's own pointer does.
            QCOMPARE(m_window->statusBar(), m_ui.statusBar);
            return;
        }
        if (name == QLatin1String("verticalLayout")) {
            QCOMPARE(m_ui.cWidget->layout(), m_ui.verticalLayout);
            return;
        }

        auto* layout = qobject_cast<QBoxLayout*>(member(parent).object(m_ui));
        QVERIFY(layout != nullptr);
        // itemAt() returns null past the end, and heldBy() dereferences the item, so the range is
        // checked first.
        QVERIFY(position < layout->count());
        QLayoutItem* item = layout->itemAt(position);
        // Calls the holds() overload for the member's type, so the one check covers widgets,
        // nested layouts and the spacer. btnFolder, for example, must be item 1 of
        // horizontalLayout_2.
        QVERIFY(m.heldBy(m_ui, item));
        QCOMPARE(layout->stretch(position), 0);
        QCOMPARE(item->alignment(), Qt::Alignment());
        // A layout never becomes the parent of a widget: however deep the nesting, the widgets
        // belong to cWidget, which carries the outermost layout. Nested layouts do have their
        // enclosing layout as parent. The spacer has a null object here, so both casts give null
        // and both checks are skipped.
        if (auto* child = qobject_cast<QWidget*>(object))
            QCOMPARE(child->parentWidget(), m_ui.cWidget);
        if (auto* childLayout = qobject_cast<QLayout*>(object))
            QCOMPARE(childLayout->parent(), layout);
    }

    void layoutParameters_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("spacing");
        QTest::addColumn<QMargins>("margins");
        // Margins that are not set are no margins for a nested layout.
        const QMargins none;
        QTest::newRow("verticalLayout")
            << QStringLiteral("verticalLayout") << 3 << 10 << QMargins(10, 10, 10, 10);
        QTest::newRow("hLayout2") << QStringLiteral("hLayout2") << 2 << 10 << none;
        QTest::newRow("hLayout21") << QStringLiteral("hLayout21") << 2 << 10 << none;
        QTest::newRow("hLayout22") << QStringLiteral("hLayout22") << 2 << 10 << none;
        QTest::newRow("horizontalLayout_2")
            << QStringLiteral("horizontalLayout_2") << 3 << 10 << none;
        QTest::newRow("hLayout21_2") << QStringLiteral("hLayout21_2") << 2 << 10 << none;
        QTest::newRow("horizontalLayout") << QStringLiteral("horizontalLayout") << 2 << 10 << none;
        QTest::newRow("hLayout") << QStringLiteral("hLayout") << 2 << 15 << none;
        // The 8 items are two radio buttons, five push buttons and the spacer.
        QTest::newRow("vLayout") << QStringLiteral("vLayout") << 8 << 15 << QMargins(0, 5, 0, 0);
    }
    void layoutParameters() {
        QFETCH(QString, name);
        QFETCH(int, count);
        QFETCH(int, spacing);
        QFETCH(QMargins, margins);
        auto* layout = qobject_cast<QBoxLayout*>(member(name).object(m_ui));
        QVERIFY(layout != nullptr);
        // tree() looks only at the positions it knows, so an extra item at the end of a layout
        // would show only in this count.
        QCOMPARE(layout->count(), count);
        QCOMPARE(layout->spacing(), spacing);
        QCOMPARE(layout->contentsMargins(), margins);
    }

    void sizePolicy_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSizePolicy::Policy>("horizontal");
        QTest::addColumn<QSizePolicy::Policy>("vertical");
        QTest::addColumn<QSize>("minimum");
        QTest::addColumn<QSize>("maximum");
        // This is the maximum a widget has when none was set, so each row expects that the form
        // leaves the maximum alone.
        const QSize unlimited(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        // The default minimum of 0 x 0 is likewise the value of a widget without one; only
        // linAddress and linFolder pass their own.
        const auto row = [&](const char* name, QSizePolicy::Policy h, QSizePolicy::Policy v,
                             QSize minimum = QSize(0, 0)) {
            QTest::newRow(name) << QString::fromLatin1(name) << h << v << minimum << unlimited;
        };
        using P = QSizePolicy;
        row("ferrik", P::Expanding, P::Expanding);
        row("cWidget", P::Expanding, P::Expanding);
        for (const char* label : {"lblAddress", "lblPort", "lblFolder", "lblLimit"})
            row(label, P::Fixed, P::Fixed);
        row("linAddress", P::Expanding, P::Fixed, QSize(60, 0));
        row("linFolder", P::Expanding, P::Fixed, QSize(60, 0));
        row("linPort", P::Fixed, P::Fixed);
        row("linLimit", P::Fixed, P::Fixed);
        row("btnFolder", P::Minimum, P::Fixed);
        row("listView", P::Expanding, P::Expanding);
        for (const char* button : {"btnGet", "btnSend", "btnAdd", "btnClear", "btnStop"})
            row(button, P::Fixed, P::Fixed);
        // Not set by the form: they keep the toolkit's defaults.
        const QSizePolicy radio = QRadioButton().sizePolicy();
        row("radioServer", radio.horizontalPolicy(), radio.verticalPolicy());
        row("radioClient", radio.horizontalPolicy(), radio.verticalPolicy());
    }
    void sizePolicy() {
        QFETCH(QString, name);
        QFETCH(QSizePolicy::Policy, horizontal);
        QFETCH(QSizePolicy::Policy, vertical);
        QFETCH(QSize, minimum);
        QFETCH(QSize, maximum);
        QWidget* w = widget(name);
        // widget() gives null for a name that is not a widget's, so a wrong row fails here instead
        // of crashing below.
        QVERIFY(w != nullptr);
        const QSizePolicy policy = w->sizePolicy();
        QCOMPARE(policy.horizontalPolicy(), horizontal);
        QCOMPARE(policy.verticalPolicy(), vertical);
        QCOMPARE(policy.horizontalStretch(), 0);
        QCOMPARE(policy.verticalStretch(), 0);
        QVERIFY(!policy.hasHeightForWidth());
        QCOMPARE(w->minimumSize(), minimum);
        QCOMPARE(w->maximumSize(), maximum);
    }

    void windowInitialSize() { QCOMPARE(m_window->size(), QSize(550, 424)); }

    void spacer() {
        // The spacer is the last item of vLayout. Its expanding vertical policy lets it take up
        // the spare height, which keeps the buttons above it together at the top.
        QSpacerItem* spacer = m_ui.verticalSpacer;
        QCOMPARE(spacer->sizeHint(), QSize(20, 16777212));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    }

    // Also feeds textsPassTranslation. The "translated" column matters only there; texts() runs
    // without a translator and does not fetch it.
    void texts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("translated");
        const auto row = [](const char* name, const char* text, bool translated) {
            QTest::newRow(name) << QString::fromLatin1(name) << QString::fromUtf8(text)
                                << translated;
        };
        row("ferrik", "Ferrik", true); // the window title
        row("lblAddress", "Address / IP", true);
        row("lblPort", "Port", true);
        row("lblFolder", "Folder", true);
        row("btnFolder", "", false);
        row("lblLimit", "Limit (K/s)", true);
        row("radioServer", "Server", true);
        row("radioClient", "Client", true);
        row("btnGet", "Get", false);
        row("btnSend", "Send", false);
        row("btnAdd", "Add", false);
        row("btnClear", "Clear", false);
        row("btnStop", "Stop", false);
        row("linAddress", "", false);
        row("linPort", "", false);
        row("linFolder", "", false);
        row("linLimit", "", false);
    }
    void texts() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QCOMPARE(textOf(widget(name)), text);
    }

    // The same texts with a translator installed: only those of retranslateUi change.
    void textsPassTranslation_data() { texts_data(); }
    void textsPassTranslation() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, translated);
        // The form built by the regular init() call predates this translator, so its texts are
        // unmarked and cannot be used for this test.
        MarkingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        init(); // build the form again, now with the translator in place
        // Removed before the comparison, because a failing QCOMPARE returns from the function at
        // once. Removal sends a language change, but a plain QMainWindow does not answer it with
        // retranslateUi, so the marks stay in the texts.
        QCoreApplication::removeTranslator(&translator);
        // "Port" is expected as "[Port]", while "Get", which is set without translation, must stay
        // "Get".
        const QString expected = translated ? QLatin1Char('[') + text + QLatin1Char(']') : text;
        QCOMPARE(textOf(widget(name)), expected);
    }

    void locale_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("setHere"); // set on the widget itself, not inherited
        const auto row = [](const char* name, bool setHere) {
            QTest::newRow(name) << QString::fromLatin1(name) << setHere;
        };
        row("ferrik", true);
        row("cWidget", false);
        for (const char* name : {"lblAddress", "lblPort", "lblFolder", "lblLimit", "linAddress",
                                 "linPort", "linFolder", "linLimit", "listView", "btnGet",
                                 "btnSend", "btnAdd", "btnClear", "btnStop"})
            row(name, true);
        for (const char* name : {"btnFolder", "radioServer", "radioClient", "statusBar"})
            row(name, false);
    }
    void locale() {
        QFETCH(QString, name);
        QFETCH(bool, setHere);
        QWidget* w = widget(name);
        QCOMPARE(w->locale(), kUsEnglish);
        // The value alone cannot tell the two cases apart, since a child without its own locale
        // takes the window's and also reports US English. Qt sets this attribute only on a widget
        // whose setLocale() was called.
        QCOMPARE(w->testAttribute(Qt::WA_SetLocale), setHere);
    }

    void labels_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : {"lblAddress", "lblPort", "lblFolder", "lblLimit"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void labels() {
        QFETCH(QString, name);
        // The rows name labels only, so the result of the cast is used without a check. The same
        // holds for the casts in lineEdits() and buttons().
        auto* label = qobject_cast<QLabel*>(widget(name));
        QCOMPARE(label->frameShape(), QFrame::NoFrame);
        QCOMPARE(label->buddy(), nullptr);
        // Without a buddy a label does not treat '&' as a mnemonic marker and would show the
        // character itself.
        QVERIFY(!label->text().contains(QLatin1Char('&')));
    }

    void lineEdits_data() {
        QTest::addColumn<QString>("name");
        for (const char* name : {"linAddress", "linPort", "linFolder", "linLimit"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void lineEdits() {
        QFETCH(QString, name);
        auto* edit = qobject_cast<QLineEdit*>(widget(name));
        QVERIFY(edit->isEnabled());
        QVERIFY(edit->text().isEmpty());
        QVERIFY(edit->placeholderText().isEmpty());
    }

    void listView() {
        QListView* view = m_ui.listView;
        // Differs from the toolkit's default of single selection, so this depends on the form
        // setting it. The movement, view mode and hidden selection rectangle below are defaults
        // that the form must not change.
        QCOMPARE(view->selectionMode(), QAbstractItemView::ExtendedSelection);
        QCOMPARE(view->movement(), QListView::Static);
        QCOMPARE(view->viewMode(), QListView::ListMode);
        QVERIFY(!view->isSelectionRectVisible());
        QCOMPARE(view->model(), nullptr); // the controller attaches one
    }

    void radioButtons() {
        QVERIFY(m_ui.radioClient->isChecked());
        QVERIFY(!m_ui.radioServer->isChecked());
        QVERIFY(m_ui.radioServer->autoExclusive());
        // Auto-exclusive buttons exclude each other only if they share a parent widget. Being in
        // the same layout would not be enough.
        QCOMPARE(m_ui.radioServer->parentWidget(), m_ui.radioClient->parentWidget());
        // Siblings, so exclusive: only one is ever checked.
        m_ui.radioServer->click();
        QVERIFY(m_ui.radioServer->isChecked());
        QVERIFY(!m_ui.radioClient->isChecked());
        m_ui.radioClient->click();
        QVERIFY(m_ui.radioClient->isChecked());
        QVERIFY(!m_ui.radioServer->isChecked());
    }

    void buttons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("iconSize");
        // Asked of the running style instead of written as a number, because the default icon size
        // differs between styles. A button without its own icon size reports this value.
        const QSize styleDefault(QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize),
                                 QApplication::style()->pixelMetric(QStyle::PM_ButtonIconSize));
        QTest::newRow("btnFolder") << QStringLiteral("btnFolder") << styleDefault;
        for (const char* name : {"btnGet", "btnSend", "btnAdd", "btnClear", "btnStop"})
            QTest::newRow(name) << QString::fromLatin1(name) << QSize(24, 24);
    }
    void buttons() {
        QFETCH(QString, name);
        QFETCH(QSize, iconSize);
        auto* button = qobject_cast<QPushButton*>(widget(name));
        QVERIFY(button->isEnabled());
        QVERIFY(!button->isCheckable());
        QVERIFY(!button->isFlat());
        QCOMPARE(button->iconSize(), iconSize);
        // A '&' in a button's text would create a shortcut: "&Get" would give Alt+G. The check of
        // the text below looks at the same rule from the other side.
        QVERIFY(button->shortcut().isEmpty());
        QVERIFY(!button->text().contains(QLatin1Char('&')));
    }

    // Each icon holds the one image of its resource, for the normal mode in the state the
    // form gives it, and draws at the 24 x 24 the buttons use.
    void icons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("on"); // the state the image is added for
        const auto row = [](const char* name, const char* file, bool on) {
            QTest::newRow(name) << QString::fromLatin1(name)
                                << QStringLiteral(":/images/") + QString::fromLatin1(file) << on;
        };
        row("ferrik", "smb4k.png", false);
        row("btnFolder", "folder.png", true);
        row("btnGet", "kepas.png", true);
        row("btnSend", "emblem-mail.png", true);
        row("btnAdd", "kfilereplace.png", true);
        row("btnClear", "document-new.png", true);
        row("btnStop", "gtk-cancel.png", true);
    }
    // Shows that each icon holds exactly one image, in one state, with the pixels of its resource
    // file. The last check also sets a lower bound on the images: QIcon scales down but not up, so
    // an image smaller than 24 x 24 would come back at its own size and fail.
    void icons() {
        QFETCH(QString, name);
        QFETCH(QString, path);
        QFETCH(bool, on);
        const QIcon::State state = on ? QIcon::On : QIcon::Off;
        const QIcon::State other = on ? QIcon::Off : QIcon::On;
        QWidget* w = widget(name);
        const QIcon icon =
            w == m_window.get() ? w->windowIcon() : qobject_cast<QPushButton*>(w)->icon();
        QVERIFY(!icon.isNull());
        const QImage image(path);
        // Fails if the resource is not built into the test program, before its size and pixels are
        // used as the expected values.
        QVERIFY(!image.isNull());
        // availableSizes() lists only what was added for the exact mode and state, without the
        // fallback that pixmap() applies. For btnGet the On state must list the size of kepas.png
        // and the Off state nothing.
        QCOMPARE(icon.availableSizes(QIcon::Normal, state), QList<QSize>{image.size()});
        QCOMPARE(icon.availableSizes(QIcon::Normal, other), QList<QSize>());
        // Premultiplied on both sides: a pixmap keeps its pixels that way, and the round
        // trip to straight alpha would differ in the last bit.
        const QImage shown = icon.pixmap(image.size(), QIcon::Normal, state)
                                 .toImage()
                                 .convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QCOMPARE(shown, image.convertToFormat(QImage::Format_ARGB32_Premultiplied));
        // Buttons draw the off state; the icon falls back to its one image.
        QCOMPARE(icon.pixmap(QSize(24, 24), QIcon::Normal, QIcon::Off).size(), QSize(24, 24));
    }

    void statusBar() {
        QVERIFY(m_ui.statusBar->isSizeGripEnabled());
        QVERIFY(m_ui.statusBar->currentMessage().isEmpty());
    }

    // No menu bar, tool bar or dock widget; no tips anywhere.
    void windowExtras() {
        // menuWidget() only reports what is there. menuBar() would create a menu bar when asked,
        // so it could not show that none exists.
        QCOMPARE(m_window->menuWidget(), nullptr);
        QVERIFY(m_window->findChildren<QToolBar*>().isEmpty());
        QVERIFY(m_window->findChildren<QDockWidget*>().isEmpty());
        QCOMPARE(m_window->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
        // The search is recursive and also returns widgets that Qt makes for itself, such as the
        // list view's viewport. It leaves out the window itself.
        for (const QWidget* w : m_window->findChildren<QWidget*>()) {
            QVERIFY2(w->toolTip().isEmpty(), qPrintable(w->objectName()));
            QVERIFY2(w->statusTip().isEmpty(), qPrintable(w->objectName()));
            QVERIFY2(w->whatsThis().isEmpty(), qPrintable(w->objectName()));
        }
    }

    // setupUi names the window only if it has no name yet, so a name given beforehand must
    // survive.
    void objectName_data() {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::newRow("none") << QString() << QStringLiteral("ferrik");
        QTest::newRow("given") << QStringLiteral("mine") << QStringLiteral("mine");
    }
    void objectName() {
        QFETCH(QString, before);
        QFETCH(QString, after);
        // Uses a window of its own because the one from init() has already been through setupUi
        // and has its name.
        QMainWindow window;
        window.setObjectName(before);
        Ui_ferrik ui{};
        ui.setupUi(&window);
        QCOMPARE(window.objectName(), after);
    }

  private:
    // Tries the label, then the button base class, which covers both push and radio buttons, then
    // the line edit. Whatever is left gives its window title, which is how the "ferrik" row gets
    // its text. It stands outside the slots section so that Qt Test does not run it as a test.
    static QString textOf(QWidget* w) {
        if (auto* label = qobject_cast<QLabel*>(w))
            return label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(w))
            return button->text();
        if (auto* edit = qobject_cast<QLineEdit*>(w))
            return edit->text();
        return w->windowTitle();
    }
};

// Supplies main() with a QApplication, which must exist before any widget is built. The moc file
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(FormTest)
#include "form_test.moc"
