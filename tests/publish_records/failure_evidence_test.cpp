// The evidence folders of failed rows, in a real program folder: what a save writes, how the
// newest are kept, and deletion.

#include "publish_records/failure_evidence.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "test_support/temp_dir.h"

using namespace chenglan;
using namespace chenglan::testing;
namespace evidence = chenglan::failure_evidence;

namespace {

// Names in sorted order, so a whole folder can be compared with one list and an unexpected file
// fails the test just as a missing one does.
QStringList entries(const QString& path) {
    return QDir(path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
}

QStringList ids_kept(const QString& app_dir) {
    QStringList ids;
    for (const QString& name : entries(evidence::root(app_dir))) {
        // Only names that survive the round trip through a number count as record folders: "007"
        // becomes "7" and "notes" becomes "0", so both are left out.
        if (QString::number(name.toLongLong()) == name) ids << name;
    }
    // Sorted as numbers; as text, "12" and "40" would come before "9".
    std::sort(ids.begin(), ids.end(),
              [](const QString& a, const QString& b) { return a.toLongLong() < b.toLongLong(); });
    return ids;
}

// A record folder of about `bytes` bytes, written by hand.
void fake_folder(const QString& app_dir, qint64 id, int bytes) {
    write_file(QDir(evidence::folder(app_dir, id)).filePath(evidence::LOG_FILE),
               QByteArray(bytes, 'x'));
}

TEST(FailureEvidence, SaveWritesWhatThereIsAndNamesWhatIsMissing) {
    const Json report = {{"stage", "发布"}, {"reason", "找不到发布按钮"}, {"row", 3}};
    // The cases run from most to least content on purpose: each later save has to get rid of a
    // file that an earlier one wrote.
    struct Case {
        const char* what;
        evidence::PageCapture page;
        QStringList files;
        Json missing;
    } cases[] = {
        {"everything",
         {QByteArray("\x89PNG"), QStringLiteral("https://creator.example/publish"),
          QStringLiteral("<html>页面</html>")},
         {"failure.json", "log.txt", "page.html", "screenshot.png"},
         Json::array()},
        {"no picture",
         {QByteArray(), QStringLiteral("about:blank"), QStringLiteral("<p>")},
         {"failure.json", "log.txt", "page.html"},
         Json::array({"screenshot"})},
        {"nothing from the page",
         {},
         {"failure.json", "log.txt"},
         Json::array({"screenshot", "page"})},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same record each time: nothing of the previous capture may stay behind.
        evidence::save(dir.path(), 7, c.page, report, {QStringLiteral("开始发布")});
        const QString folder = evidence::folder(dir.path(), 7);
        EXPECT_TRUE(evidence::exists(dir.path(), 7));
        EXPECT_EQ(entries(folder), c.files);
        const Json written = json::parse(read_file(QDir(folder).filePath("failure.json")));
        EXPECT_EQ(json::get_string(written, "reason"), QStringLiteral("找不到发布按钮"));
        EXPECT_EQ(json::get_int(written, "row", 0), 3);
        // In the last case the url is a null QString, which compares equal to an empty one.
        EXPECT_EQ(json::get_string(written, "url"), c.page.url);
        // Only the length is checked, as the value differs from run to run.
        EXPECT_EQ(json::get_string(written, "captured_at").size(), 19);
        // The default is a null Json, so the key must really be there: a complete capture writes
        // an empty array, and leaving the key out would fail.
        EXPECT_EQ(written.value("missing", Json()), c.missing);
        if (!c.page.png.isEmpty()) {
            EXPECT_EQ(read_file(QDir(folder).filePath("screenshot.png")), c.page.png);
        }
        if (!c.page.html.isEmpty()) {
            EXPECT_EQ(QString::fromUtf8(read_file(QDir(folder).filePath("page.html"))),
                      c.page.html);
        }
    }
    // Record 8 was not saved; the folder of record 7 must not make it appear to exist.
    EXPECT_FALSE(evidence::exists(dir.path(), 8));
    EXPECT_EQ(evidence::folder(dir.path(), 7),
              QDir(dir.path()).filePath("assets/failure_evidence/7"));
}

TEST(FailureEvidence, LogKeepsTheLastHundredLines) {
    TempDir dir;
    QStringList log;
    for (int i = 1; i <= 140; ++i) log << QStringLiteral("第%1行").arg(i);
    // Makes 141 entries but 142 lines. Keeping the last hundred lines starts at 43, while counting
    // entries would start at 42.
    log << QStringLiteral("第141行\n第142行");  // one entry, two lines
    evidence::save(dir.path(), 1, {}, Json::object(), log);
    const QStringList lines =
        QString::fromUtf8(read_file(QDir(evidence::folder(dir.path(), 1)).filePath("log.txt")))
            .split(QLatin1Char('\n'));
    // The text ends with a newline, so splitting gives the hundred lines plus one empty string.
    ASSERT_EQ(lines.size(), 101);  // and the last line's end
    EXPECT_EQ(lines.front(), QStringLiteral("第43行"));
    EXPECT_EQ(lines[99], QStringLiteral("第142行"));
    EXPECT_EQ(lines.back(), QString());
}

// Prune goes from the highest id down and stops at the first folder that breaks a limit. In
// "bytes", folders 4 and 3 add up to 2000, and folder 2 would make it 3000, over 2500, so 2 and 1
// go.
TEST(FailureEvidence, PruneKeepsTheNewestWithinCountAndBytes) {
    struct Case {
        const char* what;
        // In the "count" case the ids are deliberately out of order: 40, 12 and 9 stay although 3
        // is created last, so the id decides and not the time of creation.
        std::vector<std::pair<qint64, int>> folders;  // id, bytes
        int max_folders;
        qint64 max_bytes;
        QStringList kept;
    } cases[] = {
        {"within both", {{1, 100}, {2, 100}}, 3, 4096, {"1", "2"}},
        {"count", {{5, 100}, {40, 100}, {9, 100}, {12, 100}, {3, 100}}, 3, 4096, {"9", "12", "40"}},
        {"bytes", {{1, 1000}, {2, 1000}, {3, 1000}, {4, 1000}}, 10, 2500, {"3", "4"}},
        // A big one stops the count: older small ones do not take its place.
        {"big in between", {{1, 100}, {2, 3000}, {3, 100}}, 10, 2500, {"3"}},
        {"newest too big", {{1, 100}, {2, 3000}}, 10, 2500, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [id, bytes] : c.folders) fake_folder(dir.path(), id, bytes);
        // Not a record's: left alone whatever the budget.
        write_file(QDir(evidence::root(dir.path())).filePath("notes/a.txt"), QByteArray(9000, 'n'));
        // "007" reads as the number 7 but is not the name that record 7's folder gets. Its 9000
        // bytes exceed each limit used here, so counting them would change what is kept.
        write_file(QDir(evidence::root(dir.path())).filePath("007/a.txt"), QByteArray(9000, 'n'));
        write_file(QDir(evidence::root(dir.path())).filePath("readme.txt"), "x");
        evidence::prune(dir.path(), c.max_folders, c.max_bytes);
        EXPECT_EQ(ids_kept(dir.path()), c.kept);
        EXPECT_TRUE(QFileInfo(QDir(evidence::root(dir.path())).filePath("notes/a.txt")).isFile());
        EXPECT_TRUE(QFileInfo(QDir(evidence::root(dir.path())).filePath("007/a.txt")).isFile());
        EXPECT_TRUE(QFileInfo(QDir(evidence::root(dir.path())).filePath("readme.txt")).isFile());
    }
}

TEST(FailureEvidence, SavePrunesToTheDefaultCount) {
    TempDir dir;
    // The folders are empty, so it is their number that decides. The save below brings them to
    // MAX_FOLDERS + 2, two too many, and ids 1 and 2 have to go.
    for (int id = 1; id <= evidence::MAX_FOLDERS + 1; ++id) {
        QDir().mkpath(evidence::folder(dir.path(), id));
    }
    evidence::save(dir.path(), evidence::MAX_FOLDERS + 2, {}, Json::object(), {});
    EXPECT_FALSE(evidence::exists(dir.path(), 1));
    EXPECT_FALSE(evidence::exists(dir.path(), 2));
    EXPECT_TRUE(evidence::exists(dir.path(), 3));
    EXPECT_TRUE(evidence::exists(dir.path(), evidence::MAX_FOLDERS + 2));
}

TEST(FailureEvidence, RemoveDeletesTheGivenFoldersAndRemoveAllEveryOne) {
    TempDir dir;
    for (qint64 id : {1, 2, 3, 4}) fake_folder(dir.path(), id, 10);
    // 99 has no folder and is passed over without an error.
    evidence::remove(dir.path(), {2, 4, 99});
    EXPECT_EQ(ids_kept(dir.path()), (QStringList{"1", "3"}));
    // An empty list removes nothing; it must not be taken to mean all records.
    evidence::remove(dir.path(), {});
    EXPECT_EQ(ids_kept(dir.path()), (QStringList{"1", "3"}));
    evidence::remove_all(dir.path());
    // The root folder itself goes as well, while the program folder around it stays, as the last
    // check shows.
    EXPECT_FALSE(QFileInfo::exists(evidence::root(dir.path())));
    EXPECT_FALSE(evidence::exists(dir.path(), 1));
    evidence::remove_all(dir.path());  // nothing there: nothing happens
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
}

}  // namespace
