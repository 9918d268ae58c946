// The record store against real SQLite files: schema, filters, latest records and retries.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <cstdlib>
#include <functional>
#include <string>

#include "publish_records/publish_record_store.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// Statuses are compared as these literal texts. The raw SQL in this file spells them out again, so
// a changed text has to be changed there as well.
const QString kOk = QStringLiteral("成功");
const QString kFail = QStringLiteral("失败");

// Turns a thrown Error into its message so a test can compare the text. An empty result means that
// nothing was thrown; exceptions of other types pass through and fail the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}

// Keeps the order of the records, so comparing the result with a vector checks the sorting as well
// as the selection.
std::vector<qint64> ids_of(const std::vector<Json>& records) {
    std::vector<qint64> ids;
    for (const Json& r : records) ids.push_back(r["id"].get<qint64>());
    return ids;
}

// Runs SQL on the database directly, as an independent reader or bulk writer.
std::vector<std::vector<std::string>> raw_query(const QString& db_path, const char* sql) {
    sqlite3* db = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function that
    // returns void.
    EXPECT_EQ(sqlite3_open(db_path.toUtf8().constData(), &db), SQLITE_OK);
    std::vector<std::vector<std::string>> rows;
    // sqlite3_exec runs all the statements in the string and calls back once per result row. The
    // lambda captures nothing so that it converts to a C function pointer; the rows vector travels
    // through the void pointer instead.
    sqlite3_exec(
        db, sql,
        [](void* out, int n, char** values, char**) {
            std::vector<std::string> row;
            // SQL NULL arrives as a null pointer, from which a std::string must not be built. It
            // becomes the text "NULL", which the schema test expects for columns without a
            // default.
            for (int i = 0; i < n; ++i) row.emplace_back(values[i] ? values[i] : "NULL");
            static_cast<std::vector<std::vector<std::string>>*>(out)->push_back(row);
            // Any other value would make sqlite3_exec stop after this row.
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(db);
    return rows;
}

// One publish attempt. Task path, account and row together name the table row it belongs to, and a
// later attempt with the same three supersedes it. The pointers are UTF-8 text that is not owned
// here and must stay alive until the attempt has been added.
struct Attempt {
    const char* task_path;
    const char* account;
    int row;
    QString status;
};

// Google Test builds a new fixture for each test, so each one starts with its own directory and
// ids starting from 1.
class PublishRecordStoreTest : public ::testing::Test {
  protected:
    TempDir dir;
    // Must stay below dir, since members are initialised in order of declaration. The assets
    // folder is left for the store to create, which is why the upgrade test, writing through
    // SQLite first, has to make it by hand.
    QString db_path = dir.file(QStringLiteral("assets/publish_records.db"));

    // Fills in the columns the tests don't vary and returns the new id. A failure gets a failure
    // stage, any other status an empty one.
    qint64 add(PublishRecordStore& store, const Attempt& a, const QString& media = QString(),
               const QString& reason = QString()) {
        return store.add(QStringLiteral("任务"), QString::fromUtf8(a.task_path),
                         QString::fromUtf8(a.account), a.row, media, QStringLiteral("本地视频"),
                         a.status, a.status == kFail ? QStringLiteral("发布") : QString(), reason);
    }
};

}  // namespace

TEST_F(PublishRecordStoreTest, CreatesFolderTableAndIndexesOnce) {
    PublishRecordStore store(db_path);
    // WAL mode is recorded in the database file, so this separate connection reports it too; other
    // journal modes set by the store would not show here.
    EXPECT_EQ(raw_query(db_path, "PRAGMA journal_mode")[0][0], "wal");
    // cid, name, type, notnull, default, pk
    const auto columns = raw_query(db_path, "PRAGMA table_info(publish_records)");
    // All values are text because raw_query reads them that way. Defaults come back as SQL
    // expressions, so an empty string default shows as two quotes, while "NULL" means the column
    // has none.
    const std::vector<std::vector<std::string>> expected = {
        {"0", "id", "INTEGER", "0", "NULL", "1"},
        {"1", "task_name", "TEXT", "1", "NULL", "0"},
        {"2", "task_path", "TEXT", "1", "NULL", "0"},
        {"3", "account_name", "TEXT", "1", "NULL", "0"},
        {"4", "row_index", "INTEGER", "1", "NULL", "0"},
        {"5", "media_path", "TEXT", "1", "NULL", "0"},
        {"6", "publish_type", "TEXT", "1", "NULL", "0"},
        {"7", "status", "TEXT", "1", "NULL", "0"},
        {"8", "failure_stage", "TEXT", "1", "''", "0"},
        {"9", "failure_reason", "TEXT", "1", "''", "0"},
        {"10", "failure_advice", "TEXT", "1", "''", "0"},
        {"11", "created_at", "TEXT", "1", "NULL", "0"},
    };
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(raw_query(db_path,
                        "SELECT name, desc FROM pragma_index_xinfo("
                        "'idx_publish_records_latest') WHERE key = 1"),
              (std::vector<std::vector<std::string>>{
                  {"task_path", "0"}, {"account_name", "0"}, {"row_index", "0"}, {"id", "1"}}));
    EXPECT_EQ(raw_query(db_path,
                        "SELECT name, desc FROM pragma_index_xinfo("
                        "'idx_publish_records_status') WHERE key = 1"),
              (std::vector<std::vector<std::string>>{{"status", "0"}, {"created_at", "1"}}));

    // A second store on the same file (another process's, or the next start) keeps what is there.
    const qint64 id = add(store, {"/t.xlsx", "甲", 0, kOk});
    // The first store is still open here, so creating the schema has to tolerate both existing
    // tables and another live connection.
    PublishRecordStore again(db_path);
    EXPECT_EQ(ids_of(again.list_records()), std::vector<qint64>{id});
}

TEST_F(PublishRecordStoreTest, RecordsComeBackKeyedByColumnWithTextStoredLiterally) {
    PublishRecordStore store(db_path);
    // Pasted into an INSERT, this text would close the string literal and drop the table. Reading
    // it back unchanged below shows that it was stored as data.
    const QString hostile = QStringLiteral("甲'); DROP TABLE publish_records; --");
    // created_at holds whole seconds: a record added at 12:00:00.900 is stored as 12:00:00,
    // earlier than the moment the test began. Going back one second absorbs that.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const qint64 id =
        store.add(QStringLiteral("五月任务"), QStringLiteral("/任务/五月任务.xlsx"), hostile, 7,
                  QStringLiteral("/素材/一.mp4"), QStringLiteral("本地视频"), kFail,
                  QStringLiteral("上传"), QStringLiteral("超时\n第二行"), QStringLiteral("重试"));
    // The last argument sets created_at explicitly. The null QStrings have to be stored as empty
    // text, because their columns are NOT NULL; the checks on records[0] read them back as "".
    const qint64 dated =
        store.add(QStringLiteral("t"), QStringLiteral("/t.xlsx"), QStringLiteral("乙"), 0,
                  QString(), QStringLiteral("本地图片"), kOk, QString(), QString(), QString(),
                  QStringLiteral("2024-05-01 08:00:00"));
    EXPECT_EQ(dated, id + 1);

    const std::vector<Json> records = store.list_records();
    ASSERT_EQ(records.size(), 2u);
    // The list is ordered by descending id, not by date: the second record has the older
    // created_at and still comes first, which leaves the first one at index 1.
    const Json& r = records[1];
    std::vector<std::string> keys;
    for (const auto& item : r.items()) keys.push_back(item.key());
    // Comparing vectors also fixes the key order, which follows the table's columns. A JSON object
    // with sorted keys would begin with account_name and fail.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "task_name", "task_path", "account_name", "row_index",
                                        "media_path", "publish_type", "status", "failure_stage",
                                        "failure_reason", "failure_advice", "created_at"}));
    EXPECT_EQ(r["id"], id);
    // Checked apart from the value, since the JSON comparison with 7 would also accept the
    // floating-point number 7.0.
    EXPECT_TRUE(r["row_index"].is_number_integer());
    EXPECT_EQ(r["row_index"], 7);
    EXPECT_EQ(json::to_qstring(r["account_name"]), hostile);
    EXPECT_EQ(json::to_qstring(r["failure_reason"]), QStringLiteral("超时\n第二行"));
    EXPECT_EQ(json::to_qstring(r["failure_advice"]), QStringLiteral("重试"));
    const QString created = json::to_qstring(r["created_at"]);
    const QDateTime when = QDateTime::fromString(created, QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    ASSERT_TRUE(when.isValid()) << created.toStdString();
    EXPECT_GE(when, before);
    EXPECT_LE(when, QDateTime::currentDateTime().addSecs(1));

    EXPECT_EQ(records[0]["created_at"], "2024-05-01 08:00:00");
    EXPECT_EQ(records[0]["failure_stage"], "");
    EXPECT_EQ(records[0]["media_path"], "");
}

TEST_F(PublishRecordStoreTest, RetryableFailuresAreTheFailuresStillLatestOfTheirRow) {
    struct Case {
        const char* name;
        std::vector<Attempt> history;
        std::vector<int> expected;  // positions in `history`
    };
    // In the case about telling rows apart, each later success differs from the failure in just
    // one part: the task, then the account, then the row. If the store ignored any one of these,
    // one of the successes would supersede attempt 0 and the result would be empty.
    const std::vector<Case> cases = {
        {"failed then succeeded", {{"/a.xlsx", "甲", 0, kFail}, {"/a.xlsx", "甲", 0, kOk}}, {}},
        {"failed twice: only the newer",
         {{"/a.xlsx", "甲", 0, kFail}, {"/a.xlsx", "甲", 0, kFail}},
         {1}},
        {"succeeded then failed", {{"/a.xlsx", "甲", 0, kOk}, {"/a.xlsx", "甲", 0, kFail}}, {1}},
        {"rows are told apart by task, account and row",
         {{"/a.xlsx", "甲", 0, kFail},
          {"/b.xlsx", "甲", 0, kOk},
          {"/a.xlsx", "乙", 0, kOk},
          {"/a.xlsx", "甲", 1, kOk}},
         {0}},
        {"only successes", {{"/a.xlsx", "甲", 0, kOk}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases reuse the same tasks, accounts and rows, so in a shared database a later case
        // would supersede the attempts of an earlier one.
        TempDir own;
        PublishRecordStore store(own.file(QStringLiteral("r.db")));
        std::vector<qint64> ids;
        for (const Attempt& a : c.history) ids.push_back(add(store, a));
        std::vector<qint64> expected;
        // Cases name attempts by position because the ids are known only once the store has handed
        // them out.
        for (int i : c.expected) expected.push_back(ids[size_t(i)]);
        EXPECT_EQ(ids_of(store.retryable_failures()), expected);
    }
}

TEST_F(PublishRecordStoreTest, RetryableFailuresLimitedToGivenIds) {
    PublishRecordStore store(db_path);
    const qint64 old_failure = add(store, {"/a.xlsx", "甲", 0, kFail});
    const qint64 newer_failure = add(store, {"/a.xlsx", "甲", 0, kFail});
    const qint64 other_row = add(store, {"/a.xlsx", "甲", 1, kFail});
    const qint64 third_row = add(store, {"/a.xlsx", "甲", 2, kFail});
    const qint64 success = add(store, {"/a.xlsx", "甲", 3, kOk});

    // An empty list means no restriction. Otherwise the given ids are intersected with the
    // retryable ones: a superseded id is dropped rather than replaced by its successor, and
    // successes and unknown ids are ignored. Results come in ascending id order, not in the order
    // given, so third_row listed first still ends up last.
    const std::vector<std::pair<std::vector<qint64>, std::vector<qint64>>> cases = {
        {{}, {newer_failure, other_row, third_row}},
        {{old_failure}, {}},  // superseded by a later attempt
        {{third_row, old_failure, newer_failure}, {newer_failure, third_row}},
        {{success, 9999}, {}},
    };
    for (const auto& [given, expected] : cases) {
        // The cases have lists of different lengths, so the size is enough to tell which one
        // failed.
        EXPECT_EQ(ids_of(store.retryable_failures(given)), expected) << given.size();
    }
}

TEST_F(PublishRecordStoreTest, ListFiltersByKeywordStatusAndLimit) {
    PublishRecordStore store(db_path);
    // ids 1..5
    store.add(QStringLiteral("春季任务"), QStringLiteral("/a.xlsx"), QStringLiteral("甲号"), 0,
              QStringLiteral("/m/a_b.mp4"), QStringLiteral("本地视频"), kOk);
    // This file name differs from a_b.mp4 in a single character. The keyword "a_b" therefore finds
    // ids 2 and 1 as a LIKE pattern, but would find just id 1 if the underscore were literal.
    store.add(QStringLiteral("春季任务"), QStringLiteral("/a.xlsx"), QStringLiteral("乙号"), 1,
              QStringLiteral("/m/axb.mp4"), QStringLiteral("本地视频"), kFail,
              QStringLiteral("上传"), QStringLiteral("Upload TIMEOUT"));
    store.add(QStringLiteral("夏季任务"), QStringLiteral("/b.xlsx"), QStringLiteral("丙号"), 0,
              QStringLiteral("/m/c.jpg"), QStringLiteral("本地图片"), kFail, QStringLiteral("登录"),
              QStringLiteral("未登录 100%"));
    store.add(QStringLiteral("夏季任务"), QStringLiteral("/b.xlsx"), QStringLiteral("甲号"), 1,
              QStringLiteral("/m/d.mp4"), QStringLiteral("本地视频"), kOk);
    // The season stands here in the task path while the task name has another one, so this record
    // shows whether the path is searched.
    store.add(QStringLiteral("秋季"), QStringLiteral("/春季任务/c.xlsx"), QStringLiteral("丁号"), 0,
              QStringLiteral("/m/e.mp4"), QStringLiteral("本地视频"), kOk);

    struct Case {
        QString keyword;
        QString status;
        int limit;
        std::vector<qint64> expected;
    };
    // Expected ids run from newest to oldest. The limit applies after the filters: "号" with
    // success matches 5, 4 and 1, and a limit of 2 keeps 5 and 4. Limits below one are raised to
    // one, so 0 and -3 both return id 5. The status "全部状态" belongs to no record and has to switch
    // the filter off, just as an empty status does.
    const std::vector<Case> cases = {
        {QString(), QString(), 1000, {5, 4, 3, 2, 1}},
        {QStringLiteral("   "), QString(), 1000, {5, 4, 3, 2, 1}},
        {QStringLiteral(" 甲号 "), QString(), 1000, {4, 1}},  // account, trimmed
        {QStringLiteral("春季"), QString(), 1000, {2, 1}},    // task name, not task path
        {QStringLiteral("timeout"), QString(), 1000, {2}},    // reason, ASCII case folded
        {QStringLiteral("a_b"), QString(), 1000, {2, 1}},     // "_" is any one character
        {QStringLiteral("100%"), QString(), 1000, {3}},       // "%" is any text
        {QStringLiteral("%"), QString(), 1000, {5, 4, 3, 2, 1}},
        {QString(), kFail, 1000, {3, 2}},
        {QString(), QStringLiteral(" 成功 "), 1000, {5, 4, 1}},
        {QString(), QStringLiteral("全部状态"), 1000, {5, 4, 3, 2, 1}},
        {QStringLiteral("甲号"), kFail, 1000, {}},  // both conditions hold
        {QStringLiteral("号"), kOk, 2, {5, 4}},
        {QString(), QString(), 0, {5}},
        {QString(), QString(), -3, {5}},
        {QStringLiteral("不存在"), QString(), 1000, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(store.list_records(c.keyword, c.status, c.limit)), c.expected)
            << "keyword=" << c.keyword.toStdString() << " status=" << c.status.toStdString()
            << " limit=" << c.limit;
    }
}

TEST_F(PublishRecordStoreTest, LimitIsAtMostTenThousand) {
    PublishRecordStore store(db_path);
    // The recursive query counts from 1 to 10005 and inserts everything in one statement, hence
    // one transaction, which is far quicker than as many separate adds. The table is empty, so the
    // ids are 1 to 10005 as well.
    raw_query(
        db_path,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10005) "
        "INSERT INTO publish_records (task_name, task_path, account_name, row_index, "
        "media_path, publish_type, status, created_at) "
        "SELECT 't', '/t.xlsx', 'a', i, 'm', '本地视频', '成功', '2024-01-01 00:00:00' FROM n");
    // A request for 20000 is cut to 10000, and a call without a limit gets 1000.
    EXPECT_EQ(store.list_records(QString(), QString(), 20000).size(), 10000u);
    EXPECT_EQ(store.list_records().size(), 1000u);
    // The cut drops the oldest records: the newest id is still in front, and ids 1 to 5 are the
    // ones left out.
    EXPECT_EQ(store.list_records(QString(), QString(), 20000).front()["id"], 10005);
}

TEST_F(PublishRecordStoreTest, LatestForTaskPerAccountAndRowInRowOrder) {
    PublishRecordStore store(db_path);
    const QString tasks = dir.file(QStringLiteral("任务表格目录"));
    QDir().mkpath(tasks);
    const QString task = QDir(tasks).filePath(QStringLiteral("五月.xlsx"));
    write_file(task, "x");
    // Attempt stores bare pointers, so the UTF-8 bytes are kept in named arrays that outlive the
    // adds below.
    const QByteArray path = task.toUtf8();
    const QByteArray other = dir.file(QStringLiteral("任务表格目录/六月.xlsx")).toUtf8();

    const qint64 a1_first = add(store, {path.constData(), "甲", 1, kFail});
    const qint64 b0 = add(store, {path.constData(), "乙", 0, kFail});
    add(store, {other.constData(), "甲", 0, kOk});
    const qint64 a1_latest = add(store, {path.constData(), "甲", 1, kOk});
    const qint64 a0 = add(store, {path.constData(), "甲", 0, kFail});
    ASSERT_LT(a1_first, a1_latest);

    // Rows are ordered by row index before id: a0 has id 5 and a1_latest id 4, yet a0 comes first
    // because it is row 0. Successes are included, unlike in retryable_failures. The superseded
    // attempt and the record of the other workbook are absent.
    EXPECT_EQ(ids_of(store.latest_for_task(task)), (std::vector<qint64>{b0, a0, a1_latest}));

    // A relative path, or one with "..", names the same workbook.
    const QString previous = QDir::currentPath();
    // The working directory belongs to the whole process. Both lookups are therefore made first
    // and the directory restored before anything is checked, so that later tests don't run from
    // this temporary folder.
    ASSERT_TRUE(QDir::setCurrent(tasks));
    const auto relative = store.latest_for_task(QStringLiteral("五月.xlsx"));
    const auto dotted = store.latest_for_task(QStringLiteral("../任务表格目录/./五月.xlsx"));
    QDir::setCurrent(previous);
    EXPECT_EQ(ids_of(relative), (std::vector<qint64>{b0, a0, a1_latest}));
    EXPECT_EQ(ids_of(dotted), (std::vector<qint64>{b0, a0, a1_latest}));
    EXPECT_TRUE(store.latest_for_task(dir.file(QStringLiteral("无.xlsx"))).empty());
}

TEST_F(PublishRecordStoreTest, DeleteAndClearCountRowsAndIdsNeverComeBack) {
    PublishRecordStore store(db_path);
    const qint64 first = add(store, {"/a.xlsx", "甲", 0, kFail});
    const qint64 second = add(store, {"/a.xlsx", "甲", 1, kFail});
    const qint64 third = add(store, {"/a.xlsx", "甲", 2, kFail});

    // An empty list deletes nothing here, whereas for retryable_failures it stands for all
    // records.
    EXPECT_EQ(store.delete_records({}), 0);
    // The count is of rows actually removed: three ids are given, but 424242 does not exist, so
    // the result is 2.
    EXPECT_EQ(store.delete_records({third, first, 424242}), 2);
    EXPECT_EQ(ids_of(store.list_records()), std::vector<qint64>{second});

    const qint64 fourth = add(store, {"/a.xlsx", "甲", 3, kOk});
    // What remains is the second record and the fourth, added after the deletion.
    EXPECT_EQ(store.clear(), 2);
    EXPECT_EQ(store.clear(), 0);
    EXPECT_TRUE(store.list_records().empty());
    // Ids keep rising past the highest ever used, so an old id never names a new record.
    EXPECT_EQ(add(store, {"/a.xlsx", "甲", 0, kOk}), fourth + 1);
}

TEST_F(PublishRecordStoreTest, UnusableDatabaseFailsWithOperatorMessage) {
    // A file where the folder should be.
    write_file(dir.file(QStringLiteral("blocked")), "x");
    // The message names the folder that could not be made, not the database inside it. Creation
    // fails because a path component is a regular file.
    EXPECT_EQ(error_of([&] { PublishRecordStore(dir.file(QStringLiteral("blocked/r.db"))); }),
              QStringLiteral("无法创建发布记录目录：%1").arg(dir.file(QStringLiteral("blocked"))));

    // A file that is not a database: the error says so instead of inventing an empty store.
    const QString garbage = dir.file(QStringLiteral("garbage.db"));
    // The content must not be empty: SQLite takes a zero-length file for a new database and would
    // open it without complaint.
    write_file(garbage, QByteArray(4096, 'x'));
    const QString message = error_of([&] { PublishRecordStore store(garbage); });
    // The prefix alone is compared, leaving the wording of the detail after it open.
    EXPECT_TRUE(message.startsWith(QStringLiteral("发布记录数据库操作失败：")))
        << message.toStdString();
    // The refused file has to keep its bytes, so opening must not overwrite or recreate it.
    EXPECT_EQ(read_file(garbage), QByteArray(4096, 'x'));
}

namespace {

// The retryable failures worked out from the records themselves, the slow way.
std::vector<qint64> retryable_by_scan(const QString& db_path) {
    std::vector<qint64> ids;
    // Reads through raw_query and the records table alone, so an error in what the store keeps
    // about retryable failures cannot find its way into the expected result.
    for (const auto& row :
         raw_query(db_path,
                   "SELECT r.id FROM publish_records AS r WHERE r.status = '失败' AND r.id = "
                   "(SELECT MAX(l.id) FROM publish_records AS l WHERE l.task_path = r.task_path "
                   "AND l.account_name = r.account_name AND l.row_index = r.row_index) "
                   "ORDER BY r.id")) {
        ids.push_back(std::stoll(row[0]));
    }
    return ids;
}

}  // namespace

TEST_F(PublishRecordStoreTest, RetryableFailuresFollowEveryChangeOfTheRecords) {
    PublishRecordStore store(db_path);
    // A fixed seed makes the sequence repeat with the same C library, so a failing step number can
    // be reached again.
    std::srand(20240501);
    const char* paths[] = {"/a.xlsx", "/b.xlsx"};
    const char* accounts[] = {"甲", "乙"};
    // Two paths, two accounts and three rows make 12 combinations for 240 steps, so attempts
    // collide often and keep superseding each other.
    for (int step = 0; step < 240; ++step) {
        // Of 100 values, 50 add through the store, 25 delete, 10 insert by raw SQL, 13 update by
        // raw SQL and 2 clear the table.
        const int pick = std::rand() % 100;
        // Initialisers in braces are evaluated from left to right, so the random numbers are drawn
        // in a defined order. As arguments of an ordinary call they would not be.
        const Attempt attempt{paths[std::rand() % 2], accounts[std::rand() % 2], std::rand() % 3,
                              std::rand() % 2 ? kFail : kOk};
        // The default limit of 1000 cannot cut this list, as a step adds at most one record and
        // there are 240 steps.
        const std::vector<qint64> ids = ids_of(store.list_records());
        QString what;
        // With no records there is nothing to delete, and the modulo below would divide by zero,
        // so an empty table leads to an add.
        if (pick < 50 || ids.empty()) {
            add(store, attempt);
            what = QStringLiteral("add");
        } else if (pick < 75) {
            // Deleting the newest attempt of a row makes the one before it the latest, so an old
            // failure can become retryable again.
            const qint64 id = ids[size_t(std::rand()) % ids.size()];
            store.delete_records({id});
            what = QStringLiteral("delete %1").arg(id);
        } else if (pick < 98) {
            // Another program writing the table directly, as an earlier version does.
            const std::string sql =
                pick < 85
                    ? "INSERT INTO publish_records (task_name, task_path, account_name, row_index,"
                      " media_path, publish_type, status, created_at) VALUES ('t', '" +
                          std::string(attempt.task_path) + "', '" + attempt.account + "', " +
                          std::to_string(attempt.row) + ", 'm', '本地视频', '" +
                          attempt.status.toStdString() + "', '2024-05-01 08:00:00')"
                    : "UPDATE publish_records SET status = '" + attempt.status.toStdString() +
                          "', row_index = " + std::to_string(attempt.row) +
                          " WHERE id = (SELECT MAX(id) FROM publish_records)";
            // The update can move the newest record to another row index as well as change its
            // status. That affects two rows at once: the one it leaves, where an older attempt
            // becomes the latest, and the one it joins.
            raw_query(db_path, sql.c_str());
            what = QString::fromStdString(sql);
        } else {
            store.clear();
            what = QStringLiteral("clear");
        }
        const std::vector<qint64> expected = retryable_by_scan(db_path);
        // Both ways of asking are compared after each step. ASSERT ends the test at the first
        // difference, because later steps build on the same records and would only repeat it.
        ASSERT_EQ(store.retryable_failure_ids(), expected) << step << " " << what.toStdString();
        ASSERT_EQ(ids_of(store.retryable_failures()), expected)
            << step << " " << what.toStdString();
    }
}

TEST_F(PublishRecordStoreTest, DatabaseOfAnEarlierVersionIsUpgradedInPlace) {
    // SQLite creates a missing database file but not a missing folder.
    QDir().mkpath(dir.file(QStringLiteral("assets")));
    // AUTOINCREMENT gives the five inserted records the ids 1 to 5 in the order written, which the
    // expectations below rely on.
    raw_query(
        db_path,
        "PRAGMA journal_mode=WAL; "
        "CREATE TABLE publish_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "task_name TEXT NOT NULL, task_path TEXT NOT NULL, account_name TEXT NOT NULL, "
        "row_index INTEGER NOT NULL, media_path TEXT NOT NULL, publish_type TEXT NOT NULL, "
        "status TEXT NOT NULL, failure_stage TEXT NOT NULL DEFAULT '', "
        "failure_reason TEXT NOT NULL DEFAULT '', failure_advice TEXT NOT NULL DEFAULT '', "
        "created_at TEXT NOT NULL); "
        "CREATE INDEX idx_publish_records_latest "
        "ON publish_records (task_path, account_name, row_index, id DESC); "
        "CREATE INDEX idx_publish_records_status ON publish_records (status, created_at DESC); "
        "INSERT INTO publish_records (task_name, task_path, account_name, row_index, "
        "media_path, publish_type, status, failure_reason, created_at) VALUES "
        "('t', '/a.xlsx', '甲', 0, 'm0', '本地视频', '失败', '超时', '2024-05-01 08:00:00'), "
        "('t', '/a.xlsx', '甲', 0, 'm0', '本地视频', '成功', '', '2024-05-01 09:00:00'), "
        "('t', '/a.xlsx', '甲', 1, 'm1', '本地视频', '失败', '超时', '2024-05-01 08:00:00'), "
        "('t', '/a.xlsx', '乙', 1, 'm1', '本地视频', '失败', '掉线', '2024-05-01 08:00:00'), "
        "('t', '/a.xlsx', '乙', 1, 'm1', '本地视频', '失败', '超时', '2024-05-01 10:00:00')");

    PublishRecordStore store(db_path);
    EXPECT_EQ(ids_of(store.list_records()), (std::vector<qint64>{5, 4, 3, 2, 1}));
    // Worked out from records that were there before the opening. Account 甲 row 0 failed as 1 and
    // succeeded as 2, so it is out; 甲 row 1 leaves 3; 乙 row 1 failed as 4 and 5, which leaves 5.
    EXPECT_EQ(store.retryable_failure_ids(), (std::vector<qint64>{3, 5}));
    // Id 4 failed for another reason. Id 1 is included although it was superseded, because the
    // list is not confined to latest attempts.
    EXPECT_EQ(ids_of(store.list_records(QStringLiteral("超时"), kFail)),
              (std::vector<qint64>{5, 3, 1}));

    // The earlier version goes on writing beside this one; the new tables follow.
    raw_query(db_path, "DELETE FROM publish_records WHERE id = 2");
    // With success 2 gone, failure 1 is the latest attempt of its row again. The store was open
    // before this foreign delete, so it must not answer from what it knew earlier.
    EXPECT_EQ(store.retryable_failure_ids(), (std::vector<qint64>{1, 3, 5}));
    // Opening an already upgraded file must leave its contents as they are.
    PublishRecordStore again(db_path);
    EXPECT_EQ(again.retryable_failure_ids(), (std::vector<qint64>{1, 3, 5}));
}
