// SPDX-License-Identifier: MIT
// One window per user: a second start hands its files to the window that is open and ends.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>

#include <functional>

class QLocalServer;

// The local socket's name: one per user and settings folder, so that tests and other users
// keep to their own window.
QString instance_name();

// Hands the paths to the window listening on `name`, which brings itself forward; true once
// it has taken them. False at once when no window listens.
bool hand_to_window(const QString& name, const QStringList& paths);

// The open window's end: takes the paths of every later start and gives them to `take`.
class InstanceServer : public QObject {
    Q_OBJECT

  public:
    InstanceServer(const QString& name, std::function<void(const QStringList&)> take,
                   QObject* parent = nullptr);
    bool listening() const;

  private:
    void accept();
    QLocalServer* m_server;
    std::function<void(const QStringList&)> m_take;
};

// The program's arguments left once the toolkit has taken its own: the paths to put in the
// list, made absolute against the current directory. An option it does not know is refused
// in `error`.
QStringList paths_from_arguments(const QStringList& arguments, QString* error);
