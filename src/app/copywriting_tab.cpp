/*
 * Builds a tab with three exclusive input pages (manual texts, file import, AI generation) above
 * one pool table, and moves texts between form fields, files, a worker thread and that table.
 * Import and AI results both replace the table through set_copywriting_items, while export reads
 * it back through copywriting_items_from_table, so edits made in the cells count. The manual texts
 * stay in their own fields and do not enter the pool. set_material_files has to run before
 * generate_ai, because the materials set the number of texts and their file names. generating_
 * refuses a second start until the worker reports an outcome or ends.
 */
#include "app/copywriting_tab.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <set>

#include "app/ai_copywriting_worker.h"
#include "app/dialogs.h"
#include "app/readable_table.h"
#include "app/styled_button.h"
#include "copywriting/copywriting_file.h"
#include "product/ai_providers.h"
#include "services/config/json_store.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"

namespace chenglan {

namespace {

// These texts are also the values that copywriting_mode returns and set_copywriting_mode compares
// exactly. Changing one makes a mode kept under the old text fall back to manual.
const QString MODE_MANUAL = QStringLiteral("手动统一");
const QString MODE_IMPORT = QStringLiteral("批量导入");
const QString MODE_AI = QStringLiteral("AI批量生成");
// Page heights in pixels, indexed by mode button id. A stacked widget sizes itself for its largest
// page, so without these the short import page would sit in the space the AI page needs. A page
// that gains a row needs a larger number here.
const int PAGE_HEIGHTS[3] = {210, 80, 500};
// Interrupted requests give up within one poll of the HTTP client (50 ms).
const int STOP_WAIT_MS = 1000;

// The shown text is the value itself: strategy_text returns it and set_strategy_text searches for
// it. The first entry doubles as the fallback, so the order matters.
const QStringList STRATEGIES = {
    QStringLiteral("顺序循环"), QStringLiteral("随机不重复（不足时循环）"),
    QStringLiteral("按账号分别循环"), QStringLiteral("指定账号/视频优先")};

// The header labels and the fields array in set_copywriting_items must follow this order. SOURCE
// has to stay the last real column, since add_copywriting_row blanks all columns below it.
enum Column { CAPTION, TOPIC, ACCOUNT, VIDEO, SOURCE, COLUMN_COUNT };

// Material paths may come with either separator; a folder (an image set) is named by itself.
QString final_component(QString path) {
    // Unifying the separators first lets one search serve both forms: "D:\pics\set1\" becomes
    // "D:/pics/set1/", loses its trailing slash and gives "set1".
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    // Without a slash lastIndexOf gives -1, so mid(0) returns the whole name.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// QTableWidget returns null for a cell that holds no item; such a cell reads as empty text.
QString cell_text(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text().trimmed() : QString();
}

// Created without a parent; the page takes ownership once the label is added to its grid.
QLabel* field_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

// Widgets are created without parents and get their owner from the layout or scroll area they are
// put in. The first button is checked before buttonToggled is connected, so the page and its
// height are set by the direct update_copywriting_mode call at the end, which needs the pages to
// exist.
CopywritingTab::CopywritingTab(JsonStore& store, QWidget* parent) : QWidget(parent), store_(store) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);

    auto* mode_row = new QHBoxLayout;
    mode_row->setSpacing(10);
    modes_ = new QButtonGroup(this);
    modes_->setExclusive(true);
    const QString mode_texts[3] = {QStringLiteral("手动统一文案"), QStringLiteral("批量导入文案"),
                                   QStringLiteral("AI 批量生成")};
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(mode_texts[i]);
        button->setCheckable(true);
        button->setMinimumHeight(42);
        button->setStyleSheet(QStringLiteral(
            "QPushButton:checked { color: #e74f4a; background: #fff1f0; border-color: #ff5954;"
            " font-weight: 600; }"));
        // The id ties the button to its page in pages_ and its entry in PAGE_HEIGHTS, so the pages
        // below must be added in the same order: manual, import, AI.
        modes_->addButton(button, i);
        mode_row->addWidget(button, 1);
        mode_buttons_[i] = button;
    }
    mode_buttons_[0]->setChecked(true);
    column->addLayout(mode_row);

    pages_ = new QStackedWidget;
    pages_->addWidget(build_manual_page());
    pages_->addWidget(build_import_page());
    pages_->addWidget(build_ai_page());
    column->addWidget(pages_);
    column->addWidget(build_pool_controls());

    table_ = readable_table(new QTableWidget(0, COLUMN_COUNT));
    table_->setHorizontalHeaderLabels({QStringLiteral("文案"), QStringLiteral("话题"),
                                       QStringLiteral("指定账号"), QStringLiteral("指定素材"),
                                       QStringLiteral("来源")});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table_->setMinimumHeight(220);
    // Lets several rows be selected at once, which remove_copywriting_rows handles.
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed | QAbstractItemView::SelectedClicked);
    column->addWidget(table_, 1);

    scroll->setWidget(content);
    outer->addWidget(scroll);

    // A switch toggles two buttons, the one turned off and the one turned on. Reacting only to the
    // checked one updates the page once, when the new id is in place.
    connect(modes_, QOverload<QAbstractButton*, bool>::of(&QButtonGroup::buttonToggled), this,
            [this](QAbstractButton*, bool checked) {
                if (checked) update_copywriting_mode();
            });
    update_copywriting_mode();
    // Gives the read-only AI count its zero text until the materials are known.
    set_material_files({});
}

CopywritingTab::~CopywritingTab() {
    // worker_ is a QPointer, so it is null again once a finished worker has been deleted.
    if (!worker_ || worker_->isFinished()) return;
    // The stop reaches the shards' requests, so the worker normally ends at once. Killing it
    // while it joins its shard threads would take the program down, so one that does not end in
    // time is left to finish by itself: it holds nothing of ours and frees itself when done.
    worker_->requestInterruption();
    if (worker_->wait(STOP_WAIT_MS)) return;
    // Only the connections to this tab are cut; the worker's own link from finished to deleteLater
    // stays and frees it later. Clearing the parent keeps the base destructor from deleting it as
    // a child, because destroying a QThread that still runs aborts the program.
    disconnect(worker_, nullptr, this, nullptr);
    worker_->setParent(nullptr);
}

// The two text boxes take 80 + 62 pixels and the two gaps 8 each, 158 of the 210 the page is
// given, which leaves 52 for the title row.
QWidget* CopywritingTab::build_manual_page() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setContentsMargins(0, 0, 0, 0);
    form->setVerticalSpacing(8);
    title_ = new QLineEdit;
    title_->setPlaceholderText(QStringLiteral("小红书笔记标题；生成后可在表格中逐条修改"));
    caption_ = new QPlainTextEdit;
    caption_->setFixedHeight(80);
    caption_->setPlaceholderText(QStringLiteral("统一文案；生成后可在表格中逐条修改"));
    topic_ = new QPlainTextEdit;
    topic_->setFixedHeight(62);
    topic_->setPlaceholderText(QStringLiteral("统一话题，多个话题用空格分开"));
    form->addRow(QStringLiteral("统一标题"), title_);
    form->addRow(QStringLiteral("统一文案"), caption_);
    form->addRow(QStringLiteral("统一话题"), topic_);
    return page;
}

QWidget* CopywritingTab::build_import_page() {
    auto* page = new QWidget;
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    auto* button = styled_button(QStringLiteral("导入 XLSX / CSV / TXT"), "primary");
    connect(button, &QPushButton::clicked, this, &CopywritingTab::import_copywriting);
    // Starts as a format hint and is overwritten with count and file name after a successful
    // import; a failed import leaves it as it was.
    import_status_ = new QLabel(
        QStringLiteral("支持：文案、话题、指定账号、指定视频；TXT 可用 Tab 或 | 分隔。"));
    import_status_->setWordWrap(true);
    row->addWidget(button);
    row->addWidget(import_status_, 1);
    return page;
}

QWidget* CopywritingTab::build_ai_page() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(8);
    // Only the field columns 1 and 3 stretch, so the label columns keep their natural width.
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    theme_ = new QLineEdit;
    theme_->setPlaceholderText(QStringLiteral("产品、门店、活动或笔记主题"));
    audience_ = new QLineEdit;
    audience_->setPlaceholderText(QStringLiteral("例如：宝妈、游客、学生"));
    tone_ = new QComboBox;
    tone_->addItems(AI_COPYWRITING_TONES);
    length_ = new QSpinBox;
    // load_ai_inputs clamps saved values to the same limits, here 20 to 500 and for the topic
    // count 1 to 10; change both places together.
    length_->setRange(20, 500);
    length_->setValue(100);
    topic_count_ = new QSpinBox;
    topic_count_->setRange(1, 10);
    topic_count_->setValue(3);
    // Read-only because the number follows the material list; set_material_files writes its text.
    ai_count_ = new QLineEdit;
    ai_count_->setReadOnly(true);
    ai_count_->setStyleSheet(QStringLiteral("QLineEdit { background: #f7f8fa; color: #657086; }"));
    required_ = new QLineEdit;
    required_->setPlaceholderText(QStringLiteral("多个词用逗号分隔"));
    forbidden_ = new QLineEdit;
    forbidden_->setPlaceholderText(QStringLiteral("多个词用逗号分隔"));
    custom_prompt_ = new QLineEdit;
    custom_prompt_->setPlaceholderText(QStringLiteral("补充语气、卖点或格式要求"));
    by_filename_ = new QCheckBox(QStringLiteral("按每个素材文件名逐条生成，并准确写入对应素材行"));
    by_filename_->setChecked(true);

    grid->addWidget(field_label(QStringLiteral("主题/产品")), 0, 0);
    grid->addWidget(theme_, 0, 1);
    grid->addWidget(field_label(QStringLiteral("目标人群")), 0, 2);
    grid->addWidget(audience_, 0, 3);
    grid->addWidget(field_label(QStringLiteral("语气")), 1, 0);
    grid->addWidget(tone_, 1, 1);
    grid->addWidget(field_label(QStringLiteral("文案字数")), 1, 2);
    grid->addWidget(length_, 1, 3);
    grid->addWidget(field_label(QStringLiteral("话题数量")), 2, 0);
    grid->addWidget(topic_count_, 2, 1);
    grid->addWidget(field_label(QStringLiteral("自动生成数量")), 2, 2);
    grid->addWidget(ai_count_, 2, 3);
    grid->addWidget(field_label(QStringLiteral("必须包含")), 3, 0);
    grid->addWidget(required_, 3, 1);
    grid->addWidget(field_label(QStringLiteral("禁止使用")), 3, 2);
    grid->addWidget(forbidden_, 3, 3);
    grid->addWidget(field_label(QStringLiteral("补充提示词")), 4, 0);
    grid->addWidget(custom_prompt_, 4, 1, 1, 3);
    grid->addWidget(by_filename_, 5, 1, 1, 3);

    auto* providers = new QWidget;
    build_provider_boxes(providers);
    grid->addWidget(field_label(QStringLiteral("参与生成模型")), 6, 0);
    grid->addWidget(providers, 6, 1, 1, 3);

    generate_ = styled_button(QStringLiteral("生成 AI 文案"), "primary");
    connect(generate_, &QPushButton::clicked, this, &CopywritingTab::generate_ai);
    ai_status_ = new QLabel(QStringLiteral("请先在系统设置中保存至少一个 AI 平台的 API Key。"));
    ai_status_->setWordWrap(true);
    auto* action_row = new QHBoxLayout;
    action_row->setSpacing(14);
    action_row->addWidget(generate_);
    action_row->addWidget(ai_status_, 1);
    grid->addLayout(action_row, 7, 0, 1, 4);

    ai_progress_ = new QProgressBar;
    ai_progress_->setRange(0, 100);
    ai_progress_->setValue(0);
    ai_progress_->setTextVisible(true);
    ai_progress_->setAlignment(Qt::AlignCenter);
    ai_progress_->setFormat(QStringLiteral("等待生成  0%"));
    grid->addWidget(ai_progress_, 8, 0, 1, 4);
    // The empty row 9 takes any spare height, which keeps rows 0 to 8 packed at the top.
    grid->setRowStretch(9, 1);
    return page;
}

// Adds one box for each provider preset. A box is enabled and checked from the api_key_saved flag
// as it stands during construction; the configuration is read here without asking for the key
// itself.
void CopywritingTab::build_provider_boxes(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(18);
    for (const AiProviderPreset& preset : ai_provider_presets()) {
        const Json config = store_.settings().ai_copywriting_config(preset.id);
        const bool saved = json::get_bool(config, "api_key_saved", false);
        const QString model = json::get_string(config, "model").trimmed();
        auto* box = new QCheckBox(saved ? preset.short_name
                                        : preset.short_name + QStringLiteral("（未配置）"));
        // The label may carry a suffix, so the id and the plain name are kept as properties.
        // ai_inputs, load_ai_inputs and generate_ai identify a box by the id, and the status line
        // shows the short name.
        box->setProperty("provider", preset.id);
        box->setProperty("short_name", preset.short_name);
        box->setEnabled(saved);
        box->setChecked(saved);
        box->setToolTip(QStringLiteral("模型：") +
                        (model.isEmpty() ? QStringLiteral("未配置") : model));
        layout->addWidget(box);
        provider_boxes_.append(box);
    }
    layout->addStretch(1);
}

// Sits outside the stacked pages, so the write rule and the pool buttons stay visible in all three
// modes.
QWidget* CopywritingTab::build_pool_controls() {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    strategy_ = new QComboBox;
    strategy_->addItems(STRATEGIES);
    strategy_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    auto* add = styled_button(QStringLiteral("新增一条"));
    auto* remove = styled_button(QStringLiteral("删除选中"));
    auto* clear = styled_button(QStringLiteral("清空"));
    auto* export_button = styled_button(QStringLiteral("导出"));
    connect(add, &QPushButton::clicked, this, &CopywritingTab::add_copywriting_row);
    connect(remove, &QPushButton::clicked, this, &CopywritingTab::remove_copywriting_rows);
    connect(clear, &QPushButton::clicked, this, &CopywritingTab::clear_copywriting_pool);
    connect(export_button, &QPushButton::clicked, this, &CopywritingTab::export_copywriting_pool);
    layout->addWidget(new QLabel(QStringLiteral("写入规则")));
    layout->addWidget(strategy_);
    layout->addStretch(1);
    layout->addWidget(add);
    layout->addWidget(remove);
    layout->addWidget(clear);
    layout->addWidget(export_button);
    return row;
}

// ---- mode ----

QString CopywritingTab::copywriting_mode() const {
    // The group is exclusive and starts with button 0 checked, so when neither of these two is
    // checked the mode is manual.
    if (mode_buttons_[1]->isChecked()) return MODE_IMPORT;
    if (mode_buttons_[2]->isChecked()) return MODE_AI;
    return MODE_MANUAL;
}

void CopywritingTab::set_copywriting_mode(const QString& mode) {
    // Any text other than the import and AI names, an empty one included, selects manual.
    const int index = mode == MODE_IMPORT ? 1 : mode == MODE_AI ? 2 : 0;
    mode_buttons_[index]->setChecked(true);
    // setChecked emits nothing when the button is already checked, so the page is refreshed here
    // in that case too.
    update_copywriting_mode();
}

void CopywritingTab::update_copywriting_mode() {
    // checkedId is -1 when no button is checked; max turns that into page 0 rather than an index
    // before the start of PAGE_HEIGHTS.
    const int index = std::max(0, modes_->checkedId());
    pages_->setCurrentIndex(index);
    pages_->setFixedHeight(PAGE_HEIGHTS[index]);
}

QPushButton* CopywritingTab::mode_button(int index) const {
    return index >= 0 && index < 3 ? mode_buttons_[index] : nullptr;
}

// ---- pool table ----

QList<CopywritingItem> CopywritingTab::copywriting_items_from_table() const {
    QList<CopywritingItem> items;
    for (int row = 0; row < table_->rowCount(); ++row) {
        CopywritingItem item;
        item.caption = cell_text(table_, row, CAPTION);
        item.topic = cell_text(table_, row, TOPIC);
        item.account = cell_text(table_, row, ACCOUNT);
        item.video = cell_text(table_, row, VIDEO);
        item.source = cell_text(table_, row, SOURCE);
        // Skipped rows close up, so a list position is not a row number: if row 1 of three is
        // blank, the second item comes from row 2.
        if (item.usable()) items.append(item);
    }
    return items;
}

// Replaces the whole pool, manual edits included. Going through zero rows drops the old cells
// first, and each new cell gets an item even when its field is empty.
void CopywritingTab::set_copywriting_items(const QList<CopywritingItem>& items) {
    table_->setRowCount(0);
    table_->setRowCount(items.size());
    for (int row = 0; row < items.size(); ++row) {
        const CopywritingItem& item = items[row];
        // Must list the fields in the order of the Column enum, as the index is used as the
        // column.
        const QString fields[COLUMN_COUNT] = {item.caption, item.topic, item.account, item.video,
                                              item.source};
        for (int c = 0; c < COLUMN_COUNT; ++c)
            table_->setItem(row, c, new QTableWidgetItem(fields[c]));
    }
}

void CopywritingTab::import_copywriting() {
    const QString path = dialogs::open_file(this, QStringLiteral("导入文案与话题"), QString(),
                                            QStringLiteral("文案文件 (*.xlsx *.csv *.txt)"));
    if (path.isEmpty()) return;
    QList<CopywritingItem> items;
    try {
        // The table is changed only after the load has returned, so a file that fails leaves the
        // current pool in place.
        items = load_copywriting_file(path);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("导入失败"), e.message());
        return;
    } catch (const std::exception& e) {
        // Reached by exceptions that are not an Error; what() is a byte string, decoded here as
        // UTF-8.
        dialogs::warning(this, QStringLiteral("导入失败"), QString::fromUtf8(e.what()));
        return;
    }
    set_copywriting_items(items);
    import_status_->setText(QStringLiteral("已导入 %1 条：%2，可在下方继续修改。")
                                .arg(items.size())
                                .arg(QFileInfo(path).fileName()));
}

void CopywritingTab::add_copywriting_row() {
    const int row = table_->rowCount();
    table_->insertRow(row);
    // The new row has no caption or topic yet, so copywriting_items_from_table leaves it out until
    // one of them is filled in.
    for (int c = 0; c < SOURCE; ++c) table_->setItem(row, c, new QTableWidgetItem(QString()));
    table_->setItem(row, SOURCE, new QTableWidgetItem(QStringLiteral("手动新增")));
    table_->setCurrentCell(row, CAPTION);
    table_->scrollToItem(table_->item(row, CAPTION));
}

void CopywritingTab::remove_copywriting_rows() {
    // The selection holds one index per cell, so a row with several selected cells would be
    // removed more than once. The set keeps each row number once and in ascending order.
    std::set<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedIndexes()) {
        rows.insert(index.row());
    }
    // Goes from the highest row down so the remaining numbers stay valid: with rows 1 and 3
    // selected, removing 1 first would turn row 3 into row 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) table_->removeRow(*it);
}

void CopywritingTab::clear_copywriting_pool() {
    // Dropping the rows keeps the header labels, which QTableWidget::clear would remove as well.
    table_->setRowCount(0);
}

void CopywritingTab::export_copywriting_pool() {
    // Exports the table as it reads now, trimmed and without unusable rows, so the reported count
    // can be lower than the number of rows shown.
    const QList<CopywritingItem> items = copywriting_items_from_table();
    if (items.isEmpty()) {
        dialogs::warning(this, QStringLiteral("没有内容"),
                         QStringLiteral("文案池中没有可导出的内容。"));
        return;
    }
    QString path =
        dialogs::save_file(this, QStringLiteral("导出文案池"), QStringLiteral("小红书文案池.xlsx"),
                           QStringLiteral("Excel (*.xlsx)"));
    if (path.isEmpty()) return;
    // Only an .xlsx name can be imported again.
    if (!path.endsWith(QStringLiteral(".xlsx"), Qt::CaseInsensitive))
        path += QStringLiteral(".xlsx");
    // By now "pool.csv" has become "pool.csv.xlsx", while "POOL.XLSX" is kept, as the check
    // ignores case.
    try {
        export_copywriting_xlsx(path, items);
    } catch (const Error& e) {
        dialogs::warning(this, QStringLiteral("导出失败"), e.message());
        return;
    } catch (const std::exception& e) {
        dialogs::warning(this, QStringLiteral("导出失败"), QString::fromUtf8(e.what()));
        return;
    }
    dialogs::information(this, QStringLiteral("导出完成"),
                         QStringLiteral("已导出 %1 条：%2").arg(items.size()).arg(path));
}

// ---- manual texts and write rule ----

QString CopywritingTab::title_text() const {
    return title_->text().trimmed();
}
QString CopywritingTab::caption_text() const {
    // Trims the ends only; line breaks inside the caption stay.
    return caption_->toPlainText().trimmed();
}
QString CopywritingTab::topic_text() const {
    return topic_->toPlainText().trimmed();
}

void CopywritingTab::set_manual_texts(const QString& title, const QString& caption,
                                      const QString& topic) {
    title_->setText(title);
    caption_->setPlainText(caption);
    topic_->setPlainText(topic);
}

QString CopywritingTab::strategy_text() const {
    return strategy_->currentText();
}

void CopywritingTab::set_strategy_text(const QString& text) {
    // An unknown rule deals in order, which is the first entry.
    strategy_->setCurrentIndex(std::max(0, strategy_->findText(text)));
}

// ---- AI form ----

Json CopywritingTab::ai_inputs() const {
    // The list holds the ids of boxes both enabled and checked and may be empty. load_ai_inputs
    // reads an empty list as no model chosen, unlike a missing one. The keys below must match
    // those it looks up.
    Json providers = Json::array();
    for (const QCheckBox* box : provider_boxes_) {
        if (box->isEnabled() && box->isChecked()) {
            providers.push_back(json::str(box->property("provider").toString()));
        }
    }
    return Json{{"theme", json::str(theme_->text().trimmed())},
                {"audience", json::str(audience_->text().trimmed())},
                {"tone", json::str(tone_->currentText().trimmed())},
                {"length", length_->value()},
                {"topic_count", topic_count_->value()},
                {"required_words", json::str(required_->text().trimmed())},
                {"forbidden_words", json::str(forbidden_->text().trimmed())},
                {"custom_prompt", json::str(custom_prompt_->text().trimmed())},
                {"by_filename", by_filename_->isChecked()},
                {"providers", providers}};
}

void CopywritingTab::load_ai_inputs(const Json& saved) {
    // Supplies the value for each key that the saved record lacks, so an incomplete record still
    // fills the whole form.
    const Json fresh = fresh_ai_copywriting_inputs();
    auto text = [&](const char* key) {
        return json::get_string(saved, key, json::get_string(fresh, key));
    };
    theme_->setText(text("theme"));
    audience_->setText(text("audience"));
    // A saved tone that is not among the entries gives -1 and is replaced by the default tone.
    const int tone = tone_->findText(text("tone").trimmed());
    tone_->setCurrentIndex(tone >= 0 ? tone : tone_->findText(json::get_string(fresh, "tone")));
    // A saved 900 becomes 500 and a saved 5 becomes 20; 100 applies when neither record has a
    // length.
    length_->setValue(std::clamp(
        json::whole_number_or(saved, "length", json::whole_number_or(fresh, "length", 100)), 20,
        500));
    topic_count_->setValue(std::clamp(
        json::whole_number_or(saved, "topic_count", json::whole_number_or(fresh, "topic_count", 3)),
        1, 10));
    required_->setText(text("required_words"));
    forbidden_->setText(text("forbidden_words"));
    custom_prompt_->setText(text("custom_prompt"));
    by_filename_->setChecked(
        json::get_bool(saved, "by_filename", json::get_bool(fresh, "by_filename", true)));

    // The checks run left to right, so at() is reached only once the key is known to exist.
    const bool has_list =
        saved.is_object() && saved.contains("providers") && saved.at("providers").is_array();
    QStringList listed;
    if (has_list) {
        for (const Json& id : saved.at("providers"))
            listed << json::to_qstring(id).trimmed().toLower();
    }
    // Without a list each enabled box is checked; with an empty list none is. A disabled box stays
    // unchecked even when its id is listed.
    for (QCheckBox* box : provider_boxes_) {
        box->setChecked(box->isEnabled() &&
                        (!has_list || listed.contains(box->property("provider").toString())));
    }
}

void CopywritingTab::set_material_files(const QStringList& files) {
    // The order matters: generate_ai builds the file names from this list in sequence. The text
    // set below is for display, and the count sent to the worker comes from the list.
    material_files_ = files;
    ai_count_->setText(QStringLiteral("%1 条（由素材自动确定）").arg(files.size()));
}

bool CopywritingTab::ai_running() const {
    // Reports the flag, not the thread: it drops as soon as an outcome is handled, which can be
    // before the thread has ended.
    return generating_;
}

void CopywritingTab::generate_ai() {
    if (generating_) return;
    QList<const QCheckBox*> chosen;
    for (const QCheckBox* box : provider_boxes_) {
        if (box->isEnabled() && box->isChecked()) chosen.append(box);
    }
    // Shared by two exits: no box is checked, or none of the checked providers yields a key.
    const auto no_model = [this] {
        dialogs::warning(this, QStringLiteral("未选择可用模型"),
                         QStringLiteral("请先在系统设置保存 API Key，并勾选至少一个模型。"));
    };
    if (chosen.isEmpty()) return no_model();
    if (material_files_.isEmpty()) {
        dialogs::warning(this, QStringLiteral("尚未选择素材"),
                         QStringLiteral("请先完成第 3 步素材选择。"));
        return;
    }

    AiWorkerParameters parameters;
    AiGenerationParams& g = parameters.generation;
    g.theme = theme_->text();
    g.audience = audience_->text();
    g.tone = tone_->currentText();
    g.count = material_files_.size();
    g.length = length_->value();
    g.topic_count = topic_count_->value();
    g.required_words = required_->text();
    g.forbidden_words = forbidden_->text();
    g.custom_prompt = custom_prompt_->text();
    // One name per material in the same order, so the number of names equals g.count: three files
    // give a count of 3 and three names. With the box unchecked video_names keeps its default.
    if (by_filename_->isChecked()) {
        QStringList names;
        for (const QString& file : material_files_) names << final_component(file);
        g.video_names = names;
    }

    // Keys are revealed only here and travel in the worker's parameters alone.
    QList<AiModelConfig> configs;
    // Filled in step with configs, so the status line names only the providers that take part.
    QStringList names;
    for (const QCheckBox* box : chosen) {
        const QString provider = box->property("provider").toString();
        AiModelConfig config =
            AiModelConfig::from_json(store_.settings().ai_copywriting_config(provider, true));
        // A box is enabled by a saved flag, whereas this tests the revealed key itself. A provider
        // with a blank key is passed over and the others still run.
        if (config.api_key.trimmed().isEmpty()) continue;
        configs.append(std::move(config));
        names << box->property("short_name").toString();
    }
    if (configs.isEmpty()) return no_model();

    // Set only after the last early return, so a refused start leaves the button usable.
    generating_ = true;
    // The material list can be replaced during the run; the result line has to compare with the
    // count at the start.
    generating_files_ = material_files_.size();
    generate_->setEnabled(false);
    ai_status_->setText(QStringLiteral("正在由 %1 平均分批生成；单模型失败会自动转交可用模型。")
                            .arg(names.join(QStringLiteral("、"))));
    show_ai_progress(1, QStringLiteral("正在准备生成任务"));

    // The parameters and configs are moved into the worker and must not be read below. The tab is
    // its parent, which is why the destructor has to detach a worker that still runs.
    worker_ = new AiCopywritingWorker(std::move(parameters), this, std::move(configs));
    connect(worker_, &AiCopywritingWorker::progress, this, &CopywritingTab::show_ai_progress);
    connect(worker_, &AiCopywritingWorker::succeeded, this, &CopywritingTab::ai_succeeded);
    connect(worker_, &AiCopywritingWorker::failed, this, &CopywritingTab::ai_failed);
    // QThread emits finished from the ending thread; naming this as the context runs the lambda in
    // the tab's thread, where widgets may be touched.
    connect(worker_, &QThread::finished, this, [this] {
        // Both outcomes arrive before this; an ended thread without one frees the button too.
        generating_ = false;
        generate_->setEnabled(true);
    });
    connect(worker_, &QThread::finished, worker_, &QObject::deleteLater);
    worker_->start();
}

// The bar's text is set by hand, so value and format must change together. The last percent sign
// in the pattern is literal: a percent of 40 ends the text with "40%".
void CopywritingTab::show_ai_progress(int percent, const QString& text) {
    ai_progress_->setValue(percent);
    ai_progress_->setFormat(QStringLiteral("%1  %2%").arg(text).arg(percent));
}

// Replaces the pool, including rows edited while the worker ran. With 8 items for 10 materials the
// bar reads "8/10".
void CopywritingTab::ai_succeeded(const QList<CopywritingItem>& items) {
    set_copywriting_items(items);
    generating_ = false;
    generate_->setEnabled(true);
    ai_progress_->setValue(100);
    ai_progress_->setFormat(
        QStringLiteral("生成完成 %1/%2 条  100%").arg(items.size()).arg(generating_files_));
    ai_status_->setText(QStringLiteral("AI 文案已按素材顺序写入文案池，可继续修改后生成任务表。"));
}

// Leaves the pool table alone, so earlier rows survive a failed run. The bar keeps its last value
// and only its text changes, and the button is freed before the dialog is opened.
void CopywritingTab::ai_failed(const QString& message) {
    generating_ = false;
    generate_->setEnabled(true);
    ai_progress_->setFormat(QStringLiteral("生成失败"));
    ai_status_->setText(QStringLiteral("生成失败，请检查接口配置；失败内容不会写入任务表。"));
    dialogs::warning(this, QStringLiteral("AI 文案生成失败"), message);
}

}  // namespace chenglan
