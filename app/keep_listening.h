// SPDX-License-Identifier: MIT
// "Keep listening after a transfer": a Server's port stays open, and once a transfer has
// ended otherwise than through Stop, the same Get or Send waits for the next peer.
#pragma once

#include "engine/engine.h"

#include <QtCore/QObject>

#include <memory>

class OptionsMenu;

class KeepListening : public QObject {
    Q_OBJECT

  public:
    KeepListening(QObject* parent, OptionsMenu* options);
    ~KeepListening() override;

  signals:
    // The same Get (receiving) or Send again, for the next peer.
    void again(bool receiving);

  private:
    // The worker's next Server takes the kept port while the option is on.
    void offer_port();
    void finished();

    OptionsMenu* m_options;
    // Open from the first transfer of a run of them until the run ends; then made afresh, so
    // that a changed Port or Listen on counts for the next.
    std::unique_ptr<engine::KeptPort> m_port;
};
