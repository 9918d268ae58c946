/*
 * Shows the publish records of the store in a filtered table and lets the operator retry failures,
 * open their saved evidence, and delete or clear records. A refresh reads the store and hands the
 * result to fill_table, which writes the text cells and the state of each row; check boxes and
 * buttons follow when a row comes into view. Ticks are kept by record id in ticked_, not in the
 * boxes, so they survive a refill. A retry leads from the records back to their workbooks and
 * queues one task per workbook and account, limited to the failed rows. A busy store leaves the
 * rows on screen as they were.
 */
#include "app/records_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <iterator>
#include <map>

#include "app/app_services.h"
#include "app/cards.h"
#include "app/dialogs.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "platform/desktop.h"
#include "product/app_constants.h"
#include "publish_records/failure_evidence.h"
#include "support/error.h"

namespace chenglan {

namespace {

// COLUMNS stands last, so its value, 9, is the number of columns. The order must match the header
// labels set in the constructor.
enum Column { CHECK, TIME, ACCOUNT, TASK, MEDIA, STATUS, TYPE, REASON, ACTIONS, COLUMNS };

// The store waits this long for a lock another program holds before the page gives up: long
// enough for a worker's write, short enough not to stall the window.
constexpr int kStoreWaitMs = 1000;
// Applies once a refresh has found the store busy: further tries then hold up the window for a
// tenth of a second per store call instead of a whole one.
constexpr int kStoreWaitWhileBusyMs = 100;
constexpr int kListLimit = 1000;
constexpr int kFitSampleRows = 50;
// Rows above and below the view that get their widgets too, so that scrolling shows them built.
constexpr int kSpareRows = 8;
// "重发" alone, or with "查看现场" beside it (at the style's 18 px font).
constexpr int kActionsWidth = 86;
constexpr int kActionsWithEvidenceWidth = 196;

// kFailed and kSucceeded are both filter entries and the values compared with a record's status,
// so a new wording would no longer match records stored with the old one.
const QString kFailed = QStringLiteral("失败");
const QString kSucceeded = QStringLiteral("成功");
const QString kHandled = QStringLiteral("已处理");
const QString kHandledTip = QStringLiteral("该视频已有更新的发布结果，无需再次重发这条旧记录。");

// Paths differ at their end: the file name stays in view and the middle gives way.
class MiddleElidedDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideMiddle;
    }
};

// Takes its tool tip separately, unlike read_only_cell, because these short texts are visible
// whole and the tip can explain them instead.
QTableWidgetItem* centred(const QString& text, const QString& tooltip = QString()) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    item->setTextAlignment(Qt::AlignCenter);
    item->setToolTip(tooltip);
    return item;
}

QString text_of(const Json& record, const char* key) {
    return json::get_string(record, key);
}

// "{file}" of a note: the workbook's file name.
QString file_label(const QString& task_path) {
    // An empty path, or one that ends in a slash, has no file name; the fallback keeps a note from
    // starting with a bare colon.
    const QString name = QFileInfo(task_path).fileName();
    return name.isEmpty() ? QStringLiteral("未知任务") : name;
}

void busy_warning(QWidget* parent, const QString& what) {
    dialogs::warning(parent, QStringLiteral("发布记录库被占用"),
                     QStringLiteral("发布记录库正被其他程序占用，%1。请稍后再试。").arg(what));
}

}  // namespace

PublishRecordsPage::PublishRecordsPage(AppServices& services, Hooks hooks, QWidget* parent)
    : QWidget(parent), services_(services), hooks_(std::move(hooks)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 14, 0, 0);

    auto* hero = card();
    auto* hero_layout = new QHBoxLayout(hero);
    auto* hero_text = new QVBoxLayout;
    auto* title = new QLabel(QStringLiteral("发布记录"));
    title->setStyleSheet(QStringLiteral("font-size:20px;font-weight:700;"));
    auto* intro = new QLabel(QStringLiteral(
        "逐条保留账号、视频、成功或失败状态及失败原因；失败项可按原任务设置重新发布。"));
    intro->setStyleSheet(QStringLiteral("color:#7f899b;"));
    hero_text->addWidget(title);
    hero_text->addWidget(intro);
    hero_layout->addLayout(hero_text, 1);
    open_log_ = styled_button(QStringLiteral("打开运行日志"));
    hero_layout->addWidget(open_log_);
    layout->addWidget(hero);
    // The file is looked for at each click, so a log created after the page was built is found;
    // without one the click does nothing.
    connect(open_log_, &QPushButton::clicked, this, [this] {
        const QString log = services_.paths.asset(RUNTIME_LOG_FILE_NAME);
        if (QFileInfo::exists(log)) platform::open_with_desktop(log);
    });

    auto* records = card();
    auto* records_layout = new QVBoxLayout(records);
    auto* toolbar = new QHBoxLayout;
    search_ = new QLineEdit;
    search_->setPlaceholderText(QStringLiteral("搜索账号、任务名称、视频路径或失败原因"));
    search_->setClearButtonEnabled(true);
    toolbar->addWidget(search_, 1);
    status_ = new QComboBox;
    status_->addItems({QStringLiteral("全部状态"), kSucceeded, kFailed});
    toolbar->addWidget(status_);
    query_ = styled_button(QStringLiteral("查询"));
    retry_ = styled_button(QStringLiteral("一键重发失败"), "primary");
    delete_ = styled_button(QStringLiteral("删除所选记录"), "danger");
    clear_ = styled_button(QStringLiteral("清空记录"), "danger");
    for (QPushButton* button : {query_, retry_, delete_, clear_}) toolbar->addWidget(button);
    records_layout->addLayout(toolbar);
    // Typing alone starts no query, which would read the store at every key; Enter, a new status
    // or the button does.
    connect(search_, &QLineEdit::returnPressed, this, &PublishRecordsPage::refresh_publish_records);
    // Connected after the entries were added: the first entry moves the index from -1 to 0, and
    // that signal would start a refresh before table_ exists.
    connect(status_, qOverload<int>(&QComboBox::currentIndexChanged), this,
            [this] { refresh_publish_records(); });
    connect(query_, &QPushButton::clicked, this, &PublishRecordsPage::refresh_publish_records);
    // An empty selection is not stopped here as it is for deleting: the empty list goes on to the
    // store.
    connect(retry_, &QPushButton::clicked, this,
            [this] { retry_failed_publish_records(selected_publish_record_ids()); });
    connect(delete_, &QPushButton::clicked, this,
            &PublishRecordsPage::delete_selected_publish_records);
    connect(clear_, &QPushButton::clicked, this, &PublishRecordsPage::clear_publish_records);

    notice_ = new QLabel;
    notice_->setObjectName(QStringLiteral("records_notice"));
    notice_->setStyleSheet(QStringLiteral("color:#d18b19;"));
    notice_->setWordWrap(true);
    notice_->hide();
    records_layout->addWidget(notice_);

    table_ = readable_table(new QTableWidget(0, COLUMNS));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("发布时间"), QStringLiteral("发布账号"),
         QStringLiteral("任务名称"), QStringLiteral("视频信息"), QStringLiteral("发布状态"),
         QStringLiteral("发布类型"), QStringLiteral("失败原因"), QStringLiteral("操作")});
    table_->verticalHeader()->setVisible(false);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not own its delegate, so the table is also made its parent and deletes it.
    table_->setItemDelegateForColumn(MEDIA, new MiddleElidedDelegate(table_));
    QHeaderView* header = table_->horizontalHeader();
    // Sets every column at once and so has to come before the calls for single columns. ACCOUNT,
    // TASK, MEDIA and REASON stay on Stretch and share the width the others leave.
    header->setSectionResizeMode(QHeaderView::Stretch);
    for (int column : {TIME, STATUS, TYPE}) {
        header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    header->setSectionResizeMode(CHECK, QHeaderView::Fixed);
    header->setSectionResizeMode(ACTIONS, QHeaderView::Fixed);
    // The columns fitted to their contents hold texts of one width on every row; measuring the
    // rows in view and a few more is enough and spares a pass over a thousand rows.
    header->setResizeContentsPrecision(kFitSampleRows);
    table_->setColumnWidth(CHECK, 62);
    table_->setColumnWidth(ACTIONS, kActionsWidth);
    records_layout->addWidget(table_, 1);
    // Widgets are by far the dearest part of a row, so rows get theirs when they come into view.
    QScrollBar* scroll = table_->verticalScrollBar();
    connect(scroll, &QScrollBar::valueChanged, this, [this] { build_visible_row_widgets(); });
    // A taller window can bring rows into view without moving the scroll value; the range changes
    // then, and those rows need their widgets too.
    connect(scroll, &QScrollBar::rangeChanged, this, [this] { build_visible_row_widgets(); });
    layout->addWidget(records, 1);

    // Comes last because it uses the search field, the status box, the notice and the table.
    refresh_publish_records();
}

PublishRecordsPage::~PublishRecordsPage() = default;

void PublishRecordsPage::log(const QString& message) {
    if (hooks_.append_log) hooks_.append_log(message);
}

std::vector<qint64> PublishRecordsPage::selected_publish_record_ids() const {
    std::vector<qint64> ids;
    // Walks the rows rather than the set, so the ids come out in table order; a QSet has no order
    // of its own.
    for (const Row& row : rows_) {
        if (ticked_.contains(row.id)) ids.push_back(row.id);
    }
    return ids;
}

void PublishRecordsPage::refresh_publish_records() {
    PublishRecordStore& store = services_.publish_record_store;
    const int wait = store_busy_ ? kStoreWaitWhileBusyMs : kStoreWaitMs;
    std::vector<Json> records;
    QSet<qint64> retryable;
    // Both reads go into local variables and the table is filled only after both succeed. If the
    // second one finds the store busy, the page does not end up with new rows and old retry marks.
    try {
        // The status goes to the store as the text of the box, "全部状态" included, so relabelling an
        // entry also changes the query.
        records = store.list_records(search_->text(), status_->currentText(), kListLimit, wait);
        const std::vector<qint64> ids = store.retryable_failure_ids(wait);
        retryable = QSet<qint64>(ids.begin(), ids.end());
    } catch (const PublishRecordStoreBusy&) {
        // The rows already shown stay, with their ticks; the next refresh tries again.
        store_busy_ = true;
        notice_->setText(QStringLiteral(
            "发布记录库正被其他程序占用，暂时无法刷新；当前显示的是上次读取的记录。"));
        notice_->show();
        return;
    } catch (const Error& e) {
        // The store was not locked this time, so the next refresh may wait the full second again.
        store_busy_ = false;
        notice_->setText(
            QStringLiteral("读取发布记录失败：%1；当前显示的是上次读取的记录。").arg(e.message()));
        notice_->show();
        return;
    }
    store_busy_ = false;
    notice_->hide();
    fill_table(records, retryable);
}

void PublishRecordsPage::fill_table(const std::vector<Json>& records,
                                    const QSet<qint64>& retryable) {
    // Painting stays off while the rows are rebuilt. The last line turns it on again, so an early
    // return added in between would leave the table frozen.
    table_->setUpdatesEnabled(false);
    // Going through zero rows discards the old items and cell widgets; otherwise a row could keep
    // the buttons of the record it showed before.
    table_->setRowCount(0);
    table_->setRowCount(int(records.size()));
    // rows_ and row_widgets_ are indexed by table row and must stay as long as the table. The
    // flags restart at false because the old widgets are gone.
    rows_.assign(records.size(), Row());
    row_widgets_.assign(records.size(), false);
    QSet<qint64> still_ticked;
    bool any_evidence = false;
    // Read once as a set, so the loop needs no look at the disk for each record.
    const QSet<qint64> with_evidence = failure_evidence::record_ids(services_.paths.app_dir);
    for (int row = 0; row < int(records.size()); ++row) {
        const Json& record = records[size_t(row)];
        const qint64 id = json::get_int(record, "id", 0);
        const QString status = text_of(record, "status");
        const bool evidence = with_evidence.contains(id);
        any_evidence = any_evidence || evidence;
        // A failure has one of two states. If the store lists it as retryable it gets the "重发"
        // button; if not, it counts as handled. With failures 5 and 8 and a retryable set of {8},
        // record 5 is handled and 8 can be retried. A success is neither.
        const bool retry = status == kFailed && retryable.contains(id);
        rows_[size_t(row)] = {id, retry, status == kFailed && !retry, evidence};
        if (ticked_.contains(id)) still_ticked.insert(id);

        table_->setItem(row, TIME, read_only_cell(text_of(record, "created_at")));
        table_->setItem(row, ACCOUNT, read_only_cell(text_of(record, "account_name")));
        table_->setItem(row, TASK, read_only_cell(text_of(record, "task_name")));
        table_->setItem(row, MEDIA, read_only_cell(text_of(record, "media_path")));
        QTableWidgetItem* status_item = read_only_cell(status);
        status_item->setForeground(
            QColor(status == kSucceeded ? QStringLiteral("#25a56a") : QStringLiteral("#e6534d")));
        table_->setItem(row, STATUS, status_item);
        table_->setItem(row, TYPE, read_only_cell(text_of(record, "publish_type")));
        QTableWidgetItem* reason = read_only_cell(text_of(record, "failure_reason"));
        // The cell shows the reason alone, while its tool tip is replaced by stage, reason and
        // advice, one per line, with blank ones left out.
        QStringList details;
        for (const char* key : {"failure_stage", "failure_reason", "failure_advice"}) {
            const QString text = text_of(record, key);
            if (!text.trimmed().isEmpty()) details << text;
        }
        if (evidence) {
            details << QStringLiteral("已保存失败现场（截图、页面和日志），点击“查看现场”查看。");
        }
        reason->setToolTip(details.join(QLatin1Char('\n')));
        table_->setItem(row, REASON, reason);

        if (retry || evidence) continue;  // its buttons come with its widgets
        if (status == kFailed) {
            table_->setItem(row, ACTIONS, centred(kHandled, kHandledTip));
        } else {
            table_->setItem(row, ACTIONS, centred(QStringLiteral("—")));
        }
    }
    // Ticks on records that the new list lacks are dropped, so deleting cannot hit a record the
    // operator no longer sees. With 3 and 7 ticked and a list of 7 and 9, just 7 stays ticked.
    ticked_ = still_ticked;
    // Decided from all the records, not from the rows in view, so the column does not change its
    // width while scrolling builds more buttons.
    table_->setColumnWidth(ACTIONS, any_evidence ? kActionsWithEvidenceWidth : kActionsWidth);
    // Needs rows_, row_widgets_ and ticked_ in their new state, since the boxes and buttons are
    // made from them. The direct call also covers a list of unchanged length, where the scroll bar
    // may send no signal.
    build_visible_row_widgets();
    table_->setUpdatesEnabled(true);
}

void PublishRecordsPage::build_visible_row_widgets() {
    const int count = int(rows_.size());
    if (count == 0) return;
    int first = table_->rowAt(0);
    // Asks for the lowest pixel of the view; the max keeps the position at 0 while the view has no
    // height yet.
    int last = table_->rowAt(std::max(0, table_->viewport()->height() - 1));
    if (first < 0) first = 0;
    // rowAt gives -1 when the rows end above the bottom edge, so the last row is taken.
    if (last < 0) last = count - 1;
    // The spare rows are clamped to the table. With 200 rows and 20 to 29 in view, rows 12 to 37
    // are built; at the top the range starts at 0.
    first = std::max(0, first - kSpareRows);
    last = std::min(count - 1, last + kSpareRows);
    for (int row = first; row <= last; ++row) {
        // A row is built once per fill and keeps its widgets when it scrolls out, so scrolling
        // back costs nothing.
        if (!row_widgets_[size_t(row)]) build_row_widgets(row);
    }
}

void PublishRecordsPage::build_row_widgets(int row) {
    // Marked before the widgets are added, so a scroll bar signal raised meanwhile does not build
    // the same row twice.
    row_widgets_[size_t(row)] = true;
    // The handlers below keep the record id, not the row number, because ticked_, the store and
    // the evidence folders all go by id.
    const qint64 id = rows_[size_t(row)].id;
    auto* box_holder = new QWidget;
    auto* box_layout = new QHBoxLayout(box_holder);
    box_layout->setContentsMargins(8, 0, 0, 0);
    auto* box = new QCheckBox;
    // Set before the signal is connected, so restoring a tick does not run the handler.
    box->setChecked(ticked_.contains(id));
    box_layout->addWidget(box);
    table_->setCellWidget(row, CHECK, box_holder);
    connect(box, &QCheckBox::toggled, this, [this, id](bool ticked) {
        if (ticked) {
            ticked_.insert(id);
        } else {
            ticked_.remove(id);
        }
    });
    QPushButton* again = nullptr;
    if (rows_[size_t(row)].retryable) {
        again = styled_button(QStringLiteral("重发"));
        connect(again, &QPushButton::clicked, this,
                [this, id] { retry_failed_publish_records({id}); });
    }
    QPushButton* evidence = nullptr;
    if (rows_[size_t(row)].evidence) {
        evidence = styled_button(QStringLiteral("查看现场"));
        connect(evidence, &QPushButton::clicked, this, [this, id] { open_failure_evidence(id); });
    }
    // A row without buttons keeps the text cell that fill_table gave it.
    if (!again && !evidence) return;
    QWidget* actions = again && evidence ? row_actions({again, evidence})
                                         : row_actions({again ? again : evidence});
    // A handled row is not retryable, so it gets here only with evidence; the label then stands to
    // the left of "查看现场" and replaces the text cell other handled rows have.
    if (rows_[size_t(row)].handled) {
        auto* handled = new QLabel(kHandled);
        handled->setToolTip(kHandledTip);
        // The cast is not checked at run time: it relies on row_actions laying out its widget with
        // a QHBoxLayout.
        static_cast<QHBoxLayout*>(actions->layout())->insertWidget(0, handled);
    }
    table_->setCellWidget(row, ACTIONS, actions);
}

void PublishRecordsPage::open_failure_evidence(qint64 id) {
    // Pruned by a run since the page was filled: the refresh takes the button away.
    if (!failure_evidence::exists(services_.paths.app_dir, id)) {
        refresh_publish_records();
        return;
    }
    platform::open_with_desktop(failure_evidence::folder(services_.paths.app_dir, id));
}

// Serves both the button of a single row and the one in the toolbar. It asks the store for the
// failures that still stand, groups them by workbook and account, and queues a group after
// comparing it with the workbook's present rows. A record that drops out on the way leaves a note
// and does not stop the others.
void PublishRecordsPage::retry_failed_publish_records(const std::vector<qint64>& ids) {
    std::vector<Json> failures;
    try {
        // The store is asked again instead of using the marks in rows_, since a newer result may
        // have been recorded after the page was filled.
        failures = services_.publish_record_store.retryable_failures(ids, kStoreWaitMs);
    } catch (const PublishRecordStoreBusy&) {
        busy_warning(this, QStringLiteral("暂时无法读取失败记录，没有加入重发"));
        return;
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("读取发布记录失败"), e.message());
        return;
    }
    if (failures.empty()) {
        dialogs::information(this, QStringLiteral("没有可重发内容"),
                             QStringLiteral("当前没有仍处于失败状态的最新发布记录。"));
        return;
    }
    if (!dialogs::question(
            this, QStringLiteral("确认重发失败项"),
            QStringLiteral("即将按原账号和原任务设置重新发布 %1 条失败视频。\n只执行这些失败行，"
                           "不会发布任务表中尚未执行的其他视频。\n\n是否继续真实发布？")
                .arg(failures.size()))) {
        return;
    }

    QStringList notes;
    // A reason shared by many records is noted once: five failures from one missing workbook give
    // one line.
    const auto note = [&notes](const QString& text) {
        if (!notes.contains(text)) notes << text;
    };
    const QList<Account> accounts = services_.store.account_book().accounts();
    // The unit that is queued. Failures in rows 2 and 3 for account A and in row 5 for account B
    // of the same workbook make two groups.
    struct Group {
        QString task_path;
        QString account_name;
        Account account;
        QList<int> rows;
    };
    QList<Group> groups;
    for (const Json& failure : failures) {
        const QString path = text_of(failure, "task_path");
        // Names are trimmed here, in the account book and in the workbook's cells, so a stray
        // space does not break the match.
        const QString name = text_of(failure, "account_name").trimmed();
        const QString file = file_label(path);
        if (!QFileInfo(path).isFile()) {
            note(QStringLiteral("%1：任务表格不存在").arg(file));
            continue;
        }
        const auto account = std::find_if(accounts.begin(), accounts.end(), [&](const Account& a) {
            return a.name.trimmed() == name;
        });
        if (account == accounts.end()) {
            note(QStringLiteral("%1：账号“%2”不存在").arg(file, name));
            continue;
        }
        const int row = int(json::get_int(failure, "row_index", 0));
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.task_path == path && g.account_name == name;
        });
        if (group == groups.end()) {
            groups.append({path, name, *account, {}});
            // Appending can move the list's elements and invalidate `group`, so the iterator is
            // taken anew from the end.
            group = std::prev(groups.end());
        }
        // A video that failed twice can have two records for the same row; the row is still queued
        // once.
        if (!group->rows.contains(row)) group->rows.append(row);
    }

    const qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    std::optional<bool> headless;
    if (hooks_.headless_choice) headless = hooks_.headless_choice();
    // The hook's answer comes first, and the saved setting counts if there is none. It is settled
    // before the loop, so all groups of one retry run the same way.
    const bool run_headless = headless.value_or(services_.store.settings().headless());

    // Holds either the rows or a non-empty error. Failures are kept too, so an unreadable workbook
    // is not opened again for its next account.
    struct Workbook {
        QList<TaskRow> rows;
        QString error;
    };
    std::map<QString, Workbook> workbooks;  // each read once
    int queued = 0;
    for (const Group& group : groups) {
        const QString file = file_label(group.task_path);
        auto read = workbooks.find(group.task_path);
        if (read == workbooks.end()) {
            Workbook workbook;
            try {
                workbook.rows = services_.task_service.read_task(group.task_path);
            } catch (const std::exception& e) {
                workbook.error = QString::fromUtf8(e.what());
                // An empty error means success further down, so an exception without a message
                // needs a text of its own.
                if (workbook.error.isEmpty()) workbook.error = QStringLiteral("未知错误");
            }
            read = workbooks.emplace(group.task_path, workbook).first;
        }
        const Workbook& workbook = read->second;
        if (!workbook.error.isEmpty()) {
            note(QStringLiteral("%1：读取失败（%2）").arg(file, workbook.error));
            continue;
        }
        // Only rows still in the workbook and still the account's are published again.
        QList<int> kept;
        for (int position = 0; position < workbook.rows.size(); ++position) {
            const TaskRow& row = workbook.rows[position];
            const int index = task_row_index(row, position);
            // The row number alone is not enough, because an edited workbook may hold another
            // account's video there. If a group asks for rows 4 and 6 and row 6 now belongs to
            // someone else, only 4 is kept.
            if (group.rows.contains(index) && !kept.contains(index) &&
                task_cell_text(row, ACCOUNT_NAME_HEADER).trimmed() == group.account_name) {
                kept.append(index);
            }
        }
        if (kept.isEmpty()) {
            note(QStringLiteral("%1 / %2：原任务行已变化").arg(file, group.account_name));
            continue;
        }
        // The rows were collected by their position in the workbook; sorting puts them in order of
        // row index even where the two differ.
        std::sort(kept.begin(), kept.end());
        // One stamp serves the whole retry. With stamp 1000 and account A the id is
        // "retry:1000:A".
        const QString logical_id = QStringLiteral("retry:%1:%2").arg(stamp).arg(group.account_name);
        if (services_.task_queue.enqueue_account_task(group.task_path, group.account, run_headless,
                                                      false, logical_id, std::nullopt,
                                                      workbook.rows, kept)) {
            // Counts only what the queue accepted, so a refused group is not reported as queued.
            ++queued;
        }
    }
    // Called once after the loop, so all accepted groups are in the queue before it is pumped.
    services_.task_queue.pump_task_queue();

    if (!notes.isEmpty()) log(QStringLiteral("失败重发跳过：") + notes.join(QStringLiteral("；")));
    // One queued group is enough to count as success, and what was skipped then shows in the log
    // alone. The warning below is for a retry that queued nothing.
    if (queued > 0) {
        log(QStringLiteral("已将 %1 个账号的失败视频加入重发队列").arg(queued));
        if (hooks_.show_task_page) hooks_.show_task_page();
        return;
    }
    dialogs::warning(
        this, QStringLiteral("重发未加入队列"),
        QStringLiteral("所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。"));
}

void PublishRecordsPage::delete_selected_publish_records() {
    // Taken before the question is asked, so the number the operator confirms is the number of ids
    // passed to the store.
    const std::vector<qint64> ids = selected_publish_record_ids();
    if (ids.empty()) {
        dialogs::information(this, QStringLiteral("未选择记录"),
                             QStringLiteral("请先勾选需要删除的记录。"));
        return;
    }
    if (!dialogs::question(this, QStringLiteral("删除发布记录"),
                           QStringLiteral("确定删除所选 %1 条发布记录吗？\n不会删除任务表格、账号或"
                                          "素材文件。")
                               .arg(ids.size()))) {
        return;
    }
    try {
        services_.publish_record_store.delete_records(ids, kStoreWaitMs);
    } catch (const PublishRecordStoreBusy&) {
        busy_warning(this, QStringLiteral("暂时无法删除，所选记录都还在"));
        return;
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("删除发布记录失败"), e.message());
        return;
    }
    // Evidence goes after the records. A busy or failed store has returned above, so records that
    // remain keep their evidence.
    failure_evidence::remove(services_.paths.app_dir, ids);
    refresh_publish_records();
}

void PublishRecordsPage::clear_publish_records() {
    if (!dialogs::question(
            this, QStringLiteral("清空发布记录"),
            QStringLiteral("确定清空全部发布历史吗？此操作不会删除任务表格或素材。"))) {
        return;
    }
    try {
        // Takes no ids and no filter: records hidden by the search are cleared as well.
        services_.publish_record_store.clear(kStoreWaitMs);
    } catch (const PublishRecordStoreBusy&) {
        busy_warning(this, QStringLiteral("暂时无法清空，记录都还在"));
        return;
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("清空发布记录失败"), e.message());
        return;
    }
    // In the same order as for single records: a failed clear has already returned and leaves the
    // evidence in place.
    failure_evidence::remove_all(services_.paths.app_dir);
    // With no records left, the refill also empties ticked_.
    refresh_publish_records();
}

}  // namespace chenglan
