// SPDX-License-Identifier: MIT
#include "app/peer_completer.h"

#include <QtCore/QEvent>
#include <QtCore/QStringListModel>
#include <QtCore/QTimer>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QRadioButton>

namespace {

// Fills a completer with peers and copies the picked one into the address and port fields. The
// client button drives it: selecting it starts a one-second timer, and a PeerWatch if no source
// was given; deselecting it stops both and empties the list. Each refresh replaces m_peers and the
// model's rows together, so a row number in the model is also an index into m_peers, which pick
// relies on.
constexpr int REFRESH_MS = 1000;

} // namespace

PeerCompleter::PeerCompleter(QLineEdit* address, QLineEdit* port, QRadioButton* client,
                             QObject* parent, Source source)
    : QObject(parent), m_address(address), m_port(port), m_client(client),
      m_source(std::move(source)), m_model(new QStringListModel(this)),
      m_completer(new QCompleter(m_model, this)), m_timer(new QTimer(this)) {
    m_completer->setCaseSensitivity(Qt::CaseInsensitive);
    m_completer->setFilterMode(Qt::MatchContains);
    m_completer->setCompletionMode(QCompleter::PopupCompletion);
    m_address->setCompleter(m_completer);
    // The row's text would otherwise stay in the field: the field takes the address alone.
    connect(m_completer, QOverload<const QModelIndex&>::of(&QCompleter::activated), this,
            [this](const QModelIndex& index) {
                // The index belongs to the completer's filtered list, so its row cannot be used
                // directly. If only the third peer matches, the index says row 0 while the lookup
                // by text gives 2. A text no longer listed gives -1, which pick ignores.
                const QString text = index.data().toString();
                const QStringList rows = m_model->stringList();
                pick(int(rows.indexOf(text)));
            });
    connect(m_timer, &QTimer::timeout, this, &PeerCompleter::refresh);
    connect(m_client, &QRadioButton::toggled, this, &PeerCompleter::client_chosen);
    m_address->installEventFilter(this);
    // toggled fires only on a change, so the button's present state is applied by hand.
    client_chosen(m_client->isChecked());
}

PeerCompleter::~PeerCompleter() = default;

QString PeerCompleter::row_text(const engine::Peer& peer) {
    const QString address = QString::fromStdString(peer.address);
    // An address with colons is bracketed to set it apart from the port: fe80::1 with port 873
    // reads [fe80::1]:873.
    const QString at =
        address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(address) : address;
    // One arg call with all the strings substitutes in a single pass, so a "%2" inside a peer's
    // name stays as it is.
    return QStringLiteral("%1  %2:%3  %4%5")
        .arg(QString::fromStdString(peer.name), at, QString::number(peer.port),
             peer.sends ? tr("sends") : tr("receives"),
             peer.code ? tr(", needs a code") : QString());
}

void PeerCompleter::client_chosen(bool chosen) {
    if (chosen) {
        if (!m_source && !m_watch)
            m_watch = std::make_unique<engine::PeerWatch>();
        m_timer->start(REFRESH_MS);
    } else {
        m_timer->stop();
        m_watch.reset();
    }
    // Fills the list without waiting for the first tick, or clears it when the button is off.
    refresh();
}

void PeerCompleter::refresh() {
    std::vector<engine::Peer> peers;
    if (m_client->isChecked())
        peers = m_source ? m_source() : m_watch ? m_watch->peers() : peers;
    QStringList rows;
    for (const engine::Peer& p : peers)
        rows << row_text(p);
    // Stored even when the row texts are unchanged.
    m_peers = std::move(peers);
    // Setting the list resets the model, so an unchanged list is left alone rather than disturbing
    // an open popup each second.
    if (rows != m_model->stringList())
        m_model->setStringList(rows);
}

void PeerCompleter::pick(int row) {
    if (row < 0 || std::size_t(row) >= m_peers.size())
        return;
    const engine::Peer peer = m_peers[std::size_t(row)];
    const QString address = QString::fromStdString(peer.address);
    m_address->setText(address);
    m_port->setText(QString::number(peer.port));
    // The completer writes its row into the field after this; the address wins.
    QTimer::singleShot(0, m_address, [field = m_address, address] { field->setText(address); });
}

// The list is offered as soon as the field is entered, before anything is typed.
bool PeerCompleter::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_address && event->type() == QEvent::FocusIn && m_address->isEnabled() &&
        m_model->rowCount() > 0) {
        // Deferred until the focus event has been handled. The empty prefix matches every row, so
        // text already in the field does not narrow the list.
        QTimer::singleShot(0, this, [this] {
            m_completer->setCompletionPrefix(QString());
            m_completer->complete();
        });
    }
    // The event is passed on, so the field still takes the focus as usual.
    return QObject::eventFilter(watched, event);
}
