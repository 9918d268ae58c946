/*
 * Lets the operator list cloud tasks, choose how many videos of each to use and freeze that choice
 * into a numbered item list. Both requests run on worker threads that report by signal; the page
 * then clears its worker pointer, re-enables its controls and handles the result, in that order. A
 * change of the selection drops the frozen list. A signature of task ids and counts, taken when
 * the request starts, tells whether the list still matches what is ticked.
 */
#include "app/cloud_source_page.h"

#include <QCheckBox>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "app/background_thread.h"
#include "app/dialogs.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "services/cloud/cloud_video_client.h"
#include "services/config/json_store.h"
#include "support/error.h"

namespace chenglan {

namespace {

// The order must match the header labels set in build(); COLUMN_COUNT stays last, so that it
// equals the number of columns.
enum Column { CHECK, NAME, PLANNED, FINISHED, USE, STATE, COLUMN_COUNT };

// A signal queued to another thread copies its arguments, for which Qt needs the types registered
// at run time. The page and both workers call this from their constructors, as repeating the
// registration does no harm.
void register_types() {
    qRegisterMetaType<chenglan::Json>();
    qRegisterMetaType<QList<chenglan::Json>>();
}

// The client returns vectors, while the workers' signals carry the registered QList<Json>.
QList<Json> to_list(const std::vector<Json>& values) {
    QList<Json> out;
    out.reserve(int(values.size()));
    for (const Json& v : values) out.append(v);
    return out;
}

QString error_text(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) return error->message();
    return QString::fromUtf8(e.what());
}

QTableWidgetItem* cell(const QString& text, bool enabled) {
    auto* item = new QTableWidgetItem(text);
    Qt::ItemFlags flags = item->flags() & ~Qt::ItemIsEditable;
    if (!enabled) {
        flags &= ~Qt::ItemIsEnabled;
        // The style's one text colour would hide that the row cannot be chosen.
        item->setForeground(QColor(QStringLiteral("#a3abb9")));
    }
    item->setFlags(flags);
    // The tooltip repeats the text, so a name cut off by the column width can still be read in
    // full.
    item->setToolTip(text);
    return item;
}

// A cell widget gets the row less the style's item padding; the shared input height does not fit.
QWidget* centered(QWidget* widget, const QString& style = QString()) {
    auto* holder = new QWidget;
    if (!style.isEmpty()) holder->setStyleSheet(style);
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(widget);
    return holder;
}

}  // namespace

// ---- workers ----

CloudTaskSyncWorker::CloudTaskSyncWorker(QString base_url, QString user_id, QObject* parent)
    : QThread(parent), base_url_(std::move(base_url)), user_id_(std::move(user_id)) {
    register_types();
}

// The client is created and used on this worker's own thread. An exception must not escape run(),
// where nothing could catch it, so a std::exception is turned into the failed signal instead.
void CloudTaskSyncWorker::run() {
    try {
        CloudVideoClient client(base_url_);
        Q_EMIT succeeded(to_list(client.list_tasks(user_id_)));
    } catch (const std::exception& e) {
        Q_EMIT failed(error_text(e));
    }
}

CloudSnapshotWorker::CloudSnapshotWorker(QString base_url, QString app_dir,
                                         std::vector<Json> selected_tasks, QObject* parent)
    : QThread(parent),
      base_url_(std::move(base_url)),
      app_dir_(std::move(app_dir)),
      selected_(std::move(selected_tasks)) {
    register_types();
}

void CloudSnapshotWorker::run() {
    try {
        CloudVideoClient client(base_url_);
        Q_EMIT succeeded(to_list(client.snapshot(app_dir_, selected_)));
    } catch (const std::exception& e) {
        Q_EMIT failed(error_text(e));
    }
}

// ---- page ----

CloudSourcePage::CloudSourcePage(JsonStore& store, QString app_dir, QWidget* parent)
    : QWidget(parent), store_(store), app_dir_(std::move(app_dir)) {
    register_types();
    build();
}

CloudSourcePage::~CloudSourcePage() {
    // A worker that already reported may still be winding down; none may outlive the page.
    for (QThread* worker : findChildren<QThread*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (!qobject_cast<CloudTaskSyncWorker*>(worker) &&
            !qobject_cast<CloudSnapshotWorker*>(worker)) {
            continue;
        }
        // Outcomes emitted from here on no longer reach a page that is being destroyed. The link
        // from finished to deleteLater has the worker itself as its receiver and is not cut.
        disconnect(worker, nullptr, this, nullptr);
        stop_background_thread(worker);
    }
}

void CloudSourcePage::build() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* controls = new QHBoxLayout;
    controls->setSpacing(10);
    sync_ = styled_button(QStringLiteral("同步云端剪辑任务列表"), "primary");
    auto* user_label = new QLabel(QStringLiteral("云端账号 ID"));
    user_id_ = new QLineEdit(store_.settings().cloud_user_id());
    user_id_->setPlaceholderText(QStringLiteral("填写云端剪辑平台的用户 ID"));
    user_id_->setMinimumWidth(270);
    filter_ = new QLineEdit;
    filter_->setPlaceholderText(QStringLiteral("按云端剪辑任务名称筛选"));
    filter_->setMinimumWidth(250);
    filter_->setClearButtonEnabled(true);
    controls->addWidget(user_label);
    controls->addWidget(user_id_);
    controls->addWidget(sync_);
    controls->addStretch(1);
    controls->addWidget(filter_);
    layout->addLayout(controls);

    count_ = new QLabel(QStringLiteral("尚未同步云端任务"));
    count_->setObjectName(QStringLiteral("muted"));
    layout->addWidget(count_);
    status_ = new QLabel(
        QStringLiteral("点击同步后，勾选要发布的云端剪辑任务，并设置本次使用的视频数量。"));
    status_->setObjectName(QStringLiteral("muted"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    table_ = readable_table(new QTableWidget(0, COLUMN_COUNT));
    table_->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("云端剪辑任务"),
                                       QStringLiteral("计划视频"), QStringLiteral("已完成"),
                                       QStringLiteral("本次使用"), QStringLiteral("状态")});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    layout->addWidget(table_, 1);

    connect(sync_, &QPushButton::clicked, this, &CloudSourcePage::sync_cloud_tasks);
    connect(filter_, &QLineEdit::textChanged, this, &CloudSourcePage::filter_cloud_tasks);
}

QCheckBox* CloudSourcePage::row_check(int row) const {
    return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)].check : nullptr;
}

QSpinBox* CloudSourcePage::row_count_box(int row) const {
    return row >= 0 && row < int(rows_.size()) ? rows_[size_t(row)].count : nullptr;
}

// A worker counts from its creation until its outcome is handled, not until its thread has ended,
// so a new request may start while the previous thread is still winding down.
bool CloudSourcePage::busy() const {
    return sync_worker_ || snapshot_worker_;
}

void CloudSourcePage::busy_change() {
    const bool now = busy();
    sync_->setEnabled(!now);
    // The selection a snapshot reads, or a table about to be replaced, stays as it is meanwhile.
    table_->setEnabled(!now);
    Q_EMIT busy_changed(now);
}

void CloudSourcePage::sync_cloud_tasks() {
    if (busy()) return;
    const QString user_id = user_id_->text().trimmed();
    // Settings are written only when the id has changed. An emptied id is stored as well, before
    // the check below refuses to sync with it; a failed save ends the attempt.
    if (user_id != store_.settings().cloud_user_id()) {
        try {
            store_.settings().set_cloud_user_id(user_id);
        } catch (const Error& e) {
            dialogs::warning(this, QStringLiteral("保存失败"), e.message());
            return;
        }
    }
    user_id_->setText(user_id);
    if (user_id.isEmpty()) {
        dialogs::warning(this, QStringLiteral("缺少云端账号 ID"),
                         QStringLiteral("请先填写云端剪辑平台的用户 ID，再同步云端剪辑任务列表。"));
        return;
    }
    status_->setText(QStringLiteral("正在同步云端剪辑任务列表……"));
    auto* worker = new CloudTaskSyncWorker(QString(), user_id, this);
    sync_worker_ = worker;
    connect(worker, &CloudTaskSyncWorker::succeeded, this, [this](const QList<Json>& tasks) {
        // The pointer is cleared first because busy_change() derives the enabled state from it; in
        // the other order the sync button and the table would stay disabled. The result is handled
        // last, when the page is idle again.
        sync_worker_ = nullptr;
        busy_change();
        cloud_tasks_loaded(tasks);
    });
    connect(worker, &CloudTaskSyncWorker::failed, this, [this](const QString& message) {
        sync_worker_ = nullptr;
        busy_change();
        cloud_tasks_failed(message);
    });
    // Deletion is tied to finished, which comes after run() has returned, because destroying a
    // QThread that is still running aborts the program.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    // Called once sync_worker_ is set and before the thread starts, so the controls are already
    // locked when the request begins.
    busy_change();
    worker->start();
}

void CloudSourcePage::cloud_tasks_loaded(const QList<Json>& tasks) {
    // The rows go first: their check and count pointers refer to cell widgets that the table owns
    // and discards when its row count drops to 0.
    rows_.clear();
    table_->setRowCount(0);
    table_->setRowCount(int(tasks.size()));
    for (int i = 0; i < tasks.size(); ++i) add_row(i, tasks[i]);
    status_->setText(QStringLiteral("已同步 %1 个云端剪辑任务。").arg(tasks.size()));
    // The filter text outlives a sync and has to be applied to the new rows. The call after it
    // resets the totals and drops a snapshot taken from the previous table.
    filter_cloud_tasks();
    cloud_selection_changed();
}

void CloudSourcePage::add_row(int index, const Json& task) {
    // Negative numbers are raised to 0. With a complete_num of 12 the number box allows 0 to 12
    // and starts at 12; with 0 the row is still listed, but its check box and number box are
    // disabled, so the operator cannot choose it.
    const int finished = std::max(0, json::whole_number_or(task, "complete_num", 0));
    const int planned = std::max(0, json::whole_number_or(task, "publish_num", 0));
    const bool usable = finished > 0;
    QString name = json::get_string(task, "task_name").trimmed();
    if (name.isEmpty()) name = QStringLiteral("未命名任务");

    Row row;
    row.task = task;
    row.check = new QCheckBox;
    row.check->setEnabled(usable);
    row.count = new QSpinBox;
    row.count->setRange(0, finished);
    row.count->setValue(finished);
    row.count->setEnabled(usable);
    row.count->setMinimumWidth(120);

    table_->setCellWidget(index, CHECK, centered(row.check));
    table_->setItem(index, NAME, cell(name, usable));
    table_->setItem(index, PLANNED, cell(QString::number(planned), usable));
    table_->setItem(index, FINISHED, cell(QString::number(finished), usable));
    table_->setCellWidget(
        index, USE,
        centered(row.count, QStringLiteral("QSpinBox { min-height: 30px; max-height: 38px; "
                                           "padding-top: 0; padding-bottom: 0; }"
                                           "QSpinBox:disabled { color: #a3abb9; "
                                           "background: #f4f6fa; }")));
    table_->setItem(
        index, STATE,
        cell(usable ? QStringLiteral("可选择") : QStringLiteral("尚无已完成视频"), usable));

    // Connected after the initial values are set, so building a row does not trigger
    // cloud_selection_changed() while that row is still absent from rows_.
    connect(row.check, &QCheckBox::toggled, this, &CloudSourcePage::cloud_selection_changed);
    connect(row.count, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &CloudSourcePage::cloud_selection_changed);
    // The index must equal the size of rows_ before this append, because filtering and the row
    // accessors use a position in rows_ as the table row.
    rows_.push_back(std::move(row));
}

void CloudSourcePage::cloud_tasks_failed(const QString& message) {
    status_->setText(QStringLiteral("同步失败，请检查网络后重试。"));
    dialogs::warning(this, QStringLiteral("同步云端任务失败"), message);
}

// Rows are hidden, not removed, so a ticked task that the filter hides stays selected and still
// counts in the totals. Both sides are lowered to ignore case, and a blank filter shows every row.
void CloudSourcePage::filter_cloud_tasks() {
    const QString needle = filter_->text().trimmed().toLower();
    for (int i = 0; i < int(rows_.size()); ++i) {
        const QString name = json::get_string(rows_[size_t(i)].task, "task_name").toLower();
        table_->setRowHidden(i, !needle.isEmpty() && !name.contains(needle));
    }
}

std::vector<Json> CloudSourcePage::selected_cloud_tasks() const {
    std::vector<Json> chosen;
    for (const Row& row : rows_) {
        if (!row.check->isChecked() || row.count->value() <= 0) continue;
        // The count is added to a copy, which leaves the row's own record as it was synced.
        Json task = row.task;
        task["use_count"] = row.count->value();
        chosen.push_back(std::move(task));
    }
    return chosen;
}

// Task A with 3 videos and task B with 2 give [(A,3), (B,2)]. Changing B to 1 or unticking it
// makes the list unequal, which is how snapshot_current() notices a different choice.
QList<QPair<QString, int>> CloudSourcePage::cloud_selection_signature() const {
    QList<QPair<QString, int>> signature;
    for (const Json& task : selected_cloud_tasks()) {
        signature.append(
            {json::get_string(task, "task_id"), json::whole_number_or(task, "use_count", 0)});
    }
    return signature;
}

// Reached by a tick, a number change or a reloaded table. The snapshot is dropped even when the
// chosen tasks stay the same, as when the number of an unticked row changes.
void CloudSourcePage::cloud_selection_changed() {
    const std::vector<Json> chosen = selected_cloud_tasks();
    int videos = 0;
    for (const Json& task : chosen) videos += json::whole_number_or(task, "use_count", 0);
    count_->setText(
        QStringLiteral("已选 %1 个任务，共 %2 条视频").arg(int(chosen.size())).arg(videos));
    discard_snapshot();
}

void CloudSourcePage::discard_snapshot() {
    snapshot_.clear();
    snapshot_signature_.clear();
    // Emitted even when there was no snapshot to drop, so a receiver must accept it repeatedly.
    Q_EMIT snapshot_discarded();
}

QStringList CloudSourcePage::snapshot_cache_paths() const {
    QStringList paths;
    for (const Json& item : snapshot_) paths.append(json::get_string(item, "cache_path"));
    return paths;
}

bool CloudSourcePage::snapshot_current() const {
    // An empty snapshot is never current; otherwise two empty signatures would compare as a match
    // when nothing is ticked.
    return !snapshot_.isEmpty() && snapshot_signature_ == cloud_selection_signature();
}

void CloudSourcePage::start_cloud_snapshot() {
    if (busy()) return;
    std::vector<Json> chosen = selected_cloud_tasks();
    if (chosen.empty()) {
        dialogs::warning(this, QStringLiteral("未选择云端任务"),
                         QStringLiteral("请先同步并勾选至少一个含已完成视频的云端任务。"));
        return;
    }
    // Dropped before the new request, so a failed or refused read does not leave an earlier list
    // in place.
    if (!snapshot_.isEmpty()) discard_snapshot();
    // The signature and the expected total are fixed here, together with the task copies handed to
    // the worker. Counts of 3 and 2 give an expected total of 5, which cloud_snapshot_finished()
    // compares with the number of items received.
    pending_signature_ = cloud_selection_signature();
    pending_expected_ = 0;
    for (const auto& entry : pending_signature_) pending_expected_ += entry.second;

    status_->setText(QStringLiteral("正在读取视频清单，此时不会下载视频文件……"));
    auto* worker = new CloudSnapshotWorker(QString(), app_dir_, std::move(chosen), this);
    snapshot_worker_ = worker;
    connect(worker, &CloudSnapshotWorker::succeeded, this, [this](const QList<Json>& items) {
        // Going idle before handling the items means that a receiver of snapshot_ready finds
        // busy() already false.
        snapshot_worker_ = nullptr;
        busy_change();
        cloud_snapshot_finished(items);
    });
    connect(worker, &CloudSnapshotWorker::failed, this, [this](const QString& message) {
        snapshot_worker_ = nullptr;
        busy_change();
        cloud_snapshot_failed(message);
    });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    busy_change();
    worker->start();
}

void CloudSourcePage::cloud_snapshot_finished(const QList<Json>& items) {
    // The result is taken whole or not at all: with 5 expected and 4 received, nothing is stored
    // and snapshot_ready is not emitted.
    if (items.size() != pending_expected_) {
        const QString text = QStringLiteral("期望 %1 条，当前读取到 %2 条，请重新同步。")
                                 .arg(pending_expected_)
                                 .arg(items.size());
        status_->setText(text);
        dialogs::warning(this, QStringLiteral("云端视频数量已变化"), text);
        return;
    }
    QList<Json> numbered = items;
    // The index runs through the whole list from 0 and does not restart for each task, so 5 items
    // get 0 to 4.
    for (int i = 0; i < numbered.size(); ++i) numbered[i]["row_index"] = i;
    snapshot_ = numbered;
    // The signature from the start of the request is stored, not a fresh one, since it describes
    // the selection that was actually read.
    snapshot_signature_ = pending_signature_;
    status_->setText(
        QStringLiteral("已固定 %1 条视频；执行到对应行时按需下载。").arg(snapshot_.size()));
    // Comes last, so that a receiver querying the page already sees the new items and their
    // signature.
    Q_EMIT snapshot_ready(snapshot_);
}

// No cleanup is needed here: start_cloud_snapshot() has already dropped the earlier list, so
// snapshot_current() stays false until a retry succeeds.
void CloudSourcePage::cloud_snapshot_failed(const QString& message) {
    status_->setText(QStringLiteral("读取云端视频清单失败，请重试。"));
    dialogs::warning(this, QStringLiteral("读取云端视频失败"), message);
}

}  // namespace chenglan
