// SPDX-License-Identifier: MIT
// The main window's form, written by hand in the shape uic gives a form:
// 29 non-owning pointers in a fixed order, setupUi and retranslateUi.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QSize>
#include <QtGui/QIcon>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QSpacerItem>
#include <QtWidgets/QStatusBar>
#include <QtWidgets/QWidget>

// Builds the main window's widget tree in code and leaves a plain pointer to each part, so that
// other code can reach the fields and buttons. setupUi makes the central widget first, since the
// private helpers parent what they build to it, then fills three rows from top to bottom. It ends
// with retranslateUi, which sets the translatable captions and needs the labels, radio buttons and
// folder button to exist. The pointers are uninitialised until setupUi has run. Qt's parent tree
// owns the objects, so nothing is deleted here, and the pointers dangle once the window is gone.
class Ui_ferrik {
  public:
    // Parent of every widget here but the status bar, and read by the new... helpers, so it must
    // be set before the first of them is called.
    QWidget* cWidget;
    QVBoxLayout* verticalLayout;
    QHBoxLayout* hLayout2;
    QHBoxLayout* hLayout21;
    QLabel* lblAddress;
    QLineEdit* linAddress;
    QHBoxLayout* hLayout22;
    QLabel* lblPort;
    QLineEdit* linPort;
    QHBoxLayout* horizontalLayout_2;
    QHBoxLayout* hLayout21_2;
    QLabel* lblFolder;
    QLineEdit* linFolder;
    QPushButton* btnFolder;
    QHBoxLayout* horizontalLayout;
    QLabel* lblLimit;
    QLineEdit* linLimit;
    QHBoxLayout* hLayout;
    QListView* listView;
    QVBoxLayout* vLayout;
    QRadioButton* radioServer;
    QRadioButton* radioClient;
    QPushButton* btnGet;
    QPushButton* btnSend;
    QPushButton* btnAdd;
    QPushButton* btnClear;
    QPushButton* btnStop;
    QSpacerItem* verticalSpacer;
    QStatusBar* statusBar;

    void setupUi(QMainWindow* ferrik) {
        // A name the caller has already given the window is kept.
        if (ferrik->objectName().isEmpty())
            ferrik->setObjectName(QStringLiteral("ferrik"));
        ferrik->resize(550, 424);
        ferrik->setSizePolicy(policy(ferrik, QSizePolicy::Expanding, QSizePolicy::Expanding));
        QIcon icon;
        icon.addFile(QStringLiteral(":/images/smb4k.png"), QSize(), QIcon::Normal, QIcon::Off);
        ferrik->setWindowIcon(icon);
        ferrik->setLocale(usEnglish());
        ferrik->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

        // Must precede every helper call below: newLabel, newLineEdit and the button helpers pass
        // cWidget to constructors, and would otherwise read an uninitialised pointer.
        cWidget = new QWidget(ferrik);
        cWidget->setObjectName(QStringLiteral("cWidget"));
        cWidget->setSizePolicy(policy(cWidget, QSizePolicy::Expanding, QSizePolicy::Expanding));
        // 16777215 is Qt's own upper bound for a widget's size, so this sets no limit in practice.
        cWidget->setMaximumSize(QSize(16777215, 16777215));
        // Constructed with cWidget, this layout is installed on it at once. The nested layouts
        // start without a parent and get one only when addLayout puts them into another.
        verticalLayout = new QVBoxLayout(cWidget);
        verticalLayout->setSpacing(10);
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setContentsMargins(10, 10, 10, 10);

        // Row 1: address and port.
        hLayout2 = newRow<QHBoxLayout>("hLayout2", 10);
        // Label and field share an inner layout, and the outer row then places the address pair
        // beside the port pair.
        hLayout21 = newRow<QHBoxLayout>("hLayout21", 10);
        lblAddress = newLabel("lblAddress");
        hLayout21->addWidget(lblAddress);
        linAddress = newLineEdit("linAddress", QSizePolicy::Expanding);
        linAddress->setMinimumSize(QSize(60, 0));
        linAddress->setEnabled(true);
        hLayout21->addWidget(linAddress);
        // addLayout also hands over ownership. An inner layout that is never added would have no
        // owner, and its widgets would not be placed.
        hLayout2->addLayout(hLayout21);
        hLayout22 = newRow<QHBoxLayout>("hLayout22", 10);
        lblPort = newLabel("lblPort");
        hLayout22->addWidget(lblPort);
        // Fixed keeps the port field at its preferred width, so extra window width goes to the
        // address field, which is Expanding.
        linPort = newLineEdit("linPort", QSizePolicy::Fixed);
        linPort->setMinimumSize(QSize(0, 0));
        linPort->setMaximumSize(QSize(16777215, 16777215));
        hLayout22->addWidget(linPort);
        hLayout2->addLayout(hLayout22);
        verticalLayout->addLayout(hLayout2);

        // Row 2: folder, folder button, limit.
        horizontalLayout_2 = newRow<QHBoxLayout>("horizontalLayout_2", 10);
        hLayout21_2 = newRow<QHBoxLayout>("hLayout21_2", 10);
        lblFolder = newLabel("lblFolder");
        hLayout21_2->addWidget(lblFolder);
        linFolder = newLineEdit("linFolder", QSizePolicy::Expanding);
        linFolder->setMinimumSize(QSize(60, 0));
        hLayout21_2->addWidget(linFolder);
        horizontalLayout_2->addLayout(hLayout21_2);
        btnFolder = new QPushButton(cWidget);
        btnFolder->setObjectName(QStringLiteral("btnFolder"));
        // Minimum lets the button grow wider than its size hint but not shrink below it; its
        // height stays fixed.
        btnFolder->setSizePolicy(policy(btnFolder, QSizePolicy::Minimum, QSizePolicy::Fixed));
        btnFolder->setIcon(buttonIcon(":/images/folder.png"));
        horizontalLayout_2->addWidget(btnFolder);
        horizontalLayout = newRow<QHBoxLayout>("horizontalLayout", 10);
        lblLimit = newLabel("lblLimit");
        horizontalLayout->addWidget(lblLimit);
        linLimit = newLineEdit("linLimit", QSizePolicy::Fixed);
        horizontalLayout->addWidget(linLimit);
        horizontalLayout_2->addLayout(horizontalLayout);
        verticalLayout->addLayout(horizontalLayout_2);

        // Row 3: the list and the button column.
        hLayout = newRow<QHBoxLayout>("hLayout", 15);
        listView = new QListView(cWidget);
        listView->setObjectName(QStringLiteral("listView"));
        listView->setSizePolicy(policy(listView, QSizePolicy::Expanding, QSizePolicy::Expanding));
        listView->setLocale(usEnglish());
        // Several entries can be selected at once, with Ctrl or Shift as usual on the desktop.
        listView->setSelectionMode(QAbstractItemView::ExtendedSelection);
        listView->setMovement(QListView::Static);
        listView->setViewMode(QListView::ListMode);
        listView->setSelectionRectVisible(false);
        hLayout->addWidget(listView);
        vLayout = newRow<QVBoxLayout>("vLayout", 15);
        // -1 leaves a side at Qt's default, which is 0 for a layout nested in another, so only the
        // top gets a margin, of 5 pixels.
        vLayout->setContentsMargins(-1, 5, -1, -1);
        // Radio buttons with the same parent exclude each other by default, so the two under
        // cWidget form one group without a QButtonGroup. Client is the one checked at the start.
        radioServer = newRadioButton("radioServer", false);
        vLayout->addWidget(radioServer);
        radioClient = newRadioButton("radioClient", true);
        vLayout->addWidget(radioClient);
        btnGet = newActionButton("btnGet", "Get", ":/images/kepas.png");
        vLayout->addWidget(btnGet);
        btnSend = newActionButton("btnSend", "Send", ":/images/emblem-mail.png");
        vLayout->addWidget(btnSend);
        btnAdd = newActionButton("btnAdd", "Add", ":/images/kfilereplace.png");
        vLayout->addWidget(btnAdd);
        btnClear = newActionButton("btnClear", "Clear", ":/images/document-new.png");
        vLayout->addWidget(btnClear);
        btnStop = newActionButton("btnStop", "Stop", ":/images/gtk-cancel.png");
        vLayout->addWidget(btnStop);
        // 16777212, not 16777215: the height the form was laid out with.
        verticalSpacer =
            new QSpacerItem(20, 16777212, QSizePolicy::Minimum, QSizePolicy::Expanding);
        // The layout takes ownership of the spacer. Being Expanding and last, it absorbs the spare
        // height below Stop and keeps the buttons together at the top.
        vLayout->addItem(verticalSpacer);
        hLayout->addLayout(vLayout);
        verticalLayout->addLayout(hLayout);

        // The window takes ownership of cWidget, and with it of the layouts and widgets beneath.
        ferrik->setCentralWidget(cWidget);
        statusBar = new QStatusBar(ferrik);
        statusBar->setObjectName(QStringLiteral("statusBar"));
        statusBar->setSizeGripEnabled(true);
        ferrik->setStatusBar(statusBar);

        // Has to come last, because it dereferences the labels, radio buttons and folder button
        // created above.
        retranslateUi(ferrik);
    }

    // Can be called again after a language change, once setupUi has run. It resets the title and
    // the captions listed here; the action buttons keep the text newActionButton gave them.
    void retranslateUi(QMainWindow* ferrik) {
        // The context "ferrik" and the source text together form the lookup key, so changing
        // either loses existing translations; with no match, translate returns the source text.
        ferrik->setWindowTitle(QCoreApplication::translate("ferrik", "Ferrik", nullptr));
        lblAddress->setText(QCoreApplication::translate("ferrik", "Address / IP", nullptr));
        lblPort->setText(QCoreApplication::translate("ferrik", "Port", nullptr));
        lblFolder->setText(QCoreApplication::translate("ferrik", "Folder", nullptr));
        // The folder button shows its icon alone.
        btnFolder->setText(QString());
        lblLimit->setText(QCoreApplication::translate("ferrik", "Limit (K/s)", nullptr));
        radioServer->setText(QCoreApplication::translate("ferrik", "Server", nullptr));
        radioClient->setText(QCoreApplication::translate("ferrik", "Client", nullptr));
    }

  private:
    // Helpers for the repeated steps. Each widget is created under cWidget, named, given its
    // properties and only then added to its layout by the caller.
    static QLocale usEnglish() { return QLocale(QLocale::English, QLocale::UnitedStates); }

    // Stretch 0 both ways; the widget's own height-for-width flag is kept.
    static QSizePolicy policy(const QWidget* widget, QSizePolicy::Policy horizontal,
                              QSizePolicy::Policy vertical) {
        QSizePolicy result(horizontal, vertical);
        result.setHorizontalStretch(0);
        result.setVerticalStretch(0);
        // A freshly built QSizePolicy has this flag off, and setSizePolicy replaces the whole
        // policy, so the flag must be copied over before the caller applies the result.
        result.setHeightForWidth(widget->sizePolicy().hasHeightForWidth());
        return result;
    }

    // Button icons hold their one image for the on state, as the form was made.
    static QIcon buttonIcon(const char* path) {
        QIcon icon;
        // When asked for the off state, QIcon falls back to the image it has, so buttons that
        // cannot be checked still show it.
        icon.addFile(QString::fromLatin1(path), QSize(), QIcon::Normal, QIcon::On);
        return icon;
    }

    // Returns a layout without a parent, which the caller must add to another layout. It also
    // makes the vertical button column, hence the template parameter.
    template <typename Layout> static Layout* newRow(const char* name, int spacing) {
        auto* layout = new Layout();
        layout->setSpacing(spacing);
        layout->setObjectName(QString::fromLatin1(name));
        return layout;
    }

    // The label stays empty until retranslateUi gives it a caption, so a new label needs a line
    // there too.
    QLabel* newLabel(const char* name) const {
        auto* label = new QLabel(cWidget);
        label->setObjectName(QString::fromLatin1(name));
        label->setSizePolicy(policy(label, QSizePolicy::Fixed, QSizePolicy::Fixed));
        label->setLocale(usEnglish());
        label->setFrameShape(QFrame::NoFrame);
        return label;
    }

    // The caller picks how the width behaves: Expanding for address and folder, Fixed for port and
    // limit. The height is fixed for all four.
    QLineEdit* newLineEdit(const char* name, QSizePolicy::Policy horizontal) const {
        auto* edit = new QLineEdit(cWidget);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setSizePolicy(policy(edit, horizontal, QSizePolicy::Fixed));
        edit->setLocale(usEnglish());
        edit->setText(QString());
        return edit;
    }

    // Sets no locale of its own, so the button inherits the window's through cWidget. Its caption
    // comes from retranslateUi.
    QRadioButton* newRadioButton(const char* name, bool checked) const {
        auto* button = new QRadioButton(cWidget);
        button->setObjectName(QString::fromLatin1(name));
        button->setChecked(checked);
        return button;
    }

    // The five action buttons: plain UTF-8 captions that never pass through translation.
    QPushButton* newActionButton(const char* name, const char* text, const char* iconPath) const {
        auto* button = new QPushButton(cWidget);
        button->setObjectName(QString::fromLatin1(name));
        button->setSizePolicy(policy(button, QSizePolicy::Fixed, QSizePolicy::Fixed));
        button->setLocale(usEnglish());
        button->setText(QString::fromUtf8(text));
        button->setIcon(buttonIcon(iconPath));
        button->setIconSize(QSize(24, 24));
        button->setCheckable(false);
        button->setFlat(false);
        return button;
    }
};
