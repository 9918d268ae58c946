/*
 * Checks the per-task records the store keeps beside the settings: progress, published counts per
 * day, the last error and the batch a task belongs to. Tests drive them through task_book() and
 * mostly compare the saved file, because the stored form matters as much as the returned value.
 * Progress and errors are keyed by the task's file name, daily counts by that name with an
 * optional "::" and account, and each batch member holds a full copy of its batch. Changes are
 * normally saved at once; in_one_save holds the writing back until its outermost call ends.
 */
#include <QDate>
#include <QFileInfo>
#include <QRegularExpression>

#include "store_fixture.h"
#include "support/time_format.h"

namespace chenglan::testing {
namespace {

// ---- progress ----

using ProgressTest = StoreTest;

TEST_F(ProgressTest, StoredIndicesAreFilteredForTheCaller) {
    // The lists hold duplicates, a negative index, fractions, text and null, and the stored
    // published 9 does not match the list. Reading has to sort this out without trusting the
    // stored count.
    write_config(QByteArray(R"({"task_progress": {
        "a.xlsx": {"published": 9, "total": 10, "completed": [2, 0, 5, -1, 2, 1.5, "1", 1, 1.0, null]},
        "b.xlsx": {"completed": [0, 1, 5]},
        "c.xlsx": {"total": 10, "completed": [4]},
        "d.xlsx": {"total": "x", "completed": "broken"}}})"));
    auto store = open();

    // With a total from the caller, indices at or above it are dropped: a.xlsx asked with 3 gives
    // 0, 1, 2 and loses 5. A snapshot uses the stored total instead, so 5 stays. Without a stored
    // total the number of indices is used: b.xlsx has 0, 1 and 5 and so a total of 3, yet 5 is
    // kept.
    const struct {
        const char* task;
        bool snapshot;
        int total_asked;
        QList<int> completed;
        int total;
    } cases[] = {
        {"a.xlsx", false, 3, {0, 1, 2}, 3},    {"a.xlsx", false, 0, {}, 0},
        {"a.xlsx", true, 0, {0, 1, 2, 5}, 10}, {"b.xlsx", true, 0, {0, 1, 5}, 3},
        {"c.xlsx", true, 0, {4}, 10},          {"d.xlsx", true, 0, {}, 0},
        {"missing.xlsx", false, 5, {}, 5},     {"missing.xlsx", true, 0, {}, 0},
    };
    for (const auto& c : cases) {
        const QString task = QString::fromUtf8(c.task);
        const TaskProgress p = c.snapshot ? store->task_book().task_progress_snapshot(task)
                                          : store->task_book().task_progress(task, c.total_asked);
        EXPECT_EQ(p.completed, c.completed) << c.task << (c.snapshot ? " snapshot" : "");
        // The published count is worked out from the filtered list, so the two cannot disagree.
        EXPECT_EQ(p.published, c.completed.size()) << c.task;
        EXPECT_EQ(p.total, c.total) << c.task << (c.snapshot ? " snapshot" : "");
    }
}

TEST_F(ProgressTest, SetKeepsIndicesInsideTheTaskSortedAndOnce) {
    auto store = open();
    // With a total of 4 the valid indices are 0 to 3. So 4, 9 and -2 are dropped and the second 1
    // is merged, which leaves 1 and 3 and a published count of 2.
    store->task_book().set_task_progress(QStringLiteral("a.xlsx"), {4, 1, 3, 1, -2, 9}, 4);
    EXPECT_EQ(file_doc()["task_progress"]["a.xlsx"],
              Json::parse(R"({"published": 2, "total": 4, "completed": [1, 3]})"));

    // A reset keeps the entry, with an empty list and the new total, instead of removing it.
    store->task_book().reset_task_progress(QStringLiteral("a.xlsx"), 6);
    EXPECT_EQ(file_doc()["task_progress"]["a.xlsx"],
              Json::parse(R"({"published": 0, "total": 6, "completed": []})"));
}

TEST_F(ProgressTest, DeleteRemovesProgressAndTheTasksOwnDailyCountsOnly) {
    const QString today = timefmt::today();
    Json doc = Json::parse(
        R"({"task_progress": {"a.xlsx": {"completed": [0]}, "a.xlsx2": {"completed": [0]}}})");
    // The first three keys belong to a.xlsx. The others merely begin with the same letters, so a
    // plain prefix match would delete counts of other tasks; the name must be the whole key or be
    // followed by "::".
    for (const char* key :
         {"a.xlsx", "a.xlsx::甲", "a.xlsx::乙", "a.xlsx2", "a.xlsx2::甲", "a.xlsx甲"}) {
        doc["task_daily_counts"][key] = {{"date", today.toStdString()}, {"published", 1}};
    }
    write_config(doc);
    auto store = open();
    store->task_book().delete_task_progress(QStringLiteral("a.xlsx"));

    const Json saved = file_doc();
    EXPECT_FALSE(saved["task_progress"].contains("a.xlsx"));
    EXPECT_TRUE(saved["task_progress"].contains("a.xlsx2"));
    std::vector<std::string> daily;
    for (auto it = saved["task_daily_counts"].begin(); it != saved["task_daily_counts"].end();
         ++it) {
        daily.push_back(it.key());
    }
    EXPECT_EQ(daily, (std::vector<std::string>{"a.xlsx2", "a.xlsx2::甲", "a.xlsx甲"}));
}

// ---- daily counts ----

using DailyTest = StoreTest;

TEST_F(DailyTest, CountsBelongToTheLocalDay) {
    const std::string today = timefmt::today().toStdString();
    // The same form as the stored date, so the entry differs from one of today in the day alone.
    const std::string yesterday =
        QDate::currentDate().addDays(-1).toString(QStringLiteral("yyyy-MM-dd")).toStdString();
    Json doc = Json::object();
    doc["task_daily_counts"]["old.xlsx"] = {{"date", yesterday}, {"published", 7}};
    doc["task_daily_counts"]["now.xlsx::甲"] = {{"date", today}, {"published", 4}};
    doc["task_daily_counts"]["bad.xlsx"] = "x";
    doc["task_daily_counts"]["neg.xlsx"] = {{"date", today}, {"published", -5}};
    write_config(doc);
    auto store = open();

    // The seed is used only when there is no usable entry for the task and account. An entry from
    // an earlier day is usable but outdated, so it restarts at 0.
    const struct {
        const char* task;
        int seed;
        const char* account;
        int count;
        int stored;
    } cases[] = {
        {"old.xlsx", 3, "", 0, 0},      // yesterday's count restarts; the seed is not used
        {"now.xlsx", 0, " 甲 ", 4, 4},  // the account name is trimmed into the key
        {"new.xlsx", 3, "", 3, 3},      // never stored: the seed
        {"new2.xlsx", -2, "乙", 0, 0},  // a negative seed counts as 0
        {"bad.xlsx", 2, "", 2, 2},      // an entry that is not an object is replaced
        {"neg.xlsx", 0, "", 0, -5},     // read as at least 0, left as stored
    };
    for (const auto& c : cases) {
        const QString account = QString::fromUtf8(c.account);
        EXPECT_EQ(
            store->task_book().task_daily_published(QString::fromUtf8(c.task), c.seed, account),
            c.count)
            << c.task;
        // Rebuilds the key the store is expected to use: the bare task name for a blank account,
        // otherwise both parts joined, as in now.xlsx::甲 for the account " 甲 ".
        const std::string key =
            std::string(c.task) +
            (account.trimmed().isEmpty() ? "" : "::" + account.trimmed().toStdString());
        // Asking for the count also writes. After the call old.xlsx has today's date with 0, and
        // new.xlsx, which had no entry, is stored with its seed 3.
        const Json entry = file_doc()["task_daily_counts"][key];
        EXPECT_EQ(entry["date"], today) << key;
        EXPECT_EQ(entry["published"], c.stored) << key;
    }
}

TEST_F(DailyTest, AddAndReset) {
    auto store = open();
    EXPECT_EQ(store->task_book().add_task_daily_published(QStringLiteral("a.xlsx"), 1,
                                                          QStringLiteral("甲")),
              1);
    EXPECT_EQ(store->task_book().add_task_daily_published(QStringLiteral("a.xlsx"), 2,
                                                          QStringLiteral("甲")),
              3);
    // A negative amount adds nothing: the count stays at 3 and does not drop to 0.
    EXPECT_EQ(store->task_book().add_task_daily_published(QStringLiteral("a.xlsx"), -4,
                                                          QStringLiteral("甲")),
              3);
    EXPECT_EQ(store->task_book().task_daily_published(QStringLiteral("a.xlsx")),
              0);  // the bare key is its own
    EXPECT_EQ(file_doc()["task_daily_counts"]["a.xlsx::甲"]["published"], 3);

    // The reset stores a 0 for today instead of deleting the entry. If it were deleted, the seed 5
    // in the next call would be returned.
    store->task_book().reset_task_daily_published(QStringLiteral("a.xlsx"), QStringLiteral("甲"));
    EXPECT_EQ(
        store->task_book().task_daily_published(QStringLiteral("a.xlsx"), 5, QStringLiteral("甲")),
        0);
    EXPECT_EQ(file_doc()["task_daily_counts"]["a.xlsx::甲"]["date"],
              timefmt::today().toStdString());
}

// ---- errors ----

using TaskErrorTest = StoreTest;

TEST_F(TaskErrorTest, MissingFieldsTakeTheirDefaults) {
    auto store = open();
    // A task without an error gives an empty object, not null.
    EXPECT_EQ(store->task_book().task_error(QStringLiteral("a.xlsx")), Json::object());

    const double before = timefmt::now_seconds();
    // A blank reason is replaced like a missing one, the row given as text becomes the number 7,
    // and the unknown field is dropped.
    store->task_book().set_task_error(QStringLiteral("a.xlsx"),
                                      Json::parse(R"({"reason": "  ", "row": "7", "extra": 1})"));
    Json stored = file_doc()["task_errors"]["a.xlsx"];
    // The time of saving differs on every run, so it is checked on its own, with a second of
    // slack, and then removed to let the rest be compared exactly.
    EXPECT_GE(stored["updated_at"].get<double>(), before - 1);
    stored.erase("updated_at");
    EXPECT_EQ(
        stored,
        Json::parse(
            R"({"stage": "任务执行", "reason": "未知异常", "advice": "", "row": 7, "media": ""})"));

    store->task_book().set_task_error(
        QStringLiteral("b.xlsx"),
        Json::parse(
            R"({"stage": "上传", "reason": "超时", "advice": "重试", "row": 3, "media": "v.mp4"})"));
    const Json b = store->task_book().task_error(QStringLiteral("b.xlsx"));
    EXPECT_EQ(b["stage"], "上传");
    EXPECT_EQ(b["media"], "v.mp4");

    // Just this task's entry goes; the other error has to stay.
    store->task_book().clear_task_error(QStringLiteral("a.xlsx"));
    EXPECT_FALSE(file_doc()["task_errors"].contains("a.xlsx"));
    EXPECT_TRUE(file_doc()["task_errors"].contains("b.xlsx"));
}

// ---- batches ----

using BatchTest = StoreTest;

// Contains an option with an unfamiliar name and a nested value, so the tests notice if settings
// are filtered or flattened instead of being stored whole.
const Json SETTINGS = Json::parse(R"({"interval_minutes": 5, "未来的选项": {"x": 1}})");

TEST_F(BatchTest, RegisterGivesEveryMemberItsOwnCopy) {
    auto store = open();
    // The blank file name and the second a.xlsx are left out, a switch count of 0 becomes 1, and
    // the accounts are trimmed with empty ones dropped.
    store->task_book().register_task_batch(
        QStringLiteral(" 春季 "),
        {QStringLiteral("a.xlsx"), QStringLiteral(" "), QStringLiteral("b.xlsx"),
         QStringLiteral("a.xlsx")},
        QStringLiteral("间隔发布"), 0, SETTINGS,
        {QStringLiteral(" 甲 "), QString(), QStringLiteral("乙")});
    const Json batches = file_doc()["task_batches"];
    ASSERT_EQ(batches.size(), 2u);
    const Json& a = batches["a.xlsx"];
    // The id is 13 digits, a dash and the first member's name. The digits change between runs, so
    // only their form is checked.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{13}-a\\.xlsx$"))
                    .match(qs(a["batch_id"]))
                    .hasMatch())
        << a["batch_id"];
    EXPECT_EQ(a["batch_name"], "春季");
    EXPECT_EQ(a["members"], Json::parse(R"(["a.xlsx", "b.xlsx"])"));
    EXPECT_EQ(a["mode"], "间隔发布");
    EXPECT_EQ(a["switch_count"], 1);
    EXPECT_EQ(a["position"], 0);
    EXPECT_EQ(a["accounts"], Json::parse(R"(["甲", "乙"])"));
    EXPECT_EQ(a["settings"], SETTINGS);
    // The copies differ in their position, counted from 0 in the cleaned member list; the id they
    // share ties them together.
    EXPECT_EQ(batches["b.xlsx"]["position"], 1);
    EXPECT_EQ(batches["b.xlsx"]["batch_id"], a["batch_id"]);
}

TEST_F(BatchTest, RegisterWithOnlyBlankNamesStoresNothing) {
    auto store = open();
    store->task_book().register_task_batch(QStringLiteral("x"), {QString(), QStringLiteral("  ")},
                                           QStringLiteral("顺序发布"), 1);
    // With no member left after cleaning there is no save at all, so the file is not even created.
    EXPECT_FALSE(QFileInfo::exists(config_path()));
    EXPECT_EQ(store->document()["task_batches"], Json::object());
}

TEST_F(BatchTest, ModeIsNormalised) {
    auto store = open();
    // Just the exact text for interval mode is kept. Anything else becomes 顺序发布, even the same
    // words with a blank in front, since the mode is not trimmed as names are. Each round
    // registers a.xlsx again and thereby replaces its entry.
    const struct {
        const char* given;
        const char* stored;
    } cases[] = {{"间隔发布", "间隔发布"},
                 {"顺序发布", "顺序发布"},
                 {" 间隔发布", "顺序发布"},
                 {"", "顺序发布"}};
    for (const auto& c : cases) {
        store->task_book().register_task_batch(QStringLiteral("b"), {QStringLiteral("a.xlsx")},
                                               QString::fromUtf8(c.given), 2);
        EXPECT_EQ(store->task_book().task_batch(QStringLiteral("a.xlsx"))["mode"], c.stored)
            << c.given;
    }
}

TEST_F(BatchTest, UpdateReachesEveryMemberOfTheBatch) {
    auto store = open();
    store->task_book().register_task_batch(
        QStringLiteral("春季"), {QStringLiteral("a.xlsx"), QStringLiteral("b.xlsx")},
        QStringLiteral("顺序发布"), 1, Json::object(), {QStringLiteral("甲")});
    store->task_book().register_task_batch(QStringLiteral("别的"), {QStringLiteral("c.xlsx")},
                                           QStringLiteral("顺序发布"), 1);

    // The call names the second member, yet the whole batch has to change, and the returned list
    // gives the members that were updated. The count -3 is raised to 1 and the new name is
    // trimmed.
    const QStringList updated = store->task_book().update_task_batch_settings(
        QStringLiteral("b.xlsx"), SETTINGS, QStringLiteral("间隔发布"), -3,
        QStringLiteral(" 夏季 "));
    EXPECT_EQ(updated, (QStringList{QStringLiteral("a.xlsx"), QStringLiteral("b.xlsx")}));
    const Json batches = file_doc()["task_batches"];
    for (const char* task : {"a.xlsx", "b.xlsx"}) {
        EXPECT_EQ(batches[task]["settings"], SETTINGS) << task;
        EXPECT_EQ(batches[task]["mode"], "间隔发布") << task;
        EXPECT_EQ(batches[task]["switch_count"], 1) << task;
        EXPECT_EQ(batches[task]["batch_name"], "夏季") << task;
        // Accounts are not part of this call, so those given at registration must survive.
        EXPECT_EQ(batches[task]["accounts"], Json::array({"甲"})) << task;
    }
    EXPECT_EQ(batches["c.xlsx"]["batch_name"], "别的");
    EXPECT_EQ(batches["c.xlsx"]["settings"], Json::object());

    // Without a name the stored one stays.
    store->task_book().update_task_batch_settings(QStringLiteral("a.xlsx"), Json::object(),
                                                  QString(), 2);
    // Changed through a.xlsx and read through b.xlsx, so the kept name is seen on the other member
    // as well.
    EXPECT_EQ(store->task_book().task_batch(QStringLiteral("b.xlsx"))["batch_name"], "夏季");
}

TEST_F(BatchTest, UpdateOfAnUnknownTaskCreatesAOneMemberBatch) {
    auto store = open();
    // Without a usable name the batch takes the file name minus its last extension: 春.季.xlsx gives
    // 春.季, not 春. A blank name counts as none.
    const struct {
        const char* task;
        std::optional<QString> name;
        const char* stored_name;
    } cases[] = {
        {"春.季.xlsx", std::nullopt, "春.季"},
        {"b.xlsx", QStringLiteral("  "), "b"},
        {"c.xlsx", QStringLiteral(" 任务 "), "任务"},
    };
    for (const auto& c : cases) {
        const QString task = QString::fromUtf8(c.task);
        EXPECT_EQ(store->task_book().update_task_batch_settings(
                      task, SETTINGS, QStringLiteral("间隔发布"), 4, c.name),
                  QStringList{task});
        Json entry = file_doc()["task_batches"][c.task];
        EXPECT_TRUE(qs(entry["batch_id"]).endsWith(QLatin1Char('-') + task)) << c.task;
        entry.erase("batch_id");
        // The comparison covers the whole entry, so it also shows that a batch made this way has
        // no accounts field.
        Json expected = {{"batch_name", c.stored_name},
                         {"members", Json::array({c.task})},
                         {"mode", "间隔发布"},
                         {"switch_count", 4},
                         {"position", 0},
                         {"settings", SETTINGS}};
        EXPECT_EQ(entry, expected) << c.task;
    }
}

TEST_F(BatchTest, DeletingAMemberLeavesTheOthersConsistent) {
    auto store = open();
    store->task_book().register_task_batch(
        QStringLiteral("春季"),
        {QStringLiteral("a.xlsx"), QStringLiteral("b.xlsx"), QStringLiteral("c.xlsx")},
        QStringLiteral("顺序发布"), 1);
    store->task_book().register_task_batch(QStringLiteral("别的"),
                                           {QStringLiteral("d.xlsx"), QStringLiteral("a.xlsx2")},
                                           QStringLiteral("顺序发布"), 1);
    // The remaining members need shorter lists and new positions: b.xlsx moves from 1 to 0 and
    // c.xlsx from 2 to 1. The second batch has a member called a.xlsx2, which must not be taken
    // for a.xlsx.
    store->task_book().delete_task_batch_member(QStringLiteral("a.xlsx"));

    const Json batches = file_doc()["task_batches"];
    EXPECT_FALSE(batches.contains("a.xlsx"));
    for (const char* task : {"b.xlsx", "c.xlsx"}) {
        EXPECT_EQ(batches[task]["members"], Json::parse(R"(["b.xlsx", "c.xlsx"])")) << task;
    }
    EXPECT_EQ(batches["b.xlsx"]["position"], 0);
    EXPECT_EQ(batches["c.xlsx"]["position"], 1);
    EXPECT_EQ(batches["d.xlsx"]["members"], Json::parse(R"(["d.xlsx", "a.xlsx2"])"));

    store->task_book().delete_task_batch_member(QStringLiteral("missing.xlsx"));
    EXPECT_EQ(store->task_book().task_batch(QStringLiteral("missing.xlsx")), Json::object());
    // Deleting an unknown task changes nothing: b.xlsx, c.xlsx, d.xlsx and a.xlsx2 are still
    // there.
    EXPECT_EQ(file_doc()["task_batches"].size(), 4u);
}

TEST_F(ProgressTest, ManyChangesInOneSave) {
    auto store = open();
    // This first save creates the file, so the bytes taken next are a real state to compare with
    // while the block runs.
    store->task_book().set_task_progress(QStringLiteral("a.xlsx"), {0}, 3);
    const QByteArray before = file_bytes();
    store->config_document().in_one_save([&] {
        store->task_book().set_task_progress(QStringLiteral("a.xlsx"), {0, 1}, 3);
        store->task_book().add_task_daily_published(QStringLiteral("a.xlsx"), 2,
                                                    QStringLiteral("甲"));
        // Nested: still one save, at the very end.
        store->config_document().in_one_save(
            [&] { store->task_book().set_task_progress(QStringLiteral("b.xlsx"), {2}, 3); });
        // The inner block has already ended here. Had it saved on its own, b.xlsx would be in the
        // file by now.
        EXPECT_EQ(file_bytes(), before) << "nothing written in between";
    });
    // A new store reads the file, which proves that the changes of both the outer and the inner
    // block were written in the end.
    auto reopened = open();
    EXPECT_EQ(reopened->task_book().task_progress(QStringLiteral("a.xlsx"), 3).completed,
              (QList<int>{0, 1}));
    EXPECT_EQ(reopened->task_book().task_progress(QStringLiteral("b.xlsx"), 3).completed,
              QList<int>{2});
    EXPECT_EQ(reopened->task_book().published_today(QStringLiteral("a.xlsx"), QStringLiteral("甲")),
              2);

    // A failure inside still writes what was changed before it.
    EXPECT_THROW(store->config_document().in_one_save([&] {
        // This change is made before the throw, so it must be saved. The error itself still has to
        // reach the caller, which gets both the save and the exception.
        store->task_book().set_task_progress(QStringLiteral("c.xlsx"), {1}, 3);
        throw Error(QStringLiteral("中途失败"));
    }),
                 Error);
    EXPECT_EQ(open()->task_book().task_progress(QStringLiteral("c.xlsx"), 3).completed,
              QList<int>{1});
}

}  // namespace
}  // namespace chenglan::testing
