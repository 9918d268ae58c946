/*
 * Checks what a JsonStore makes of the config file when it opens it and what it writes back. A
 * missing file gives defaults, odd values in settings and bindings are repaired in memory,
 * duplicate account rows are merged, and text that is not JSON or a record key of the wrong kind
 * stops the load with the file untouched. Of these, only the merging of rows makes a load write
 * the file by itself. The last tests make saves fail and check that the old file and the change in
 * memory both survive.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "store_fixture.h"

namespace chenglan::testing {
namespace {

using LoadTest = StoreTest;

// The file must be looked for before set_headless, because every setter saves. That first save
// writes the defaults along with the changed value, which is why "groups" is in the file too.
TEST_F(LoadTest, MissingFileGivesDefaultsAndWritesNothingUntilTheFirstChange) {
    auto store = open();
    EXPECT_FALSE(QFileInfo::exists(config_path()));
    EXPECT_EQ(store->account_book().groups(), QStringList{QStringLiteral("未分组")});
    EXPECT_EQ(store->settings().max_workers(), 5);
    EXPECT_TRUE(store->settings().headless());
    EXPECT_TRUE(store->account_book().accounts().isEmpty());

    // The folder is made on the first save.
    store->settings().set_headless(false);
    const Json doc = file_doc();
    EXPECT_EQ(doc["settings"]["headless"], false);
    EXPECT_EQ(doc["groups"], Json::array({"未分组"}));
}

// Numbers lose their fraction (7.9 gives 7) and are then held between 1 and 24. Text counts only
// if it is a whole number: "12" gives 12, "7.5" the default 5. Booleans, null and lists also give
// 5. The two huge values must end at 24: 18446744073709551615 does not fit a signed 64-bit integer
// and would turn into -1, and so into 1, if it were simply cast.
TEST_F(LoadTest, MaxWorkersIsReadAsAWholeNumberAndClamped) {
    const struct {
        const char* stored;
        int loaded;
    } cases[] = {
        {R"("abc")", 5},
        {"0", 1},
        {"99", 24},
        {"7.9", 7},
        {R"("12")", 12},
        {"-3", 1},
        {"true", 5},
        {"null", 5},
        {"[]", 5},
        {"1e30", 24},
        {R"("7.5")", 5},
        {"24", 24},
        {"18446744073709551615", 24},
    };
    for (const auto& c : cases) {
        // The value is pasted in as raw JSON, so text cases carry their own quotes.
        write_config(QByteArray(R"({"settings": {"max_workers": )") + c.stored + "}}");
        auto store = open();
        EXPECT_EQ(store->settings().max_workers(), c.loaded) << c.stored;
        // The repaired value is also put into the document, so the next save writes it and not the
        // odd one.
        EXPECT_EQ(store->document()["settings"]["max_workers"], c.loaded) << c.stored;
    }
}

// A provider that is not known exactly as written becomes "deepseek", including "QWEN" in
// capitals. The two keys are repaired separately: "doubao" is kept even though its "providers" is
// text and has to be replaced by an object.
TEST_F(LoadTest, AiSettingsAreRepaired) {
    const struct {
        const char* ai;
        const char* provider;
    } cases[] = {
        {R"({"provider": "openai", "providers": {}})", "deepseek"},
        {R"({"provider": "QWEN"})", "deepseek"},
        {R"({"provider": 3, "providers": []})", "deepseek"},
        {R"({"provider": "doubao", "providers": "x"})", "doubao"},
        {R"("not an object")", "deepseek"},
    };
    for (const auto& c : cases) {
        write_config(QByteArray(R"({"settings": {"ai_copywriting": )") + c.ai + "}}");
        // The store is a temporary that is gone after this statement, so the value is copied and
        // not held by reference.
        const Json ai = open()->document()["settings"]["ai_copywriting"];
        EXPECT_EQ(ai["provider"], c.provider) << c.ai;
        EXPECT_TRUE(ai["providers"].is_object()) << c.ai;
    }
}

// The stored "settings" object is not merged with the defaults: "headless" stays absent from the
// document and its reader supplies true. "proxy_service_enabled" is different, as the load itself
// fills it in.
TEST_F(LoadTest, SettingsReplaceTheDefaultsWholeAndReadersFallBack) {
    write_config(QByteArray(R"({"settings": {"max_workers": 3}})"));
    auto store = open();
    const Json settings = store->document()["settings"];
    EXPECT_FALSE(settings.contains("headless"));
    EXPECT_EQ(settings["proxy_service_enabled"], true);
    EXPECT_TRUE(store->settings().headless());
    EXPECT_EQ(store->settings().proxy_service_config().managed_username,
              QStringLiteral("relaypool7788"));
}

// A binding that is missing is worked out from the accounts of the group. The broken
// "group_proxy_bindings" counts as having none; it is not refused, as a broken "accounts" would
// be.
TEST_F(LoadTest, UnboundGroupsTakeTheOneProxyTheirAccountsShare) {
    write_config(QByteArray(R"({
      "groups": ["未分组", "混合", "单一", "空"],
      "group_proxy_bindings": "broken",
      "accounts": [
        {"name": "a", "group": "混合", "profile_dir": "/p/a", "proxy_id": "p1"},
        {"name": "b", "group": "混合", "profile_dir": "/p/b", "proxy_id": "p2"},
        {"name": "c", "group": "单一", "profile_dir": "/p/c", "proxy_id": "p1"},
        {"name": "d", "group": " 单一 ", "profile_dir": "/p/d", "proxy_id": "p1"},
        {"name": "e", "group": "", "profile_dir": "/p/e", "proxy_id": "p3"}
      ]})"));
    auto store = open();
    const Json doc = store->document();
    const Json& bindings = doc["group_proxy_bindings"];
    const Json& flags = doc["group_proxy_enabled"];

    // a has p1 and b has p2, so no single proxy fits. Leaving the key out, instead of storing an
    // empty binding, is what lets each account go on using its own; an empty one would send both
    // direct.
    EXPECT_FALSE(bindings.contains("混合"));
    EXPECT_EQ(flags["混合"], false);
    EXPECT_EQ(store->account_book().group_proxy_id(QStringLiteral("混合")), QString());
    EXPECT_EQ(store->account_book().effective_proxy_id(store->account_book().accounts()[0]),
              QStringLiteral("p1"));
    EXPECT_EQ(store->account_book().effective_proxy_id(store->account_book().accounts()[1]),
              QStringLiteral("p2"));

    // c and d share p1. The group of d is written " 单一 " and belongs here only because names are
    // trimmed.
    EXPECT_EQ(bindings["单一"], "p1");
    EXPECT_EQ(flags["单一"], true);
    EXPECT_EQ(bindings["未分组"], "p3");  // an empty group is "未分组"
    // A group without accounts has no proxy to take over, so it is bound to a direct connection.
    EXPECT_EQ(bindings["空"], "");
    EXPECT_EQ(flags["空"], false);
}

// The file's own choice wins over what the accounts suggest: the binding stays p9 although the
// account has p1 and no such proxy is stored. With the flag off the account goes direct and does
// not fall back to p1.
TEST_F(LoadTest, StoredBindingsAndFlagsAreKept) {
    write_config(QByteArray(R"({
      "groups": ["未分组", "A"],
      "group_proxy_bindings": {"A": "p9"},
      "group_proxy_enabled": {"A": false},
      "accounts": [{"name": "a", "group": "A", "profile_dir": "/p/a", "proxy_id": "p1"}]})"));
    auto store = open();
    EXPECT_EQ(store->document()["group_proxy_bindings"]["A"], "p9");
    EXPECT_FALSE(store->account_book().is_group_proxy_enabled(QStringLiteral("A")));
    EXPECT_EQ(store->account_book().effective_proxy_id(store->account_book().accounts()[0]),
              QString());
}

// The limit of 99 is cut to 24 in memory only. The file keeps its exact bytes until something else
// causes a save.
TEST_F(LoadTest, RepairsAloneDoNotRewriteTheFile) {
    const QByteArray original = R"({"settings": {"max_workers": 99}, "groups": ["x"]})";
    write_config(original);
    auto store = open();
    EXPECT_EQ(file_bytes(), original);
    EXPECT_EQ(store->settings().max_workers(), 24);
}

// ---- account de-duplication at load ----

struct DedupCase {
    // Printed when a case fails, so it states the rule that the rows test.
    const char* what;
    const char* rows;      // the stored "accounts"
    const char* expected;  // the rows after loading
};

// Rows are taken in order, and each is merged into an earlier one with the same cleaned profile
// path or the same readable number. Comparison uses trimmed numbers and cleaned paths, but the
// text of the later row is stored as written, as " 123 " and "/p//1/" show. In the two-match case
// W meets X by number 111 and Y by /p/2: it is merged into X, Y is removed, and Z moves up to
// second place.
TEST_F(LoadTest, AccountRowsAreDeduplicated) {
    const DedupCase cases[] = {
        {"same profile merges, later values win",
         R"([{"name": "甲", "profile_dir": "/p/1", "port": 1, "followers": "10"},
             {"name": "乙", "profile_dir": "/p/1", "port": 2, "followers": "12"}])",
         R"([{"name": "乙", "profile_dir": "/p/1", "port": 2, "followers": "12"}])"},
        {"profile paths are compared cleaned",
         R"([{"name": "甲", "profile_dir": "/p/x/../1"}, {"name": "乙", "profile_dir": "/p//1/"}])",
         R"([{"name": "乙", "profile_dir": "/p//1/"}])"},
        {"unreadable numbers with different profiles stay apart",
         R"([{"profile_dir": "/p/1", "xhs_id": "未读取到"}, {"profile_dir": "/p/2", "xhs_id": "未读取到"}])",
         R"([{"profile_dir": "/p/1", "xhs_id": "未读取到"}, {"profile_dir": "/p/2", "xhs_id": "未读取到"}])"},
        {"the same readable number merges across profiles",
         R"([{"name": "甲", "profile_dir": "/p/1", "xhs_id": "123", "port": 1},
             {"name": "乙", "profile_dir": "/p/2", "xhs_id": " 123 ", "port": 2}])",
         R"([{"name": "乙", "profile_dir": "/p/2", "xhs_id": " 123 ", "port": 2}])"},
        {"placeholders and empty values never replace stored ones",
         R"([{"name": "甲", "profile_dir": "/p/1", "xhs_id": "123", "followers": "1.2万", "cookie_secret": "dpapi:x"},
             {"name": "未读取到", "profile_dir": "/p/1", "xhs_id": "-", "followers": "", "cookie_secret": "", "status": "登录正常"},
             {"name": " 等待登录 ", "profile_dir": "/p/1", "xhs_id": "未知", "followers": "未知", "cookie_secret": null}])",
         R"([{"name": "甲", "profile_dir": "/p/1", "xhs_id": "123", "followers": "1.2万", "cookie_secret": "dpapi:x", "status": "登录正常"}])"},
        {"a row matching two rows merges into the first and removes the other",
         R"([{"name": "X", "profile_dir": "/p/1", "xhs_id": "111"},
             {"name": "Y", "profile_dir": "/p/2", "xhs_id": "222"},
             {"name": "Z", "profile_dir": "/p/3"},
             {"name": "W", "profile_dir": "/p/2", "xhs_id": "111"}])",
         R"([{"name": "W", "profile_dir": "/p/2", "xhs_id": "111"}, {"name": "Z", "profile_dir": "/p/3"}])"},
        {"rows that are not objects are dropped; rows without a profile match by number only",
         R"([1, "x", null, {"name": "A"}, {"name": "B"}, {"name": "C", "xhs_id": "9"}, {"name": "D", "xhs_id": "9"}])",
         R"([{"name": "A"}, {"name": "B"}, {"name": "D", "xhs_id": "9"}])"},
    };
    for (const DedupCase& c : cases) {
        write_config(QByteArray(R"({"accounts": )") + c.rows + "}");
        auto store = open();
        EXPECT_EQ(store->document()["accounts"], Json::parse(c.expected)) << c.what;
    }
}

// The opened store is dropped at once and nothing is changed through it, so the new content can
// only have been written by the load. Unlike a repaired setting, merged rows are saved straight
// away.
TEST_F(LoadTest, FileIsRewrittenWhenDeduplicationChangedTheRows) {
    write_config(QByteArray(R"({"extra": 1, "accounts": [
        {"name": "甲", "profile_dir": "/p/1"}, {"name": "乙", "profile_dir": "/p/1"}]})"));
    open();
    const Json doc = file_doc();
    EXPECT_EQ(doc["accounts"].size(), 1u);
    EXPECT_EQ(doc["accounts"][0]["name"], "乙");
    EXPECT_EQ(doc["extra"], 1);
    EXPECT_EQ(leftovers(), QStringList());
}

// The clean-up save is a convenience, so its failure must not reach the caller: the store opens
// with the merged row while the file still has both.
TEST_F(LoadTest, AFailedCleanupSaveDoesNotStopTheStart) {
    const QByteArray original = R"({"accounts": [
        {"name": "甲", "profile_dir": "/p/1"}, {"name": "乙", "profile_dir": "/p/1"}]})";
    write_config(original);
    std::unique_ptr<JsonStore> store;
    {
        // Writes fail only inside this block. The store is declared outside it so that it can be
        // used, and can save, afterwards.
        RefusedWrites full_disk;  // the save cannot write its temporary file
        store = open();
    }
    EXPECT_EQ(store->account_book().accounts().size(), 1);
    EXPECT_EQ(file_bytes(), original);
    EXPECT_EQ(leftovers(), QStringList());

    // Any later change saves the whole document, and that brings the merged rows to the file.
    store->settings().set_max_workers(3);
    EXPECT_EQ(file_doc()["accounts"].size(), 1u);
}

// ---- what survives a load and a save ----

TEST_F(LoadTest, UnknownKeysAndRowKeyOrderSurvive) {
    // Puts an unknown key at each level the store handles: the top, an account, a proxy, the
    // settings, the AI settings and a task batch. The save is then caused by an unrelated setting,
    // so whatever the store drops or reorders shows up in the file.
    write_config(QByteArray(R"({
      "future": {"x": [1, 2]},
      "accounts": [{"port": 12555, "profile_dir": "/p/1", "note": "手写", "name": "甲"}],
      "proxy_profiles": [{"proxy_id": "p1", "vendor_tag": 7, "name": "代理"}],
      "settings": {"theme": "dark", "ai_copywriting": {"provider": "qwen", "beta": true}},
      "task_batches": {"a.xlsx": {"batch_id": "1-a.xlsx", "settings": {"新选项": [1]}}}})"));
    auto store = open();
    store->settings().set_headless(false);

    const Json doc = file_doc();
    EXPECT_EQ(doc["future"], Json::parse(R"({"x": [1, 2]})"));
    EXPECT_EQ(
        doc["accounts"][0],
        Json::parse(R"({"port": 12555, "profile_dir": "/p/1", "note": "手写", "name": "甲"})"));
    EXPECT_EQ(doc["proxy_profiles"][0]["vendor_tag"], 7);
    EXPECT_EQ(doc["settings"]["theme"], "dark");
    EXPECT_EQ(doc["settings"]["ai_copywriting"]["beta"], true);
    EXPECT_EQ(doc["task_batches"]["a.xlsx"]["settings"]["新选项"], Json::array({1}));
    EXPECT_EQ(doc.begin().key(), "future");  // the file's own key order
}

// ---- input that is refused ----

TEST_F(LoadTest, TextThatIsNotJsonIsRefusedAndLeftAlone) {
    // Cut off in the middle of an object, as a file would be after an interrupted write.
    const QByteArray broken = "{\"accounts\": [ {\"name\": \"甲\" ";
    write_config(broken);
    // The parser's own text is fetched first and expected inside the message, so the test does not
    // depend on how the parser words it.
    QString parser_text;
    try {
        json::parse(broken);
    } catch (const Error& e) {
        parser_text = e.message();
    }
    // Without this, an empty text would let the comparison below pass for a message that gives no
    // reason.
    ASSERT_FALSE(parser_text.isEmpty());

    const QString message = error_of([&] { open(); });
    EXPECT_EQ(message, QStringLiteral(
                           "配置文件无法读取：%1\n%2\n请修复该文件，或将其移到别处后重新启动程序。")
                           .arg(QDir::toNativeSeparators(config_path()), parser_text));
    // The damaged file may still hold data the user can rescue, so a refused load must neither
    // rewrite nor move it.
    EXPECT_EQ(file_bytes(), broken);
    EXPECT_EQ(leftovers(), QStringList());
}

// An empty file is not treated like a missing one: falling back to defaults would let the next
// save cover up that the content was lost.
TEST_F(LoadTest, AnEmptyFileIsRefused) {
    write_config(QByteArray());
    EXPECT_TRUE(error_of([&] { open(); }).startsWith(QStringLiteral("配置文件无法读取：")));
    EXPECT_TRUE(file_bytes().isEmpty());
}

// These keys hold the user's records, so a wrong kind is refused and not replaced by a default
// that a later save would write over them. A null counts as wrong too, while a key that is simply
// absent is accepted. When the top level itself is not an object, the message names the whole file
// in place of a key.
TEST_F(LoadTest, RecordKeysOfTheWrongKindAreRefused) {
    const struct {
        const char* doc;
        const char* key;
        const char* kind;
    } cases[] = {
        {"[]", "（整个文件）", "对象"},
        {R"("text")", "（整个文件）", "对象"},
        {R"({"accounts": {}})", "accounts", "列表"},
        {R"({"accounts": null})", "accounts", "列表"},
        {R"({"proxy_profiles": "x"})", "proxy_profiles", "列表"},
        {R"({"settings": []})", "settings", "对象"},
        {R"({"settings": null})", "settings", "对象"},
        {R"({"task_progress": []})", "task_progress", "对象"},
        {R"({"task_daily_counts": 1})", "task_daily_counts", "对象"},
        {R"({"task_errors": ""})", "task_errors", "对象"},
        {R"({"task_batches": null})", "task_batches", "对象"},
        {R"({"groups": "A"})", "groups", "列表"},
    };
    // Each case overwrites the config and opens it anew; the file is compared afterwards because
    // the refusal must come before anything is written.
    for (const auto& c : cases) {
        write_config(QByteArray(c.doc));
        EXPECT_EQ(error_of([&] { open(); }),
                  QStringLiteral(
                      "配置文件中的“%1”格式不正确（应为%2），为避免覆盖已有数据，程序没有启动。\n"
                      "请修复该文件：%3")
                      .arg(QString::fromUtf8(c.key), QString::fromUtf8(c.kind),
                           QDir::toNativeSeparators(config_path())))
            << c.doc;
        EXPECT_EQ(file_bytes(), QByteArray(c.doc)) << c.doc;
    }
}

// The new text has to be read and accepted before it replaces the current document. Otherwise a
// failed load() would leave the store without group A, and the next save would write that loss to
// the file.
TEST_F(LoadTest, AFailedReloadKeepsTheDocumentInMemory) {
    auto store = open();
    store->account_book().add_group(QStringLiteral("A"));
    write_config(QByteArray("not json"));
    EXPECT_FALSE(error_of([&] { store->load(); }).isEmpty());
    EXPECT_TRUE(store->account_book().groups().contains(QStringLiteral("A")));
}

// ---- saving ----

TEST_F(LoadTest, AFailedSaveKeepsTheOldFileAndTheChange) {
    // A is saved normally, so there is a good file to compare with when the save of B fails.
    auto store = open();
    store->account_book().add_group(QStringLiteral("A"));
    const QByteArray before = file_bytes();
    QString message;
    {
        // The block limits the failure to this one call, so the save() further down can succeed.
        RefusedWrites full_disk;
        message = error_of([&] { store->account_book().add_group(QStringLiteral("B")); });
    }
    EXPECT_TRUE(message.startsWith(QStringLiteral("配置保存失败："))) << message.toStdString();
    EXPECT_EQ(file_bytes(), before);
    // The change is not rolled back when its save fails. B stays in memory, and a later save() is
    // enough to write it without adding the group again.
    EXPECT_TRUE(store->account_book().groups().contains(QStringLiteral("B")));
    EXPECT_EQ(leftovers(), QStringList()) << "the half-written temporary file is removed";

    store->save();
    EXPECT_EQ(file_doc()["groups"], Json::parse(R"(["未分组", "A", "B"])"));
    EXPECT_EQ(leftovers(), QStringList());
}

// The store is created while nothing exists at "blocked". The plain file put there afterwards
// takes the name the folder needs, so the folder cannot be made at the first save.
TEST_F(LoadTest, ASaveWhoseFolderCannotBeMadeFails) {
    auto store = std::make_unique<JsonStore>(folder(QStringLiteral("blocked/config.json")));
    write_file(folder(QStringLiteral("blocked")), "a file where the folder should be");
    EXPECT_TRUE(error_of([&] {
                    store->settings().set_headless(false);
                }).startsWith(QStringLiteral("配置保存失败：")));
    // As with a failed write, the setter reports the error but the new value stays in memory.
    EXPECT_FALSE(store->settings().headless());
}

}  // namespace
}  // namespace chenglan::testing
