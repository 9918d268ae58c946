/*
 * Leads the operator through name and source, accounts, material and settings, and ends by
 * creating a task workbook or saving changes to an existing one. next() checks the current step
 * before moving on. Local videos come from a VideoScanWorker and cloud ones from the cloud page's
 * snapshot; both reach items_ through set_items(). generate() joins the settings page's record
 * with the source keys, checks it, then calls create_task() or save_edit(). In an edit the
 * accounts and the source are locked, and items_ holds placeholder paths.
 */
#include "app/publish_task_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app/cloud_source_page.h"
#include "app/copywriting_tab.h"
#include "app/dialogs.h"
#include "app/preflight.h"
#include "app/publish_settings_page.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"

namespace chenglan {

namespace {

// Same order as the pages in pages_. step_ indexes both, so a change to one needs the same change
// in the other.
const char* const kStepNames[] = {"基本信息", "选择账号", "选择素材", "发布设置"};
const QString kAllGroups = QStringLiteral("全部分组");
// This label and the next are also saved with the task, as source_label, by generate().
const QString kLocalLabel = QStringLiteral("本地电脑素材");
const QString kCloudLabel = QStringLiteral("云端剪辑素材");
// The vendor's cloud-editing site as the operator knows it.
const QString kCloudSite = QStringLiteral("云端剪辑平台");

QLabel* heading_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("title"));
    return label;
}

QLabel* muted_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("muted"));
    label->setWordWrap(true);
    return label;
}

QTableWidgetItem* cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Clears just the edit flag, so the cell can still be selected.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// The two large content-source buttons of the first step.
QPushButton* option_button(const QString& text) {
    auto* button = new QPushButton(text);
    button->setCheckable(true);
    button->setMinimumHeight(96);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { text-align: left; padding: 12px 18px; border-radius: 10px; }"
        "QPushButton:checked { border: 2px solid #ff5954; background: #fff5f4; color: #273043; }"
        "QPushButton:disabled { color: #8c95a6; }"));
    return button;
}

}  // namespace

// The service is held by reference and must outlive the thread, which may still be running after
// the dialog has closed. The folder is the worker's own copy.
VideoScanWorker::VideoScanWorker(const TaskService& tasks, QString folder, QObject* parent)
    : QThread(parent), tasks_(tasks), folder_(std::move(folder)) {}

// Executes on the worker thread. The dialog lives in the window thread, so Qt queues these signals
// and the connected slots may touch widgets.
void VideoScanWorker::run() {
    try {
        Q_EMIT succeeded(tasks_.scan_videos(folder_));
    } catch (const Error& e) {
        Q_EMIT failed(e.message());
    } catch (const std::exception& e) {
        Q_EMIT failed(QString::fromUtf8(e.what()));
    }
}

PublishTaskDialog::PublishTaskDialog(TaskService& tasks, JsonStore& store, QList<Account> accounts,
                                     QString app_dir, Hooks hooks, std::optional<Edit> edit,
                                     QWidget* parent)
    : QDialog(parent),
      tasks_(tasks),
      store_(store),
      app_dir_(std::move(app_dir)),
      hooks_(std::move(hooks)),
      edit_(std::move(edit)),
      opened_on_(QDate::currentDate()) {
    const QString title =
        editing() ? QStringLiteral("编辑发布任务设置") : QStringLiteral("新建发布任务");
    setWindowTitle(title);
    resize(1120, 860);
    setMinimumSize(1000, 760);
    // Has to be complete before build_accounts_page(), which takes the group names from rows_ and
    // stores a checkbox and a card in each row.
    for (const Account& a : accounts) rows_.push_back(AccountRow{a});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    heading_ = heading_label(title);
    layout->addWidget(heading_);
    step_text_ = muted_label(QString());
    layout->addWidget(step_text_);
    step_bar_ = new QLabel;
    step_bar_->setStyleSheet(QStringLiteral(
        "background:#f7f8fa;border:1px solid #e2e6ed;border-radius:8px;padding:10px 14px;"
        "color:#4a556b;font-weight:600;"));
    layout->addWidget(step_bar_);

    pages_ = new QStackedWidget;
    // Added in step order, because update_step() uses step_ as the page index.
    pages_->addWidget(build_basic_page());
    pages_->addWidget(build_accounts_page());
    pages_->addWidget(build_material_page());
    settings_ = new PublishSettingsPage(store_, opened_on_);
    pages_->addWidget(settings_);
    layout->addWidget(pages_, 1);

    auto* footer = new QHBoxLayout;
    note_ = muted_label(QString());
    footer->addWidget(note_, 1);
    back_ = styled_button(QStringLiteral("取消"));
    next_ = styled_button(QStringLiteral("下一步 →"), "primary");
    back_->setMinimumWidth(120);
    next_->setMinimumWidth(180);
    footer->addWidget(back_);
    footer->addWidget(next_);
    layout->addLayout(footer);
    connect(back_, &QPushButton::clicked, this, &PublishTaskDialog::back);
    connect(next_, &QPushButton::clicked, this, &PublishTaskDialog::next);

    // The boxes were checked before their toggled signals were connected, so the first count is
    // filled in by hand.
    update_selected_count();
    if (editing()) {
        // The inferred values go in first and the saved settings over them, so a saved
        // switch_count of 3 wins over a 1 from the batch.
        Json record = PublishSettingsPage::infer_edit_settings(edit_->batch);
        if (edit_->settings.is_object()) {
            for (auto it = edit_->settings.begin(); it != edit_->settings.end(); ++it) {
                record[it.key()] = it.value();
            }
        }
        // The merged record is stored back because prepare_edit_flow() and generate() read the
        // source keys from edit_->settings. It also makes sure that this is an object from here
        // on.
        edit_->settings = record;
        QString name = json::get_string(edit_->batch, "batch_name").trimmed();
        // completeBaseName() drops only the last suffix: spring.v2.xlsx gives spring.v2.
        if (name.isEmpty()) name = QFileInfo(edit_->workbook).completeBaseName();
        name_->setText(name);
        settings_->load_edit_settings(record);
        prepare_edit_flow();
        name_->setFocus();
    }
    // Sets the texts and the visible source page in both modes. In an edit it returns before
    // touching items_, so the placeholders from prepare_edit_flow() survive.
    update_material_source();
    update_step();
}

PublishTaskDialog::~PublishTaskDialog() = default;

QWidget* PublishTaskDialog::build_basic_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->addWidget(heading_label(QStringLiteral("填写任务基本信息")));
    layout->addWidget(muted_label(QStringLiteral("任务名称用于后续查找和区分不同发布计划。")));
    layout->addSpacing(10);
    layout->addWidget(new QLabel(QStringLiteral("任务名称")));
    name_ = new QLineEdit;
    name_->setPlaceholderText(QStringLiteral("例如：7月新品矩阵推广"));
    layout->addWidget(name_);
    layout->addSpacing(10);
    layout->addWidget(new QLabel(QStringLiteral("内容来源")));
    auto* options = new QHBoxLayout;
    local_source_ = option_button(QStringLiteral("本地电脑素材\n扫描电脑文件夹及子目录"));
    cloud_source_ =
        option_button(QStringLiteral("云端剪辑素材\n同步 %1 已完成成片").arg(kCloudSite));
    auto* group = new QButtonGroup(page);
    // Checking one button unchecks the other, which is why source_type() and source_label() need
    // to ask only the cloud button.
    group->setExclusive(true);
    group->addButton(local_source_);
    group->addButton(cloud_source_);
    local_source_->setChecked(true);
    options->addWidget(local_source_);
    options->addWidget(cloud_source_);
    layout->addLayout(options);
    layout->addStretch(1);
    // One connection is enough, since each switch within the pair also toggles the local button.
    // It is made after setChecked(true) because the slot uses the material page, which does not
    // exist yet.
    connect(local_source_, &QPushButton::toggled, this, &PublishTaskDialog::update_material_source);
    return page;
}

QWidget* PublishTaskDialog::build_accounts_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 12, 0, 0);
    layout->addWidget(heading_label(QStringLiteral("选择发布账号")));
    layout->addWidget(
        muted_label(QStringLiteral("同一账号内部顺序发布，不同账号按照并发数量自动运行。")));

    auto* controls = new QHBoxLayout;
    controls->addWidget(new QLabel(QStringLiteral("账号分组")));
    group_filter_ = new QComboBox;
    QStringList groups;
    for (const AccountRow& row : rows_) {
        if (!groups.contains(row.account.group)) groups.append(row.account.group);
    }
    // Sorted before being added, so the entry for all groups stays on top.
    std::sort(groups.begin(), groups.end());
    group_filter_->addItem(kAllGroups);
    group_filter_->addItems(groups);
    group_filter_->setMinimumWidth(220);
    controls->addWidget(group_filter_);
    check_all_ = styled_button(QStringLiteral("全选"));
    uncheck_all_ = styled_button(QStringLiteral("取消全选"));
    controls->addWidget(check_all_);
    controls->addWidget(uncheck_all_);
    controls->addStretch(1);
    selected_count_ = new QLabel;
    controls->addWidget(selected_count_);
    layout->addLayout(controls);
    connect(group_filter_, &QComboBox::currentTextChanged, this,
            &PublishTaskDialog::filter_wizard_accounts);
    connect(check_all_, &QPushButton::clicked, this,
            [this] { set_visible_accounts_checked(true); });
    connect(uncheck_all_, &QPushButton::clicked, this,
            [this] { set_visible_accounts_checked(false); });

    auto* list = new QWidget;
    auto* cards = new QVBoxLayout(list);
    cards->setContentsMargins(0, 0, 6, 0);
    for (AccountRow& row : rows_) {
        auto* card = new QFrame;
        card->setObjectName(QStringLiteral("card"));
        card->setMinimumHeight(68);
        auto* line = new QHBoxLayout(card);
        line->setContentsMargins(14, 8, 14, 8);
        row.box = new QCheckBox;
        // Accounts with this status start out checked and the rest unchecked. In an edit,
        // prepare_edit_flow() replaces the choice with the batch's accounts.
        row.box->setChecked(row.account.status == QStringLiteral("登录正常"));
        line->addWidget(row.box);
        auto* avatar = new QLabel(row.account.name.left(1));
        avatar->setFixedSize(38, 38);
        avatar->setAlignment(Qt::AlignCenter);
        avatar->setStyleSheet(
            QStringLiteral("background:#fff1f0;color:#e74f4a;border-radius:8px;font-weight:700;"));
        line->addWidget(avatar);
        // The label renders rich text, so the three values are escaped; a less-than sign in a name
        // would otherwise open a tag. They go in through a single arg() call, which fills all
        // markers at once, so a percent sign and digit inside a name are not replaced by a later
        // value.
        auto* text =
            new QLabel(QStringLiteral("<b>%1</b><br><span style='color:#8c95a6'>%2 · %3</span>")
                           .arg(row.account.name.toHtmlEscaped(), row.account.group.toHtmlEscaped(),
                                row.account.status.toHtmlEscaped()));
        text->setTextFormat(Qt::RichText);
        line->addWidget(text, 1);
        auto* window = new QLabel(QStringLiteral("无窗口"));
        window->setObjectName(QStringLiteral("muted"));
        line->addWidget(window);
        row.card = card;
        cards->addWidget(card);
        // Connected after the box got its starting state, because the slot reads the box of every
        // row, and later rows have none yet.
        connect(row.box, &QCheckBox::toggled, this, &PublishTaskDialog::update_selected_count);
    }
    cards->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    return page;
}

QWidget* PublishTaskDialog::build_material_page() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 12, 0, 0);
    material_heading_ = heading_label(QString());
    material_description_ = muted_label(QString());
    layout->addWidget(material_heading_);
    layout->addWidget(material_description_);

    auto* local = new QFrame;
    local->setObjectName(QStringLiteral("card"));
    auto* local_layout = new QVBoxLayout(local);
    local_layout->setContentsMargins(18, 14, 18, 14);
    local_layout->addWidget(new QLabel(QStringLiteral("📁  素材总文件夹")));
    auto* folder_row = new QHBoxLayout;
    folder_ = new QLineEdit;
    folder_->setPlaceholderText(QStringLiteral("选择本地电脑上的素材总文件夹"));
    choose_folder_ = styled_button(QStringLiteral("选择文件夹"));
    rescan_ = styled_button(QStringLiteral("重新扫描"));
    folder_row->addWidget(folder_, 1);
    folder_row->addWidget(choose_folder_);
    folder_row->addWidget(rescan_);
    local_layout->addLayout(folder_row);
    scan_status_ = muted_label(QStringLiteral("尚未扫描素材"));
    local_layout->addWidget(scan_status_);
    local_layout->addStretch(1);
    connect(choose_folder_, &QPushButton::clicked, this, &PublishTaskDialog::choose_folder);
    connect(rescan_, &QPushButton::clicked, this, &PublishTaskDialog::scan);

    cloud_ = new CloudSourcePage(store_, app_dir_);
    connect(cloud_, &CloudSourcePage::snapshot_ready, this,
            &PublishTaskDialog::cloud_snapshot_finished);
    // Items are cleared only while a new cloud task is being set up. In local mode items_ holds
    // the scan result and in an edit the placeholders, neither of which depends on the snapshot.
    connect(cloud_, &CloudSourcePage::snapshot_discarded, this, [this] {
        cloud_items_.clear();
        if (source_type() == QLatin1String("cloud") && !editing()) set_items({});
    });
    connect(cloud_, &CloudSourcePage::busy_changed, this, [this](bool busy) {
        cloud_busy_ = busy;
        update_next_enabled();
    });

    sources_ = new QStackedWidget;
    // Index 0 is the local card and index 1 the cloud page; update_material_source() relies on
    // this order.
    sources_->addWidget(local);
    sources_->addWidget(cloud_);

    preview_ = readable_table(new QTableWidget(0, 4));
    preview_->setHorizontalHeaderLabels({QStringLiteral("小红书账号"), QStringLiteral("分配视频数"),
                                         QStringLiteral("生成表格名称"),
                                         QStringLiteral("保存位置")});
    preview_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    preview_->verticalHeader()->setVisible(false);
    preview_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The header and three accounts stay readable whatever the splitter's share gives it.
    preview_->setMinimumHeight(250);

    auto* splitter = new QSplitter(Qt::Vertical);
    splitter->addWidget(sources_);
    splitter->addWidget(preview_);
    splitter->setChildrenCollapsible(false);
    // Most of any spare height goes to the source pane rather than the preview.
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);
    return page;
}

QList<QCheckBox*> PublishTaskDialog::account_boxes() const {
    QList<QCheckBox*> boxes;
    for (const AccountRow& row : rows_) boxes.append(row.box);
    return boxes;
}

QList<QFrame*> PublishTaskDialog::account_cards() const {
    QList<QFrame*> cards;
    for (const AccountRow& row : rows_) cards.append(row.card);
    return cards;
}

// Follows the order of rows_, not the order of clicking, and takes no notice of the group filter,
// so a checked account whose card is hidden still counts. The preview, the planned rows and the
// created task all get their accounts this way.
QList<Account> PublishTaskDialog::selected_accounts() const {
    QList<Account> out;
    for (const AccountRow& row : rows_) {
        if (row.box->isChecked()) out.append(row.account);
    }
    return out;
}

QStringList PublishTaskDialog::selected_account_names() const {
    QStringList names;
    for (const Account& a : selected_accounts()) names << a.name;
    return names;
}

QString PublishTaskDialog::source_type() const {
    return cloud_source_->isChecked() ? QStringLiteral("cloud") : QStringLiteral("local");
}

QString PublishTaskDialog::source_label() const {
    return cloud_source_->isChecked() ? kCloudLabel : kLocalLabel;
}

// No worker exists before the first scan, so the pointer is tested first.
bool PublishTaskDialog::scanning() const {
    return scan_worker_ && scan_worker_->isRunning();
}

// Brings the step text, bar, page and buttons in line with step_. It must follow each change of
// step_, as in next(), back() and cloud_snapshot_finished().
void PublishTaskDialog::update_step() {
    const int n = step_ + 1;
    QString text = QStringLiteral("第 %1 步，共 4 步").arg(n);
    if (editing()) {
        text += QStringLiteral(" · 正在编辑：") + QFileInfo(edit_->workbook).fileName();
    }
    step_text_->setText(text);
    QStringList parts;
    for (int i = 0; i < 4; ++i) {
        // Steps already passed get a tick and the rest their number: on the third step the bar
        // shows two ticks, then 3 and 4.
        const QString mark = i < step_ ? QStringLiteral("✓") : QString::number(i + 1);
        parts << mark + QStringLiteral("  ") + QString::fromUtf8(kStepNames[i]);
    }
    step_bar_->setText(parts.join(QStringLiteral("     ")));
    pages_->setCurrentIndex(step_);
    back_->setText(step_ == BASIC ? QStringLiteral("取消") : QStringLiteral("上一步"));
    if (step_ == SETTINGS) {
        next_->setText(editing() ? QStringLiteral("保存任务设置")
                                 : QStringLiteral("确认设置并生成任务表格 →"));
        note_->setText(
            editing()
                ? QStringLiteral("保存后将更新本批任务的未发布行，已发布进度和素材分配保持不变。")
                : QStringLiteral("确认后将在“任务表格目录”内按任务名称生成一份 Excel；"
                                 "多个账号写入同一表格。"));
    } else {
        next_->setText(QStringLiteral("下一步 →"));
        note_->clear();
    }
    update_next_enabled();
}

// The button is off while a folder scan or the cloud page is at work. Both states change in the
// background, so this is called from their signals as well as on each change of step.
void PublishTaskDialog::update_next_enabled() {
    next_->setEnabled(!scanning() && !cloud_busy_);
}

void PublishTaskDialog::update_selected_count() {
    int count = 0;
    for (const AccountRow& row : rows_) count += row.box->isChecked() ? 1 : 0;
    selected_count_->setText(QStringLiteral("已选择 %1 个账号").arg(count));
}

// Hides whole cards and leaves their checkboxes alone, so narrowing the list to one group does not
// deselect the others.
void PublishTaskDialog::filter_wizard_accounts() {
    const QString group = group_filter_->currentText();
    for (AccountRow& row : rows_) {
        row.card->setVisible(group == kAllGroups || row.account.group == group);
    }
}

void PublishTaskDialog::set_visible_accounts_checked(bool checked) {
    const QString group = group_filter_->currentText();
    for (AccountRow& row : rows_) {
        // Judged by the filter rather than visibility, which a page not shown yet never has.
        if (group == kAllGroups || row.account.group == group) row.box->setChecked(checked);
    }
    update_selected_count();
}

// The one place that writes items_, so the copywriting tab is handed the same list each time.
// settings_ has to exist, so nothing may call this while the first three pages are being built.
void PublishTaskDialog::set_items(const QStringList& items) {
    items_ = items;
    settings_->copywriting()->set_material_files(items_);
}

// Runs when the source buttons change and once at the end of construction. An edit gets the local
// page even for a cloud task, since its material is fixed and only shown.
void PublishTaskDialog::update_material_source() {
    const bool cloud = source_type() == QLatin1String("cloud") && !editing();
    if (cloud) {
        material_heading_->setText(QStringLiteral("选择云端剪辑任务"));
        material_description_->setText(
            QStringLiteral("同步 %1 账号下的剪辑任务；每条视频在执行到对应行时才下载，"
                           "发布成功后自动清理下载缓存。")
                .arg(kCloudSite));
    } else {
        material_heading_->setText(QStringLiteral("选择本地电脑素材文件夹"));
        material_description_->setText(
            QStringLiteral("系统读取当前文件夹及全部子文件夹中的视频，按所选账号平均分配。"));
    }
    sources_->setCurrentIndex(cloud ? 1 : 0);
    preview_->setVisible(!cloud);
    // The list belongs to the saved task in an edit and must not be replaced by a scan or snapshot
    // result.
    if (editing()) return;
    // Switching sources swaps the list without new work: local_items_ keeps the last scan and the
    // cloud page its snapshot, so returning to a source brings its videos back. A snapshot that is
    // no longer current gives an empty list.
    if (cloud) {
        set_items(cloud_->snapshot_current() ? cloud_->snapshot_cache_paths() : QStringList());
    } else {
        set_items(local_items_);
    }
}

// On the first step the button reads as cancel and closes the dialog as rejected. Later steps lose
// nothing, since the pages are only hidden and keep what was entered.
void PublishTaskDialog::back() {
    if (step_ == BASIC) {
        reject();
        return;
    }
    --step_;
    update_step();
}

// Each case either returns, which keeps the current step, or breaks out to the increment at the
// end. Cases that start background work must return, because the items they bring in are not there
// yet. The last step has no successor and hands over to generate(), which closes the dialog itself
// on success.
void PublishTaskDialog::next() {
    switch (step_) {
        case BASIC:
            if (name_->text().trimmed().isEmpty()) {
                dialogs::warning(this, QStringLiteral("缺少任务名称"),
                                 QStringLiteral("请填写任务名称。"));
                return;
            }
            break;
        case ACCOUNTS:
            if (selected_accounts().isEmpty()) {
                dialogs::warning(this, QStringLiteral("未选择账号"),
                                 QStringLiteral("请至少选择一个发布账号。"));
                return;
            }
            break;
        case MATERIAL:
            if (editing()) {
                // In an edit items_ has one placeholder per recorded row, so an empty list means
                // that the task book counts no rows for this workbook.
                if (items_.isEmpty()) {
                    dialogs::warning(
                        this, QStringLiteral("任务素材为空"),
                        QStringLiteral("当前任务没有可编辑的素材记录，请检查任务表格。"));
                    return;
                }
            } else if (source_type() == QLatin1String("cloud")) {
                // The snapshot's success moves on by itself.
                if (!cloud_->snapshot_current()) {
                    cloud_->start_cloud_snapshot();
                    return;
                }
            } else {
                if (folder_->text().trimmed().isEmpty()) {
                    dialogs::warning(this, QStringLiteral("未选择素材"),
                                     QStringLiteral("请先选择素材总文件夹。"));
                    return;
                }
                // Compares the field with the folder last scanned, so a path typed after a scan,
                // or a failed scan that left scanned_folder_ empty, leads to a scan instead of the
                // next step. Unlike the cloud snapshot, a finished scan does not move on; the
                // operator presses the button again.
                if (folder_->text().trimmed() != scanned_folder_ || scanned_folder_.isEmpty()) {
                    start_scan();
                    return;
                }
            }
            break;
        case SETTINGS:
            generate();
            return;
    }
    ++step_;
    update_step();
}

void PublishTaskDialog::choose_folder() {
    const QString folder =
        dialogs::open_folder(this, QStringLiteral("选择素材总文件夹"), folder_->text().trimmed());
    if (folder.isEmpty()) return;
    // On Windows this shows backslashes. start_scan() takes its path from the field, so
    // scanned_folder_ holds the same form and the comparison in next() matches.
    folder_->setText(QDir::toNativeSeparators(folder));
    start_scan();
}

void PublishTaskDialog::scan() {
    if (!scanned_folder_.isEmpty() && folder_->text().trimmed() == scanned_folder_) return;
    start_scan();
}

// Drops the old results before the worker starts, so a failed scan leaves no videos of the
// previous folder behind. The two folder buttons stay off until scan_finished() or scan_failed()
// turns them on again.
void PublishTaskDialog::start_scan() {
    // A second worker would take over scan_worker_ while the first still runs, and the first could
    // then report its result last.
    if (scanning()) return;
    set_items({});
    local_items_.clear();
    scanned_folder_.clear();
    scan_status_->setText(QStringLiteral("正在后台扫描视频，窗口可以继续拖动和操作……"));
    choose_folder_->setEnabled(false);
    rescan_->setEnabled(false);
    // Captured now and passed to scan_finished(), because the field stays editable while the
    // worker runs. scanned_folder_ then names the folder that was really read, not what the field
    // shows at the end.
    const QString folder = folder_->text().trimmed();
    // Owned by the window rather than this dialog: a scan left behind by "取消" finishes on its
    // own, and its result goes nowhere.
    QObject* owner = parentWidget();
    scan_worker_ = new VideoScanWorker(tasks_, folder, owner);
    connect(scan_worker_, &VideoScanWorker::succeeded, this,
            [this, folder](const QStringList& items) { scan_finished(folder, items); });
    connect(scan_worker_, &VideoScanWorker::failed, this, &PublishTaskDialog::scan_failed);
    // The worker is deleted from the event loop once its thread has finished, which is why nothing
    // else here deletes it.
    connect(scan_worker_, &QThread::finished, scan_worker_, &QObject::deleteLater);
    // Waits for finished rather than succeeded or failed: when those arrive the thread may still
    // be winding up, and scanning() would keep the button off.
    connect(scan_worker_, &QThread::finished, this, &PublishTaskDialog::update_next_enabled);
    scan_worker_->start();
    update_next_enabled();
}

void PublishTaskDialog::scan_finished(const QString& folder, const QStringList& items) {
    // Kept apart from items_ so that the result is still there after a switch to the cloud source
    // and back.
    local_items_ = items;
    set_items(items);
    // Written only after a successful scan. next() takes a match between this and the field as
    // proof that the list is current.
    scanned_folder_ = folder;
    choose_folder_->setEnabled(true);
    rescan_->setEnabled(true);
    const QList<Account> accounts = selected_accounts();
    if (accounts.isEmpty()) {
        dialogs::warning(this, QStringLiteral("未选择账号"),
                         QStringLiteral("请返回上一步选择至少一个账号。"));
        return;
    }
    scan_status_->setText(
        QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 %1 个视频；已选 %2 个账号，"
                       "按文件排序平均分配。")
            .arg(items.size())
            .arg(accounts.size()));
    // The name shown is put together from the task name for the preview; the real file name comes
    // from the generated path in create_task().
    fill_preview(name_->text() + QStringLiteral(".xlsx"));
}

// scanned_folder_ is still empty from start_scan(), so pressing next with the same path tries the
// scan again.
void PublishTaskDialog::scan_failed(const QString& message) {
    choose_folder_->setEnabled(true);
    rescan_->setEnabled(true);
    scan_status_->setText(QStringLiteral("扫描失败，请检查文件夹后重试。"));
    dialogs::warning(this, QStringLiteral("扫描失败"), message);
}

// Shows the split that distribute() makes of items_ over the checked accounts, one row for each
// share. Both callers make sure first that at least one account is checked.
void PublishTaskDialog::fill_preview(const QString& file_name) {
    const QList<AccountItems> shares = tasks_.distribute(items_, selected_account_names());
    preview_->setRowCount(int(shares.size()));
    for (int r = 0; r < shares.size(); ++r) {
        preview_->setItem(r, 0, cell(shares[r].account));
        preview_->setItem(r, 1, cell(QStringLiteral("%1 条").arg(shares[r].items.size())));
        preview_->setItem(r, 2, cell(file_name));
        preview_->setItem(r, 3, cell(QStringLiteral("任务表格目录")));
    }
}

// cloud_items_ keeps the full records that generate() writes into the task, while items_ gets only
// the cache paths used for distribution and planning.
void PublishTaskDialog::cloud_snapshot_finished(const QList<Json>& items) {
    // The page numbered them already: `row_index` is each item's position.
    cloud_items_ = items;
    set_items(cloud_->snapshot_cache_paths());
    // Moves on only if the operator is still on the material step. After a step back the snapshot
    // is kept and the step left alone.
    if (step_ == MATERIAL) {
        ++step_;
        update_step();
    }
}

// Fills the first three steps from the saved task and locks the accounts, source and folder, since
// an edit leaves the division of videos as it is. The task name and the settings page stay open.
// It reads edit_->settings, so the constructor must have stored the merged record first.
void PublishTaskDialog::prepare_edit_flow() {
    QSet<QString> named;
    const Json& batch = edit_->batch;
    if (batch.is_object() && batch.contains("accounts") && batch["accounts"].is_array()) {
        for (const Json& a : batch["accounts"]) {
            // Blank and non-string entries are skipped and names are trimmed before they are
            // compared with the account names.
            if (a.is_string() && !json::to_qstring(a).trimmed().isEmpty()) {
                named.insert(json::to_qstring(a).trimmed());
            }
        }
    }
    for (AccountRow& row : rows_) {
        row.box->setChecked(named.contains(row.account.name));
        row.box->setEnabled(false);
    }
    group_filter_->setEnabled(false);
    check_all_->setEnabled(false);
    uncheck_all_->setEnabled(false);
    update_selected_count();
    const bool cloud = json::get_string(edit_->settings, "source_type") == QLatin1String("cloud");
    // An exclusive group ignores a request to uncheck its checked button, so the switch is made by
    // whichever of these two calls passes true.
    cloud_source_->setChecked(cloud);
    local_source_->setChecked(!cloud);
    local_source_->setEnabled(false);
    cloud_source_->setEnabled(false);

    const QString file_name = QFileInfo(edit_->workbook).fileName();
    // The row count comes from the progress kept in the task book under the bare file name, not
    // from a scan of the folder.
    const int total = store_.task_book().task_progress_snapshot(file_name).total;
    const QString folder = json::get_string(edit_->settings, "source_folder");
    folder_->setText(folder);
    folder_->setReadOnly(true);
    // Reached by a click only: focus passing on to it would show the fixed path selected.
    folder_->setFocusPolicy(Qt::ClickFocus);
    choose_folder_->setEnabled(false);
    rescan_->setEnabled(false);
    QStringList placeholders;
    // generate() stores an empty source_folder for cloud tasks, so an empty value falls back to
    // the relative current directory.
    const QDir base(folder.isEmpty() ? QStringLiteral(".") : folder);
    // One made-up path per row gives items_ the right length for the preview, the emptiness test
    // in next() and the schedule check in generate(). A total of 3 yields .task-row-0 to
    // .task-row-2. save_edit() does not use items_, so these paths do not reach the workbook.
    for (int i = 0; i < total; ++i) {
        placeholders << base.filePath(QStringLiteral(".task-row-%1").arg(i));
    }
    set_items(placeholders);
    scan_status_->setText(
        QStringLiteral("当前任务已有 %1 条素材，编辑时不读取或改写 Excel，原分配保持不变。")
            .arg(total));
    if (!selected_accounts().isEmpty()) fill_preview(file_name);
}

// Completes the record with the source keys and runs the checks that involve several fields. A
// failed check shows a warning and returns before anything is written, with the dialog still open
// on the settings step.
void PublishTaskDialog::generate() {
    Json record = settings_->collect_settings();
    record["source_type"] = json::str(source_type());
    record["source_label"] = json::str(source_label());
    const QString copy_mode = json::get_string(record, "copy_mode");
    if (copy_mode != QStringLiteral("手动统一") && record["copywriting_pool"].empty()) {
        dialogs::warning(this, QStringLiteral("文案池为空"),
                         QStringLiteral("当前模式需要先导入或生成文案，才能创建任务。"));
        return;
    }
    if (editing()) {
        // The saved source keys replace the ones derived from the buttons. If the saved record
        // lacks a key, source_type and source_label keep the button's value and the other three
        // stay absent.
        for (const char* key :
             {"source_type", "source_label", "source_folder", "cloud_items", "cloud_task_ids"}) {
            if (edit_->settings.contains(key)) record[key] = edit_->settings[key];
        }
    } else if (source_type() == QLatin1String("cloud")) {
        record["source_folder"] = "";
        Json items = Json::array();
        Json ids = Json::array();
        QStringList seen;
        // Every video is kept in cloud_items, while cloud_task_ids takes each non-blank id once in
        // order of first appearance: videos with the ids A, A and B give three items and two ids.
        for (const Json& item : cloud_items_) {
            items.push_back(item);
            const QString id = json::get_string(item, "task_id").trimmed();
            if (!id.isEmpty() && !seen.contains(id)) {
                seen << id;
                ids.push_back(json::str(id));
            }
        }
        record["cloud_items"] = items;
        record["cloud_task_ids"] = ids;
    } else {
        // The list keys are written empty rather than left out, so a new task's record has the
        // same five source keys for either source.
        record["source_folder"] = json::str(folder_->text().trimmed());
        record["cloud_items"] = Json::array();
        record["cloud_task_ids"] = Json::array();
    }

    const QList<Account> accounts = selected_accounts();
    if (json::get_string(record, "account_publish_mode") == QStringLiteral("间隔发布") &&
        accounts.size() < 2) {
        dialogs::warning(
            this, QStringLiteral("账号数量不足"),
            QStringLiteral("间隔发布至少需要选择 2 个账号；如只有一个账号，请选择“顺序发布”。"));
        return;
    }
    if (json::get_string(record, "publish_mode") == QStringLiteral("定时发布")) {
        int total = 0;
        for (auto it = record["timed_hour_counts"].begin(); it != record["timed_hour_counts"].end();
             ++it) {
            // collect_settings() wrote these counts as whole numbers from the spin boxes, so the
            // typed read meets no other kind.
            total += int(it.value().get<qint64>());
        }
        if (total == 0) {
            dialogs::warning(this, QStringLiteral("缺少定时时刻"),
                             QStringLiteral("选择“定时发布”后，请至少在一个时刻填写发送数量。"));
            return;
        }
        // The limit equals the maximum of the daily count field, which shows at most 99 however
        // large the plan is.
        if (total > 99) {
            dialogs::warning(this, QStringLiteral("每天数量过多"),
                             QStringLiteral("基于时刻设置的每天发布总数不能超过 99 条。"));
            return;
        }
        const int k = qMax(1, int(accounts.size()));
        // Rounds up to the largest share an account can get: 10 videos over 3 accounts give (10 +
        // 2) / 3 = 4. The qMax above guards the division against an empty account list.
        const int per_account = (int(items_.size()) + k - 1) / k;
        try {
            // A trial run for its errors: the result is dropped, and an Error stops here with its
            // message before any workbook is touched.
            build_timed_publish_schedule(record["timed_hour_counts"], per_account,
                                         QDateTime::currentDateTime(),
                                         json::get_string(record, "timed_start_date"));
        } catch (const Error& e) {
            dialogs::warning(this, QStringLiteral("定时排期不足"), e.message());
            return;
        }
    }
    // Neither key has a field on the page. Both come from the values the settings page carries in
    // unseen_, so it is the fresh or loaded record that decides whether this applies.
    if (json::get_string(record, "mount", QStringLiteral("不挂载")) != QStringLiteral("不挂载") &&
        json::get_string(record, "mount_value").trimmed().isEmpty()) {
        dialogs::warning(this, QStringLiteral("缺少挂载信息"),
                         QStringLiteral("选择作者服务后，请填写对应的小程序、商品或任务信息。"));
        return;
    }
    // collect_settings() has trimmed the name, so one made of spaces counts as empty here.
    if (json::get_bool(record, "collection_enabled", false) &&
        json::get_string(record, "collection_name").isEmpty()) {
        dialogs::warning(this, QStringLiteral("缺少合集名称"),
                         QStringLiteral("开启添加合集后，请填写创作者中心已有的合集名称。"));
        return;
    }
    // An edit skips the check of planned rows, which would plan new rows from items_, and those
    // are placeholders in an edit.
    if (editing()) {
        save_edit(std::move(record));
    } else if (planned_rows_pass(record)) {
        create_task(std::move(record));
    }
}

namespace {

// Expects an array of objects, as collect_settings() writes it. Unlike load_edit_settings() it
// filters nothing.
QList<CopywritingItem> pool_of(const Json& record) {
    QList<CopywritingItem> pool;
    for (const Json& item : record["copywriting_pool"])
        pool.append(CopywritingItem::from_json(item));
    return pool;
}

CopywritingStrategy strategy_of(const Json& record) {
    return copywriting_strategy_from_text(
        json::get_string(record, "copywriting_strategy", QStringLiteral("顺序循环")));
}

}  // namespace

// Plans the rows from the same items, accounts and settings that create_task() will use and checks
// them before a workbook is written. True lets the creation go ahead, either because no row has a
// problem or because the operator accepts them. False keeps the dialog open for changes.
bool PublishTaskDialog::planned_rows_pass(const Json& record) {
    const QStringList names = selected_account_names();
    TaskCheckJob job;
    job.rows_given = true;
    try {
        const QList<QStringList> planned =
            tasks_.plan_rows(items_, names, defaults_from_settings(record), record, pool_of(record),
                             strategy_of(record), QDateTime::currentDateTime());
        for (int i = 0; i < planned.size(); ++i)
            job.input.rows.append(task_row_from_cells(planned[i], i));
    } catch (const Error&) {
        return true;  // creating the task reports it
    }
    job.input.publish_mode = publish_mode_from_text(json::get_string(record, "publish_mode"));
    // Cloud videos are downloaded when the run reaches their row, so their cache paths need not
    // exist at this point.
    job.input.media_downloaded_by_run = source_type() == QLatin1String("cloud");
    job.input.batch_accounts = names;
    // The check gets every account in the book here, while batch_accounts holds only the ones
    // chosen for this task.
    for (const Account& account : store_.account_book().accounts())
        job.input.account_names.insert(account.name.trimmed());
    job.input.now = QDateTime::currentDateTime();

    const QString note = note_->text();
    note_->setText(QStringLiteral("正在检查任务表格…"));
    // Both buttons are off during the check, so a click handled meanwhile can neither change the
    // step nor start a second creation.
    next_->setEnabled(false);
    back_->setEnabled(false);
    QApplication::setOverrideCursor(Qt::BusyCursor);
    const auto checks = check_tasks_responsively(this, tasks_, {job});
    // Each override cursor needs its own restore. It happens before the question below, so that
    // dialog shows the normal cursor.
    QApplication::restoreOverrideCursor();
    note_->setText(note);
    back_->setEnabled(true);
    // Goes through the common rule instead of switching the button on outright, so a cloud page
    // that is still busy keeps it off.
    update_next_enabled();
    // No result at all is not the same as a result without problems, so nothing is created in that
    // case.
    if (!checks) return false;
    // One job went in, so the first entry is the whole answer.
    const QList<RowProblems>& rows = checks->first().rows;
    if (rows.isEmpty()) return true;
    return dialogs::warning_question(
        this, QStringLiteral("任务表格检查"),
        QStringLiteral("即将生成的任务表格中有 %1 行存在问题：\n\n").arg(rows.size()) +
            task_problem_lines(rows, 5).join(QLatin1Char('\n')) +
            QStringLiteral("\n\n仍然创建任务吗？选择“否”返回修改。"));
}

// The workbook is generated first and registered afterwards, so an Error from the generation
// leaves the task book without an entry for it. The dialog then stays open and the operator can
// try again.
void PublishTaskDialog::create_task(Json record) {
    const QStringList names = selected_account_names();
    const QString task_name = name_->text().trimmed();
    GeneratedTask generated;
    try {
        generated = tasks_.generate(json::get_string(record, "source_folder"), names,
                                    defaults_from_settings(record), task_name, record, items_,
                                    pool_of(record), strategy_of(record));
    } catch (const Error& e) {
        dialogs::critical(this, QStringLiteral("生成失败"), e.message());
        return;
    }
    const QString file_name = QFileInfo(generated.path).fileName();
    saved_files_ = QStringList{file_name};
    TaskBook& book = store_.task_book();
    book.register_task_batch(task_name, saved_files_,
                             json::get_string(record, "account_publish_mode"),
                             int(json::get_int(record, "switch_count", 1)), record, names);
    // saved_files_ holds the one workbook just generated, so the outer loop runs once and the
    // inner one covers each chosen account.
    for (const QString& file : saved_files_) {
        book.reset_task_progress(file, int(items_.size()));
        for (const QString& account : names) book.reset_task_daily_published(file, account);
    }
    dialogs::information(
        this, QStringLiteral("生成完成"),
        QStringLiteral("已保存到：\n%1\n\n").arg(QDir::toNativeSeparators(tasks_.task_dir())) +
            saved_files_.join(QLatin1Char('\n')) +
            QStringLiteral("\n\n表格内包含 %1 个小红书账号。").arg(names.size()));
    accept();
}

// Applies the record to every workbook of the batch, then to the batch entry, and only then clears
// errors and marks the accounts stopped. An Error skips everything after it and keeps the dialog
// open; workbooks handled earlier in the loop have been updated by then, and saving again goes
// through all of them once more.
void PublishTaskDialog::save_edit(Json record) {
    const QString edited = QFileInfo(edit_->workbook).fileName();
    const QDir task_dir(tasks_.task_dir());
    QStringList members;
    if (edit_->batch.is_object() && edit_->batch.contains("members") &&
        edit_->batch["members"].is_array()) {
        for (const Json& m : edit_->batch["members"]) {
            const QString name = m.is_string() ? json::to_qstring(m) : QString();
            // Keeps each name once and only if its file exists in the task folder, so a member
            // deleted from there does not make the whole save fail.
            if (!name.isEmpty() && !members.contains(name) &&
                QFileInfo(task_dir.filePath(name)).isFile()) {
                members << name;
            }
        }
    }
    // With no usable member in the batch, the edit applies to the opened workbook alone.
    if (members.isEmpty()) members << edited;
    const QMap<QString, QString> defaults = defaults_from_settings(record);
    TaskBook& book = store_.task_book();
    try {
        for (const QString& member : members) {
            const TaskProgress progress = book.task_progress_snapshot(member);
            // Taken separately for each workbook, because the members progress independently. Both
            // updates receive the set so that rows already published keep their content.
            const QSet<int> completed(progress.completed.begin(), progress.completed.end());
            // The edited workbook keeps the path it was opened by, while the other members are
            // looked up in the task folder.
            const QString path = member == edited ? edit_->workbook : task_dir.filePath(member);
            tasks_.update_task_publish_schedule(path, record, completed);
            tasks_.update_task_defaults(path, defaults, completed, pool_of(record),
                                        strategy_of(record));
        }
        book.update_task_batch_settings(
            edited, record, json::get_string(record, "account_publish_mode"),
            int(json::get_int(record, "switch_count", 1)), name_->text().trimmed());
    } catch (const Error& e) {
        dialogs::critical(
            this, QStringLiteral("保存失败"),
            e.message() +
                QStringLiteral("\n\n如任务 Excel 正在打开，请先保存并关闭 Excel 后重试。"));
        return;
    }
    QStringList accounts;
    // value() throws on anything but an object, hence the test first. A missing list gives an
    // empty array, and then no account is marked below.
    const Json named =
        edit_->batch.is_object() ? edit_->batch.value("accounts", Json::array()) : Json::array();
    for (const Json& a : named) {
        if (a.is_string() && !json::to_qstring(a).trimmed().isEmpty()) {
            accounts << json::to_qstring(a).trimmed();
        }
    }
    for (const QString& member : members) {
        book.clear_task_error(member);
        const QString path = member == edited ? edit_->workbook : task_dir.filePath(member);
        for (const QString& account : accounts) {
            // The hook may be unset, so it is tested before the call. It runs for each pair of
            // workbook and account: 2 workbooks with 3 accounts make 6 calls.
            if (hooks_.mark_stopped) hooks_.mark_stopped(path, account);
        }
    }
    dialogs::information(
        this, QStringLiteral("保存完成"),
        QStringLiteral("任务发布规则已保存。\n未发布行的“发布时间”已按当前模式和时间轴更新；"
                       "其他 Excel 内容、素材分配和已发布进度均未改写。"));
    accept();
}

}  // namespace chenglan
