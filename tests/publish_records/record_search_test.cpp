// The record search finds exactly what the plain LIKE search of the earlier version found,
// whichever way the store evaluates it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "publish_records/publish_record_store.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// The earlier search, run on its own connection.
std::vector<qint64> earlier_search(const QString& db_path, const QString& keyword,
                                   const QString& status) {
    // The reference result. An empty ?1 or ?3 switches its condition off, and one pattern serves
    // four columns. Wildcards in the keyword are not escaped, so they act as wildcards here and
    // the store has to treat them the same way. The built-in LIKE ignores case for ASCII letters
    // only.
    const char* sql =
        "SELECT id FROM publish_records "
        "WHERE (?1 = '' OR account_name LIKE ?2 OR task_name LIKE ?2 OR media_path LIKE ?2 "
        "OR failure_reason LIKE ?2) AND (?3 = '' OR status = ?3) ORDER BY id DESC LIMIT 1000";
    sqlite3* db = nullptr;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_open(db_path.toUtf8().constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
    // The keyword is trimmed before the percent signs are added; otherwise the spaces around "  账号
    // " would become part of the pattern.
    const std::string word = keyword.trimmed().toStdString(), like = "%" + word + "%",
                      wanted = status.toStdString();
    // SQLITE_STATIC tells SQLite not to copy the text, so these strings have to live until the
    // statement is finalized.
    sqlite3_bind_text(stmt, 1, word.data(), int(word.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, like.data(), int(like.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, wanted.data(), int(wanted.size()), SQLITE_STATIC);
    std::vector<qint64> ids;
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    // Has to come before the close, since sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ids;
}

}  // namespace

TEST(RecordSearchTest, EveryKeywordFindsWhatTheEarlierSearchFound) {
    TempDir dir;
    const QString db_path = dir.file(QStringLiteral("publish_records.db"));
    PublishRecordStore store(db_path);
    const QString ok = QStringLiteral("成功"), failed = QStringLiteral("失败");
    struct Record {
        const char* account;
        const char* task;
        const char* media;
        const char* reason;  // empty: a success
    };
    // The texts are near misses of one another. "第4321条" occurs in 第4321条 but not in 第14321条,
    // while "4321条" occurs in both. "café" finds Café_日常 and café小店 but not CAFÉ小店, because É and
    // é are outside ASCII. "a%c" finds both a_b%c.jpg and ab"c.mp4, as the percent sign stands for
    // any text.
    const Record records[] = {
        {"矩阵账号07", "春季种草第001批", "/素材/第4321条.mp4", ""},
        {"矩阵账号07", "春季种草第001批", "/素材/第14321条.mp4", "视频上传超时：等待 180 秒"},
        {"矩阵账号17", "夏日Vlog合集", "/素材/Café_日常.mp4", "代理连接失败：Connection refused"},
        {"CAFÉ小店", "秋季ＡＢＣ", "/素材/a_b%c.jpg", "话题“#春日穿搭”添加失败"},
        {"café小店", "冬季", "/素材/第4321条.jpg", "未找到“发布”按钮"},
        {"小鹿日记", "春季种草第010批", "/素材/ＡＢＣ.mp4", "账号登录已失效，需要重新扫码"},
        {"星星😀号", "引号\"测试\"批", "/素材/ab\"c.mp4", "发布失败：Connection Reset"},
    };
    int row = 0;
    for (const Record& r : records) {
        const bool fails = *r.reason != 0;
        store.add(QString::fromUtf8(r.task), QStringLiteral("/任务/%1.xlsx").arg(r.task),
                  QString::fromUtf8(r.account), row++, QString::fromUtf8(r.media),
                  QStringLiteral("本地视频"), fails ? failed : ok,
                  fails ? QStringLiteral("上传视频") : QString(), QString::fromUtf8(r.reason));
    }
    // Keywords with and without ASCII letters, wildcards, case pairs outside ASCII, full-width
    // letters and text that only a wildcard bridges.
    const char* keywords[] = {
        "", "矩阵账号07", "第4321条", "4321", "超时", "账号", "café", "CAFÉ", "Café", "cafe",
        "ＡＢＣ", "ａｂｃ", "abc", "vlog", "CONNECTION", "a_b", "_", "%", "第%条", "“发布”",
        "  账号  ", "：", "180 秒", "不存在的",
        // three characters and more: through the search index
        "账号07", "4321条", "ONNECTION", "connection r", "b\"c", "\"测试\"", "😀号", "星😀号", "Vlo",
        "VLOG合", "第%", "a%c", "%c.", "日常.mp4", ".mp4"};
    // Each keyword runs without a status and then with either one, so the two conditions are
    // checked alone and together.
    for (const char* keyword : keywords) {
        for (const QString& status : {QString(), ok, failed}) {
            const QString word = QString::fromUtf8(keyword);
            std::vector<qint64> ids;
            // The limit equals the one in the reference query, so neither side can return more
            // than the other for that reason.
            for (const Json& r : store.list_records(word, status, 1000)) {
                ids.push_back(r["id"].get<qint64>());
            }
            EXPECT_EQ(ids, earlier_search(db_path, word, status))
                << "keyword=" << keyword << " status=" << status.toStdString();
        }
    }
}

// A database of an earlier version gets its search index at the first opening, and the index
// follows what an earlier version writes afterwards, through the triggers it finds in the file.
TEST(RecordSearchTest, TheSearchFollowsAnEarlierVersionsDatabaseAndItsWrites) {
    TempDir dir;
    const QString db_path = dir.file(QStringLiteral("publish_records.db"));
    // This connection stays open to the end of the test and plays the older program working beside
    // the store.
    sqlite3* earlier = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.toUtf8().constData(), &earlier), SQLITE_OK);
    // Reports SQLite's message together with the statement, as the calls below share this one
    // expectation.
    const auto exec = [&](const char* sql) {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(earlier, sql, nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "") << "\n"
            << sql;
        // The message is allocated by SQLite and must be released with its own function; a null
        // pointer is accepted.
        sqlite3_free(error);
    };
    // Just the table, without indexes or triggers, so whatever else the search needs has to be
    // added when the store opens the file.
    exec(
        "CREATE TABLE publish_records (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "task_name TEXT NOT NULL, task_path TEXT NOT NULL, account_name TEXT NOT NULL, "
        "row_index INTEGER NOT NULL, media_path TEXT NOT NULL, publish_type TEXT NOT NULL, "
        "status TEXT NOT NULL, failure_stage TEXT NOT NULL DEFAULT '', "
        "failure_reason TEXT NOT NULL DEFAULT '', failure_advice TEXT NOT NULL DEFAULT '', "
        "created_at TEXT NOT NULL)");
    const auto add = [&](int row, const char* account, const char* media, const char* status,
                         const char* reason) {
        // The values are pasted between single quotes, so the texts passed in must not contain an
        // apostrophe.
        exec(
            QStringLiteral("INSERT INTO publish_records (task_name, task_path, account_name, "
                           "row_index, media_path, publish_type, status, failure_reason, "
                           "created_at) VALUES ('旧任务', '/任务/旧任务.xlsx', '%1', %2, '%3', "
                           "'本地视频', '%4', '%5', '2026-12-01 10:00:00')")
                .arg(QString::fromUtf8(account))
                .arg(row)
                .arg(QString::fromUtf8(media), QString::fromUtf8(status), QString::fromUtf8(reason))
                .toUtf8()
                .constData());
    };
    // Both records exist before the store has ever opened the file, so they can be found only if
    // the opening also covers existing rows.
    add(0, "旧账号甲", "/素材/老视频01.mp4", "成功", "");
    add(1, "旧账号乙", "/素材/老视频02.mp4", "失败", "上传超时：等待 180 秒");

    // Some keywords match nothing at first: "老视频03" and "新视频" begin to match after the later
    // writes, while "老视频01" stops matching once its path is changed. Stale and missing index
    // entries would both show as a difference.
    const auto same_as_earlier = [&](PublishRecordStore& store, const char* when) {
        for (const char* keyword : {"老视频01", "老视频02", "旧账号乙", "等待 180", "老视频03",
                                    "新视频", "上传超时", "视频0"}) {
            for (const QString& status : {QString(), QStringLiteral("失败")}) {
                std::vector<qint64> ids;
                for (const Json& r : store.list_records(QString::fromUtf8(keyword), status, 1000))
                    ids.push_back(r["id"].get<qint64>());
                EXPECT_EQ(ids, earlier_search(db_path, QString::fromUtf8(keyword), status))
                    << when << ": keyword=" << keyword << " status=" << status.toStdString();
            }
        }
    };
    {
        // The inner scope closes this store before the older program writes again, so no store
        // object is around to notice those changes.
        PublishRecordStore store(db_path);
        same_as_earlier(store, "first opening");
    }
    // The earlier version adds, changes and removes records.
    add(2, "旧账号丙", "/素材/老视频03.mp4", "成功", "");
    // Replaces a searched text in place: the old words have to leave the index and the new ones
    // enter it.
    exec("UPDATE publish_records SET media_path = '/素材/新视频01.mp4' WHERE row_index = 0");
    exec("DELETE FROM publish_records WHERE row_index = 1");
    PublishRecordStore store(db_path);
    same_as_earlier(store, "after the earlier version's writes");
    // Three records were added and one deleted, so two are left.
    EXPECT_EQ(store.clear(), 2);
    same_as_earlier(store, "after clearing");
    // Repeats the media path and reason of the deleted record under a new id, written from the
    // other connection while the store is open. The search must return the new id alone.
    add(3, "旧账号丁", "/素材/老视频02.mp4", "失败", "上传超时：等待 180 秒");
    same_as_earlier(store, "after clearing and adding");
    sqlite3_close(earlier);
}
