// SPDX-License-Identifier: MIT
// The Address field's list of the listening ends found, from a scripted list of peers.
#include "app/peer_completer.h"

#include <QtCore/QStringListModel>
#include <QtTest/QtTest>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <memory>

namespace {

// The two flags choose the ending of the peer's row: false and false give "receives", true and
// true give "sends, needs a code".
engine::Peer peer(const char* name, const char* address, uint16_t port, bool sends, bool code) {
    engine::Peer p;
    p.name = name;
    p.address = address;
    p.port = port;
    p.sends = sends;
    p.code = code;
    return p;
}

} // namespace

// The completer gets its peers from a callback that returns m_heard, so a test makes a peer come
// or go by changing that list alone. init builds a new form and a new list before each test.
class PeerCompleterTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> m_form;
    // The form owns the four widgets once the layout has taken them, so these pointers dangle from
    // cleanup until the next init.
    QLineEdit* m_address = nullptr;
    QLineEdit* m_port = nullptr;
    QRadioButton* m_server = nullptr;
    QRadioButton* m_client = nullptr;
    PeerCompleter* m_completer = nullptr;
    std::vector<engine::Peer> m_heard;

    // Reads the completion model, not the popup, so the rows can be checked while the list is
    // closed.
    QStringList rows() const {
        QStringList out;
        QAbstractItemModel* model = m_completer->completer()->completionModel();
        for (int i = 0; i < model->rowCount(); ++i)
            out << model->index(i, 0).data().toString();
        return out;
    }

  private slots:
    void init() {
        m_form = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(m_form.get());
        m_address = new QLineEdit(QStringLiteral("Address"));
        m_port = new QLineEdit(QStringLiteral("1121"));
        m_server = new QRadioButton(QStringLiteral("Server"));
        m_client = new QRadioButton(QStringLiteral("Client"));
        for (QWidget* w : std::initializer_list<QWidget*>{m_address, m_port, m_server, m_client})
            layout->addWidget(w);
        m_server->setChecked(true);
        m_heard = {peer("alpha", "10.0.0.1", 1121, false, false),
                   peer("beta", "fe80::1%eth0", 5100, true, true)};
        m_completer = new PeerCompleter(m_address, m_port, m_client, m_form.get(),
                                        [this] { return m_heard; });
        m_form->show();
        m_form->activateWindow();
        // Focus events reach the fields only in an active window, and the tests that open the list
        // depend on them.
        QVERIFY(QTest::qWaitForWindowActive(m_form.get()));
    }
    void cleanup() { m_form.reset(); }

    // Only a Client connects: a Server offers nothing.
    void offersThePeersWithClientSelected() {
        QCOMPARE(rows(), QStringList());
        m_client->click();
        QCOMPARE(rows(), (QStringList{QStringLiteral("alpha  10.0.0.1:1121  receives"),
                                      QStringLiteral("beta  [fe80::1%eth0]:5100  sends, "
                                                     "needs a code")}));
        m_server->click();
        QCOMPARE(rows(), QStringList());
    }

    // Entering the field opens the list; a peer that comes or goes shows while it is open.
    void theOpenListFollowsThePeersHeard() {
        m_client->click();
        // The port takes the focus first so that the next line is a real change: setting focus on
        // a field that already has it sends no event.
        m_port->setFocus();
        m_address->setFocus();
        QTRY_VERIFY(m_completer->completer()->popup()->isVisible());
        // Gamma is added and alpha, the first, removed, which leaves beta and gamma. Nothing
        // signals the change, so the completer has to ask the callback again by itself.
        m_heard.push_back(peer("gamma", "10.0.0.3", 1122, false, false));
        m_heard.erase(m_heard.begin());
        // Within the next tick.
        QTRY_COMPARE(rows(), (QStringList{QStringLiteral("beta  [fe80::1%eth0]:5100  sends, "
                                                         "needs a code"),
                                          QStringLiteral("gamma  10.0.0.3:1122  receives")}));
        QVERIFY(m_completer->completer()->popup()->isVisible());
    }

    // Picking a row puts its address and port in the fields, not the row's text.
    void pickingOneFillsAddressAndPort() {
        m_client->click();
        m_port->setFocus();
        m_address->setFocus();
        QTRY_VERIFY(m_completer->completer()->popup()->isVisible());
        QAbstractItemView* popup = m_completer->completer()->popup();
        // Row 1 is beta, whose address stands in brackets in the row but must reach the field
        // without them.
        popup->setCurrentIndex(popup->model()->index(1, 0));
        QTest::keyClick(popup, Qt::Key_Return);
        QTRY_COMPARE(m_address->text(), QStringLiteral("fe80::1%eth0"));
        QCOMPARE(m_port->text(), QStringLiteral("5100"));
        // Leaves time for a late write of the row's text into the field, which the second check of
        // the address would catch.
        QTest::qWait(50);
        QCOMPARE(m_address->text(), QStringLiteral("fe80::1%eth0"));
    }
};

QTEST_MAIN(PeerCompleterTest)
#include "peer_completer_test.moc"
