/*
 * Checks the timing rules as plain functions, without a workbook. An hour plan is normalised to a
 * count per hour, each count becomes minutes of that hour, and the schedule walks the days from
 * those to a list of slots, which are then handed to one account's rows. The functions that depend
 * on the present moment get a fixed one, so the expected slots hold on any day. Interval parsing,
 * column defaults and the reading of row indices are tested on their own.
 */
#include <gtest/gtest.h>

#include "services/tasks/publish_timing.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"

using namespace chenglan;

namespace {
// Late enough in the morning that a 09:01 slot is already past on the first day, so plans with
// hour 9 begin using it on March 2.
const QDateTime kNow(QDate(2025, 3, 1), QTime(10, 30));

// Gives the message of the Error thrown, or an empty string when nothing is thrown. Other
// exception types pass through and fail the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}
}  // namespace

TEST(PublishInterval, ParsesTheOperatorsTexts) {
    // Bounds given in the wrong order are swapped and each is capped at 86400, so "100000-5"
    // becomes 5 to 86400. Digits too long for an integer end at the cap as well. Text without a
    // usable number, a lone "-5" included, falls back to 30 to 50.
    struct Case {
        const char* text;
        PublishInterval expected;
    } cases[] = {
        {"30", {30, 30}},        {"50-30", {30, 50}},      {"30 至 50", {30, 50}},
        {"30～50", {30, 50}},    {"30~50", {30, 50}},      {" 30 - 50 ", {30, 50}},
        {"", {30, 50}},          {"abc", {30, 50}},        {"100000-5", {5, 86400}},
        {"３０-５０", {30, 50}}, {"30--50", {30, 50}},     {"-5", {30, 50}},
        {"99999999999999999999", {86400, 86400}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_publish_interval(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}

TEST(HourPlan, NormalisesMapsAndLists) {
    // Keys are trimmed and counts may be text. "24" and "x" name no hour and are dropped, and a
    // negative count becomes 0. The sum, 2 + 3 = 5, shows that the dropped counts did not end up
    // under another hour.
    auto counts = normalize_timed_hour_counts(Json::parse(R"({"9": 2, " 14 ": "3", "24": 5, "x": 1, "3": -4})"));
    EXPECT_EQ(counts[9], 2);
    EXPECT_EQ(counts[14], 3);
    EXPECT_EQ(counts[3], 0);
    int total = 0;
    for (int c : counts) total += c;
    EXPECT_EQ(total, 5);

    // In a list the position is the hour, so entry 1 sets 01:00, while entry 25 lies past the last
    // hour, 23.
    Json list = Json::array();
    for (int i = 0; i < 30; ++i) list.push_back(i == 1 || i == 25 ? 4 : 0);
    counts = normalize_timed_hour_counts(list);
    EXPECT_EQ(counts[1], 4);
    EXPECT_EQ(normalize_timed_hour_counts(Json("text"))[0], 0);
}

TEST(HourPlan, MinutesOfAnHour) {
    // The hour is split evenly and rounded down, with the first slot at minute 1 instead of 0. For
    // 7 the steps of 60/7 give 0, 8, 17, 25, 34, 42 and 51, and the 0 becomes 1. Zero and negative
    // counts give no minutes.
    struct Case {
        int count;
        QList<int> minutes;
    } cases[] = {
        {0, {}},           {1, {1}},               {2, {1, 30}},
        {3, {1, 20, 40}},  {5, {1, 12, 24, 36, 48}}, {7, {1, 8, 17, 25, 34, 42, 51}},
        {12, {1, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}}, {-3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(timed_minutes_for_hour(c.count), c.minutes) << c.count;
    // Thirty is the most an hour can take: the step is 2 minutes, from 1, 2, 4 up to 58. With 31
    // the second slot would round down to minute 1, which the first one already has.
    const QList<int> thirty = timed_minutes_for_hour(30);
    EXPECT_EQ(thirty.size(), 30);
    EXPECT_EQ(thirty[1], 2);
    EXPECT_EQ(thirty.last(), 58);
    EXPECT_EQ(error_of([] { timed_minutes_for_hour(31); }),
              QStringLiteral("同一时刻最多设置 30 条，避免生成重复分钟。"));
}

TEST(Schedule, WalksDaysHoursAndMinutesInsideTheWindow) {
    // A slot needs some lead time, not merely to lie in the future: from 10:30, 12:01 is 91
    // minutes ahead and is passed over, while 13:01, at 151 minutes, is used. With no items the
    // result is an empty list and not an error.
    struct Case {
        const char* plan;
        int items;
        QStringList slots;
    } cases[] = {
        {R"({"9": 1, "14": 2})", 5,
         {"2025-03-01 14:01", "2025-03-01 14:30", "2025-03-02 09:01", "2025-03-02 14:01",
          "2025-03-02 14:30"}},
        {R"({"12": 1, "13": 1})", 3, {"2025-03-01 13:01", "2025-03-02 12:01", "2025-03-02 13:01"}},
        {R"({"3": 1})", 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_timed_publish_schedule(Json::parse(c.plan), c.items, kNow), c.slots) << c.plan;
    }
}

TEST(Schedule, Errors) {
    // In the first case 03:01 is already past on March 1, so one slot a day from March 2 to March
    // 15 makes 14, too few for 20 items. March 15 is also the last start date allowed, today plus
    // 14 days, and the third case asks for the day after it.
    struct Case {
        const char* plan;
        int items;
        const char* start;
        const char* message;
    } cases[] = {
        {R"({"3": 1})", 20, "",
         "当前时刻数量在未来 14 天只能安排 14 条，少于待发布的 20 条；请增加时刻发送数量。"},
        {R"({})", 1, "", "定时发布至少要在一个时刻填写发送数量。"},
        {R"({"9": 1})", 1, "2025-03-16", "定时发布起始日期不能晚于 2025-03-15。"},
        {R"({"9": 1})", 1, "2025-02-28", "定时发布起始日期不能早于今天。"},
        {R"({"9": 1})", 1, "03/01/2025", "定时发布起始日期格式无效，应为 YYYY-MM-DD。"},
        {R"({"20": 31})", 1, "", "同一时刻最多设置 30 条，避免生成重复分钟。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] {
                      build_timed_publish_schedule(Json::parse(c.plan), c.items, kNow,
                                                   QString::fromUtf8(c.start));
                  }),
                  QString::fromUtf8(c.message))
            << c.plan << " " << c.start;
    }
    // A start date given with a time uses its date.
    EXPECT_EQ(build_timed_publish_schedule(Json::parse(R"({"9": 1})"), 1, kNow,
                                           QStringLiteral("2025-03-05 00:00:00")),
              QStringList{QStringLiteral("2025-03-05 09:01")});
}

namespace {
TaskRow row(const char* account, const char* time, int index) {
    return TaskRow::from_json(
        Json{{"小红书昵称", account}, {"发布时间", time}, {TASK_ROW_INDEX_KEY, index}});
}
QString time_of(const TaskRow& row) {
    return row.text(QStringLiteral("发布时间"));
}
}  // namespace

// Each row takes the slot at its position among the account's rows, counting finished rows and
// rows with a time of their own. Here 甲 has rows 0, 2, 3 and 4 at positions 0 to 3, so row 3 gets
// slots[2], 2025-03-02 09:01, and row 4 gets slots[3], 14:01 that day. The spaces around the
// account and the mode are ignored.
TEST(ApplyTiming, TimedModeFillsOnlyPlaceholdersAtTheirAccountPositions) {
    const QList<TaskRow> rows = {row("甲", "定时发布", 0), row("乙", "定时发布", 1),
                                 row("甲", "2025-03-09 08:00", 2), row(" 甲 ", "定时发布", 3),
                                 row("甲", "2025-03-01 09:00:00", 4)};
    const Json settings = {{"publish_mode", " 定时发布 "},
                           {"timed_hour_counts", {{"14", 2}, {"9", 1}}}};
    const QList<TaskRow> out = apply_task_publish_timing(rows, QStringLiteral("甲"), settings, {0}, kNow);
    // Four is the number of all of 甲's rows, not of the two that need a time. A shorter schedule
    // would have no slot for the last position.
    const QStringList slots = build_timed_publish_schedule(settings["timed_hour_counts"], 4, kNow);
    EXPECT_EQ(time_of(out[0]), QStringLiteral("定时发布")) << "completed rows are untouched";
    EXPECT_EQ(time_of(out[1]), QStringLiteral("定时发布")) << "another account's row";
    EXPECT_EQ(time_of(out[2]), QStringLiteral("2025-03-09 08:00")) << "a slot stays";
    EXPECT_EQ(time_of(out[3]), slots[2]);
    EXPECT_EQ(time_of(out[4]), slots[3]) << "a time with seconds is a placeholder";
    EXPECT_EQ(time_of(rows[3]), QStringLiteral("定时发布")) << "originals unchanged";
}

TEST(ApplyTiming, ImmediateModesOverwritePendingRowsAndUnknownModesChangeNothing) {
    const QList<TaskRow> rows = {row("甲", "2025-03-09 08:00", 0), row("甲", "定时发布", 1),
                                 row("乙", "定时发布", 2)};
    auto out = apply_task_publish_timing(rows, QStringLiteral("甲"), {{"publish_mode", "立即发布"}},
                                         {1}, kNow);
    // Unlike timed mode, this replaces a time already set. Row 1 is left alone as completed and
    // row 2 as another account's.
    EXPECT_EQ(time_of(out[0]), QStringLiteral("立即发布"));
    EXPECT_EQ(time_of(out[1]), QStringLiteral("定时发布"));
    EXPECT_EQ(time_of(out[2]), QStringLiteral("定时发布"));
    out =
        apply_task_publish_timing(rows, QStringLiteral("甲"), {{"publish_mode", "别的"}}, {}, kNow);
    EXPECT_EQ(out, rows);
    // Timed mode with no placeholder builds no schedule, so even an empty plan cannot fail.
    out = apply_task_publish_timing({rows[0]}, QStringLiteral("甲"), {{"publish_mode", "定时发布"}},
                                    {}, kNow);
    EXPECT_EQ(time_of(out[0]), QStringLiteral("2025-03-09 08:00"));
}

TEST(TaskSettings, ColumnDefaults) {
    auto d = defaults_from_settings(Json{{"collection_enabled", false}, {"collection_name", "合集A"},
                                          {"pk_cover", true}, {"source_type", "cloud"}});
    // The collection name counts only while its switch is on, so the column is blank despite the
    // name given.
    EXPECT_EQ(d[QStringLiteral("加入合集")], QString());
    EXPECT_EQ(d[QStringLiteral("PK封面")], QStringLiteral("打开"));
    EXPECT_EQ(d[QStringLiteral("发布时间")], QStringLiteral("立即发布"));
    EXPECT_EQ(d[QStringLiteral("声明原创")], QStringLiteral("不声明"));
    // The source type given above does not reach this column, which stays at local publishing.
    EXPECT_EQ(d[QStringLiteral("发布类型")], QStringLiteral("本地发布"));
    d = defaults_from_settings(Json{{"collection_enabled", true}, {"collection_name", "合集A"},
                                    {"publish_mode", "定时发布"}, {"declaration", "声明原创"},
                                    {"caption", "描述"}, {"location", "上海"}});
    EXPECT_EQ(d[QStringLiteral("加入合集")], QStringLiteral("合集A"));
    EXPECT_EQ(d[QStringLiteral("PK封面")], QStringLiteral("关闭"));
    EXPECT_EQ(d[QStringLiteral("发布时间")], QStringLiteral("定时发布"));
    EXPECT_EQ(d[QStringLiteral("视频/图片描述")], QStringLiteral("描述"));
    EXPECT_EQ(d.size(), 10);
    const Json fresh = fresh_task_settings(QDate(2025, 3, 1));
    // New settings start timed publishing on the day after the date passed in.
    EXPECT_EQ(fresh["timed_start_date"], "2025-03-02");
    EXPECT_EQ(fresh["ai_copywriting"]["tone"], "自然真诚");
}

TEST(TaskRowIndex, OnlyWholeNumbersNameARow) {
    // The 4 passed in below is the fallback, used for a fraction, for text that is no number, for
    // null and for a missing key. A whole number is accepted as integer, float or text, and a
    // negative one becomes 0 instead of the fallback.
    struct Case {
        Json value;
        int expected;
    } cases[] = {{7, 7}, {7.0, 7}, {2.5, 4}, {"2", 2}, {"x", 4}, {-3, 0}, {nullptr, 4}};
    for (const auto& c : cases) {
        EXPECT_EQ(task_row_index_of(TaskRow::from_json(Json{{TASK_ROW_INDEX_KEY, c.value}}), 4),
                  c.expected)
            << c.value.dump();
    }
    EXPECT_EQ(task_row_index_of(TaskRow::from_json(Json{{"小红书昵称", "甲"}}), 4), 4);
}
