// Deleting accounts and importing the legacy edition's accounts: real folders, links, files and
// listening sockets.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "accounts_test_support.h"
#include "product/app_constants.h"
#include "services/accounts/account_maintenance.h"
#include "services/accounts/account_service.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

namespace chenglan {
namespace {

using testing::LoopbackListener;
using testing::TempDir;

// Turns the outcome of an action into one string: the message of a thrown Error, or the marker
// "<no error>" on normal return. Success and failure can then be compared with a single EXPECT_EQ.
// Exceptions of other types pass through to gtest.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

const QString kOutsideMessage =
    QStringLiteral("账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。");

// Gives each test its own app folder, with the store and the service working on the same account
// book. A record written through store_ is therefore visible to service_, and the tests read the
// service's effects back from store_.
class Maintenance : public ::testing::Test {
  protected:
    Maintenance() : store_(dir_.file(QStringLiteral("app/config.json"))), service_(app(), store_) {}

    QString app() const { return dir_.file(QStringLiteral("app")); }
    QString outside(const QString& name) const {
        return dir_.file(QStringLiteral("elsewhere/") + name);
    }

    // Stores a new account and returns it. The port is chosen against the ports of all stored
    // records, so several accounts saved in one test do not share one.
    Account saved(const QString& name, const QString& profile) {
        const int port =
            AccountService::free_account_port(ports_in_use());
        Account a = Account::make(name, QStringLiteral("未分组"), profile, port);
        store_.account_book().upsert_account(a);
        return a;
    }
    QSet<int> ports_in_use() const {
        QSet<int> ports;
        for (const Account& a : store_.account_book().accounts()) ports.insert(a.port);
        return ports;
    }
    // Compares the stored path as text, without resolving it, so a profile written with ".." or
    // through a link is looked up exactly as it was saved.
    bool has_record(const QString& profile) const {
        for (const Account& a : store_.account_book().accounts()) {
            if (a.profile_dir == profile) return true;
        }
        return false;
    }

    // The order of these members matters: store_ is built from a path in dir_, and service_ from
    // both, and members are initialised in the order of declaration.
    TempDir dir_;
    JsonStore store_;
    AccountService service_;
};

TEST_F(Maintenance, DeleteRemovesOnlyProfilesInsideTheProfileRoot) {
    const QString root = service_.profile_root();
    // A folder outside, reachable through links, must survive every case.
    const QString precious = outside(QStringLiteral("keep/data.txt"));
    testing::write_file(precious, "do not delete");
    const QString outside_dir = QFileInfo(precious).absolutePath();

    const QString inside = QDir(root).filePath(QStringLiteral("门店一号"));
    testing::write_file(inside + QStringLiteral("/Default/Cookies"), "x");
    // Removing the profile must delete this link itself and not follow it; otherwise data.txt
    // would vanish along with the profile.
    ASSERT_TRUE(QFile::link(outside_dir, inside + QStringLiteral("/link-out")));

    const QString linked_profile = QDir(root).filePath(QStringLiteral("跳出去"));
    // Here the profile path itself is the link. As text it lies inside the root, and only
    // resolving it shows that it leads outside.
    ASSERT_TRUE(QFile::link(outside_dir, linked_profile));
    // From the root, the first ".." gives the app folder and the second the temp folder, so this
    // path names the folder that holds data.txt although it begins with the root's own text.
    const QString dotted = root + QStringLiteral("/../../elsewhere/keep");
    const QString legacy = outside(QStringLiteral("旧版账号"));
    QDir().mkpath(legacy);
    // This folder is never created. Deleting such an account still succeeds and only removes the
    // record.
    const QString gone = QDir(root).filePath(QStringLiteral("已经没有了"));

    struct Case {
        const char* what;
        QString profile;
        QString error;        // "" when the deletion succeeds
        bool folder_remains;  // after the call
    };
    const QList<Case> cases = {
        {"a profile inside the root, with a link out of it", inside, QString(), false},
        {"a link inside the root that leads out", linked_profile, kOutsideMessage, true},
        {"a path that climbs out with ..", dotted, kOutsideMessage, true},
        {"a legacy profile elsewhere", legacy, kOutsideMessage, true},
        {"the root itself", root, kOutsideMessage, true},
        {"a profile that no longer exists", gone, QString(), false},
    };
    // Each case stores its own record first, since a refused deletion leaves the record behind and
    // a successful one takes it away.
    for (const Case& c : cases) {
        const Account account = saved(QString::fromUtf8(c.what), c.profile);
        const QString error = message_of([&] { service_.delete_account(account); });
        EXPECT_EQ(error, c.error.isEmpty() ? QStringLiteral("<no error>") : c.error) << c.what;
        // QFileInfo::exists follows links, so for the linked profile a true result means that the
        // link is still there and its target too.
        EXPECT_EQ(QFileInfo::exists(c.profile), c.folder_remains) << c.what;
        // The record goes exactly when the deletion succeeded.
        EXPECT_EQ(has_record(c.profile), !c.error.isEmpty()) << c.what;
        // Checked after each case rather than once at the end, so a loss is reported under the
        // case that caused it.
        EXPECT_EQ(testing::read_file(precious), QByteArray("do not delete")) << c.what;
    }
    EXPECT_TRUE(QFileInfo(root).isDir());
}

// Pins down that "inside" means strictly below the root: the root itself does not count, with or
// without a trailing slash, and neither does a path that does not exist.
TEST(ProfileRoot, LiesInside) {
    TempDir dir;
    const QString root = dir.file(QStringLiteral("账号文件夹"));
    QDir().mkpath(root + QStringLiteral("/a/b"));
    // This name begins with the full text of the root's name, so a plain prefix comparison would
    // wrongly accept what lies in it.
    QDir().mkpath(dir.file(QStringLiteral("账号文件夹2/c")));
    const struct {
        QString path;
        bool inside;
    } cases[] = {
        {root + QStringLiteral("/a"), true},
        {root + QStringLiteral("/a/b"), true},
        {root + QStringLiteral("/a/../a"), true},
        {root, false},
        {root + QStringLiteral("/"), false},
        {dir.file(QStringLiteral("账号文件夹2/c")), false},  // a sibling sharing the prefix
        {root + QStringLiteral("/missing"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(account_maintenance::lies_inside(c.path, root), c.inside) << c.path.toStdString();
    }
}

TEST_F(Maintenance, ImportLegacyAccounts) {
    EXPECT_EQ(
        message_of([&] { service_.import_legacy_accounts(dir_.file(QStringLiteral("无.json"))); }),
        QStringLiteral("没有找到旧版账号配置：") + dir_.file(QStringLiteral("无.json")));

    const Account existing = saved(QStringLiteral("已有账号"), outside(QStringLiteral("已有")));
    // The lowest free port of the range is held by a real listener: no account may get it.
    const int first_free =
        AccountService::free_account_port(ports_in_use());
    LoopbackListener listener(first_free);
    ASSERT_TRUE(listener.ok());

    const QString legacy = dir_.file(QStringLiteral("legacy/config.json"));
    // The placeholder is replaced at run time, because the temp folder's path is not known when
    // the literal is written. 小店B has an empty 账号目录 and so relies on 用户路径.
    testing::write_file(legacy,
                        QString::fromUtf8(R"({
  "其他设置": {"主题": "暗色"},
  "账户管理": {
    "默认组": [
      {"昵称": " 小店A ", "账号目录": " /legacy/a ", "小红书账号": "xa_1", "粉丝": "1.2万", "账号组": "美食"},
      {"昵称": "小店B", "账号目录": "", "用户路径": "/legacy/b", "粉丝": 1200},
      {"昵称": "", "账号目录": "/legacy/no-name"},
      {"昵称": "无目录"},
      {"昵称": "已有账号", "账号目录": "/legacy/dup-name"},
      {"昵称": "小店A", "账号目录": "/legacy/a-again"},
      {"昵称": "换名", "账号目录": "PROFILE_OF_EXISTING"},
      "not a row"
    ],
    "": [
      {"昵称": "无组", "账号目录": "/legacy/c", "账号组": "  "}
    ]
  }
})")
                            .replace(QStringLiteral("PROFILE_OF_EXISTING"), existing.profile_dir)
                            .toUtf8());

    // Of nine entries three are taken: 小店A, 小店B and 无组. The others lack a name, lack a folder,
    // repeat a stored name, repeat a name from this file, name a stored profile, or are not
    // objects.
    EXPECT_EQ(service_.import_legacy_accounts(legacy), 3);
    const QList<Account> accounts = store_.account_book().accounts();
    ASSERT_EQ(accounts.size(), 4);
    EXPECT_EQ(accounts[0], existing);  // untouched, although a row named its profile
    struct Expected {
        QString name, group, profile, xhs_id, followers;
    };
    // Names and paths arrive trimmed. A row's own 账号组 wins over the section key (美食 over 默认组), and
    // when both are blank the group becomes 未分组. A numeric 粉丝 of 1200 becomes the text "1200".
    const QList<Expected> expected = {
        {QStringLiteral("小店A"), QStringLiteral("美食"), QStringLiteral("/legacy/a"),
         QStringLiteral("xa_1"), QStringLiteral("1.2万")},
        {QStringLiteral("小店B"), QStringLiteral("默认组"), QStringLiteral("/legacy/b"), QString(),
         QStringLiteral("1200")},
        {QStringLiteral("无组"), QStringLiteral("未分组"), QStringLiteral("/legacy/c"), QString(),
         QString()},
    };
    // Seeded with the existing account's port, so handing that one out again fails just like a
    // repeat among the new accounts.
    QSet<int> ports = {existing.port};
    for (int i = 0; i < expected.size(); ++i) {
        // Index 0 is the account stored before the import, so the imported ones start at 1, in the
        // order of the file.
        const Account& a = accounts[i + 1];
        EXPECT_EQ(a.name, expected[i].name);
        EXPECT_EQ(a.group, expected[i].group) << a.name.toStdString();
        EXPECT_EQ(a.profile_dir, expected[i].profile) << a.name.toStdString();
        EXPECT_EQ(a.xhs_id, expected[i].xhs_id) << a.name.toStdString();
        EXPECT_EQ(a.followers, expected[i].followers) << a.name.toStdString();
        EXPECT_EQ(a.status, QStringLiteral("登录正常"));
        EXPECT_TRUE(a.cookie_secret.isEmpty());
        EXPECT_GE(a.port, XHS_DEBUG_PORT_START);
        EXPECT_LE(a.port, XHS_DEBUG_PORT_END);
        EXPECT_NE(a.port, first_free) << "a port held by a listener was given out";
        EXPECT_FALSE(ports.contains(a.port)) << "port given twice";
        ports.insert(a.port);
    }
    // Profiles are taken as written: nothing is created on disk.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/legacy")));

    // The same file again adds nothing.
    EXPECT_EQ(service_.import_legacy_accounts(legacy), 0);
    EXPECT_EQ(store_.account_book().accounts().size(), 4);

    // Files of another shape fail; rows before the failure stay.
    const QString broken = dir_.file(QStringLiteral("legacy/broken.json"));
    // 甲 holds a good row and 乙 a number where a list belongs. 乙 (U+4E59) sorts before 甲 (U+7532),
    // so a reader that took the groups in key order and stopped at the bad one would keep nothing.
    testing::write_file(
        broken,
        QByteArray(
            R"({"账户管理": {"甲": [{"昵称": "先来", "账号目录": "/legacy/d"}], "乙": 5}})"));
    EXPECT_NE(message_of([&] { service_.import_legacy_accounts(broken); }),
              QStringLiteral("<no error>"));
    // The four accounts from before plus 先来: the import throws, yet what it had already stored is
    // not rolled back.
    EXPECT_EQ(store_.account_book().accounts().size(), 5);
    // Three ways to have the wrong shape: text that does not parse, an array at the top level, and
    // an object without 账户管理. Each must end in an Error rather than in a count of 0.
    for (const QByteArray& text : {QByteArray("not json"), QByteArray("[]"), QByteArray("{}")}) {
        testing::write_file(broken, text);
        EXPECT_NE(message_of([&] { service_.import_legacy_accounts(broken); }),
                  QStringLiteral("<no error>"))
            << text.toStdString();
    }
}

}  // namespace
}  // namespace chenglan
