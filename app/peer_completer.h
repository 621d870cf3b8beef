// SPDX-License-Identifier: MIT
// The Address field's list of the listening ends found on the local network: with Client
// selected, a completer under the field, refreshed while it is shown; picking one fills the
// Address and the Port.
#pragma once

#include "engine/peers.h"

#include <QtCore/QObject>

#include <functional>
#include <memory>
#include <vector>

class QCompleter;
class QLineEdit;
class QRadioButton;
class QStringListModel;
class QTimer;

class PeerCompleter : public QObject {
    Q_OBJECT

  public:
    using Source = std::function<std::vector<engine::Peer>()>;
    // source empty: the ends heard on the local network, listened for while Client is
    // selected.
    PeerCompleter(QLineEdit* address, QLineEdit* port, QRadioButton* client, QObject* parent,
                  Source source = {});
    ~PeerCompleter() override;

    QCompleter* completer() const { return m_completer; }
    // Reads the source again now rather than at the next tick.
    void refresh();
    // How a peer reads in the list.
    static QString row_text(const engine::Peer& peer);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void client_chosen(bool chosen);
    void pick(int row);

    QLineEdit* m_address;
    QLineEdit* m_port;
    QRadioButton* m_client;
    Source m_source;
    std::unique_ptr<engine::PeerWatch> m_watch; // while Client is selected, without a source
    std::vector<engine::Peer> m_peers;          // in the list's order
    QStringListModel* m_model;
    QCompleter* m_completer;
    QTimer* m_timer;
};
