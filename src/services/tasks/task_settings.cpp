/*
 * Builds the JSON record that a new task starts from, and turns such a record into the default
 * cell texts of generated rows. The fresh record embeds the copywriting inputs as a nested object,
 * so both functions together define its starting shape. Reading goes through two small helpers
 * that tolerate missing keys and values of another kind, so a partial record still yields an entry
 * for each column.
 */
#include "services/tasks/task_settings.h"

#include <QDate>

namespace chenglan {

// The first entry is also the text that a fresh record stores under "declaration".
const QStringList AUTHOR_DECLARATIONS = {QStringLiteral("不声明"), QStringLiteral("声明原创")};
// The first tone is the one fresh copywriting inputs start with; changing its wording here leaves
// the literal below as it was.
const QStringList AI_COPYWRITING_TONES = {QStringLiteral("自然真诚"), QStringLiteral("种草推荐"),
                                          QStringLiteral("专业可信"), QStringLiteral("轻松幽默"),
                                          QStringLiteral("简洁直接")};

// Providers keep the order they are given in; with no argument the array is empty, which is what a
// fresh task record gets.
Json fresh_ai_copywriting_inputs(const QStringList& configured_providers) {
    Json providers = Json::array();
    for (const QString& p : configured_providers) providers.push_back(json::str(p));
    return Json{{"theme", ""},          {"audience", ""},        {"tone", "自然真诚"},
                {"length", 100},        {"topic_count", 3},      {"required_words", ""},
                {"forbidden_words", ""}, {"custom_prompt", ""},  {"by_filename", true},
                {"providers", providers}};
}

// The start date is the day after `today`, so on the last day of a month it is the first of the
// next. An invalid date gives an empty text.
Json fresh_task_settings(const QDate& today) {
    return Json{
        {"source_type", "local"},
        {"source_label", "本地电脑素材"},
        {"source_folder", ""},
        {"cloud_items", Json::array()},
        {"cloud_task_ids", Json::array()},
        {"content_mode", "视频"},
        {"horizontal_cover", ""},
        {"vertical_cover", ""},
        {"caption", ""},
        {"title", ""},
        {"topic", ""},
        {"copy_mode", "手动统一"},
        {"copywriting_pool", Json::array()},
        {"copywriting_strategy", "顺序循环"},
        {"ai_copywriting", fresh_ai_copywriting_inputs()},
        {"mount", "不挂载"},
        {"mount_value", ""},
        {"hotspot", ""},
        {"location", ""},
        {"group_chat", ""},
        {"pk_cover", false},
        {"account_publish_mode", "顺序发布"},
        {"switch_count", 1},
        {"publish_mode", "立即发布"},
        {"timed_hour_counts", Json::object()},
        {"timed_start_date", json::str(today.addDays(1).toString(QStringLiteral("yyyy-MM-dd")))},
        {"daily_count", 5},
        {"interval", "30-50"},
        {"delete_after_publish", false},
        {"collection_enabled", false},
        {"collection_name", ""},
        {"declaration", "不声明"},
    };
}

// Any stored value as the text a cell would show; absent or null is empty.
static QString text_of(const Json& settings, const char* key, const QString& fallback = QString()) {
    if (!settings.is_object()) return fallback;
    auto it = settings.find(key);
    // The fallback covers only a missing key or null: a stored "" is returned as it is. A number
    // or boolean comes back as its JSON text, so 5 reads as "5".
    if (it == settings.end() || it->is_null()) return fallback;
    if (it->is_string()) return json::to_qstring(*it);
    return QString::fromStdString(it->dump());
}

static bool flag_of(const Json& settings, const char* key) {
    // contains() has to come first, because operator[] on a const object requires the key to
    // exist. Only a JSON true counts; 1 and "true" read as off.
    return settings.is_object() && settings.contains(key) && settings[key].is_boolean() &&
           settings[key].get<bool>();
}

QMap<QString, QString> defaults_from_settings(const Json& settings) {
    // QMap sorts by key, so iterating the result does not give the column order.
    QMap<QString, QString> d;
    d[QStringLiteral("视频/图片描述")] = text_of(settings, "caption");
    d[QStringLiteral("视频/图片标题")] = text_of(settings, "title");
    d[QStringLiteral("视频/图片话题")] = text_of(settings, "topic");
    d[QStringLiteral("发布时间")] = text_of(settings, "publish_mode", QStringLiteral("立即发布"));
    d[QStringLiteral("PK封面")] = flag_of(settings, "pk_cover") ? QStringLiteral("打开") : QStringLiteral("关闭");
    // The name is passed on only while the switch is on; a name left in the record after switching
    // off has no effect.
    d[QStringLiteral("加入合集")] =
        flag_of(settings, "collection_enabled") ? text_of(settings, "collection_name") : QString();
    d[QStringLiteral("添加地点")] = text_of(settings, "location");
    d[QStringLiteral("添加群聊")] = text_of(settings, "group_chat");
    d[QStringLiteral("声明原创")] = text_of(settings, "declaration", QStringLiteral("不声明"));
    // A constant, the one entry here that does not depend on the record.
    d[QStringLiteral("发布类型")] = QStringLiteral("本地发布");
    return d;
}

}  // namespace chenglan
