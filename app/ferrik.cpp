// SPDX-License-Identifier: MIT
#include "app/ferrik.h"

#include "app/close_question.h"
#include "app/code_field.h"
#include "app/connection.h"
#include "app/fields.h"
#include "app/globals.h"
#include "app/keep_listening.h"
#include "app/list_drop.h"
#include "app/list_editing.h"
#include "app/options_menu.h"
#include "app/overall_meter.h"
#include "app/peer_completer.h"
#include "app/settings.h"
#include "app/status_label.h"
#include "app/thread.h"
#include "app/transfer_report.h"
#include "app/ui_ferrik.h"
#include "engine/engine.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringListModel>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>

#include <unistd.h>

#include <cstdlib>

namespace {

// Any length the platform allows: a deep folder is still a folder to start from.
QString current_directory() {
#ifdef _WIN32
    return QDir::currentPath();
#else
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr)
        return QString();
    const QString path = QFile::decodeName(cwd);
    std::free(cwd);
    return path;
#endif
}

} // namespace

ferrik::ferrik(QWidget* parent) : QMainWindow(parent), ui(new Ui_ferrik) {
    ui->setupUi(this);
    // A row of its own under the Address and the Port: beside them the window would no
    // longer fit its width.
    code_field = new CodeField(ui->cWidget);
    ui->verticalLayout->insertWidget(1, code_field);
    // Reached from the Address, on to the Port.
    QWidget::setTabOrder(ui->linAddress, code_field->edit);
    QWidget::setTabOrder(code_field->edit, code_field->show_button);
    QWidget::setTabOrder(code_field->show_button, code_field->new_button);
    QWidget::setTabOrder(code_field->new_button, ui->linPort);

    connect(ui->btnFolder, &QPushButton::clicked, this, &ferrik::folder);
    connect(ui->radioServer, &QRadioButton::clicked, this, &ferrik::server);
    connect(ui->radioClient, &QRadioButton::clicked, this, &ferrik::client);
    connect(ui->btnAdd, &QPushButton::clicked, this, &ferrik::add);
    connect(ui->btnClear, &QPushButton::clicked, this, &ferrik::clear);
    connect(ui->btnGet, &QPushButton::clicked, this, &ferrik::get);
    connect(ui->btnSend, &QPushButton::clicked, this, &ferrik::send);
    connect(ui->btnStop, &QPushButton::clicked, this, &ferrik::stop);

    ui->linFolder->setText(current_directory());

    m_model = std::make_unique<QStringListModel>();
    ui->listView->setModel(m_model.get());
    // Whatever changes the rows (Add, Clear, a drop, an edit in place), the worker's copy
    // follows before the GUI thread does anything else.
    QStringListModel* model = m_model.get();
    connect(model, &QAbstractItemModel::rowsInserted, this, &ferrik::copy_rows);
    connect(model, &QAbstractItemModel::rowsRemoved, this, &ferrik::copy_rows);
    connect(model, &QAbstractItemModel::rowsMoved, this, &ferrik::copy_rows);
    connect(model, &QAbstractItemModel::dataChanged, this, &ferrik::copy_rows);
    connect(model, &QAbstractItemModel::modelReset, this, &ferrik::copy_rows);
    connect(model, &QAbstractItemModel::layoutChanged, this, &ferrik::copy_rows);
    new ListDrop(ui->listView->viewport(),
                 [this](const QStringList& paths) { append_paths(paths); });

    ui->linPort->setText(tr("%1").arg(engine::DEFAULT_PORT));

    ui->linAddress->setText(address_prompt());
    ui->linAddress->selectAll();

    if (!engine::start_socket_library())
        engine::report_error("Error starting WinSock");

    m_status = new StatusLabel(QStringLiteral("Ready"));
    ui->statusBar->addWidget(m_status, 1);
    g_status_label = m_status;
    engine::install_status_hook(&set_status);
    // Beside the status text, which keeps its own half of the bar.
    m_meter = new OverallMeter;
    ui->statusBar->addPermanentWidget(m_meter, 1);
    m_options = new OptionsMenu(this);

    restore_fields(*ui);
    // Nothing runs yet. The end of a transfer comes from the worker's thread; the fields
    // follow it on the window's.
    ui->btnStop->setEnabled(false);
    connect(
        g_worker, &QThread::finished, this,
        [this] {
            show_running(false);
            m_meter->finish();
        },
        Qt::QueuedConnection);
    new ListEditing(this, ui->listView, m_model.get());
    new TransferReport(this);
    new CloseQuestion(this);
    new PeerCompleter(ui->linAddress, ui->linPort, ui->radioClient, this);
    new KeepListening(this, m_options);
}

ferrik::~ferrik() {
    g_worker->stop_transfer();
    g_worker->overall = nullptr; // it points at this window's meter
    // Nothing can give a text any more, but a window that is destroyed leaves no hook to a
    // label that goes with it.
    if (g_status_label == m_status) {
        engine::install_status_hook(nullptr);
        g_status_label = nullptr;
    }
    engine::stop_socket_library();
}

std::optional<std::string> ferrik::list_entry(std::size_t index) const {
    std::lock_guard<std::mutex> lock(m_rows_mutex);
    if (index >= m_rows.size())
        return std::nullopt;
    return m_rows[index];
}

void ferrik::copy_rows() {
    if (m_appending)
        return;
    std::vector<std::string> rows;
    const int count = m_model->rowCount();
    rows.reserve(static_cast<std::size_t>(count));
    for (int row = 0; row < count; ++row) {
        const QString text = m_model->index(row, 0).data(Qt::DisplayRole).toString();
        rows.push_back(engine_bytes(text));
    }
    std::lock_guard<std::mutex> lock(m_rows_mutex);
    m_rows.swap(rows);
}

void ferrik::append_paths(const QStringList& paths) {
    // A worker asking meanwhile sees the rows as they were, never a row still without text.
    m_appending = true;
    for (const QString& path : paths) {
        const int row = m_model->rowCount();
        if (m_model->insertRows(row, 1))
            m_model->setData(m_model->index(row, 0), path, Qt::EditRole);
    }
    m_appending = false;
    copy_rows();
}

void ferrik::folder() {
    const QString dir = QFileDialog::getExistingDirectory(
        this, tr("Select a folder ..."), chooser_start(*ui), QFileDialog::ShowDirsOnly);
    if (!dir.isEmpty())
        ui->linFolder->setText(dir);
}

void ferrik::server() {
    ui->linAddress->setEnabled(false);
}

void ferrik::client() {
    ui->linAddress->setEnabled(true);
}

void ferrik::add() {
    const QStringList files = QFileDialog::getOpenFileNames(
        this, QString(), chooser_start(*ui), QString(), nullptr, QFileDialog::Options());
    if (files.isEmpty())
        return;
    append_paths(files);
}

void ferrik::clear() {
    m_model->removeRows(0, m_model->rowCount());
}

// The first steps of Get and Send: nothing while a transfer runs, and no Client without an
// address to connect to.
bool ferrik::may_start() {
    if (m_running || g_worker->isRunning())
        return false;
    if (ui->linAddress->isEnabled()) {
        const QString address = ui->linAddress->text();
        if (address.isEmpty() || address == address_prompt()) {
            QMessageBox::critical(this, tr("Error"), tr("Server Address / IP not specified"),
                                  QMessageBox::Ok, QMessageBox::NoButton);
            return false;
        }
    }
    return fields_acceptable(this, *ui);
}

void ferrik::get() {
    if (!may_start())
        return;
    start_worker(true);
}

void ferrik::send() {
    if (!may_start())
        return;
    if (m_model->rowCount() == 0)
        add();
    if (m_model->rowCount() == 0)
        return;
    start_worker(false);
}

void ferrik::start_worker(bool receiving) {
    ::thread* worker = g_worker;
    worker->join();
    worker->settings.folder = ui->linFolder->text();
    worker->settings.limit = ui->linLimit->text();
    worker->settings.port = ui->linPort->text();
    worker->settings.address = ui->linAddress->text();
    worker->settings.address_enabled = ui->linAddress->isEnabled();
    worker->settings.code = code_field->code();
    worker->settings.checksum = m_options->options().checksum;
    worker->settings.listen_on = m_options->options().listen_on;
    worker->settings.announce = m_options->options().announce;
    worker->receiving = receiving;
    worker->list = [this](std::size_t index) { return list_entry(index); };
    OverallMeter* meter = m_meter;
    worker->overall = [meter](const engine::OverallProgress& progress) { meter->post(progress); };
    worker->stop_requested = false;
    m_meter->begin();
    show_running(true);
    worker->start(QThread::InheritPriority);
}

// While a transfer runs, the fields say what it was started with and cannot start another;
// the list stays editable, as a Send reads it afresh before each item.
void ferrik::show_running(bool running) {
    m_running = running;
    QWidget* const fields[] = {ui->linPort,     ui->linFolder,   ui->btnFolder, ui->linLimit,
                               ui->radioServer, ui->radioClient, ui->btnGet,    ui->btnSend};
    for (QWidget* field : fields)
        field->setEnabled(!running);
    // The address belongs to the Client role alone.
    ui->linAddress->setEnabled(!running && ui->radioClient->isChecked());
    code_field->set_editable(!running);
    ui->btnStop->setEnabled(running);
    m_options->set_enabled(!running);
}

void ferrik::stop() {
    g_worker->stop_transfer();
}
