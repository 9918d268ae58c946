/*
 * Runs TaskService on real folders and workbooks: finding media, sharing them among accounts,
 * writing a task workbook, reading it back as rows and editing it in place. The usual path is a
 * temporary folder for the service, a workbook from generate or make_task, one operation, and then
 * read_task, whose rows are compared column by column. In these workbooks a row's stable index
 * counts from 0 and lies on sheet row index + 2, and edits must not shift it. Tests of refused
 * edits compare the file's bytes before and after. Schedule dates are built from today's date, as
 * the service holds them against the real calendar.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFileInfo>

#include "services/tasks/task_service.h"
#include "services/tasks/task_settings.h"
#include "support/error.h"
#include "task_test_support.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_error.h"
#include "xlsx/workbook_reader.h"
#include "xlsx/workbook_writer.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

const QString kAccountA = QStringLiteral("甲");
const QString kAccountB = QStringLiteral("乙");

// Nothing is created at these paths: generate takes a given list of items without needing the
// files.
QString media(int i) {
    return QStringLiteral("/素材/视频%1.mp4").arg(i);
}

QStringList media_list(int n) {
    QStringList list;
    for (int i = 0; i < n; ++i) list.append(media(i));
    return list;
}

QStringList repeated(int n, const QString& text) {
    QStringList list;
    for (int i = 0; i < n; ++i) list.append(text);
    return list;
}

// Counts on from tomorrow: 0 is tomorrow, 1 the day after, and 12 is 13 days from today. Starting
// tomorrow keeps the slots in the future at whatever hour the tests run.
QString tomorrow(int plus = 0) {
    return QDate::currentDate().addDays(1 + plus).toString(QStringLiteral("yyyy-MM-dd"));
}

// The plan maps an hour to the number of items an account publishes in it per day, so {"9": 2}
// means two a day between 09:00 and 10:00.
Json timed_settings(const Json& plan, const QString& start) {
    Json s = Json::object();
    s["publish_mode"] = "定时发布";
    s["timed_hour_counts"] = plan;
    s["timed_start_date"] = json::str(start);
    return s;
}

}  // namespace

TEST(TaskDirectory, IsCreatedAndListsOnlyTaskWorkbooks) {
    TempDir dir;
    const TaskService service(dir.file(QStringLiteral("程序/新装")));
    const QString tasks = dir.file(QStringLiteral("程序/新装/任务表格目录"));
    ASSERT_EQ(service.task_dir(), tasks);
    ASSERT_TRUE(QFileInfo(tasks).isDir());

    // Only the first three may be listed. The others are an Excel lock file, a hidden file, a text
    // file and a workbook in a subfolder; the folder made below with an .xlsx name must be left
    // out too. The order ignores case, which puts A before b.
    for (const char* name : {"b.xlsx", "A.xlsx", "c.XLSX", "~$b.xlsx", ".b.123.0f0f.xlsx",
                             "笔记.txt", "子目录/x.xlsx"}) {
        write_file(tasks + QLatin1Char('/') + QString::fromUtf8(name), "x");
    }
    QDir(tasks).mkdir(QStringLiteral("文件夹.xlsx"));
    QStringList names;
    for (const QString& path : service.task_files()) names.append(QFileInfo(path).fileName());
    EXPECT_EQ(names, (QStringList{"A.xlsx", "b.xlsx", "c.XLSX"}));
}

// A plain file already has the directory's name, so the folder cannot be made and the constructor
// must throw rather than give a service without one.
TEST(TaskDirectory, UnusableLocationFailsConstruction) {
    TempDir dir;
    write_file(dir.file(QStringLiteral("任务表格目录")), "not a folder");
    EXPECT_TRUE(error_of([&] {
                    TaskService service(dir.path());
                }).startsWith(QStringLiteral("无法创建任务表格目录")));
}

// In the first case A.jpg and b.mp4 lie at the top and come first, each as its own item. Then
// comes the nested video s/1.mp4, and last s itself, as a set, because it directly holds an image.
// One subfolder can thus give both videos and a set.
TEST(ScanVideos, GivesTopLevelThenNestedVideosThenImageSets) {
    const struct {
        const char* label;
        QStringList files;
        QStringList expected;  // relative to the folder
    } cases[] = {
        {"the operator's example",
         {"b.mp4", "A.jpg", "s/1.mp4", "s/x.png"},
         {"A.jpg", "b.mp4", "s/1.mp4", "s"}},
        {"extensions ignore case; deep images form no set; other files are not media",
         {"Z.MOV", "a.webp", "说明.txt", ".mp4", "t/deep/2.mkv", "t/deep/y.jpg", "u/图.JPEG",
          "U2/b.avi", "U2/a.m4v", "v/readme.md"},
         {"a.webp", "Z.MOV", "t/deep/2.mkv", "U2/a.m4v", "U2/b.avi", "u"}},
        {"nothing publishable", {"a.txt", "s/b.doc"}, {}},
    };
    // Names sort without regard to case within a group, so a.webp comes before Z.MOV. A file
    // called just .mp4 is not taken, and the image in t/deep makes neither t nor t/deep a set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const QString folder = dir.file(QStringLiteral("素材"));
        QDir().mkpath(folder);
        for (const QString& f : c.files) write_file(folder + QLatin1Char('/') + f, "media");
        QStringList expected;
        for (const QString& e : c.expected) expected.append(folder + QLatin1Char('/') + e);
        const TaskService service(dir.path());
        EXPECT_EQ(service.scan_videos(folder), expected);
    }
}

// A path that does not exist, a file in place of a folder and an empty path are refused with the
// same message.
TEST(ScanVideos, MissingFolderFails) {
    TempDir dir;
    write_file(dir.file(QStringLiteral("a.mp4")), "x");
    const TaskService service(dir.path());
    for (const QString& folder :
         {dir.file(QStringLiteral("没有")), dir.file(QStringLiteral("a.mp4")), QString()}) {
        EXPECT_EQ(error_of([&] { service.scan_videos(folder); }),
                  QStringLiteral("素材文件夹不存在。"))
            << folder.toStdString();
    }
}

// The remainder goes to the first accounts, one item each: 7 items for three accounts make 3, 2
// and 2. With 2 items the third account gets none but still has its entry, so the result is as
// long as the account list.
TEST(Distribute, GivesContiguousBlocks) {
    TempDir dir;
    const TaskService service(dir.path());
    const struct {
        int items;
        QStringList accounts;
        QList<QPair<QString, int>> shares;  // account, first item .. by counts
        QList<int> counts;
    } cases[] = {
        {7, {"A", "B", "C"}, {}, {3, 2, 2}},
        {6, {"A", "B", "C"}, {}, {2, 2, 2}},
        {2, {"A", "B", "C"}, {}, {1, 1, 0}},
        {0, {"A", "B"}, {}, {0, 0}},
        {1, {"A"}, {}, {1}},
    };
    for (const auto& c : cases) {
        const QStringList items = media_list(c.items);
        const QList<AccountItems> shares = service.distribute(items, c.accounts);
        ASSERT_EQ(shares.size(), c.counts.size());
        // Walks through the items by the expected counts, which proves the blocks follow one
        // another without gap or overlap: 0 to 2, 3 to 4 and 5 to 6 for seven items.
        int start = 0;
        for (int i = 0; i < shares.size(); ++i) {
            EXPECT_EQ(shares[i].account, c.accounts[i]);
            EXPECT_EQ(shares[i].items, items.mid(start, c.counts[i]))
                << c.items << " items, account " << i;
            start += c.counts[i];
        }
    }
}

// 甲, 乙, 甲 counts as two accounts, so five items split 3 and 2 and not into three shares. Blank
// names are dropped before the split, and a list with nothing else in it fails just like an empty
// one.
TEST(Distribute, NamesGivenTwiceOrBlankTakeNoShareOfTheirOwn) {
    TempDir dir;
    const TaskService service(dir.path());
    const QStringList items = media_list(5);
    EXPECT_EQ(service.distribute(items, {kAccountA, kAccountB, kAccountA}),
              (QList<AccountItems>{{kAccountA, items.mid(0, 3)}, {kAccountB, items.mid(3)}}));
    EXPECT_EQ(service.distribute(items, {QStringLiteral(" "), kAccountB}),
              (QList<AccountItems>{{kAccountB, items}}));
    for (const QStringList& accounts :
         {QStringList{}, QStringList{QString(), QStringLiteral(" ")}}) {
        EXPECT_EQ(error_of([&] { service.distribute(items, accounts); }),
                  QStringLiteral("至少选择一个账号。"));
    }
}

// Characters that file names forbid and control characters become one underscore each, while
// spaces and dots are cut off at both ends. A name with nothing left is refused. CON and NUL are
// reserved device names on Windows, in any case and even with an extension, so they get an
// underscore in front; CONSOLE merely begins like one.
TEST(TaskName, FileSafeForms) {
    const struct {
        const char* name;
        const char* safe;  // nullptr: refused
    } cases[] = {
        {"a/b", "a_b"},
        {" x. ", "x"},
        {"...", nullptr},
        {" . ", nullptr},
        {"a<b>c:d\"e|f?g*h\\i", "a_b_c_d_e_f_g_h_i"},
        {"第\t一\n批", "第_一_批"},
        {".隐藏.", "隐藏"},
        {"任务：一", "任务：一"},  // the full-width colon is allowed
        {"CON", "_CON"},
        {"nul.备份", "_nul.备份"},
        {"CONSOLE", "CONSOLE"},
    };
    for (const auto& c : cases) {
        const QString name = QString::fromUtf8(c.name);
        if (c.safe) {
            EXPECT_EQ(task_file_safe_name(name), QString::fromUtf8(c.safe)) << c.name;
        } else {
            EXPECT_EQ(error_of([&] { task_file_safe_name(name); }),
                      QStringLiteral("任务名称不能只包含文件名禁用字符。"))
                << c.name;
        }
    }
}

// A usable task name wins, in its file-safe form. When it is empty or blank, a single account
// lends its own name, and several give the first name with the count, as in A等3个账号 for three.
TEST(Generate, NamesTheWorkbookAfterTheTaskOrItsAccounts) {
    const struct {
        const char* task_name;
        QStringList accounts;
        const char* file;
    } cases[] = {
        {"a/b", {"甲"}, "a_b.xlsx"},
        {" x. ", {"甲"}, "x.xlsx"},
        {"", {"甲"}, "甲.xlsx"},
        {"  ", {"A", "B", "C"}, "A等3个账号.xlsx"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const TaskService service(dir.path());
        const GeneratedTask task =
            service.generate(QString(), c.accounts, {}, QString::fromUtf8(c.task_name),
                             Json::object(), media_list(3));
        EXPECT_EQ(task.path, service.task_dir() + QLatin1Char('/') + QString::fromUtf8(c.file));
        EXPECT_EQ(task.name + QStringLiteral(".xlsx"), QString::fromUtf8(c.file));
        // The workbook must be the sole entry: generating leaves no temporary or lock file beside
        // it.
        EXPECT_EQ(folder_entries(service.task_dir()), QStringList{QString::fromUtf8(c.file)});
    }
}

TEST(Generate, RowsTakeDefaultsCopywritingAndStableIndices) {
    TempDir dir;
    const TaskService service(dir.path());
    Json settings = Json::object();
    settings["caption"] = "统一文案";
    settings["title"] = "统一标题";
    settings["topic"] = "#统一";
    settings["pk_cover"] = true;
    settings["collection_enabled"] = true;
    settings["collection_name"] = "合集一";
    settings["location"] = "深圳";
    settings["group_chat"] = "群一";
    settings["declaration"] = "声明原创";
    QMap<QString, QString> defaults = defaults_from_settings(settings);
    // Account and media come from the sharing-out and must win over defaults for the same columns.
    // The unknown column must be dropped without an error.
    defaults[ACCOUNT_NAME_HEADER] = QStringLiteral("不该出现");
    defaults[MEDIA_PATH_HEADER] = QStringLiteral("不该出现");
    defaults[QStringLiteral("不存在的列")] = QStringLiteral("忽略");

    // One entry is tied to an account and the other is free. Five items split 3 and 2, so the
    // bound entry serves rows 3 and 4 of 乙, and the free one serves the three rows of 甲.
    CopywritingItem bound;
    bound.caption = QStringLiteral("乙专用");
    bound.topic = QStringLiteral("#乙");
    bound.account = kAccountB;
    CopywritingItem free_caption_only;
    free_caption_only.caption = QStringLiteral("通用文案");

    const QString path = service
                             .generate(QString(), {kAccountA, kAccountB}, defaults, QString(),
                                       settings, media_list(5), {bound, free_caption_only})
                             .path;
    const QList<TaskRow> rows = service.read_task(path);
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(indices_of(rows), (QList<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(column_of(rows, ACCOUNT_NAME_HEADER),
              (QStringList{kAccountA, kAccountA, kAccountA, kAccountB, kAccountB}));
    EXPECT_EQ(column_of(rows, MEDIA_PATH_HEADER), media_list(5));
    EXPECT_EQ(column_of(rows, CAPTION_HEADER),
              (QStringList{"通用文案", "通用文案", "通用文案", "乙专用", "乙专用"}));
    // A pool entry replaces the unified topic even with an empty one.
    EXPECT_EQ(column_of(rows, TOPIC_HEADER), (QStringList{"", "", "", "#乙", "#乙"}));
    // These columns do not depend on account or copywriting, so all five rows must agree. The
    // switch for pk_cover is stored as the word 打开, and the time and type appear although the
    // settings above never name them.
    const struct {
        const QString& header;
        const char* value;
    } same_everywhere[] = {
        {TITLE_HEADER, "统一标题"},        {PK_COVER_HEADER, "打开"},
        {COLLECTION_HEADER, "合集一"},     {LOCATION_HEADER, "深圳"},
        {GROUP_CHAT_HEADER, "群一"},       {DECLARATION_HEADER, "声明原创"},
        {PUBLISH_TIME_HEADER, "立即发布"}, {PUBLISH_TYPE_HEADER, "本地发布"},
    };
    for (const auto& s : same_everywhere) {
        EXPECT_EQ(column_of(rows, s.header), repeated(5, QString::fromUtf8(s.value)))
            << s.header.toStdString();
    }
    EXPECT_EQ(rows[0].headers().size(), TASK_HEADERS.size());  // no column of its own for junk
    EXPECT_EQ(rows[4].excel_row(), 6);
}

// The defaults map is empty here, so the publish time and type must be filled in by generate
// itself, while other cells such as the caption stay empty.
TEST(Generate, EmptyDefaultsStillNameThePublishTimeAndType) {
    TempDir dir;
    const TaskService service(dir.path());
    const QList<TaskRow> rows = service.read_task(
        service.generate(QString(), {kAccountA}, {}, QString(), Json::object(), media_list(1))
            .path);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(task_cell_text(rows[0], PUBLISH_TIME_HEADER), QStringLiteral("立即发布"));
    EXPECT_EQ(task_cell_text(rows[0], PUBLISH_TYPE_HEADER), QStringLiteral("本地发布"));
    EXPECT_EQ(task_cell_text(rows[0], CAPTION_HEADER), QString());
}

// Five items give 甲 three and 乙 two. With two slots a day, 甲 fills 09:01 and 09:30 tomorrow and
// goes on to 09:01 the day after; 乙 starts again at tomorrow 09:01 instead of continuing behind 甲.
TEST(Generate, TimedModeGivesEachAccountItsOwnSlots) {
    TempDir dir;
    const TaskService service(dir.path());
    const Json settings = timed_settings(Json{{"9", 2}}, tomorrow());
    const QList<TaskRow> rows = service.read_task(
        make_task(service, QStringLiteral("定时"), {kAccountA, kAccountB}, 5, settings));
    const QString t = tomorrow(), t2 = tomorrow(1);
    EXPECT_EQ(column_of(rows, PUBLISH_TIME_HEADER),
              (QStringList{t + " 09:01", t + " 09:30", t2 + " 09:01", t + " 09:01", t + " 09:30"}));
}

// Leaving the items argument out makes generate scan the folder, so the rows follow the scan's
// order: the two videos by name, then the image folder as one item.
TEST(Generate, ScansTheFolderWhenNoItemsAreGiven) {
    TempDir dir;
    const QString folder = dir.file(QStringLiteral("素材"));
    for (const char* f : {"2.mp4", "1.mp4", "图/a.png"})
        write_file(folder + QLatin1Char('/') + QString::fromUtf8(f), "x");
    const TaskService service(dir.path());
    const QList<TaskRow> rows = service.read_task(
        service.generate(folder, {kAccountA}, {}, QString(), Json::object()).path);
    EXPECT_EQ(column_of(rows, MEDIA_PATH_HEADER),
              (QStringList{folder + "/1.mp4", folder + "/2.mp4", folder + "/图"}));
}

TEST(Generate, FailuresWriteNothing) {
    const struct {
        const char* label;
        QString folder;
        QStringList accounts;
        // No value means that the folder is to be scanned; an empty list means that items were
        // given and there are none. The two lead to different errors below.
        std::optional<QStringList> items;
        Json settings;
        QString name;
        const char* message;
    } cases[] = {
        {"no items",
         {},
         {"甲"},
         QStringList{},
         Json::object(),
         {},
         "所选文件夹及子文件夹内没有可发布的视频或图片素材。"},
        {"no accounts", {}, {}, media_list(2), Json::object(), {}, "至少选择一个账号。"},
        {"no folder",
         QStringLiteral("/没有这个文件夹"),
         {"甲"},
         std::nullopt,
         Json::object(),
         {},
         "素材文件夹不存在。"},
        {"empty plan",
         {},
         {"甲"},
         media_list(2),
         timed_settings(Json::object(), tomorrow()),
         {},
         "定时发布至少要在一个时刻填写发送数量。"},
        {"past start",
         {},
         {"甲"},
         media_list(2),
         timed_settings(Json{{"9", 1}}, QDate::currentDate().addDays(-1).toString(Qt::ISODate)),
         {},
         "定时发布起始日期不能早于今天。"},
        {"unusable name",
         {},
         {"甲"},
         media_list(2),
         Json::object(),
         QStringLiteral(" ... "),
         "任务名称不能只包含文件名禁用字符。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const TaskService service(dir.path());
        EXPECT_EQ(error_of([&] {
                      service.generate(c.folder, c.accounts, {}, c.name, c.settings, c.items);
                  }),
                  QString::fromUtf8(c.message));
        // Not even a partly written workbook or a lock file may remain after a refusal.
        EXPECT_EQ(folder_entries(service.task_dir()), QStringList());
    }
}

TEST(Generate, ExistingTaskIsLeftAlone) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = make_task(service, QStringLiteral("任务"), {kAccountA}, 2);
    const QByteArray before = read_file(path);
    // The name differs as typed, but without its outer spaces and dot it is 任务 again. The clash
    // must therefore be found on the file-safe name, and the message shows that form.
    EXPECT_EQ(error_of([&] { make_task(service, QStringLiteral(" 任务. "), {kAccountB}, 3); }),
              QStringLiteral("任务“任务”已经存在。请更换任务名称，或先删除原任务。"));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder_entries(service.task_dir()), QStringList{QStringLiteral("任务.xlsx")});
}

// A stored index counts when it is a number or a string holding one. A missing, null or unreadable
// one gives way to the fallback. The result is never below 0: a stored -5 gives 0, and so does
// null with a fallback of -4.
TEST(TaskRowHelpers, StableIndexAndSpan) {
    const struct {
        const char* row;
        int fallback;
        int index;
    } indices[] = {
        {R"({"a": 1})", 2, 2},
        {R"({"__task_row_index": -5})", 2, 0},
        {R"({"__task_row_index": "x"})", 2, 2},
        {R"({"__task_row_index": 7})", 2, 7},
        {R"({"__task_row_index": "3"})", 0, 3},
        {R"({"__task_row_index": null})", -4, 0},
        {R"({})", -1, 0},
    };
    for (const auto& c : indices) {
        EXPECT_EQ(task_row_index(TaskRow::from_json(Json::parse(c.row)), c.fallback), c.index)
            << c.row;
    }
    EXPECT_EQ(task_row_index(TaskRow::from_json(Json::parse(R"({"__task_row_index": 4})"))), 4);

    const auto rows = [](std::initializer_list<const char*> list) {
        QList<TaskRow> out;
        for (const char* r : list) out.append(TaskRow::from_json(Json::parse(r)));
        return out;
    };
    // The total is the highest index plus one, not the number of rows: indices 0, 1, 2 and 4 give
    // 5, which keeps room for an emptied row 3. Rows without an index count by position, so three
    // bare rows give 3, and 9 beside a bare row gives 10.
    EXPECT_EQ(task_rows_total({}), 0);
    EXPECT_EQ(task_rows_total(rows({R"({"__task_row_index": 0})", R"({"__task_row_index": 1})",
                                    R"({"__task_row_index": 2})", R"({"__task_row_index": 4})"})),
              5);
    EXPECT_EQ(task_rows_total(rows({"{}", "{}", "{}"})), 3);
    EXPECT_EQ(task_rows_total(rows({R"({"__task_row_index": 9})", "{}"})), 10);
}

// Numbers and booleans read as text, with true as TRUE. A null and a column that is not there both
// read as empty, so callers cannot tell them apart this way.
TEST(TaskRowHelpers, CellTextAndAccountNames) {
    const TaskRow row = TaskRow::from_json(
        Json::parse(R"({"text": "甲", "whole": 3, "real": 3.5, "yes": true, "none": null})"));
    const struct {
        const char* header;
        const char* text;
    } cells[] = {{"text", "甲"},  {"whole", "3"}, {"real", "3.5"},
                 {"yes", "TRUE"}, {"none", ""},   {"absent", ""}};
    for (const auto& c : cells) {
        EXPECT_EQ(task_cell_text(row, QString::fromUtf8(c.header)), QString::fromUtf8(c.text));
    }

    // Names are trimmed before they are compared, so " 甲 " and "甲" are one. Empty and null names
    // and a row without the column add nothing, a number counts as its text, and the order is that
    // of first appearance.
    QList<TaskRow> rows;
    for (const char* account : {R"(" 甲 ")", R"("乙")", R"("甲")", R"("")", "null", "123"}) {
        rows.append(
            TaskRow::from_json(Json::parse(std::string(R"({"小红书昵称": )") + account + "}")));
    }
    rows.append(TaskRow::from_json(Json::object()));
    EXPECT_EQ(TaskService::account_names_from_rows(rows), (QStringList{"甲", "乙", "123"}));
}

TEST(ReadTask, RefusesWhatIsNoTaskWorkbook) {
    TempDir dir;
    const TaskService service(dir.path());
    // The file exists and holds no workbook, yet the message speaks of a lock file: the name with
    // ~$ decides before the content is read.
    write_file(dir.file(QStringLiteral("~$任务.xlsx")), "owner");
    EXPECT_EQ(error_of([&] { service.read_task(dir.file(QStringLiteral("~$任务.xlsx"))); }),
              QStringLiteral("Excel 临时锁文件不是任务表格。"));
    EXPECT_THROW(service.read_task(dir.file(QStringLiteral("没有.xlsx"))),
                 xlsx::WorkbookAccessError);
}

// Of two columns with the same header the left one counts. A column without a header gives no key,
// and a sheet column that carries the name of the internal index cannot replace the real one.
TEST(ReadTask, HeadersNameTheKeys) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = dir.file(QStringLiteral("表头.xlsx"));
    xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
    writer.set_header({ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, PUBLISH_TIME_HEADER,
                       PUBLISH_TIME_HEADER, QStringLiteral("__task_row_index"), QString(),
                       QStringLiteral("备注")});
    writer.add_text_row({"甲", "/素材/a.mp4", "立即发布", "右边的同名列", "99", "无表头", "注"});
    writer.add_text_row({"乙"});  // no media: no task row
    writer.save(path);

    const QList<TaskRow> rows = service.read_task(path);
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(task_cell_text(rows[0], PUBLISH_TIME_HEADER), QStringLiteral("立即发布"));
    // The answer 0 is the row's true index. It would be 99 if the sheet's own column were
    // believed, and 7, the fallback, if no index had been stored.
    EXPECT_EQ(task_row_index(rows[0], 7), 0);
    EXPECT_EQ(task_cell_text(rows[0], QStringLiteral("备注")), QStringLiteral("注"));
    QStringList keys;
    const Json as_json = rows[0].to_json();
    for (auto it = as_json.begin(); it != as_json.end(); ++it)
        keys.append(QString::fromStdString(it.key()));
    // Named columns come in sheet order, followed by the two keys that read_task adds itself.
    EXPECT_EQ(keys, (QStringList{ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, PUBLISH_TIME_HEADER,
                                 QStringLiteral("备注"), QStringLiteral("__task_row_index"),
                                 QStringLiteral("__task_excel_row")}));

    // Only the header row: no task rows.
    const QString empty = dir.file(QStringLiteral("空.xlsx"));
    xlsx::WorkbookWriter header_only(TASK_SHEET_TITLE);
    header_only.set_header(TASK_HEADERS);
    header_only.save(empty);
    EXPECT_TRUE(service.read_task(empty).isEmpty());
}

// Texts shared by many cells are converted once; every cell still reads its own text.
TEST(ReadTask, SharedAndInlineTextReadTheSame) {
    TempDir dir;
    const TaskService service(dir.path());
    // The cells cover a text used by several rows, one used once, an empty one and one with a
    // leading space that must survive. The characters _x0041_ are the workbook format's escape for
    // the letter A; written as plain text they must come back unchanged.
    const QList<QStringList> rows = {
        {"甲", "/素材/a.mp4", "同一段文案", "_x0041_ 字面", " 前有空格"},
        {"甲", "/素材/b.mp4", "同一段文案", "_x0041_ 字面", "只出现一次"},
        {"乙", "/素材/c.mp4", "同一段文案", "", " 前有空格"},
    };
    QList<QList<TaskRow>> read;
    for (const auto storage : {xlsx::TextStorage::Inline, xlsx::TextStorage::Shared}) {
        xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
        writer.set_text_storage(storage);
        writer.set_header(
            {ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, CAPTION_HEADER, TITLE_HEADER, TOPIC_HEADER});
        for (const QStringList& r : rows) writer.add_text_row(r);
        const QString path = dir.file(QStringLiteral("文本%1.xlsx").arg(int(storage)));
        writer.save(path);
        read.append(service.read_task(path));
    }
    ASSERT_EQ(read[1].size(), rows.size());
    // Equality alone would also hold if both forms were read wrongly in the same way, so the loop
    // below compares each cell with what was written.
    EXPECT_EQ(read[0], read[1]);
    const QStringList headers = {ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, CAPTION_HEADER,
                                 TITLE_HEADER, TOPIC_HEADER};
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < headers.size(); ++c)
            EXPECT_EQ(task_cell_text(read[1][r], headers[c]), rows[r][c]) << r << " " << c;
    }
}

// Names follow the rows and not the alphabet or any fixed order: 乙 was given first and so owns the
// first block.
TEST(ReadTask, AccountNamesOfAWorkbook) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = make_task(service, QStringLiteral("t"), {kAccountB, kAccountA}, 3);
    EXPECT_EQ(service.task_account_names(path), (QStringList{kAccountB, kAccountA}));
}

// The row is emptied in place, because removing it would move up the rows below and change their
// indices. Clearing index 3 leaves 0, 1, 2 and 4 with a total still of 5; clearing the last, index
// 4, lowers the total to 4, since nothing higher is left.
TEST(ClearTaskRow, EmptiesOneRowAndKeepsEveryOtherIndex) {
    const struct {
        int index;
        int sheet_row;
        QList<int> left;
        int total;
    } cases[] = {
        {3, 5, {0, 1, 2, 4}, 5},
        {4, 6, {0, 1, 2, 3}, 4},
        {0, 2, {1, 2, 3, 4}, 5},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = make_task(service, QStringLiteral("t"), {kAccountA, kAccountB}, 5);
        // A fresh workbook has no gaps, so the place in the list equals the stable index here.
        // After a clear this no longer holds.
        const TaskRow row = service.read_task(path)[c.index];
        EXPECT_EQ(
            service.clear_task_row_contents(path, c.index, task_cell_text(row, ACCOUNT_NAME_HEADER),
                                            task_cell_text(row, MEDIA_PATH_HEADER)),
            c.sheet_row);
        const QList<TaskRow> rows = service.read_task(path);
        EXPECT_EQ(indices_of(rows), c.left);
        EXPECT_EQ(task_rows_total(rows), c.total);
        // The emptied row holds nothing at all, and the header row is untouched.
        const xlsx::Sheet sheet = xlsx::read_active_sheet(path);
        EXPECT_EQ(sheet.row_texts(c.sheet_row, 12), repeated(12, QString()));
        EXPECT_EQ(sheet.row_texts(1), TASK_HEADERS);
        // The lock file stays beside the workbook.
        EXPECT_GE(QFileInfo(path + QStringLiteral(".lock")).size(), 1);
    }
}

// Account and media decide which row is meant, and the index is a hint that counts when its row
// agrees with them. With index 0 but the account and media of row 4, sheet row 6 is cleared. An
// expectation left empty is not compared; if both are empty the index row is taken, or the first
// task row when the index lies outside.
TEST(ClearTaskRow, MatchesByAccountAndMedia) {
    // Rows: 0..2 甲, 3..4 乙 with media /素材/视频{i}.mp4.
    const struct {
        const char* label;
        int index;
        QString account;
        // Paths are compared after trimming and tidying: "/素材/./x/../视频3.mp4" with spaces around
        // it becomes /素材/视频3.mp4, which is row 3 on sheet row 5.
        QString media;
        int sheet_row;  // 0: no match
    } cases[] = {
        {"index and both expectations agree", 1, kAccountA, media(1), 3},
        {"index names another row: the matching one wins", 0, kAccountB, media(4), 6},
        {"account only: the index row when it is that account's", 2, QStringLiteral(" 甲 "), {}, 4},
        {"account only, index elsewhere: the first row of the account", 4, kAccountA, {}, 2},
        {"media written differently", 3, {}, QStringLiteral("  /素材/./x/../视频3.mp4 "), 5},
        {"no expectations: the index row", 2, {}, {}, 4},
        {"index outside and no expectations: the first task row", 99, {}, {}, 2},
        {"negative index", -3, kAccountB, {}, 5},
        {"account and media of different rows", 0, kAccountA, media(4), 0},
        {"unknown media", 0, {}, QStringLiteral("/素材/别的.mp4"), 0},
        {"unknown account", 0, QStringLiteral("丙"), {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = make_task(service, QStringLiteral("t"), {kAccountA, kAccountB}, 5);
        const QByteArray before = read_file(path);
        // A match must leave four of the five rows. Without one the call fails rather than fall
        // back to the index row, and the file keeps its bytes, so no wrong row is lost.
        if (c.sheet_row) {
            EXPECT_EQ(service.clear_task_row_contents(path, c.index, c.account, c.media),
                      c.sheet_row);
            EXPECT_EQ(service.read_task(path).size(), 4);
        } else {
            EXPECT_EQ(error_of([&] {
                          service.clear_task_row_contents(path, c.index, c.account, c.media);
                      }),
                      QStringLiteral("任务表格中没有找到与账号及素材路径完全匹配的任务行。"));
            EXPECT_EQ(read_file(path), before);
        }
    }
}

// The workbook holds the full path while the caller writes ~, so the expected path must be
// expanded before comparing. The hint of index 0 points at the other row, so the answer 3 can only
// come from the media.
TEST(ClearTaskRow, HomeFolderInTheExpectedMedia) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString item = QDir::homePath() + QStringLiteral("/素材/家.mp4");
    const QString path = service
                             .generate(QString(), {kAccountA}, {}, QStringLiteral("t"),
                                       Json::object(), QStringList{media(0), item})
                             .path;
    EXPECT_EQ(service.clear_task_row_contents(path, 0, {}, QStringLiteral("~/素材/家.mp4")), 3);
}

TEST(Edits, MissingColumnsFailAndLeaveTheWorkbook) {
    TempDir dir;
    const TaskService service(dir.path());
    // Clearing needs the account and media columns, and rescheduling needs the publish time as
    // well. The last case lacks only that one, and it must stay last: the code after the loop goes
    // on with the file it leaves.
    const struct {
        QStringList headers;
        bool clear_fails;
        bool schedule_fails;
    } cases[] = {
        {{"昵称", MEDIA_PATH_HEADER, PUBLISH_TIME_HEADER}, true, true},
        {{ACCOUNT_NAME_HEADER, "路径", PUBLISH_TIME_HEADER}, true, true},
        {{ACCOUNT_NAME_HEADER, MEDIA_PATH_HEADER, "时间"}, false, true},
    };
    for (const auto& c : cases) {
        const QString path = dir.file(QStringLiteral("缺列.xlsx"));
        xlsx::WorkbookWriter writer(TASK_SHEET_TITLE);
        writer.set_header(c.headers);
        writer.add_text_row({kAccountA, media(0), QStringLiteral("立即发布")});
        writer.save(path);
        const QByteArray before = read_file(path);
        const QString clear_error = error_of([&] { service.clear_task_row_contents(path, 0); });
        // An empty text means that the call did not fail. In the last case the row really is
        // cleared, which is why the byte comparison is skipped there.
        EXPECT_EQ(clear_error, c.clear_fails
                                   ? QStringLiteral("任务表格缺少 小红书 昵称或视频路径字段。")
                                   : QString());
        if (!c.clear_fails) continue;
        EXPECT_EQ(read_file(path), before);
        EXPECT_EQ(
            error_of([&] {
                service.update_task_publish_schedule(path, Json{{"publish_mode", "监控发布"}}, {});
            }),
            QStringLiteral("任务表格缺少小红书昵称、素材路径或发布时间字段。"));
        EXPECT_EQ(read_file(path), before);
    }
    // Only the publish-time column missing: the schedule edit alone refuses.
    const QString path = dir.file(QStringLiteral("缺列.xlsx"));
    // Taken anew, because the successful clear has changed the file since the loop read it.
    const QByteArray before = read_file(path);
    EXPECT_EQ(
        error_of([&] {
            service.update_task_publish_schedule(path, Json{{"publish_mode", "监控发布"}}, {});
        }),
        QStringLiteral("任务表格缺少小红书昵称、素材路径或发布时间字段。"));
    EXPECT_EQ(read_file(path), before);
}

// One file is no zip at all, one has only a zip's first four bytes before filler, and one is
// empty. Each must give the same kind of message, naming the file, from reading and editing alike.
TEST(Edits, NotAWorkbookFailsEveryOperationAndChangesNothing) {
    const QList<QPair<const char*, QByteArray>> files = {
        {"text", "小红书昵称,视频路径\n甲,a.mp4\n"},
        {"truncated zip", QByteArray("PK\x03\x04", 4) + QByteArray(200, 'x')},
        {"empty", QByteArray()},
    };
    for (const auto& [label, bytes] : files) {
        SCOPED_TRACE(label);
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = service.task_dir() + QStringLiteral("/坏.xlsx");
        write_file(path, bytes);
        // The operations run one after another on the same file, so a lock file left by one edit
        // must not disturb the next.
        const std::function<void()> operations[] = {
            [&] { service.read_task(path); },
            [&] { service.task_account_names(path); },
            [&] { service.clear_task_row_contents(path, 0); },
            [&] { service.update_task_defaults(path, {}, {}); },
            [&] { service.update_task_publish_schedule(path, Json::object(), {}); },
        };
        for (const auto& op : operations) {
            EXPECT_TRUE(error_of(op).startsWith(QStringLiteral("无法读取表格文件“坏.xlsx”")))
                << error_of(op).toStdString();
            EXPECT_EQ(read_file(path), bytes);
        }
        // Nothing but the workbook and its lock file.
        EXPECT_EQ(folder_entries(service.task_dir()),
                  (QStringList{QStringLiteral("坏.xlsx"), QStringLiteral("坏.xlsx.lock")}));
    }
}

// An edit locks through a file beside the workbook. Here even the parent folder is missing, and it
// must not be made just to hold a lock.
TEST(Edits, MissingWorkbookFailsWithoutALockFile) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = dir.file(QStringLiteral("别处/没有.xlsx"));
    EXPECT_THROW(service.clear_task_row_contents(path, 0), xlsx::WorkbookAccessError);
    EXPECT_THROW(service.update_task_defaults(path, {}, {}), xlsx::WorkbookAccessError);
    EXPECT_FALSE(QFileInfo::exists(dir.file(QStringLiteral("别处"))));
    // This file does not exist either, yet the answer is about lock files: the name is checked
    // before the file is looked for.
    EXPECT_EQ(
        error_of([&] { service.clear_task_row_contents(dir.file(QStringLiteral("~$t.xlsx")), 0); }),
        QStringLiteral("Excel 临时锁文件不是任务表格。"));
}

// Published rows keep the time they were given, but in timed mode they still use up their slot.
// Row 0 stands for 09:01, so row 1 gets 09:30 and row 2 goes to the next day; for 乙, row 3 takes
// 09:01 and row 4 gets 09:30. Unpublished rows thus keep the slots they would have had from the
// start.
TEST(UpdatePublishSchedule, RewritesUnpublishedRowsPerAccount) {
    // Rows 0..2 甲, 3..4 乙; row 0 and row 3 are published.
    const QString t = tomorrow(), t2 = tomorrow(1);
    const struct {
        const char* label;
        Json settings;
        QStringList times;
    } cases[] = {
        {"monitoring",
         Json{{"publish_mode", "监控发布"}},
         {"立即发布", "监控发布", "监控发布", "立即发布", "监控发布"}},
        {"no mode means at once",
         Json{{"publish_mode", "  "}},
         {"立即发布", "立即发布", "立即发布", "立即发布", "立即发布"}},
        {"timed: completed rows keep their place in the schedule",
         timed_settings(Json{{"9", 2}}, t),
         {"立即发布", t + " 09:30", t2 + " 09:01", "立即发布", t + " 09:30"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const TaskService service(dir.path());
        const QString path = make_task(service, QStringLiteral("t"), {kAccountA, kAccountB}, 5);
        service.update_task_publish_schedule(path, c.settings, {0, 3});
        EXPECT_EQ(column_of(service.read_task(path), PUBLISH_TIME_HEADER), c.times);
    }
}

// The whole schedule has to be worked out before anything is written, so a plan that fails leaves
// the old times standing in all three rows.
TEST(UpdatePublishSchedule, ScheduleErrorsSaveNothing) {
    TempDir dir;
    const TaskService service(dir.path());
    const QString path = make_task(service, QStringLiteral("t"), {kAccountA}, 3);
    const QByteArray before = read_file(path);
    // The second start date is 13 days from today, so days 13 and 14 offer one slot each, two for
    // three items. The third plan asks for 31 items in one hour, one above the limit of 30.
    const struct {
        Json settings;
        const char* message;
    } cases[] = {
        {timed_settings(Json::object(), tomorrow()), "定时发布至少要在一个时刻填写发送数量。"},
        // Only 00:01 on the last two days of the 14-day window is left for three items.
        {timed_settings(Json{{"0", 1}}, tomorrow(12)),
         "当前时刻数量在未来 14 天只能安排 2 条，少于待发布的 3 条；请增加时刻发送数量。"},
        {timed_settings(Json{{"9", 31}}, tomorrow()), "同一时刻最多设置 30 条，避免生成重复分钟。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { service.update_task_publish_schedule(path, c.settings, {}); }),
                  QString::fromUtf8(c.message));
        EXPECT_EQ(read_file(path), before);
    }
}

TEST(UpdateTaskDefaults, RewritesTheControlledColumnsOfUnpublishedRows) {
    TempDir dir;
    const TaskService service(dir.path());
    Json old_settings = Json::object();
    old_settings["caption"] = "旧文案";
    old_settings["title"] = "标题";
    old_settings["topic"] = "#旧";
    old_settings["location"] = "旧地点";
    old_settings["pk_cover"] = true;
    old_settings["group_chat"] = "旧群";
    const QString path =
        make_task(service, QStringLiteral("t"), {kAccountA, kAccountB}, 4, old_settings);

    // What the map leaves out matters as much as what it holds. A controlled column with no entry
    // is emptied in the unpublished rows, while a column that is not controlled, such as the
    // title, keeps its cells even though the map names it.
    QMap<QString, QString> defaults;
    defaults[CAPTION_HEADER] = QStringLiteral("新文案");
    defaults[TOPIC_HEADER] = QStringLiteral("#新");
    defaults[PUBLISH_TIME_HEADER] = QStringLiteral("定时发布");
    defaults[TITLE_HEADER] = QStringLiteral("不受控的列不改");
    // No location and no publish type: those cells are emptied.
    CopywritingItem only_b;
    // Bound by file name, not by account: 视频3.MP4 fits /素材/视频3.mp4 in row 3 although the case of
    // the extension differs.
    only_b.caption = QStringLiteral("乙的文案");
    only_b.topic = QStringLiteral("#乙");
    only_b.video = QStringLiteral("视频3.MP4");
    service.update_task_defaults(path, defaults, {0}, {only_b});

    const QList<TaskRow> rows = service.read_task(path);
    // Four items for two accounts put rows 0 and 1 with 甲 and rows 2 and 3 with 乙. The old
    // settings fill the cells first, so a column that was left alone shows its old text and one
    // that was rewritten does not.
    const struct {
        const QString& header;
        QStringList values;
    } columns[] = {
        // Row 0 is published and stays; row 3 fits the bound item; rows 1 and 2 fit none and,
        // with no free items, take it all the same.
        {CAPTION_HEADER, {"旧文案", "乙的文案", "乙的文案", "乙的文案"}},
        {TOPIC_HEADER, {"#旧", "#乙", "#乙", "#乙"}},
        {LOCATION_HEADER, {"旧地点", "", "", ""}},
        {PUBLISH_TIME_HEADER, {"立即发布", "定时发布", "定时发布", "定时发布"}},
        {PUBLISH_TYPE_HEADER, {"本地发布", "", "", ""}},
        {TITLE_HEADER, {"标题", "标题", "标题", "标题"}},
        {PK_COVER_HEADER, {"打开", "打开", "打开", "打开"}},
        {GROUP_CHAT_HEADER, {"旧群", "旧群", "旧群", "旧群"}},
        {ACCOUNT_NAME_HEADER, {"甲", "甲", "乙", "乙"}},
    };
    for (const auto& c : columns)
        EXPECT_EQ(column_of(rows, c.header), c.values) << c.header.toStdString();

    // Free items are handed out over the pending rows in order.
    CopywritingItem a, b;
    a.caption = QStringLiteral("A");
    b.caption = QStringLiteral("B");
    // Rows 1, 2 and 3 are pending and two entries are there, so they go round as A, B, A. The
    // published row 0 uses up none; otherwise row 1 would begin with B.
    service.update_task_defaults(path, defaults, {0}, {a, b});
    EXPECT_EQ(column_of(service.read_task(path), CAPTION_HEADER),
              (QStringList{"旧文案", "A", "B", "A"}));
    // No pool: the defaults' caption.
    service.update_task_defaults(path, defaults, {0});
    EXPECT_EQ(column_of(service.read_task(path), CAPTION_HEADER),
              (QStringList{"旧文案", "新文案", "新文案", "新文案"}));
}
