/*
 * Builds the four tabs of task-wide publishing settings and converts them to and from one JSON
 * record. The constructor creates the widgets, collect_settings() reads them into a record, and
 * load_edit_settings() writes a record back, using a fresh record's values for what is missing.
 * Keys with no widget travel through unseen_, so a load followed by a collect keeps them. The two
 * update methods keep the timed panel, the daily count and the summary in step with the publish
 * mode and the hour boxes, and they need the rules tab to be built first.
 */
#include "app/publish_settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/copywriting_tab.h"
#include "services/tasks/task_settings.h"

namespace chenglan {

namespace {

// The text is also the stored value: it fills the combo box, is compared with the current entry
// and goes into the record. Records saved under another wording would no longer match an entry in
// choose().
const QString kTimed = QStringLiteral("定时发布");
// The constructor, the load and the collect all loop over this list, so a key added here is
// carried through all three. The fresh record must contain it, since it is read there through a
// const Json.
const char* const kUnseenKeys[] = {"horizontal_cover", "vertical_cover", "mount", "mount_value",
                                   "hotspot"};

QLabel* note_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setObjectName(QStringLiteral("muted"));
    label->setWordWrap(true);
    return label;
}

// The area takes ownership of content, and being resizable it stretches content to its own width.
QScrollArea* scrolling(QWidget* content) {
    auto* area = new QScrollArea;
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setWidget(content);
    return area;
}

QComboBox* choice(const QStringList& entries) {
    auto* box = new QComboBox;
    box->addItems(entries);
    return box;
}

// Keeps the current entry when the saved text is none of the box's.
void choose(QComboBox* box, const QString& text) {
    // findText compares the whole text with its case by default and gives -1 when nothing matches.
    const int at = box->findText(text);
    if (at >= 0) box->setCurrentIndex(at);
}

// A saved value, or the fresh record's when the key is absent or of another kind.
QString text_or(const Json& record, const char* key, const Json& fresh) {
    return json::get_string(record, key, json::to_qstring(fresh[key]));
}

// The fallback is evaluated on every call, even when the record has the key, so the fresh record
// must hold a real boolean there: get<bool>() throws on another type.
bool flag_or(const Json& record, const char* key, const Json& fresh) {
    return json::get_bool(record, key, fresh[key].get<bool>());
}

// The saved count of one hour: under the hour's decimal text, else by position in a list.
int saved_hour_count(const Json& plan, int hour) {
    // Stays null when the plan has no entry for the hour, which the check below turns into 0.
    const Json* value = nullptr;
    if (plan.is_object()) {
        const auto it = plan.find(QString::number(hour).toStdString());
        if (it != plan.end()) value = &*it;
    } else if (plan.is_array() && hour < int(plan.size())) {
        // The size test above bounds the index: a list of 10 counts covers hours 0 to 9, and hour
        // 10 onwards count as 0.
        value = &plan[size_t(hour)];
    }
    qint64 n = 0;
    if (!value || !json::as_whole_number(*value, &n)) return 0;
    // Clamped to the range of the hour boxes while still 64 bits wide, so the narrowing to int
    // cannot wrap. A saved 45 becomes 30 and -2 becomes 0.
    return int(qBound<qint64>(0, n, 30));
}

}  // namespace

PublishSettingsPage::PublishSettingsPage(JsonStore& store, const QDate& today, QWidget* parent)
    : QWidget(parent), today_(today) {
    const Json fresh = fresh_task_settings(today_);
    unseen_ = Json::object();
    for (const char* key : kUnseenKeys) unseen_[key] = fresh[key];

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* heading = new QLabel(QStringLiteral("配置发布参数"));
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    layout->addWidget(
        note_label(QStringLiteral("设置项将先写入任务表格，生成后仍可以在 Excel 中逐条修改。")));

    // Created without a parent; addTab() below hands it to tabs_, which in turn joins this page
    // through the layout.
    copywriting_ = new CopywritingTab(store);
    tabs_ = new QTabWidget;
    tabs_->addTab(build_content_tab(), QStringLiteral("内容参数"));
    tabs_->addTab(copywriting_, QStringLiteral("文案与话题"));  // scrolls by itself
    tabs_->addTab(build_location_tab(), QStringLiteral("位置设置"));
    tabs_->addTab(scrolling(build_rules_tab()), QStringLiteral("发布规则"));
    layout->addWidget(tabs_, 1);

    // Has to follow build_rules_tab(), which creates the combo box, panel and spin boxes read
    // here. A new page starts on the first publish mode, so this call hides the timed panel.
    update_publish_mode_options();
}

QWidget* PublishSettingsPage::build_content_tab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setContentsMargins(18, 18, 18, 18);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    content_mode_ = choice({QStringLiteral("视频"), QStringLiteral("图文")});
    form->addRow(QStringLiteral("内容发布模式"), content_mode_);
    return page;
}

QWidget* PublishSettingsPage::build_location_tab() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(18, 18, 18, 18);
    auto* form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    location_ = new QLineEdit;
    location_->setPlaceholderText(QStringLiteral("可选：填写小红书发布页可搜索到的地点名称"));
    group_chat_ = new QLineEdit;
    group_chat_->setPlaceholderText(QStringLiteral("可选：填写当前账号已有的小红书群聊名称"));
    pk_cover_ = new QCheckBox(QStringLiteral("开启 PK 封面"));
    form->addRow(QStringLiteral("添加地点"), location_);
    form->addRow(QStringLiteral("添加群聊"), group_chat_);
    form->addRow(QStringLiteral("PK 封面"), pk_cover_);
    layout->addLayout(form);
    layout->addWidget(note_label(
        QStringLiteral("地点名称会在 小红书创作服务平台 "
                       "的位置候选中精确选择；没有候选时停止该条任务，不会用相似地点替代。")));
    layout->addStretch(1);
    return page;
}

// The hour boxes and the start date get their starting values before their signals are connected.
// The summary slot loops over all 24 boxes and writes to summary_, which is created after them, so
// a signal during construction would reach null pointers.
QWidget* PublishSettingsPage::build_rules_tab() {
    auto* page = new QWidget;
    auto* form = new QFormLayout(page);
    form->setContentsMargins(18, 18, 18, 18);
    form->setVerticalSpacing(12);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    account_mode_ = choice({QStringLiteral("顺序发布"), QStringLiteral("间隔发布")});
    form->addRow(QStringLiteral("账号发布模式"), account_mode_);
    switch_count_ = new QSpinBox;
    switch_count_->setRange(1, 99);
    switch_count_->setValue(1);
    switch_count_->setSuffix(QStringLiteral(" 条后切换账号"));
    form->addRow(QStringLiteral("间隔发布数量"), switch_count_);
    connect(account_mode_, &QComboBox::currentTextChanged, this, [this](const QString& mode) {
        switch_count_->setEnabled(mode == QStringLiteral("间隔发布"));
    });
    // The combo box took its first entry before the connection was made, so the slot has not run
    // and the starting state is set by hand.
    switch_count_->setEnabled(false);

    publish_mode_ = choice({QStringLiteral("立即发布"), kTimed, QStringLiteral("监控发布")});
    form->addRow(QStringLiteral("视频发布模式"), publish_mode_);
    connect(publish_mode_, &QComboBox::currentTextChanged, this,
            &PublishSettingsPage::update_publish_mode_options);

    timed_panel_ = new QGroupBox(QStringLiteral("定时发布 · 基于时刻"));
    auto* timed = new QVBoxLayout(timed_panel_);
    auto* date_row = new QHBoxLayout;
    date_row->addWidget(new QLabel(QStringLiteral("起始日期")));
    start_date_ = new QDateEdit;
    start_date_->setCalendarPopup(true);
    start_date_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    // Both ends can be chosen, and load_edit_settings() clamps a saved date to the same range.
    // With today at 1 May the range is 1 to 15 May and the default below is 2 May.
    start_date_->setDateRange(today_, today_.addDays(14));
    start_date_->setDate(today_.addDays(1));
    start_date_->setMinimumWidth(200);
    date_row->addWidget(start_date_);
    date_row->addStretch(1);
    timed->addLayout(date_row);
    timed->addWidget(
        note_label(QStringLiteral("先选择排期起始日期，再填写每个时刻每天需要发布的数量。生成表格时"
                                  "会把具体日期和时间写入每条视频；"
                                  "当天排满后自动按相同时间轴顺延到下一天。")));
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    for (int hour = 0; hour < 24; ++hour) {
        auto* cell = new QHBoxLayout;
        cell->addWidget(new QLabel(QStringLiteral("%1点").arg(hour, 2, 10, QLatin1Char('0'))));
        auto* box = new QSpinBox;
        box->setRange(0, 30);
        box->setFixedWidth(108);
        // The shared padding leaves a 108 px box too little room for "不发" or "30 条".
        box->setStyleSheet(QStringLiteral("QSpinBox { padding-left: 6px; padding-right: 2px; }"));
        // Qt shows this text in place of number and suffix while the value is at the minimum, here
        // 0.
        box->setSpecialValueText(QStringLiteral("不发"));
        box->setSuffix(QStringLiteral(" 条"));
        connect(box, qOverload<int>(&QSpinBox::valueChanged), this,
                &PublishSettingsPage::update_timed_schedule_summary);
        // The index is the hour itself; collect_settings() and load_edit_settings() rely on that.
        hours_[size_t(hour)] = box;
        cell->addWidget(box);
        // Six cells to a row: hour 13 lands in row 2, column 1, both counted from 0.
        grid->addLayout(cell, hour / 6, hour % 6);
    }
    timed->addLayout(grid);
    summary_ = note_label(QString());
    timed->addWidget(summary_);
    connect(start_date_, &QDateEdit::dateChanged, this,
            &PublishSettingsPage::update_timed_schedule_summary);
    form->addRow(timed_panel_);

    daily_count_ = new QSpinBox;
    daily_count_->setRange(1, 99);
    daily_count_->setValue(5);
    form->addRow(QStringLiteral("每账号每天发布"), daily_count_);
    interval_ = new QLineEdit(QStringLiteral("30-50"));
    form->addRow(QStringLiteral("视频发布间隔（秒）"), interval_);
    delete_after_ = new QCheckBox(QStringLiteral("发布成功后删除素材文件夹内对应的视频"));
    delete_after_->setToolTip(
        QStringLiteral("仅在创作者中心确认发布成功后删除该条源视频；关闭时保留原文件。"));
    form->addRow(QStringLiteral("素材处理"), delete_after_);
    collection_enabled_ = new QCheckBox(QStringLiteral("开启添加合集"));
    form->addRow(QStringLiteral("添加合集"), collection_enabled_);
    collection_name_ = new QLineEdit;
    collection_name_->setPlaceholderText(QStringLiteral("填写创作者中心已有的合集名称"));
    // Matches the unchecked box above. toggled fires only on a change, so the first state has to
    // be set here.
    collection_name_->setEnabled(false);
    connect(collection_enabled_, &QCheckBox::toggled, collection_name_, &QWidget::setEnabled);
    form->addRow(QStringLiteral("合集名称"), collection_name_);
    declaration_ = choice({QStringLiteral("不声明"), QStringLiteral("声明原创")});
    form->addRow(QStringLiteral("原创声明"), declaration_);
    return page;
}

// In timed mode the day's count comes from the hour boxes, so the manual field is locked and the
// summary call writes a total above 0 into it. Leaving timed mode unlocks the field but keeps that
// number.
void PublishSettingsPage::update_publish_mode_options() {
    const bool timed = publish_mode_->currentText() == kTimed;
    timed_panel_->setVisible(timed);
    daily_count_->setEnabled(!timed);
    update_timed_schedule_summary();
}

void PublishSettingsPage::update_timed_schedule_summary() {
    int total = 0;
    for (const QSpinBox* box : hours_) total += box->value();
    if (total > 0) {
        summary_->setText(
            QStringLiteral(
                "从 %1 开始，每账号每天计划 %2 条；生成表格时自动写入每条视频的具体发布时间。")
                .arg(start_date_->date().toString(QStringLiteral("yyyy-MM-dd")))
                .arg(total));
        // The field stops at 99, while 24 hours of 30 can add up to 720. The summary text shows
        // the full total; PublishTaskDialog::generate() turns down a timed plan above 99.
        if (publish_mode_->currentText() == kTimed) daily_count_->setValue(qMin(99, total));
    } else {
        summary_->setText(QStringLiteral("每天计划 0 条；请至少设置一个时刻。"));
    }
}

// Reads the widgets as they stand and rejects nothing. Names, location and interval are trimmed
// here, so later code can test them with a plain isEmpty().
Json PublishSettingsPage::collect_settings() const {
    Json r = Json::object();
    r["content_mode"] = json::str(content_mode_->currentText());
    for (const char* key : kUnseenKeys) r[key] = unseen_[key];
    r["caption"] = json::str(copywriting_->caption_text());
    r["title"] = json::str(copywriting_->title_text());
    r["topic"] = json::str(copywriting_->topic_text());
    r["copy_mode"] = json::str(copywriting_->copywriting_mode());
    Json pool = Json::array();
    for (const CopywritingItem& item : copywriting_->copywriting_items_from_table()) {
        pool.push_back(item.to_json());
    }
    r["copywriting_pool"] = pool;
    r["copywriting_strategy"] = json::str(copywriting_->strategy_text());
    r["ai_copywriting"] = copywriting_->ai_inputs();
    r["location"] = json::str(location_->text().trimmed());
    r["group_chat"] = json::str(group_chat_->text().trimmed());
    r["pk_cover"] = pk_cover_->isChecked();
    r["account_publish_mode"] = json::str(account_mode_->currentText());
    r["switch_count"] = switch_count_->value();
    r["publish_mode"] = json::str(publish_mode_->currentText());
    Json plan = Json::object();
    for (int hour = 0; hour < 24; ++hour) {
        const int count = hours_[size_t(hour)]->value();
        // Keys are the hour's decimal text without padding, and hours at 0 are left out: 2 videos
        // at nine and 3 at eighteen give just the keys 9 and 18. saved_hour_count() reads a
        // missing key as 0 again.
        if (count > 0) plan[QString::number(hour).toStdString()] = count;
    }
    r["timed_hour_counts"] = plan;
    r["timed_start_date"] = json::str(start_date_->date().toString(QStringLiteral("yyyy-MM-dd")));
    r["daily_count"] = daily_count_->value();
    r["interval"] = json::str(interval_->text().trimmed());
    r["delete_after_publish"] = delete_after_->isChecked();
    r["collection_enabled"] = collection_enabled_->isChecked();
    r["collection_name"] = json::str(collection_name_->text().trimmed());
    r["declaration"] = json::str(declaration_->currentText());
    return r;
}

// Supplies the two settings the batch entry itself carries. The dialog lays the saved settings
// over this base, so these values count only where the settings lack them.
Json PublishSettingsPage::infer_edit_settings(const Json& batch) {
    Json base = Json::object();
    const QString mode = json::get_string(batch, "mode");
    base["account_publish_mode"] = json::str(mode.isEmpty() ? QStringLiteral("顺序发布") : mode);
    base["switch_count"] = json::whole_number_or(batch, "switch_count", 1);
    return base;
}

void PublishSettingsPage::load_edit_settings(const Json& record) {
    const Json fresh = fresh_task_settings(today_);
    for (const char* key : kUnseenKeys) {
        // contains() is tested first because reading a missing key through a const Json is not
        // allowed.
        unseen_[key] = record.is_object() && record.contains(key) ? record[key] : fresh[key];
    }
    choose(content_mode_, text_or(record, "content_mode", fresh));
    location_->setText(text_or(record, "location", fresh));
    group_chat_->setText(text_or(record, "group_chat", fresh));
    pk_cover_->setChecked(flag_or(record, "pk_cover", fresh));
    choose(account_mode_, text_or(record, "account_publish_mode", fresh));
    // A saved 0 or negative count becomes 1, and one above 99 is cut to 99 by the spin box's own
    // range.
    switch_count_->setValue(qMax(1, json::whole_number_or(record, "switch_count", 1)));
    choose(publish_mode_, text_or(record, "publish_mode", fresh));
    daily_count_->setValue(qMax(1, json::whole_number_or(record, "daily_count", 5)));
    interval_->setText(text_or(record, "interval", fresh));
    delete_after_->setChecked(flag_or(record, "delete_after_publish", fresh));
    collection_enabled_->setChecked(flag_or(record, "collection_enabled", fresh));
    collection_name_->setText(text_or(record, "collection_name", fresh));
    choose(declaration_, text_or(record, "declaration", fresh));

    copywriting_->set_copywriting_mode(text_or(record, "copy_mode", fresh));
    QList<CopywritingItem> pool;
    if (record.is_object() && record.contains("copywriting_pool") &&
        record["copywriting_pool"].is_array()) {
        for (const Json& item : record["copywriting_pool"]) {
            // Entries that are not objects are skipped, so the pool can be shorter than the saved
            // array.
            if (item.is_object()) pool.append(CopywritingItem::from_json(item));
        }
    }
    copywriting_->set_copywriting_items(pool);
    copywriting_->set_manual_texts(text_or(record, "title", fresh),
                                   text_or(record, "caption", fresh),
                                   text_or(record, "topic", fresh));
    copywriting_->set_strategy_text(text_or(record, "copywriting_strategy", fresh));
    copywriting_->load_ai_inputs(record.is_object() && record.contains("ai_copywriting")
                                     ? record["ai_copywriting"]
                                     : Json::object());

    const QDate saved = QDate::fromString(json::get_string(record, "timed_start_date"),
                                          QStringLiteral("yyyy-MM-dd"));
    // With today at 10 May, a saved 3 May becomes 10 May and a saved 30 May becomes 24 May. A
    // missing or malformed date falls back to tomorrow, as on a new page.
    const QDate start =
        saved.isValid() ? qBound(today_, saved, today_.addDays(14)) : today_.addDays(1);
    start_date_->setDate(start);
    const Json plan = record.is_object() && record.contains("timed_hour_counts")
                          ? record["timed_hour_counts"]
                          : Json::object();
    // Writes all 24 boxes, so an hour missing from the plan is reset to 0 instead of keeping an
    // earlier count.
    for (int hour = 0; hour < 24; ++hour)
        hours_[size_t(hour)]->setValue(saved_hour_count(plan, hour));
    // The combo box signals nothing when the saved mode was already current, so panel and summary
    // are refreshed by hand. In timed mode with a plan this also replaces the daily count loaded
    // above with the plan's total.
    update_publish_mode_options();
}

}  // namespace chenglan
