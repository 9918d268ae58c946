#include "app/task_pool_dialog.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "app/readable_table.h"
#include "app/styled_button.h"
#include "platform/desktop.h"
#include "publish_records/publish_record_store.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "support/error.h"

namespace chenglan {

namespace {

// These texts are also the values refresh_statuses compares to count rows and pick colours, so a
// status must come from these constants and not from a separately typed string.
const QString kPending = QStringLiteral("待发布");
const QString kSucceeded = QStringLiteral("发布成功");
const QString kFailed = QStringLiteral("发布失败");

// COLUMNS comes last, so its value, 9, is the column count. The header labels are listed in this
// same order and must move together with it.
enum Column { NUMBER, MEDIA, ACCOUNT, TEXT, TOPICS, TIME, PLACE, STATUS, REASON, COLUMNS };

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

}  // namespace

// A record outranks the completed set: a row listed as completed whose record does not say "成功" is
// shown as failed. The set only decides rows without a record, which are therefore succeeded or
// pending, never failed.
TaskPoolStatus task_pool_status(int row_index, const QString& account, const LatestRecords& latest,
                                const QSet<int>& completed) {
    // The account is trimmed because refresh_statuses trims it when building the keys: " A " with
    // row index 4 finds the record stored under ("A", 4).
    const auto found = latest.find({account.trimmed(), row_index});
    if (found != latest.end()) {
        const bool ok = json::get_string(found->second, "status") == QStringLiteral("成功");
        return {ok ? kSucceeded : kFailed, found->second};
    }
    return {completed.contains(row_index) ? kSucceeded : kPending, Json()};
}

TaskPoolDialog::TaskPoolDialog(QString workbook, QList<TaskRow> rows, JsonStore& store,
                               PublishRecordStore& records, QWidget* parent)
    : QDialog(parent),
      workbook_(std::move(workbook)),
      rows_(std::move(rows)),
      store_(store),
      records_(records) {
    const QString file = QFileInfo(workbook_).fileName();
    setWindowTitle(QStringLiteral("任务池 - ") + file);
    resize(1500, 860);
    setMinimumSize(1120, 680);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    auto* heading = new QLabel(QStringLiteral("<b>任务池：%1</b>").arg(file.toHtmlEscaped()));
    heading->setTextFormat(Qt::RichText);
    summary_ = new QLabel;
    summary_->setObjectName(QStringLiteral("title"));
    titles->addWidget(heading);
    titles->addWidget(summary_);
    header->addLayout(titles, 1);
    auto* refresh = styled_button(QStringLiteral("刷新状态"));
    auto* open = styled_button(QStringLiteral("打开任务表格"));
    header->addWidget(refresh);
    header->addWidget(open);
    layout->addLayout(header);
    connect(refresh, &QPushButton::clicked, this, &TaskPoolDialog::refresh_statuses);
    connect(open, &QPushButton::clicked, this, [this] { platform::open_with_desktop(workbook_); });

    auto* hint = new QLabel(QStringLiteral(
        "每一行对应 Excel "
        "中保留的原始行号；发布成功显示绿色，失败显示红色，失败原因与处理建议可在最后一列查看。"));
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    table_ = readable_table(new QTableWidget(int(rows_.size()), COLUMNS));
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("序号"), QStringLiteral("视频/图片"), QStringLiteral("小红书昵称"),
         QStringLiteral("标题 / 描述"), QStringLiteral("话题"), QStringLiteral("发布时间"),
         QStringLiteral("地点 / 群聊"), QStringLiteral("任务状态"), QStringLiteral("失败原因")});
    table_->setAlternatingRowColors(true);
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* columns = table_->horizontalHeader();
    columns->setSectionResizeMode(QHeaderView::Stretch);
    for (int c : {NUMBER, ACCOUNT, STATUS}) {
        columns->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    }
    for (int r = 0; r < rows_.size(); ++r) {
        const TaskRow& row = rows_[r];
        const int index = task_row_index(row, r);
        table_->setItem(r, NUMBER, cell(QString::number(index + 1)));
        const QString media = task_cell_text(row, MEDIA_PATH_HEADER);
        QTableWidgetItem* media_item = cell(QFileInfo(media).fileName());
        media_item->setToolTip(media);
        table_->setItem(r, MEDIA, media_item);
        table_->setItem(r, ACCOUNT, cell(task_cell_text(row, ACCOUNT_NAME_HEADER)));
        const QString title = task_cell_text(row, TITLE_HEADER).trimmed();
        table_->setItem(
            r, TEXT, cell(title.isEmpty() ? task_cell_text(row, CAPTION_HEADER).trimmed() : title));
        table_->setItem(r, TOPICS, cell(task_cell_text(row, TOPIC_HEADER)));
        const QString time = task_cell_text(row, PUBLISH_TIME_HEADER);
        table_->setItem(r, TIME, cell(time.isEmpty() ? QStringLiteral("立即发布") : time));
        QStringList place;
        for (const QString& header_name : {LOCATION_HEADER, GROUP_CHAT_HEADER}) {
            const QString text = task_cell_text(row, header_name).trimmed();
            if (!text.isEmpty()) place << text;
        }
        table_->setItem(r, PLACE, cell(place.join(QStringLiteral(" / "))));
        table_->setItem(r, STATUS, cell(kPending));
        table_->setItem(r, REASON, cell(QString()));
    }
    layout->addWidget(table_, 1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    auto* close = styled_button(QStringLiteral("关闭"));
    footer->addWidget(close);
    layout->addLayout(footer);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);

    refresh_statuses();
    timer_ = new QTimer(this);
    timer_->setInterval(1000);
    connect(timer_, &QTimer::timeout, this, &TaskPoolDialog::refresh_statuses);
    timer_->start();
}

void TaskPoolDialog::refresh_statuses() {
    const QString file = QFileInfo(workbook_).fileName();
    const TaskProgress progress = store_.task_book().task_progress(file, task_rows_total(rows_));
    const QSet<int> completed(progress.completed.begin(), progress.completed.end());
    LatestRecords latest;
    try {
        // A short wait: this runs every second on the window's thread.
        for (const Json& record : records_.latest_for_task(workbook_, 200)) {
            latest[{json::get_string(record, "account_name").trimmed(),
                    int(json::get_int(record, "row_index", -1))}] = record;
        }
    } catch (const Error&) {
        // A record store busy elsewhere: the statuses shown stay until the next second.
        return;
    }
    int succeeded = 0, failed = 0;
    for (int r = 0; r < rows_.size(); ++r) {
        const TaskRow& row = rows_[r];
        const TaskPoolStatus s = task_pool_status(
            task_row_index(row, r), task_cell_text(row, ACCOUNT_NAME_HEADER), latest, completed);
        succeeded += s.status == kSucceeded ? 1 : 0;
        failed += s.status == kFailed ? 1 : 0;
        QTableWidgetItem* status = table_->item(r, STATUS);
        status->setText(s.status);
        status->setForeground(QColor(s.status == kSucceeded ? QStringLiteral("#159947")
                                     : s.status == kFailed  ? QStringLiteral("#df3f3a")
                                                            : QStringLiteral("#7f899b")));
        QFont font = status->font();
        font.setBold(s.status != kPending);
        status->setFont(font);

        QStringList parts;
        for (const char* key : {"failure_stage", "failure_reason"}) {
            const QString text = json::get_string(s.record, key).trimmed();
            if (!text.isEmpty()) parts << text;
        }
        const QString reason = parts.join(QStringLiteral("："));
        const QString advice = json::get_string(s.record, "failure_advice").trimmed();
        QTableWidgetItem* reason_item = table_->item(r, REASON);
        reason_item->setText(reason);
        reason_item->setToolTip(
            advice.isEmpty() ? reason : reason + QStringLiteral("\n处理建议：") + advice);
    }
    const int total = int(rows_.size());
    summary_->setText(QStringLiteral("总进度：%1 / %2　成功 %3　失败 %4　待发布 %5")
                          .arg(succeeded + failed)
                          .arg(total)
                          .arg(succeeded)
                          .arg(failed)
                          .arg(std::max(0, total - succeeded - failed)));
}

}  // namespace chenglan
