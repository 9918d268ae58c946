// The wizard's copywriting tab on the offscreen platform: the pool table and its files, the modes,
// the AI form's record, and AI generation against fake chat services.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QTableWidget>
#include <algorithm>

#include "app/ai_copywriting_worker.h"
#include "app/copywriting_tab.h"
#include "copywriting/copywriting_file.h"
#include "fake_chat_server.h"
#include "services/tasks/task_settings.h"
#include "window_fixture.h"

using namespace chenglan;
using chenglan::sim::ChatReply;
using chenglan::sim::FakeChatServer;
using chenglan::sim::RecordedRequest;
using chenglan::testing::pump_until;
using chenglan::testing::write_file;

namespace {

// Stores its arguments untrimmed, so a test can hand the tab padded or blank text and see what the
// tab makes of it.
CopywritingItem item(const QString& caption, const QString& topic, const QString& account = {},
                     const QString& video = {},
                     const QString& source = QStringLiteral("批量导入")) {
    CopywritingItem i;
    i.caption = caption;
    i.topic = topic;
    i.account = account;
    i.video = video;
    i.source = source;
    return i;
}

// Reads the raw text of the cells, without trimming. A cell with no item gives an empty string, so
// the list keeps one entry per row and stays aligned with the row numbers.
QStringList column(const QTableWidget* table, int c) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r) {
        out << (table->item(r, c) ? table->item(r, c)->text() : QString());
    }
    return out;
}

// The four fields an import reads back (the source becomes the file's name).
QStringList fields(const QList<CopywritingItem>& items) {
    QStringList out;
    for (const CopywritingItem& i : items) {
        // Empty fields keep their bars: a caption alone gives "一|||" and a topic alone gives
        // "|#二||". The source is left out, because an import overwrites it and it would spoil
        // comparisons before and after.
        out << QStringList{i.caption, i.topic, i.account, i.video}.join(QStringLiteral("|"));
    }
    return out;
}

// Adds AI settings and numbered material names to the window fixture, whose store and dir the
// tests share with the tab under test. The tests save the provider settings before they construct
// a tab.
class CopywritingTabTest : public chenglan::testing::WindowFixture {
  protected:
    // Model and key are built from the provider id, so a result can be traced to its provider:
    // "deepseek" gives model "m-deepseek", which shows up in the source column, and key
    // "sk-deepseek", which shows up in the request header.
    void configure(const QString& provider, const FakeChatServer& server) {
        store->settings().set_ai_copywriting_config(provider, server.base_url(),
                                                    QStringLiteral("m-") + provider,
                                                    QStringLiteral("sk-") + provider);
    }
    // Full paths numbered from 1; n = 0 gives an empty list, which stands for no material chosen.
    // The name part must stay the same as in file_names(), since a test compares the video column
    // with that list.
    static QStringList files(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) out << QStringLiteral("D:\\素材\\片段%1.mp4").arg(i + 1);
        return out;
    }
    static QStringList file_names(int n) {
        QStringList out;
        for (int i = 0; i < n; ++i) out << QStringLiteral("片段%1.mp4").arg(i + 1);
        return out;
    }
};

// Separates the rows the user sees from the items the tab hands on: four rows are on screen, but
// only those with a caption or a topic after trimming count.
TEST_F(CopywritingTabTest, BlankRowsStayVisibleButAreNotPartOfThePool) {
    CopywritingTab tab(*store);
    // The second item holds only spaces and a tab, so it is blank once trimmed. The third has no
    // caption, yet its topic is enough to keep it in the pool.
    tab.set_copywriting_items({item(QStringLiteral("  第一条 "), QStringLiteral(" #a ")),
                               item(QStringLiteral("   "), QStringLiteral(" \t ")),
                               item(QString(), QStringLiteral("#只有话题"), QStringLiteral(" 甲 "),
                                    QStringLiteral(" v.mp4 "))});
    // The new row goes to the end and is blank too, so it raises the row count to 4 without adding
    // to the pool.
    tab.add_copywriting_row();
    ASSERT_EQ(tab.pool_table()->rowCount(), 4);
    EXPECT_EQ(column(tab.pool_table(), 4).last(), QStringLiteral("手动新增"));

    const QList<CopywritingItem> pool = tab.copywriting_items_from_table();
    ASSERT_EQ(pool.size(), 2);
    EXPECT_EQ(pool[0], item(QStringLiteral("第一条"), QStringLiteral("#a")));
    EXPECT_EQ(pool[1], item(QString(), QStringLiteral("#只有话题"), QStringLiteral("甲"),
                            QStringLiteral("v.mp4")));

    // A cell removed by the model reads as empty.
    delete tab.pool_table()->takeItem(0, 1);
    // takeItem() leaves a null item behind, so the reader must check for it before asking for
    // text. The row still counts because its caption is there, which is why index 0 is valid.
    EXPECT_EQ(tab.copywriting_items_from_table()[0].topic, QString());

    // Every row with a selected cell goes; then clearing leaves none.
    tab.pool_table()->setRangeSelected(QTableWidgetSelectionRange(1, 1, 1, 1), true);
    // Adds to the selection instead of replacing it, so rows 1 and 3 are both marked, each by a
    // single cell in a different column.
    tab.pool_table()->setRangeSelected(QTableWidgetSelectionRange(3, 4, 3, 4), true);
    tab.remove_copywriting_rows();
    // Rows 0 and 2 remain. The first caption still has its spaces: reading the pool trims the
    // returned copies and leaves the table as typed.
    EXPECT_EQ(column(tab.pool_table(), 0), (QStringList{QStringLiteral("  第一条 "), QString()}));
    tab.clear_copywriting_pool();
    EXPECT_EQ(tab.pool_table()->rowCount(), 0);
    // Neither removing rows nor clearing the pool asks for confirmation.
    EXPECT_TRUE(dialogs::shown().isEmpty());
}

// Runs the same import for each of the three formats against a table that already holds one loaded
// and one handwritten row.
TEST_F(CopywritingTabTest, ImportReplacesEveryRowAndReportsTheFile) {
    const QString xlsx = dir.file(QStringLiteral("池.xlsx"));
    export_copywriting_xlsx(xlsx,
                            {item(QStringLiteral("表格一"), QStringLiteral("#x")),
                             item(QStringLiteral("表格二"), QString(), QStringLiteral("乙"))});
    const QString csv = dir.file(QStringLiteral("池.csv"));
    // The header names no account column, so the third value of a line is the video and the
    // account stays empty. The quoted caption has a comma inside, which must not split it.
    write_file(csv,
               QStringLiteral("文案,话题,指定视频\n逗号一,#c,a.mp4\n\"含,逗号\",#d,\n").toUtf8());
    const QString txt = dir.file(QStringLiteral("池.txt"));
    // The two lines use different separators, a bar and a tab, and the blank line between them
    // must not become an item. A third part is read as the account.
    write_file(txt, QStringLiteral("行一|#t\n\n行二\t#u\t丙\n").toUtf8());
    struct Case {
        QString path;
        QStringList expected;
    } cases[] = {
        {xlsx, {QStringLiteral("表格一|#x||"), QStringLiteral("表格二||乙|")}},
        {csv, {QStringLiteral("逗号一|#c||a.mp4"), QStringLiteral("含,逗号|#d||")}},
        {txt, {QStringLiteral("行一|#t||"), QStringLiteral("行二|#u|丙|")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        CopywritingTab tab(*store);
        tab.set_copywriting_items({item(QStringLiteral("旧的"), QStringLiteral("#old"))});
        tab.add_copywriting_row();
        // Text typed straight into a cell is replaced as well, not only rows that came from
        // set_copywriting_items().
        tab.pool_table()->item(1, 0)->setText(QStringLiteral("手写的"));
        // The answer has to be queued before the import starts, because the import asks for its
        // path through the file dialog.
        dialogs::queue_answer(c.path);
        tab.import_copywriting();
        EXPECT_EQ(fields(tab.copywriting_items_from_table()), c.expected);
        // Two rows, not four: the imported ones take the place of the old ones and are not
        // appended.
        EXPECT_EQ(tab.pool_table()->rowCount(), 2);
        const QString name = QFileInfo(c.path).fileName();
        // The source is the bare file name with its extension, such as "池.csv", on every imported
        // row.
        EXPECT_EQ(column(tab.pool_table(), 4), (QStringList{name, name}));
        EXPECT_EQ(tab.import_status()->text(),
                  QStringLiteral("已导入 2 条：%1，可在下方继续修改。").arg(name));
    }
    // A successful import reports only through the status label; no message box appears.
    EXPECT_TRUE(dialogs::shown().isEmpty());
}

// Covers a file with nothing usable in it, an unsupported format and a cancelled dialog. In all
// three the rows and the status label must stay as they were.
TEST_F(CopywritingTabTest, AFailedOrCancelledImportKeepsTheRows) {
    const QString empty = dir.file(QStringLiteral("空.txt"));
    // The file can be read, but its lines are blank, so the import fails for lack of items and not
    // for lack of a file.
    write_file(empty, "\n  \n");
    const QString doc = dir.file(QStringLiteral("池.docx"));
    write_file(doc, "x");
    struct Case {
        QString answer;
        QString message;  // empty: nothing shown
    } cases[] = {
        {empty, QStringLiteral("文件中没有识别到有效的文案或话题。")},
        {doc, QStringLiteral("仅支持 XLSX、CSV 和 TXT 文案文件。")},
        {QString(), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        // Restarts the dialog script for each case, so that the size check below counts only the
        // messages of this one.
        dialogs::script_end();
        dialogs::script_begin();
        CopywritingTab tab(*store);
        // Taken before the import, so the check is that the label did not change, whatever its
        // starting text is.
        const QString status = tab.import_status()->text();
        tab.set_copywriting_items({item(QStringLiteral("保留"), QStringLiteral("#k"))});
        // The last case queues nothing, which plays the user closing the file dialog without a
        // choice. That is not an error and must stay silent.
        if (!c.answer.isEmpty()) dialogs::queue_answer(c.answer);
        tab.import_copywriting();
        EXPECT_EQ(fields(tab.copywriting_items_from_table()),
                  QStringList{QStringLiteral("保留|#k||")});
        EXPECT_EQ(tab.import_status()->text(), status);
        const auto shown = dialogs::shown();
        if (c.message.isEmpty()) {
            EXPECT_TRUE(shown.isEmpty());
        } else {
            ASSERT_EQ(shown.size(), 1);
            EXPECT_EQ(shown[0].kind, QStringLiteral("warning"));
            EXPECT_EQ(shown[0].title, QStringLiteral("导入失败"));
            EXPECT_EQ(shown[0].text, c.message);
        }
    }
}

// Mode, checked button, visible page and page height have to move together, whether the mode is
// set by code or by a click, and the pool must survive the switches.
TEST_F(CopywritingTabTest, ModesChooseTheirPageAndKeepThePool) {
    CopywritingTab tab(*store);
    EXPECT_EQ(tab.copywriting_mode(), QStringLiteral("手动统一"));
    EXPECT_TRUE(tab.mode_button(0)->isChecked());
    EXPECT_EQ(tab.mode_pages()->maximumHeight(), 210);
    // The last two cases are names the tab does not know: one has an extra space after "AI", the
    // other is empty. Both fall back to the manual mode on page 0.
    struct Case {
        QString mode, expected;
        int page, height;
    } cases[] = {
        {QStringLiteral("批量导入"), QStringLiteral("批量导入"), 1, 80},
        {QStringLiteral("AI批量生成"), QStringLiteral("AI批量生成"), 2, 500},
        {QStringLiteral("手动统一"), QStringLiteral("手动统一"), 0, 210},
        {QStringLiteral("AI 批量生成"), QStringLiteral("手动统一"), 0, 210},
        {QString(), QStringLiteral("手动统一"), 0, 210},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        // Starts from the AI page each time. Without this, a fallback to manual could pass simply
        // because manual was already showing.
        tab.set_copywriting_mode(QStringLiteral("AI批量生成"));
        tab.set_copywriting_mode(c.mode);
        EXPECT_EQ(tab.copywriting_mode(), c.expected);
        EXPECT_TRUE(tab.mode_button(c.page)->isChecked());
        EXPECT_EQ(tab.mode_pages()->currentIndex(), c.page);
        EXPECT_EQ(tab.mode_pages()->minimumHeight(), c.height);
        // Minimum and maximum are equal, so the height is fixed per page. Going from the AI page
        // to the import page must shrink it from 500 to 80.
        EXPECT_EQ(tab.mode_pages()->maximumHeight(), c.height);
    }

    tab.set_copywriting_items(
        {item(QStringLiteral("一"), QString()), item(QString(), QStringLiteral("#二"))});
    tab.mode_button(2)->click();
    EXPECT_EQ(tab.copywriting_mode(), QStringLiteral("AI批量生成"));
    EXPECT_EQ(tab.mode_pages()->currentIndex(), 2);
    tab.mode_button(0)->click();
    EXPECT_EQ(tab.mode_pages()->currentIndex(), 0);
    EXPECT_EQ(fields(tab.copywriting_items_from_table()),
              (QStringList{QStringLiteral("一|||"), QStringLiteral("|#二||")}));

    // Only the outer spaces are cut; the line break inside the caption stays.
    tab.set_manual_texts(QStringLiteral(" 标题 "), QStringLiteral(" 文案\n第二行 "),
                         QStringLiteral(" #话题 "));
    EXPECT_EQ(tab.title_text(), QStringLiteral("标题"));
    EXPECT_EQ(tab.caption_text(), QStringLiteral("文案\n第二行"));
    EXPECT_EQ(tab.topic_text(), QStringLiteral("#话题"));
    EXPECT_EQ(tab.strategy_text(), QStringLiteral("顺序循环"));
    tab.set_strategy_text(QStringLiteral("指定账号/视频优先"));
    EXPECT_EQ(tab.strategy_text(), QStringLiteral("指定账号/视频优先"));
    // Set after a different valid rule, so the return to the default is a real change and not an
    // ignored call.
    tab.set_strategy_text(QStringLiteral("未知规则"));
    EXPECT_EQ(tab.strategy_text(), QStringLiteral("顺序循环"));
}

// Takes a pool through export, clearing and import, and compares the fields before and after. It
// also covers an empty pool and a path that cannot be written.
TEST_F(CopywritingTabTest, ExportWritesTheUsableItemsThatImportReadsBack) {
    CopywritingTab tab(*store);
    const QString path = dir.file(QStringLiteral("导出.xlsx"));

    // Only blank rows: nothing to export, and no file dialog.
    tab.add_copywriting_row();
    // Queued although it should not be used: if the export did reach the file dialog, the workbook
    // would be written and the exists() check below would fail.
    dialogs::queue_answer(path);
    tab.export_copywriting_pool();
    ASSERT_EQ(dialogs::shown().size(), 1);
    EXPECT_EQ(dialogs::shown()[0].title, QStringLiteral("没有内容"));
    EXPECT_EQ(dialogs::shown()[0].text, QStringLiteral("文案池中没有可导出的内容。"));
    EXPECT_FALSE(QFile::exists(path));
    dialogs::script_end();
    dialogs::script_begin();

    // Four items of which the third is blank, so three are exported. The last caption contains a
    // comma and a bar, characters that separate fields in the text formats but must pass through a
    // workbook unchanged.
    const QList<CopywritingItem> items = {
        item(QStringLiteral("第一条"), QStringLiteral("#一 #二"), QStringLiteral("甲"), QString(),
             QStringLiteral("AI-DeepSeek API/m")),
        item(QString(), QStringLiteral("#只话题"), QString(), QStringLiteral("Clip.MP4")),
        item(QStringLiteral("  "), QString()), item(QStringLiteral("含,逗号|竖线"), QString())};
    tab.set_copywriting_items(items);
    // A name typed without the extension still becomes a workbook that imports again.
    dialogs::queue_answer(dir.file(QStringLiteral("导出")));
    // The queued name is "导出", while the check is for "导出.xlsx": the export adds the extension and
    // reports the full path it wrote.
    tab.export_copywriting_pool();
    ASSERT_TRUE(QFile::exists(path));
    ASSERT_EQ(dialogs::shown().size(), 1);
    EXPECT_EQ(dialogs::shown()[0].title, QStringLiteral("导出完成"));
    EXPECT_EQ(dialogs::shown()[0].text, QStringLiteral("已导出 3 条：") + path);

    // Read before the pool is cleared. It already leaves out the blank item, so it matches the
    // three rows that come back.
    const QList<CopywritingItem> before = tab.copywriting_items_from_table();
    tab.clear_copywriting_pool();
    dialogs::queue_answer(path);
    tab.import_copywriting();
    EXPECT_EQ(fields(tab.copywriting_items_from_table()), fields(before));
    EXPECT_EQ(tab.pool_table()->rowCount(), 3);

    // A place that cannot be written is reported, not taken for success.
    dialogs::script_end();
    dialogs::script_begin();
    // The folder does not exist, so the write fails after a path was chosen.
    dialogs::queue_answer(dir.file(QStringLiteral("没有的文件夹/池.xlsx")));
    tab.export_copywriting_pool();
    ASSERT_EQ(dialogs::shown().size(), 1);
    EXPECT_EQ(dialogs::shown()[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(dialogs::shown()[0].title, QStringLiteral("导出失败"));
    EXPECT_FALSE(dialogs::shown()[0].text.isEmpty());
}

// Checks how the form starts, that a complete record survives loading and reading, and how partial
// or invalid records are repaired.
TEST_F(CopywritingTabTest, AiInputsRoundTripClampAndRestoreConfiguredProviders) {
    FakeChatServer unused;
    configure(QStringLiteral("deepseek"), unused);
    configure(QStringLiteral("doubao"), unused);
    // Saved without a key, so qwen counts as not configured: its box is disabled and marked,
    // though the tooltip still names its model.
    store->settings().set_ai_copywriting_config(QStringLiteral("qwen"), unused.base_url(),
                                                QStringLiteral("qwen-plus"));
    CopywritingTab tab(*store);
    // The order is deepseek, qwen, doubao, and the tests rely on it by index. These pointers are
    // used again after every load below, so loading a record must keep the same check boxes.
    const auto boxes = tab.provider_boxes();
    ASSERT_EQ(boxes.size(), 3);
    EXPECT_EQ(boxes[0]->text(), QStringLiteral("DeepSeek"));
    EXPECT_EQ(boxes[1]->text(), QStringLiteral("通义千问（未配置）"));
    EXPECT_EQ(boxes[2]->text(), QStringLiteral("豆包"));
    EXPECT_FALSE(boxes[1]->isEnabled());
    EXPECT_EQ(boxes[0]->toolTip(), QStringLiteral("模型：m-deepseek"));
    EXPECT_EQ(boxes[1]->toolTip(), QStringLiteral("模型：qwen-plus"));
    EXPECT_EQ(tab.ai_status()->text(),
              QStringLiteral("请先在系统设置中保存至少一个 AI 平台的 API Key。"));
    EXPECT_EQ(tab.ai_progress()->text(), QStringLiteral("等待生成  0%"));
    EXPECT_EQ(tab.ai_count_field()->text(), QStringLiteral("0 条（由素材自动确定）"));
    // The count follows the number of material files and is not typed by the user: seven files
    // give "7 条".
    tab.set_material_files(files(7));
    EXPECT_EQ(tab.ai_count_field()->text(), QStringLiteral("7 条（由素材自动确定）"));

    EXPECT_EQ(tab.ai_inputs(),
              fresh_ai_copywriting_inputs({QStringLiteral("deepseek"), QStringLiteral("doubao")}));

    // Every value is within its range, and only one of the two configured providers is named, so a
    // key that was not restored would show in the comparison.
    const Json full = {{"theme", "咖啡店"},       {"audience", "学生"},
                       {"tone", "轻松幽默"},      {"length", 60},
                       {"topic_count", 5},        {"required_words", "拿铁，美式"},
                       {"forbidden_words", "最"}, {"custom_prompt", "多用短句"},
                       {"by_filename", false},    {"providers", Json::array({"doubao"})}};
    tab.load_ai_inputs(full);
    EXPECT_EQ(tab.ai_inputs(), full);

    // Numbers are clamped to 20–500 for the length and 1–10 for the topic count, so 5 becomes 20
    // and 50 becomes 10. The text "80" is read as 80, while "x" gives the default 3. A missing
    // provider list ticks every configured provider, but an empty list stays empty.
    struct Case {
        const char* what;
        Json saved;
        Json expected;  // only these keys are compared
    } cases[] = {
        {"below the ranges",
         {{"length", 5}, {"topic_count", 0}},
         {{"length", 20}, {"topic_count", 1}}},
        {"above the ranges",
         {{"length", 900}, {"topic_count", 50}},
         {{"length", 500}, {"topic_count", 10}}},
        {"texts of numbers",
         {{"length", "80"}, {"topic_count", "x"}},
         {{"length", 80}, {"topic_count", 3}}},
        {"unknown tone", {{"tone", "阴阳怪气"}}, {{"tone", "自然真诚"}, {"theme", ""}}},
        {"no list: every configured one",
         Json::object(),
         {{"providers", Json::array({"deepseek", "doubao"})}}},
        {"unconfigured left out",
         {{"providers", {"qwen", "doubao"}}},
         {{"providers", Json::array({"doubao"})}}},
        {"empty list", {{"providers", Json::array()}}, {{"providers", Json::array()}}},
        {"not a record", nullptr,
         fresh_ai_copywriting_inputs({QStringLiteral("deepseek"), QStringLiteral("doubao")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fills the form first, so that keys missing from the saved record must go back to their
        // defaults. The unknown-tone case depends on this: its theme must end up empty, not "咖啡店".
        tab.load_ai_inputs(full);
        tab.load_ai_inputs(c.saved);
        const Json got = tab.ai_inputs();
        for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got[key], value) << key;
        // A provider without a key stays unticked even when the saved list names it.
        EXPECT_FALSE(boxes[1]->isChecked());
    }
}

// A run needs a ticked, configured provider and at least one material file. Each missing one gives
// a single warning and starts nothing.
TEST_F(CopywritingTabTest, AiPrerequisitesAreWarnedBeforeAnyRequest) {
    FakeChatServer server;
    // The server would answer properly, so an empty request list at the end shows that the checks
    // stopped the run, not that a request failed.
    server.set_responder(&FakeChatServer::answer_items);
    {
        CopywritingTab tab(*store);  // nothing configured
        tab.set_material_files(files(3));
        tab.generate_ai();
        ASSERT_EQ(dialogs::shown().size(), 1);
        EXPECT_EQ(dialogs::shown()[0].title, QStringLiteral("未选择可用模型"));
        EXPECT_EQ(dialogs::shown()[0].text,
                  QStringLiteral("请先在系统设置保存 API Key，并勾选至少一个模型。"));
    }
    configure(QStringLiteral("qwen"), server);
    struct Case {
        bool ticked;
        int files;
        QString title, text;
    } cases[] = {
        {false, 3, QStringLiteral("未选择可用模型"),
         QStringLiteral("请先在系统设置保存 API Key，并勾选至少一个模型。")},
        {true, 0, QStringLiteral("尚未选择素材"), QStringLiteral("请先完成第 3 步素材选择。")},
    };
    for (const Case& c : cases) {
        dialogs::script_end();
        dialogs::script_begin();
        CopywritingTab tab(*store);
        // Index 1 is qwen, the one provider configured here. A configured provider starts out
        // ticked, so the first case has to untick it.
        tab.provider_boxes()[1]->setChecked(c.ticked);
        tab.set_material_files(files(c.files));
        tab.generate_button()->click();
        ASSERT_EQ(dialogs::shown().size(), 1);
        EXPECT_EQ(dialogs::shown()[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(dialogs::shown()[0].title, c.title);
        EXPECT_EQ(dialogs::shown()[0].text, c.text);
        // After a warning the tab must be ready for another try, with no run marked as active and
        // the button enabled.
        EXPECT_FALSE(tab.ai_running());
        EXPECT_TRUE(tab.generate_button()->isEnabled());
    }
    EXPECT_TRUE(server.requests().empty());
}

// Thirty files are shared between two providers and one of them fails each request. All thirty
// items must still arrive, in material order and without a dialog.
TEST_F(CopywritingTabTest, AFailedProviderHandsItsShareToTheWorkingOne) {
    FakeChatServer good, bad;
    good.set_responder(&FakeChatServer::answer_items);
    bad.set_responder(
        [](const RecordedRequest&) { return ChatReply::error(500, QStringLiteral("overloaded")); });
    configure(QStringLiteral("deepseek"), good);
    configure(QStringLiteral("qwen"), bad);
    CopywritingTab tab(*store);
    tab.set_copywriting_mode(QStringLiteral("AI批量生成"));
    tab.set_copywriting_items({item(QStringLiteral("旧"), QString())});
    tab.set_material_files(files(30));
    // Collects each progress change during the run, because the final value alone could not show
    // that the bar moved step by step.
    std::vector<int> values;
    QObject::connect(tab.ai_progress(), &QProgressBar::valueChanged,
                     [&](int v) { values.push_back(v); });

    tab.generate_button()->click();
    // Checked before any events are pumped, so the running state and the disabled button must be
    // set by the click itself. This is what keeps a second click from starting another run.
    EXPECT_TRUE(tab.ai_running());
    EXPECT_FALSE(tab.generate_button()->isEnabled());
    EXPECT_EQ(
        tab.ai_status()->text(),
        QStringLiteral("正在由 DeepSeek、通义千问 平均分批生成；单模型失败会自动转交可用模型。"));
    ASSERT_TRUE(pump_until([&] { return !tab.ai_running(); }, 30000));
    // The condition is never true, so this simply handles events for 50 ms more and lets late
    // signals arrive before the results are checked.
    pump_until([] { return false; }, 50);

    EXPECT_TRUE(dialogs::shown().isEmpty()) << dialogs::shown().value(0).text.toStdString();
    EXPECT_TRUE(tab.generate_button()->isEnabled());
    const QList<CopywritingItem> pool = tab.copywriting_items_from_table();
    ASSERT_EQ(pool.size(), 30);
    // The video column follows the material list, although the rows came from separate batches and
    // half of them changed provider.
    EXPECT_EQ(column(tab.pool_table(), 3), file_names(30));
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(pool[i].caption, QStringLiteral("文案 ") + file_names(30)[i]);
        // The source names the provider that really wrote the text, so the rows taken over from
        // qwen also carry DeepSeek.
        EXPECT_EQ(pool[i].source, QStringLiteral("AI-DeepSeek API/m-deepseek"));
    }
    EXPECT_EQ(tab.ai_progress()->value(), 100);
    EXPECT_EQ(tab.ai_progress()->text(), QStringLiteral("生成完成 30/30 条  100%"));
    EXPECT_EQ(tab.ai_status()->text(),
              QStringLiteral("AI 文案已按素材顺序写入文案池，可继续修改后生成任务表。"));
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 1);
    EXPECT_EQ(values.back(), 100);
    EXPECT_TRUE(std::any_of(values.begin(), values.end(), [](int v) { return v > 2 && v < 100; }));

    // The failing provider was asked for the odd rows; the working one wrote them all.
    QStringList odd, even, handled;
    // Rows are dealt out in turn: index 0 goes to the first provider, index 1 to the second, and
    // so on. The odd list therefore starts with 片段2.mp4, 片段4.mp4 and has 15 names.
    for (int i = 0; i < 30; ++i) (i % 2 ? odd : even) << file_names(30)[i];
    ASSERT_FALSE(bad.requests().empty());
    // A request holds at most ten files, so the first one takes 片段2.mp4 to 片段20.mp4 out of the 15
    // in that share.
    EXPECT_EQ(bad.requests()[0].requested_files(), odd.mid(0, 10));
    for (const RecordedRequest& r : good.requests()) handled << r.requested_files();
    // The count and the set check belong together: 30 names that also form the full set mean each
    // file was sent to the working provider exactly once, with no repeats and none left out.
    EXPECT_EQ(handled.size(), 30);
    EXPECT_EQ(QSet<QString>(handled.begin(), handled.end()),
              QSet<QString>(odd.begin(), odd.end()) + QSet<QString>(even.begin(), even.end()));
    EXPECT_EQ(good.requests()[0].headers.value(QStringLiteral("authorization")),
              QStringLiteral("Bearer sk-deepseek"));
}

// One provider returns an HTTP error and the other an incomplete answer. With no provider left to
// take over, the run must fail as a whole and leave the existing row alone.
TEST_F(CopywritingTabTest, WhenEveryProviderFailsThePoolStays) {
    FakeChatServer a, b;
    a.set_responder(
        [](const RecordedRequest&) { return ChatReply::error(500, QStringLiteral("down")); });
    // Nine items for a batch of ten: a short answer.
    b.set_responder([](const RecordedRequest& r) {
        Json items = Json::array();
        const QStringList names = r.requested_files();
        // Starts at 1 and so skips the first requested file, which makes the answer one item
        // short: ten names give nine items.
        for (int i = 1; i < names.size(); ++i) {
            items.push_back({{"video", json::str(names[i])}, {"caption", "短"}, {"topics", "#t"}});
        }
        // The chat content is itself JSON held in a string, so the items are dumped to text first
        // and then wrapped as a string value.
        return ChatReply::content(
            json::str(QString::fromUtf8(json::dump_compact(Json{{"items", items}}))));
    });
    configure(QStringLiteral("deepseek"), a);
    configure(QStringLiteral("doubao"), b);
    CopywritingTab tab(*store);
    tab.set_copywriting_items({item(QStringLiteral("保留"), QStringLiteral("#k"))});
    // Twenty files over two providers make one batch of ten each, which is where the "9 条" and "预期
    // 10 条" in the message below come from.
    tab.set_material_files(files(20));
    tab.generate_ai();
    ASSERT_TRUE(pump_until([&] { return !tab.ai_running(); }, 30000));
    pump_until([] { return false; }, 50);

    const auto shown =
        chenglan::testing::WindowInstallation::shown_titled(QStringLiteral("AI 文案生成失败"));
    // Both causes are gathered in one warning instead of one dialog per provider.
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("warning"));
    EXPECT_TRUE(shown[0].text.startsWith(QStringLiteral("所选 AI 模型均生成失败：")));
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("DeepSeek API 调用失败（HTTP 500）：down")));
    EXPECT_TRUE(
        shown[0].text.contains(QStringLiteral("AI 本次只返回 9 条有效文案，预期 10 条，请重试。")));
    // The nine valid items of the short answer are dropped too; nothing partial reaches the pool.
    EXPECT_EQ(fields(tab.copywriting_items_from_table()), QStringList{QStringLiteral("保留|#k||")});
    EXPECT_EQ(tab.pool_table()->rowCount(), 1);
    EXPECT_EQ(tab.ai_progress()->text(), QStringLiteral("生成失败"));
    EXPECT_EQ(tab.ai_status()->text(),
              QStringLiteral("生成失败，请检查接口配置；失败内容不会写入任务表。"));
    EXPECT_TRUE(tab.generate_button()->isEnabled());
    EXPECT_FALSE(a.requests().empty());
    EXPECT_FALSE(b.requests().empty());
}

// The wizard closed during a generation: the tab goes at once and the worker, whose shards
// still wait for an answer, ends by itself later without taking the program with it.
TEST_F(CopywritingTabTest, ClosingDuringAGenerationStopsItsRequests) {
    // Held by pointer and created before the tab, so the server is still there while the tab is
    // destroyed and the worker winds down.
    auto slow = std::make_unique<FakeChatServer>();
    slow->set_responder([](const RecordedRequest&) { return ChatReply{200, "{}", 60000}; });
    configure(QStringLiteral("deepseek"), *slow);
    auto tab = std::make_unique<CopywritingTab>(*store);
    tab->set_material_files(files(3));
    tab->generate_ai();
    // Waits until a request has reached the server. Closing earlier could stop the worker before
    // it sent anything, and the test would miss the case it is for.
    ASSERT_TRUE(pump_until([&] { return !slow->requests().empty(); }, 10000));
    // The worker can outlive the tab, so a plain pointer would dangle after the reset. QPointer
    // turns null when the object is destroyed, which is what the wait below looks for.
    QPointer<AiCopywritingWorker> worker = tab->findChild<AiCopywritingWorker*>();
    ASSERT_TRUE(worker);

    // The stop reaches the shard's request while the model is still thinking.
    QElapsedTimer closing;
    // Started before the reset, so the limit also covers time spent in the tab's destructor. The
    // wait alone would not notice a destructor that blocks.
    closing.start();
    tab.reset();
    EXPECT_TRUE(pump_until([&] { return worker.isNull(); }, 3000));
    EXPECT_LT(closing.elapsed(), 3000);
    // Stopping by closing is not a failure, so no warning may appear.
    EXPECT_TRUE(dialogs::shown().isEmpty());
}

}  // namespace
