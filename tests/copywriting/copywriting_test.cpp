/*
 * Checks how a pool of copywriting items is dealt out to publishing targets and how such pools are
 * read from and written to files. Small helpers turn short literals into items and targets and
 * turn results back into string lists, so a test can compare plain lists. The file tests write
 * their input into a temporary directory and load it from there. An exported workbook is read back
 * by the project's own loader and by Python's openpyxl, so a mistake shared by writer and loader
 * can still show.
 */
#include <gtest/gtest.h>

#include <QProcess>
#include <QTextCodec>

#include "copywriting/copywriting_file.h"
#include "support/error.h"
#include "test_support/temp_dir.h"
#include "xlsx/workbook_writer.h"

using namespace chenglan;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {
CopywritingItem item(const char* caption, const char* account = "", const char* video = "") {
    CopywritingItem i;
    i.caption = QString::fromUtf8(caption);
    i.account = QString::fromUtf8(account);
    i.video = QString::fromUtf8(video);
    return i;
}

// A target that got no item becomes "-", which keeps its place in the list and sets it apart from
// an item with an empty caption.
QStringList captions(const QList<std::optional<CopywritingItem>>& entries) {
    QStringList out;
    for (const auto& e : entries) out << (e ? e->caption : QStringLiteral("-"));
    return out;
}

QList<CopywritingTarget> targets(const QStringList& accounts) {
    QList<CopywritingTarget> out;
    for (const QString& a : accounts) out.append({a, QStringLiteral("/m/") + a + QStringLiteral(".mp4")});
    return out;
}

// The result is a null string when nothing is thrown, which matches none of the expected messages;
// exceptions other than Error pass through to the test.
QString error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return QString();
}
}  // namespace

TEST(CopywritingAssignment, RulesAndBoundItems) {
    const QList<CopywritingItem> abc = {item("A"), item("B"), item("C")};
    // In the second row 甲 gets its own X both times while 乙 goes through A and B. In the third, 乙
    // has neither a bound nor an open item, so it takes X from the pool anyway, and 甲 goes on with
    // Y, then X. Under the per-account rule 甲 counts A, B, A by itself and 乙 starts again at A.
    // Items with a blank caption and no topic are never dealt, hence "-".
    struct Case {
        QList<CopywritingItem> pool;
        QStringList accounts;
        QString strategy;
        QStringList expected;
    } cases[] = {
        {abc, {"甲", "甲", "甲", "乙", "乙", "乙"}, QStringLiteral("顺序循环"), {"A", "B", "C", "A", "B", "C"}},
        {{item("X", "甲"), item("A"), item("B")}, {"甲", "乙", "甲", "乙"}, QStringLiteral("顺序循环"),
         {"X", "A", "X", "B"}},
        {{item("X", "甲"), item("Y", "甲")}, {"乙", "甲", "甲"}, QStringLiteral("顺序循环"), {"X", "Y", "X"}},
        {{item("A"), item("B")}, {"甲", "甲", "乙", "甲"}, QStringLiteral("按账号分别循环"), {"A", "B", "A", "A"}},
        {{item("X", "甲"), item("A"), item("B")}, {"甲", "乙", "甲", "乙"}, QStringLiteral("指定账号/视频优先"),
         {"X", "A", "X", "B"}},
        {{item(""), item("  ")}, {"甲", "乙"}, QStringLiteral("顺序循环"), {"-", "-"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captions(assign_copywriting_items(c.pool, targets(c.accounts),
                                                    copywriting_strategy_from_text(c.strategy))), c.expected)
            << c.strategy.toStdString();
    }
}

TEST(CopywritingAssignment, RandomOrderIsAFixedPermutationThatCycles) {
    QList<CopywritingItem> pool;
    for (int i = 0; i < 8; ++i) pool.append(item(QByteArray::number(i).constData()));
    QStringList accounts;
    for (int i = 0; i < 16; ++i) accounts << QStringLiteral("甲");
    const CopywritingStrategy rule =
        copywriting_strategy_from_text(QStringLiteral("随机不重复（不足时循环）"));
    const QStringList first = captions(assign_copywriting_items(pool, targets(accounts), rule));
    EXPECT_EQ(first, captions(assign_copywriting_items(pool, targets(accounts), rule)));
    EXPECT_EQ(first.mid(0, 8), first.mid(8, 8));
    QStringList sorted = first.mid(0, 8);
    sorted.sort();
    EXPECT_EQ(sorted, QStringList({"0", "1", "2", "3", "4", "5", "6", "7"}));
    // An unshuffled pool would pass the three checks above, so this one is needed to show that the
    // order changes.
    EXPECT_NE(first.mid(0, 8), sorted) << "shuffled";
}

TEST(CopywritingAssignment, VideoBindingComparesFileNamesIgnoringCase) {
    EXPECT_TRUE(_matches_constraint(item("A", "", "clip.MP4"), {QStringLiteral("甲"), QStringLiteral("D:/素材/Clip.mp4")}));
    EXPECT_TRUE(_matches_constraint(item("A", "", "clip.MP4"), {QStringLiteral("甲"), QStringLiteral("D:\\素材\\Clip.mp4")}));
    // A folder path ends in a slash, so the name to compare is the last part before it.
    EXPECT_TRUE(_matches_constraint(item("A", "", "图集"), {QStringLiteral("甲"), QStringLiteral("/m/图集/")}));
    EXPECT_FALSE(_matches_constraint(item("A", "甲", "clip.mp4"), {QStringLiteral("乙"), QStringLiteral("/x/clip.mp4")}));
    EXPECT_FALSE(_matches_constraint(item("A", " 甲 ", ""), {QStringLiteral("甲乙"), QString()}));
}

TEST(CopywritingFiles, TextAndCsvInBothEncodings) {
    TempDir dir;
    // The literal is split after the byte order mark because a following "a" would be read as one
    // more hex digit of the escape. The mark must not end up in the first caption.
    write_file(dir.file("a.txt"), "\xEF\xBB\xBF" "a|b|c|d|e\n\n  第二条\t话题  \n");
    const auto lines = load_copywriting_file(dir.file("a.txt"));
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0].caption, "a");
    EXPECT_EQ(lines[0].topic, "b");
    EXPECT_EQ(lines[0].account, "c");
    // The line is cut into at most four fields, so a further "|" stays in the last one.
    EXPECT_EQ(lines[0].video, "d|e");
    EXPECT_EQ(lines[0].source, "a.txt");
    EXPECT_EQ(lines[1].caption, QStringLiteral("第二条"));
    EXPECT_EQ(lines[1].topic, QStringLiteral("话题"));

    // Three data rows give two items: the quoted cell keeps its comma, doubled quotes become
    // single ones, the short row gets an empty topic, and the row of bare commas is dropped.
    const QString csv = QStringLiteral("文案,话题,来源\r\n\"第一, 条\",\"#美食 \"\"好\"\"\",别处\r\n只有文案\r\n,,\r\n");
    write_file(dir.file("gb.csv"), QTextCodec::codecForName("GB18030")->fromUnicode(csv));
    write_file(dir.file("bom.csv"), "\xEF\xBB\xBF" + csv.toUtf8());
    for (const char* name : {"gb.csv", "bom.csv"}) {
        const auto items = load_copywriting_file(dir.file(name));
        ASSERT_EQ(items.size(), 2) << name;
        EXPECT_EQ(items[0].caption, QStringLiteral("第一, 条"));
        EXPECT_EQ(items[0].topic, QStringLiteral("#美食 \"好\""));
        EXPECT_EQ(items[0].source, QString::fromLatin1(name)) << "the 来源 column is ignored";
        EXPECT_EQ(items[1].topic, QString());
    }
}

TEST(CopywritingFiles, Errors) {
    TempDir dir;
    write_file(dir.file("x.doc"), "a");
    write_file(dir.file("bad.txt"), "\x81\x20\xff\xfe\x80");
    write_file(dir.file("bad.csv"), "\x81\x20\xff\xfe\x80");
    write_file(dir.file("empty.csv"), "文案,话题\n,\n");
    write_file(dir.file("blank.txt"), "\n  \n");
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"x.doc", "仅支持 XLSX、CSV 和 TXT 文案文件。"},
        {"bad.txt", "TXT 编码无法识别，请另存为 UTF-8 或 GB18030。"},
        {"bad.csv", "CSV 编码无法识别，请另存为 UTF-8 或 GB18030。"},
        {"empty.csv", "文件中没有识别到有效的文案或话题。"},
        {"blank.txt", "文件中没有识别到有效的文案或话题。"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { load_copywriting_file(dir.file(c.file)); }), QString::fromUtf8(c.message)) << c.file;
    }
}

TEST(CopywritingFiles, XlsxRightmostAliasWinsAndExportRoundTrips) {
    TempDir dir;
    xlsx::WorkbookWriter writer(QStringLiteral("任意"));
    writer.set_header({QStringLiteral("描述"), QStringLiteral("TOPIC"), QStringLiteral("文案"), QStringLiteral("备注")});
    writer.add_text_row({QStringLiteral("左边"), QStringLiteral("#话题"), QStringLiteral("右边"), QStringLiteral("x")});
    // The item survives with an empty caption because its topic has text.
    writer.add_text_row({QStringLiteral("只在左边"), QStringLiteral("#话题2"), QString(), QString()});
    writer.save(dir.file("pool.xlsx"));
    const auto items = load_copywriting_file(dir.file("pool.xlsx"));
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0].caption, QStringLiteral("右边"));
    EXPECT_EQ(items[1].caption, QString()) << "the rightmost column wins even when empty";
    EXPECT_EQ(items[1].topic, QStringLiteral("#话题2"));

    QList<CopywritingItem> pool = {item(" 文案一 ", "甲", "a.mp4"), item("文案二")};
    pool[0].topic = QStringLiteral("#一 #二");
    export_copywriting_xlsx(dir.file("export.xlsx"), pool);
    const auto back = load_copywriting_file(dir.file("export.xlsx"));
    ASSERT_EQ(back.size(), 2);
    EXPECT_EQ(back[0].caption, QStringLiteral("文案一"));
    EXPECT_EQ(back[0].account, QStringLiteral("甲"));
    EXPECT_EQ(back[0].video, QStringLiteral("a.mp4"));

    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"),
              QStringLiteral("import openpyxl,sys\n"
                             "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                             "print(ws.title, ws.freeze_panes, [c.value for c in ws[1]],"
                             " [ws.column_dimensions[c].width for c in 'ABCDE'], ws.max_row)"),
              dir.file("export.xlsx")});
    ASSERT_TRUE(py.waitForFinished(30000));
    // Three rows are the header and the two items; freezing at A2 keeps the header in view.
    EXPECT_EQ(QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
              QStringLiteral("文案池 A2 ['文案', '话题', '指定账号', '指定视频', '来源'] [54.0, 34.0, 22.0, 34.0, 20.0] 3"))
        << py.readAllStandardError().toStdString();
}
