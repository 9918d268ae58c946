/*
 * Drives the account book of a JsonStore through account, proxy and group changes and checks each
 * result in memory, in the saved file, or in both. Tests open a store, sometimes over a config
 * written first, change it through account_book() and then read the file back with file_doc(), so
 * a change that is not saved at once fails. The rules meet in one place: a group's binding decides
 * the proxy of its accounts, so changes to proxies, groups and membership have to carry over to
 * account rows. The group tests start from a common set of two proxies, two saved groups and three
 * accounts, one of which names a group that was never added.
 */
#include <QFileInfo>
#include <thread>
#include <vector>

#include "store_fixture.h"

namespace chenglan::testing {
namespace {

// Gives every record the same port. With xhs_id left empty, a record can match a stored one by its
// profile directory alone; a number lets it match across profiles as well.
Account account(const QString& name, const QString& group, const QString& dir,
                const QString& proxy = QString(), const QString& xhs_id = QString()) {
    Account a = Account::make(name, group, dir, 12555);
    a.proxy_id = proxy;
    a.xhs_id = xhs_id;
    return a;
}

// Everything but the id and name is fixed, so two calls with the same arguments give equal
// endpoints. The upsert test relies on this when it compares a row read back from the file.
ProxyEndpoint proxy(const QString& id, const QString& name) {
    ProxyEndpoint p;
    p.proxy_id = id;
    p.name = name;
    p.protocol = QStringLiteral("http");
    p.host = QStringLiteral("10.0.0.1");
    p.port = 8080;
    return p;
}

// Keeps the order of the list, so a comparison checks the position of the accounts as well as
// which ones remain.
QStringList names(const QList<Account>& accounts) {
    QStringList out;
    for (const Account& a : accounts) out.append(a.name);
    return out;
}

// ---- accounts ----

using AccountsTest = StoreTest;

// The merge goes into the row already stored for /p/1 instead of replacing it, which is how the
// hand-written "note", a key the update does not carry, stays in the file.
TEST_F(AccountsTest, UpsertMergesByProfileAndKeepsTheStoredKeyOrder) {
    write_config(QByteArray(R"({"accounts": [
        {"profile_dir": "/p/1", "name": "甲", "note": "手写", "followers": "1.2万"},
        {"profile_dir": "/p/2", "name": "乙"}]})"));
    auto store = open();

    // The name is a placeholder for "not read", so it must not end up in the row. 甲 is both the
    // stored name and the second argument of the call below.
    Account update =
        account(QStringLiteral("未读取到"), QStringLiteral("A"), QStringLiteral("/p/1"));
    update.status = QStringLiteral("登录正常");  // followers and cookie_secret stay empty
    store->account_book().upsert_account(update, QStringLiteral("甲"));

    // The four stored keys come first in their old order and the new ones follow. Fields that are
    // empty in the update, such as proxy_id and xhs_id, add no key at all.
    const Json row = file_doc()["accounts"][0];
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"profile_dir", "name", "note", "followers", "group",
                                              "port", "status", "created_at"}));
    EXPECT_EQ(row["name"], "甲");
    EXPECT_EQ(row["followers"], "1.2万");
    EXPECT_EQ(row["status"], "登录正常");
    EXPECT_EQ(store->account_book().accounts().size(), 2);
}

// The number 123 links the first and third records although their profiles differ. The merged row
// stays at index 0 and takes the newer name and directory: 甲 at /p/1 becomes 甲2 at /p/3. 乙 has no
// number and is not touched.
TEST_F(AccountsTest, UpsertOfTheSameNumberInASecondProfileBecomesOneRecord) {
    auto store = open();
    store->account_book().upsert_account(account(
        QStringLiteral("甲"), QString(), QStringLiteral("/p/1"), QString(), QStringLiteral("123")));
    store->account_book().upsert_account(
        account(QStringLiteral("乙"), QString(), QStringLiteral("/p/2")));
    store->account_book().upsert_account(account(QStringLiteral("甲2"), QString(),
                                                 QStringLiteral("/p/3"), QString(),
                                                 QStringLiteral("123")));
    const QList<Account> all = store->account_book().accounts();
    ASSERT_EQ(all.size(), 2);
    EXPECT_EQ(all[0].name, QStringLiteral("甲2"));
    EXPECT_EQ(all[0].profile_dir, QStringLiteral("/p/3"));
    EXPECT_EQ(file_doc()["accounts"].size(), 2u);
}

// Two near misses are covered: "/p/1/" deletes nothing, although de-duplication at load treats
// such a path as equal to "/p/1", and deleting "/p/1" leaves "/p/10", which only shares its
// beginning.
TEST_F(AccountsTest, DeleteMatchesTheProfileTextExactly) {
    auto store = open();
    store->account_book().upsert_account(
        account(QStringLiteral("甲"), QString(), QStringLiteral("/p/1")));
    store->account_book().upsert_account(
        account(QStringLiteral("乙"), QString(), QStringLiteral("/p/10")));
    store->account_book().delete_account(QStringLiteral("/p/1/"));
    EXPECT_EQ(store->account_book().accounts().size(), 2);
    store->account_book().delete_account(QStringLiteral("/p/1"));
    EXPECT_EQ(names(store->account_book().accounts()), QStringList{QStringLiteral("乙")});
    EXPECT_EQ(file_doc()["accounts"].size(), 1u);
}

// The proxy and the group have to exist before set_group_proxy, which refuses unknown ones. Both
// accounts start ungrouped and without a proxy, so the p1 found on 甲 can only come from the move.
TEST_F(AccountsTest, AccountsMovedToAGroupTakeItsProxy) {
    auto store = open();
    store->account_book().upsert_proxy(proxy(QStringLiteral("p1"), QStringLiteral("一号")));
    store->account_book().add_group(QStringLiteral("A"));
    store->account_book().set_group_proxy(QStringLiteral("A"), QStringLiteral("p1"));
    store->account_book().upsert_account(
        account(QStringLiteral("甲"), QString(), QStringLiteral("/p/1")));
    store->account_book().upsert_account(
        account(QStringLiteral("乙"), QString(), QStringLiteral("/p/2")));

    // Moving accounts does not create the group: an unknown target is an error.
    EXPECT_EQ(error_of([&] {
                  store->account_book().set_accounts_group({QStringLiteral("/p/1")},
                                                           QStringLiteral("B"));
              }),
              QStringLiteral("目标分组不存在。"));
    // The target name is trimmed before it is looked up and stored, so " A " finds "A".
    store->account_book().set_accounts_group({QStringLiteral("/p/1")}, QStringLiteral(" A "));
    const QList<Account> all = store->account_book().accounts();
    EXPECT_EQ(all[0].group, QStringLiteral("A"));
    EXPECT_EQ(all[0].proxy_id, QStringLiteral("p1"));
    EXPECT_EQ(all[1].group, QString());
    EXPECT_EQ(all[1].proxy_id, QString());
}

// Each increment reads the stored count, adds one and saves. If two threads could interleave
// within that, one would overwrite the other's result and the total would fall below 4 × 25 = 100.
TEST_F(AccountsTest, ConcurrentChangesAreNotLost) {
    auto store = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store] {
            for (int i = 0; i < 25; ++i)
                store->task_book().add_task_daily_published(QStringLiteral("a.xlsx"));
        });
    }
    // The threads hold a reference to the local store, so they must finish before the counts are
    // read and before the store is destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(store->task_book().task_daily_published(QStringLiteral("a.xlsx")), 100);
    EXPECT_EQ(file_doc()["task_daily_counts"]["a.xlsx"]["published"], 100);
}

// ---- proxies ----

using ProxiesTest = StoreTest;

// p1 is updated in its place and keeps "vendor", a key that ProxyEndpoint is not given here; p2 is
// new and goes to the end. Parsing the second row back shows that no field of the endpoint is lost
// in the file.
TEST_F(ProxiesTest, UpsertReplacesByIdAndKeepsUnknownFields) {
    write_config(
        QByteArray(R"({"proxy_profiles": [{"proxy_id": "p1", "name": "旧", "vendor": 7}]})"));
    auto store = open();
    store->account_book().upsert_proxy(proxy(QStringLiteral("p1"), QStringLiteral("新")));
    store->account_book().upsert_proxy(proxy(QStringLiteral("p2"), QStringLiteral("二号")));

    const Json rows = file_doc()["proxy_profiles"];
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["name"], "新");
    EXPECT_EQ(rows[0]["vendor"], 7);
    EXPECT_EQ(ProxyEndpoint::from_json(rows[1]),
              proxy(QStringLiteral("p2"), QStringLiteral("二号")));
}

// Covers both ways an account can hold the proxy: 甲 and 乙 get p1 through the binding of group A,
// while 丙 is in no group and has p1 as its own. All three must lose it, or they would point to a
// proxy that no longer exists.
TEST_F(ProxiesTest, DeletingABoundProxyLeavesItsGroupsDirect) {
    auto store = open();
    store->account_book().upsert_proxy(proxy(QStringLiteral("p1"), QStringLiteral("一号")));
    store->account_book().add_group(QStringLiteral("A"));
    store->account_book().upsert_account(
        account(QStringLiteral("甲"), QStringLiteral("A"), QStringLiteral("/p/1")));
    store->account_book().upsert_account(
        account(QStringLiteral("乙"), QStringLiteral("A"), QStringLiteral("/p/2")));
    store->account_book().upsert_account(
        account(QStringLiteral("丙"), QString(), QStringLiteral("/p/3"), QStringLiteral("p1")));
    // Done after the accounts are added, because binding a group writes the proxy into the
    // accounts it has at that moment.
    store->account_book().set_group_proxy(QStringLiteral("A"), QStringLiteral("p1"));
    ASSERT_EQ(store->account_book().groups_for_proxy(QStringLiteral("p1")),
              QStringList{QStringLiteral("A")});

    store->account_book().delete_proxy(QStringLiteral("p1"));
    EXPECT_TRUE(store->account_book().proxies().isEmpty());
    const Json doc = file_doc();
    // The binding is emptied, not removed. An empty binding means a direct connection, whereas a
    // group without one falls back to the proxies of its accounts.
    EXPECT_EQ(doc["group_proxy_bindings"]["A"], "");
    EXPECT_EQ(doc["group_proxy_enabled"]["A"], true);  // flags are left as they are
    for (const Account& a : store->account_book().accounts()) {
        EXPECT_EQ(a.proxy_id, QString()) << a.name.toStdString();
        EXPECT_EQ(store->account_book().effective_proxy_id(a), QString()) << a.name.toStdString();
    }
}

// ---- groups ----

class GroupsTest : public StoreTest {
protected:
    // Leaves A with 甲, B without accounts, 乙 in no group and 丙 in " C ", with no proxy bound
    // anywhere. C is never passed to add_group, so it exists only through the row of 丙 and has
    // neither a saved entry nor a binding.
    void SetUp() override {
        store = open();
        store->account_book().upsert_proxy(proxy(QStringLiteral("p1"), QStringLiteral("一号")));
        store->account_book().upsert_proxy(proxy(QStringLiteral("p2"), QStringLiteral("二号")));
        store->account_book().add_group(QStringLiteral("A"));
        store->account_book().add_group(QStringLiteral("B"));
        store->account_book().upsert_account(
            account(QStringLiteral("甲"), QStringLiteral("A"), QStringLiteral("/p/1")));
        store->account_book().upsert_account(
            account(QStringLiteral("乙"), QString(), QStringLiteral("/p/2")));
        store->account_book().upsert_account(
            account(QStringLiteral("丙"), QStringLiteral(" C "), QStringLiteral("/p/3")));
    }
    // Returns a copy, so changing the result does not reach the store until it is upserted. A name
    // that is not found gives a default Account with empty fields.
    Account by_name(const QString& name) const {
        for (const Account& a : store->account_book().accounts()) {
            if (a.name == name) return a;
        }
        return Account();
    }
    std::unique_ptr<JsonStore> store;
};

// C is listed because an account names it, with the spaces of " C " trimmed, yet it is not written
// to the saved "groups". 乙 adds no entry, as an empty group counts as 未分组. add_group also gives B
// its empty binding and a flag that is off.
TEST_F(GroupsTest, GroupListIsDefaultThenSavedThenAccountGroups) {
    EXPECT_EQ(store->account_book().groups(),
              (QStringList{QStringLiteral("未分组"), QStringLiteral("A"), QStringLiteral("B"),
                           QStringLiteral("C")}));
    const Json doc = file_doc();
    EXPECT_EQ(doc["groups"], Json::parse(R"(["未分组", "A", "B"])"));
    EXPECT_EQ(doc["group_proxy_bindings"]["B"], "");
    EXPECT_EQ(doc["group_proxy_enabled"]["B"], false);
}

TEST_F(GroupsTest, RefusedOperationsSayWhyAndChangeNothing) {
    // The cases share one store, which works only because a refused call leaves it as it was.
    // Names are trimmed before the checks, so "  " is blank and " A " is a duplicate; C counts as
    // taken even though only an account row names it.
    const struct {
        const char* what;
        std::function<void(JsonStore&)> call;
        const char* message;
    } cases[] = {
        {"add blank", [](JsonStore& s) { s.account_book().add_group(QStringLiteral("  ")); },
         "分组名称不能为空。"},
        {"add existing", [](JsonStore& s) { s.account_book().add_group(QStringLiteral(" A ")); },
         "该分组已经存在。"},
        {"add default", [](JsonStore& s) { s.account_book().add_group(QStringLiteral("未分组")); },
         "该分组已经存在。"},
        {"add account group", [](JsonStore& s) { s.account_book().add_group(QStringLiteral("C")); },
         "该分组已经存在。"},
        {"rename default",
         [](JsonStore& s) {
             s.account_book().rename_group(QStringLiteral("未分组"), QStringLiteral("X"));
         },
         "“未分组”是系统默认分组，不能重命名。"},
        {"rename to blank",
         [](JsonStore& s) {
             s.account_book().rename_group(QStringLiteral("A"), QStringLiteral(" "));
         },
         "分组名称不能为空。"},
        {"rename onto another",
         [](JsonStore& s) {
             s.account_book().rename_group(QStringLiteral("A"), QStringLiteral("B"));
         },
         "该分组已经存在。"},
        {"delete default",
         [](JsonStore& s) { s.account_book().delete_group(QStringLiteral("未分组")); },
         "“未分组”是系统默认分组，不能删除。"},
        {"bind unknown group",
         [](JsonStore& s) {
             s.account_book().set_group_proxy(QStringLiteral("X"), QStringLiteral("p1"));
         },
         "目标分组不存在。"},
        {"bind unknown proxy",
         [](JsonStore& s) {
             // p9 was never added. Clearing a binding with an empty id is allowed, but an id that
             // is given must belong to a stored proxy.
             s.account_book().set_group_proxy(QStringLiteral("A"), QStringLiteral("p9"));
         },
         "目标代理IP不存在。"},
        {"enable unknown group",
         [](JsonStore& s) { s.account_book().set_group_proxy_enabled(QStringLiteral("X"), true); },
         "目标分组不存在。"},
        {"enable without proxy",
         [](JsonStore& s) { s.account_book().set_group_proxy_enabled(QStringLiteral("B"), true); },
         "请先为该分组设置代理IP。"},
    };
    // Taken after SetUp has saved its groups and accounts, so any difference later comes from a
    // refused call. The document is compared after each case to name the culprit, the file once at
    // the end.
    const Json before = store->document();
    const QByteArray file_before = file_bytes();
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { c.call(*store); }), QString::fromUtf8(c.message)) << c.what;
        EXPECT_EQ(store->document(), before) << c.what;
    }
    EXPECT_EQ(file_bytes(), file_before);
}

// Binding writes the proxy id into the rows of the group and also turns its flag on, without a
// call to set_group_proxy_enabled. An empty group name stands for 未分组 in lookups and for the
// accounts, so 乙 gets p1.
TEST_F(GroupsTest, BindingAGroupWritesItsAccountsAndDecidesTheirProxy) {
    store->account_book().set_group_proxy(QStringLiteral("未分组"), QStringLiteral("p1"));
    store->account_book().set_group_proxy(QStringLiteral(" A "), QStringLiteral("p2"));
    EXPECT_EQ(by_name(QStringLiteral("乙")).proxy_id, QStringLiteral("p1"));  // empty group
    EXPECT_EQ(by_name(QStringLiteral("甲")).proxy_id, QStringLiteral("p2"));
    EXPECT_TRUE(store->account_book().is_group_proxy_enabled(QString()));
    EXPECT_EQ(store->account_book().group_proxy_id(QString()), QStringLiteral("p1"));

    // Only 乙 follows the flag of 未分组. With the flag off its row still holds p1, but the effective
    // proxy is empty. 甲 keeps p2 through group A, and 丙 has nothing to use because C is unbound
    // and its own proxy is empty.
    const struct {
        const char* account;
        bool ungrouped_enabled;
        const char* effective;
    } cases[] = {
        {"甲", true, "p2"},
        {"乙", true, "p1"},
        {"乙", false, ""},
        {"丙", false, ""},
    };
    for (const auto& c : cases) {
        store->account_book().set_group_proxy_enabled(QStringLiteral("未分组"),
                                                      c.ungrouped_enabled);
        EXPECT_EQ(store->account_book().effective_proxy_id(by_name(QString::fromUtf8(c.account))),
                  QString::fromUtf8(c.effective))
            << c.account << " " << c.ungrouped_enabled;
    }

    // Unbinding sends the group direct and switches its flag off.
    store->account_book().set_group_proxy(QStringLiteral("A"), QString());
    // The accounts are cleared together with the binding, so 甲 does not go on using p2 as a proxy
    // of its own.
    EXPECT_FALSE(store->account_book().is_group_proxy_enabled(QStringLiteral("A")));
    EXPECT_EQ(by_name(QStringLiteral("甲")).proxy_id, QString());
}

// For a group without a binding, the id and the flag are worked out from its accounts. While 丙 is
// alone with p2, the group reports p2 and counts as enabled.
TEST_F(GroupsTest, AnUnboundGroupUsesEachAccountsOwnProxy) {
    // "C" has no binding: it came from an account row.
    Account c = by_name(QStringLiteral("丙"));
    // Changes only the copy; the upsert finds the stored row again by its profile directory.
    c.proxy_id = QStringLiteral("p2");
    store->account_book().upsert_account(c);
    EXPECT_EQ(store->account_book().group_proxy_id(QStringLiteral("C")), QStringLiteral("p2"));
    EXPECT_TRUE(store->account_book().is_group_proxy_enabled(QStringLiteral("C")));
    EXPECT_EQ(store->account_book().effective_proxy_id(by_name(QStringLiteral("丙"))),
              QStringLiteral("p2"));

    store->account_book().upsert_account(account(QStringLiteral("丁"), QStringLiteral("C"),
                                                 QStringLiteral("/p/4"), QStringLiteral("p1")));
    // 丙 has p2 and 丁 has p1, so there is no common proxy to report. Each account still connects
    // through its own.
    EXPECT_EQ(store->account_book().group_proxy_id(QStringLiteral("C")), QString());
    EXPECT_EQ(store->account_book().effective_proxy_id(by_name(QStringLiteral("丁"))),
              QStringLiteral("p1"));
}

// Everything keyed by the group name has to move together. The new name is trimmed and takes the
// old position in the list, between 未分组 and B; a binding left under "A" would belong to a group
// that no longer exists.
TEST_F(GroupsTest, RenameMovesNameAccountsBindingAndFlag) {
    store->account_book().set_group_proxy(QStringLiteral("A"), QStringLiteral("p1"));
    store->account_book().rename_group(QStringLiteral("A"), QStringLiteral(" 新A "));

    const Json doc = file_doc();
    EXPECT_EQ(doc["groups"], Json::parse(R"(["未分组", "新A", "B"])"));
    EXPECT_FALSE(doc["group_proxy_bindings"].contains("A"));
    EXPECT_EQ(doc["group_proxy_bindings"]["新A"], "p1");
    EXPECT_EQ(doc["group_proxy_enabled"]["新A"], true);
    EXPECT_EQ(by_name(QStringLiteral("甲")).group, QStringLiteral("新A"));

    // The duplicate check must not count the group itself, and moving the binding onto its own key
    // must not erase it.
    store->account_book().rename_group(QStringLiteral("新A"),
                                       QStringLiteral("新A"));  // same name: allowed
    EXPECT_EQ(store->account_book().group_proxy_id(QStringLiteral("新A")), QStringLiteral("p1"));
}

// 甲 starts with p1 from group A and ends with p2, because the account takes the binding of the
// group it lands in and does not keep the old one.
TEST_F(GroupsTest, DeleteMovesAccountsToTheDefaultGroupAndItsProxy) {
    store->account_book().set_group_proxy(QStringLiteral("A"), QStringLiteral("p1"));
    store->account_book().set_group_proxy(QStringLiteral("未分组"), QStringLiteral("p2"));
    store->account_book().delete_group(QStringLiteral("A"));

    const Account moved = by_name(QStringLiteral("甲"));
    EXPECT_EQ(moved.group, QStringLiteral("未分组"));
    EXPECT_EQ(moved.proxy_id, QStringLiteral("p2"));
    EXPECT_EQ(moved.profile_dir, QStringLiteral("/p/1"));
    const Json doc = file_doc();
    EXPECT_FALSE(doc["group_proxy_bindings"].contains("A"));
    EXPECT_FALSE(doc["group_proxy_enabled"].contains("A"));
    // groups() also lists names found in account rows, so this holds only if no account still says
    // "A".
    EXPECT_FALSE(store->account_book().groups().contains(QStringLiteral("A")));

    // "未分组" is now bound to a direct connection, and so are the accounts moved into it.
    store->account_book().delete_proxy(QStringLiteral("p2"));
    // C can be deleted although it was never saved, since its account still has to be moved.
    store->account_book().delete_group(QStringLiteral("C"));
    EXPECT_EQ(by_name(QStringLiteral("丙")).proxy_id, QString());
}

}  // namespace
}  // namespace chenglan::testing
