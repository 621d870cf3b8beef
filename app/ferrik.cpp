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
#include "app/list_sizes.h"
#include "app/options_menu.h"
#include "app/overall_meter.h"
#include "app/peer_completer.h"
#include "app/settings.h"
#include "app/status_label.h"
#include "app/thread.h"
#include "app/transfer_report.h"
#include "app/ui_ferrik.h"
#include "engine/engine.h"
#include "engine/platform/platform.h"

#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QStringListModel>
#include <QtCore/QTimer>
#include <QtGui/QAction>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cstdlib>
#include <iterator>

namespace {

// Any length the platform allows: a deep folder is still a folder to start from.
QString current_directory() {
#ifdef _WIN32
    return QDir::currentPath();
#else
    const std::string path = plat::current_directory();
    return path.empty() ? QString() : from_engine_bytes(path);
#endif
}

// Without a window manager nobody holds the window to its minimum: a smaller size given from
// outside is grown back, so that nothing is ever cut off. Coming back to the window, the
// list looks again at what its rows name.
class WindowGuard : public QObject {
  public:
    WindowGuard(QWidget* window, ListSizes* sizes) : QObject(window), m_sizes(sizes) {
        window->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* window = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::Resize) {
            const QSize least = window->minimumSizeHint().expandedTo(window->minimumSize());
            if (window->width() < least.width() || window->height() < least.height())
                QTimer::singleShot(0, window, [window] {
                    window->resize(window->size().expandedTo(
                        window->minimumSizeHint().expandedTo(window->minimumSize())));
                });
        } else if (event->type() == QEvent::ActivationChange && window->isActiveWindow()) {
            m_sizes->refresh();
        }
        return false;
    }

  private:
    ListSizes* m_sizes;
};

} // namespace

ferrik::ferrik(QWidget* parent) : QMainWindow(parent), ui(new Ui_ferrik) {
    ui->setupUi(this);
    // A row of its own under the Address and the Port: beside them the window would no
    // longer fit its width.
    code_field = new CodeField(ui->cWidget);
    ui->verticalLayout->insertWidget(1, code_field);
    // Tab follows the screen: Address, Port, then the Code row, then down to the Folder.
    QWidget* const chain[] = {ui->linAddress,         ui->linPort,
                              code_field->edit,       code_field->show_button,
                              code_field->new_button, ui->linFolder};
    for (std::size_t i = 1; i < std::size(chain); ++i)
        QWidget::setTabOrder(chain[i - 1], chain[i]);
    // The Code row and the menu bar came after the form was laid out at 550 x 424: the button
    // column closes up so that the window still opens at that size, menu bar included.
    ui->vLayout->setSpacing(10);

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
    // The whole transfer's line beside it takes what room it needs, but the file's own text
    // keeps a few words.
    m_status->setMinimumWidth(m_status->fontMetrics().averageCharWidth() * 8);
    g_status_label = m_status;
    g_worker->status = &set_status;
    // Beside the status text: the whole transfer's progress, or the list's totals while idle.
    m_meter = new OverallMeter;
    ui->statusBar->addPermanentWidget(m_meter);
    m_options = new OptionsMenu(this);
    // Stays for the whole of a transfer that a code protects; the status text moves on.
    auto* protected_label = new QLabel(tr("Protected by the code"));
    protected_label->setObjectName(QStringLiteral("protected"));
    protected_label->hide();
    ui->statusBar->addPermanentWidget(protected_label);
    m_protected = protected_label;

    restore_fields(*ui);
    // Nothing runs yet. The end of a transfer comes from the worker's thread; the fields
    // follow it on the window's.
    ui->btnStop->setEnabled(false);
    connect(
        g_worker, &QThread::finished, this,
        [this] {
            show_running(false);
            m_meter->finish();
            m_protected->hide();
            set_title(nullptr);
            const QStringList handed = m_handed;
            m_handed.clear();
            append_paths(handed);
            m_sizes->refresh(true);
        },
        Qt::QueuedConnection);
    connect(
        g_worker, &::thread::peer_connected, this,
        [this] {
            m_connected = true;
            m_protected->setVisible(!g_worker->settings.code.isEmpty());
            set_title(nullptr);
        },
        Qt::QueuedConnection);
    connect(m_meter, &OverallMeter::shown, this,
            [this](const engine::OverallProgress& progress) { set_title(&progress); });
    m_sizes = new ListSizes(ui->listView, m_model.get(), [this] { return ui->linFolder->text(); });
    connect(m_sizes, &ListSizes::changed, this, &ferrik::show_totals);
    connect(ui->linFolder, &QLineEdit::editingFinished, m_sizes, [this] { m_sizes->refresh(); });
    new WindowGuard(this, m_sizes);
    auto* editing = new ListEditing(this, ui.get(), ui->listView, m_model.get());
    connect(editing->add_files(), &QAction::triggered, this, &ferrik::add);
    connect(editing->clear(), &QAction::triggered, this, &ferrik::clear);
    connect(editing, &ListEditing::folder_chosen, this,
            [this](const QString& folder) { append_paths({folder}); });
    new TransferReport(this, ui.get());
    new CloseQuestion(this, ui.get());
    new PeerCompleter(ui->linAddress, ui->linPort, ui->radioClient, this);
    auto* keep = new KeepListening(this, m_options);
    connect(keep, &KeepListening::again, this,
            [this](bool receiving) { receiving ? get() : send(); });
    // The form's size, now that everything is in it.
    resize(550, 424);
}

ferrik::~ferrik() {
    g_worker->stop_transfer();
    g_worker->overall = nullptr; // it points at this window's meter
    // Nothing can give a text any more, but a window that is destroyed leaves no hook to a
    // label that goes with it.
    if (g_status_label == m_status) {
        g_worker->status = nullptr;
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

void ferrik::hand_in(const QStringList& paths) {
    if (m_running && !g_worker->receiving)
        m_handed += paths; // the running Send would take them up in its list
    else
        append_paths(paths);
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// Once for any number of changes: the totals walk the whole list.
void ferrik::show_totals() {
    if (m_totals_due)
        return;
    m_totals_due = true;
    QTimer::singleShot(0, this, [this] {
        m_totals_due = false;
        m_meter->show_totals(m_sizes->totals_texts());
    });
}

QString ferrik::title_text(bool running, bool connected, bool receiving,
                           const engine::OverallProgress* progress) {
    const QString name = tr("Ferrik");
    if (!running)
        return name;
    QString how;
    if (progress != nullptr && progress->files_total >= 0 && progress->bytes_total >= 0) {
        double fraction = 1.0;
        if (progress->bytes_total > 0)
            fraction = double(progress->bytes_done) / double(progress->bytes_total);
        else if (progress->files_total > 0)
            fraction = double(progress->files_done) / double(progress->files_total);
        how = tr("%1%").arg(int(std::clamp(fraction, 0.0, 1.0) * 100.0));
    } else if (!connected) {
        how = tr("Waiting");
    } else {
        how = receiving ? tr("Receiving") : tr("Sending");
    }
    return how + QStringLiteral(" \u2014 ") + name;
}

void ferrik::set_title(const engine::OverallProgress* progress) {
    setWindowTitle(title_text(m_running, m_connected, g_worker->receiving, progress));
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
    if (const QString why = code_field->problem(); !why.isEmpty()) {
        QMessageBox::critical(this, tr("Error"), why, QMessageBox::Ok, QMessageBox::NoButton);
        code_field->edit->setFocus();
        return false;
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
    m_connected = false;
    m_protected->hide();
    show_running(true);
    set_title(nullptr);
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
