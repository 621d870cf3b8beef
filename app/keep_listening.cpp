// SPDX-License-Identifier: MIT
#include "app/keep_listening.h"

#include "app/globals.h"
#include "app/options_menu.h"
#include "app/thread.h"

#include <QtCore/QTimer>
#include <QtGui/QAction>

KeepListening::KeepListening(QObject* parent, OptionsMenu* options)
    : QObject(parent), m_options(options), m_port(std::make_unique<engine::KeptPort>()) {
    connect(m_options->keep_action(), &QAction::toggled, this, &KeepListening::offer_port);
    // After the window's own handling of the end, which shows it idle.
    connect(g_worker, &QThread::finished, this, &KeepListening::finished, Qt::QueuedConnection);
    offer_port();
}

// The worker outlives the window: it keeps no pointer to a port that goes with it.
KeepListening::~KeepListening() {
    if (g_worker && g_worker->settings.kept_port == m_port.get())
        g_worker->settings.kept_port = nullptr;
}

void KeepListening::offer_port() {
    g_worker->settings.kept_port = m_options->options().keep_listening ? m_port.get() : nullptr;
}

void KeepListening::finished() {
    ::thread* worker = g_worker;
    worker->join();
    const bool restart = worker->settings.kept_port != nullptr && m_port->is_open() &&
                         !worker->settings.address_enabled && !worker->stop_requested &&
                         worker->result.outcome != engine::Outcome::Stopped;
    if (!restart) {
        m_port = std::make_unique<engine::KeptPort>();
        offer_port();
        return;
    }
    const bool receiving = worker->receiving;
    QTimer::singleShot(0, this, [this, receiving] { emit again(receiving); });
}
