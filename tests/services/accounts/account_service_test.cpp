/*
 * Checks debug port allocation, Chrome lookup, launch arguments, account creation, process cleanup
 * and publish launches with GoogleTest and without a real browser. Shell scripts stand in for
 * Chrome, loopback listeners for programs that occupy a port, and a local HTTP server for the
 * DevTools endpoints. Account tests keep their config.json and profiles in a temp directory, and
 * the service under test works on the same store the assertions read. Ports come from the
 * machine's real loopback range, so expected numbers are computed at run time. Environment
 * variables belong to the whole process, so overrides go through a scoped guard. Refusals are
 * compared by their full text.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <optional>

#include "accounts_test_support.h"
#include "local_server.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "product/origins.h"
#include "product/pages.h"
#include "services/accounts/account_service.h"
#include "services/proxies/proxy_ops.h"
#include "platform/browser_host.h"
#include "services/browser/chrome_launch.h"
#include "platform/chrome_search.h"
#include "services/browser/profile_browser.h"
#include "services/browser/publish_launch.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

namespace chenglan {
namespace {

using testing::LoopbackListener;
using testing::TempDir;
using testing::write_script;

// Overrides one environment variable for the lifetime of a scope and puts the old state back in
// the destructor, so a failed ASSERT that returns early still restores it. Only the name's pointer
// is kept, so the name must outlive the guard; the callers pass string literals.
class EnvGuard {
  public:
    // Members initialise in declaration order before the body runs, so the old value is captured
    // before qputenv overwrites it.
    EnvGuard(const char* name, const QByteArray& value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {
        qputenv(name, value);
    }
    ~EnvGuard() {
        // qgetenv gives an empty array both for an unset and for an empty variable. The flag tells
        // them apart, so a variable that was unset is removed again and not left behind as empty.
        if (had_) {
            qputenv(name_, old_);
        } else {
            qunsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// Turns a thrown Error into text for EXPECT_EQ. An action that throws nothing yields a marker that
// matches none of the expected messages, so a missing refusal shows up as a mismatch. Exceptions
// of other types pass through and fail the test in GoogleTest.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// The lowest ports of the range that nothing listens on, skipping `skip`.
QList<int> expected_free_ports(int count, const QSet<int>& skip) {
    // Works out the answer apart from the service, so tests can compare the two. With range start
    // S, skip {S}, count 3 and a listener on S+1, the result is S+2, S+3, S+4. The list is shorter
    // than count when the range runs out, and it is a snapshot: a listener opened later makes it
    // stale.
    QList<int> out;
    for (int p = XHS_DEBUG_PORT_START; p <= XHS_DEBUG_PORT_END && out.size() < count; ++p) {
        if (!skip.contains(p) && !browser_host::loopback_port_accepts(p)) out.append(p);
    }
    return out;
}

// The port is handed on without a check here, which lets tests save duplicates, 0 or numbers
// outside the range. The profile folder is only named, not created.
Account saved_account(const QString& name, int port, const QString& root) {
    return Account::make(name, QStringLiteral("未分组"), QDir(root).filePath(name), port);
}

// ---------------------------------------------------------------------------------------------
// Ports

TEST(AccountPorts, FreePortSkipsListenersAndExcludedPorts) {
    const int first = AccountService::free_port();
    // Keeps the first port occupied until the test ends, so the later calls have to step over it.
    LoopbackListener holder(first);
    ASSERT_TRUE(holder.ok());
    const int second = AccountService::free_port();
    EXPECT_GT(second, first);
    // value(0) returns 0 for an empty list, so an exhausted range fails the comparison instead of
    // indexing past the end.
    EXPECT_EQ(expected_free_ports(1, {first}).value(0), second);
    // Nothing listens on the second port; only the exclusion set can push the result beyond it.
    const int third = AccountService::free_port(XHS_DEBUG_PORT_START, XHS_DEBUG_PORT_END, {second});
    EXPECT_GT(third, second);

    // Every port either excluded or listening.
    QSet<int> excluded;
    // Leaves out just the port held by the listener. Neither reason alone covers the range:
    // exclusion removes the rest, the listener removes the last one.
    for (int p = XHS_DEBUG_PORT_START; p <= XHS_DEBUG_PORT_END; ++p) {
        if (p != first) excluded.insert(p);
    }
    EXPECT_EQ(message_of([&] {
                  AccountService::free_port(XHS_DEBUG_PORT_START, XHS_DEBUG_PORT_END, excluded);
              }),
              QStringLiteral("没有可用的 Chrome 调试端口。"));
}

// Four saved accounts cover the cases: the first holder of the range start, a second account with
// the same port, one on 9222 and one just past the range end. The first keeps its port; the others
// receive the lowest free ports in saved order.
TEST(AccountPorts, MigrationKeepsFirstHolderAndRepairsTheRest) {
    TempDir dir;
    const QString root = dir.file(QStringLiteral("profiles"));
    // The first migrated account would take the lowest free port; a listener there is skipped.
    const QList<int> free_now = expected_free_ports(1, {XHS_DEBUG_PORT_START});
    ASSERT_FALSE(free_now.isEmpty());
    LoopbackListener busy(free_now[0]);
    ASSERT_TRUE(busy.ok());
    {
        // This store lives in its own scope, so the accounts checked below come from the file and
        // not from memory.
        JsonStore store(dir.file(QStringLiteral("config.json")));
        store.account_book().upsert_account(
            saved_account(QStringLiteral("甲"), XHS_DEBUG_PORT_START, root));
        store.account_book().upsert_account(
            saved_account(QStringLiteral("乙"), XHS_DEBUG_PORT_START, root));
        store.account_book().upsert_account(saved_account(QStringLiteral("丙"), 9222, root));
        store.account_book().upsert_account(
            saved_account(QStringLiteral("丁"), XHS_DEBUG_PORT_END + 1, root));
    }
    // Computed while the listener is up, so its port is left out. If the range starts at S, S+1 is
    // busy and the next ports are free, 乙, 丙 and 丁 are expected on S+2, S+3 and S+4.
    const QList<int> expected = expected_free_ports(3, {XHS_DEBUG_PORT_START});
    ASSERT_EQ(expected.size(), 3);
    ASSERT_FALSE(expected.contains(busy.port()));

    JsonStore store(dir.file(QStringLiteral("config.json")));
    // No call follows before the accounts are read back, so the repair has to be complete once the
    // store is open and the service is constructed.
    AccountService service(dir.path(), store);
    const QList<Account> accounts = store.account_book().accounts();
    ASSERT_EQ(accounts.size(), 4);
    EXPECT_EQ(accounts[0].port, XHS_DEBUG_PORT_START);
    EXPECT_EQ(accounts[1].port, expected[0]);
    EXPECT_EQ(accounts[2].port, expected[1]);
    EXPECT_EQ(accounts[3].port, expected[2]);
    EXPECT_TRUE(QFileInfo(service.profile_root()).isDir());
    EXPECT_EQ(QFileInfo(service.profile_root()).fileName(), QStringLiteral("账号文件夹"));

    // Saved: a second start changes nothing.
    JsonStore again(dir.file(QStringLiteral("config.json")));
    AccountService second(dir.path(), again);
    // Compares the whole account list, order included, so a restart that moved ports or rewrote
    // other compared fields would fail here.
    EXPECT_EQ(again.account_book().accounts(), accounts);
}

// ---------------------------------------------------------------------------------------------
// Finding Chrome

TEST(ChromeSearch, WindowsCandidates) {
    const QStringList fixed = {
        QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"),
        QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"),
    };
    // With no local application data path there must be no per-user entry at all, not one built on
    // an empty prefix. When the path is known, its entry comes after the two machine-wide ones.
    EXPECT_EQ(windows_chrome_candidates(QString()), fixed);
    EXPECT_EQ(
        windows_chrome_candidates(QStringLiteral("C:\\Users\\op\\AppData\\Local")),
        fixed + QStringList{QStringLiteral(
                    "C:\\Users\\op\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe")});
}

TEST(ChromeSearch, PosixOrderPicksTheFirstExistingExecutable) {
    TempDir dir;
    const QString override_path = dir.file(QStringLiteral("override/chrome"));
    const QString google = dir.file(QStringLiteral("opt/google/chrome/chrome"));
    const QString debian = dir.file(QStringLiteral("usr/lib/chromium/chromium"));
    const QString path1 = dir.file(QStringLiteral("bin1"));
    const QString path2 = dir.file(QStringLiteral("bin2"));
    const QString path_env = path1 + QLatin1Char(':') + path2;

    struct Case {
        const char* what;
        QStringList present;         // executables created
        QStringList not_executable;  // plain files created
        bool with_override;
        QString expected;
    };
    // chromium sits in the second PATH directory and chromium-browser in the first. Expecting
    // chromium shows that the name outranks the directory order: it is looked for in bin1 and bin2
    // before chromium-browser is tried.
    const QString chromium2 = path2 + QStringLiteral("/chromium");
    const QString browser1 = path1 + QStringLiteral("/chromium-browser");
    const QList<Case> cases = {
        {"override wins", {override_path, google, debian, chromium2}, {}, true, override_path},
        {"missing override falls through", {google, debian}, {}, true, google},
        {"google before debian", {google, debian, chromium2}, {}, false, google},
        {"debian binary before PATH", {debian, chromium2}, {}, false, debian},
        {"chromium on PATH before chromium-browser", {chromium2, browser1}, {}, false, chromium2},
        {"chromium-browser last", {browser1}, {}, false, browser1},
        {"non-executable file skipped", {browser1}, {debian}, false, browser1},
        {"nothing", {}, {}, false, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears executables left by the previous row, which could otherwise win the search. The
        // removal takes the directory itself too, hence the mkpath.
        QDir(dir.path()).removeRecursively();
        QDir().mkpath(dir.path());
        for (const QString& p : c.present) write_script(p, QStringLiteral("#!/bin/sh\n"));
        for (const QString& p : c.not_executable) testing::write_file(p, "x");
        PosixChromeSearch search;
        search.override_path = c.with_override ? override_path : QString();
        // Replaces the fixed install locations with paths in the temp directory, so a Chrome
        // installed on the machine cannot change the outcome.
        search.fixed_paths = QStringList{google, debian};
        search.path_env = path_env;
        EXPECT_EQ(first_existing_executable(posix_chrome_candidates(search)), c.expected);
    }
}

TEST(ChromeSearch, ChromePathUsesTheEnvironment) {
    TempDir dir;
    const QString fake = dir.file(QStringLiteral("my-chrome"));
    write_script(fake, QStringLiteral("#!/bin/sh\n"));
    {
        // The inner scope drops this override before the second half sets its own value for the
        // same variable.
        EnvGuard chrome("CHENGLAN_CHROME", fake.toUtf8());
        EXPECT_EQ(AccountService::chrome_path(), fake);
    }
    const QString bin = dir.file(QStringLiteral("bin"));
    write_script(bin + QStringLiteral("/chromium-browser"), QStringLiteral("#!/bin/sh\n"));
    // Points at a file that does not exist, so the lookup has to go on past the override.
    EnvGuard chrome("CHENGLAN_CHROME", dir.file(QStringLiteral("missing")).toUtf8());
    EnvGuard path("PATH", bin.toUtf8());
    // The fixed system locations are not redirected by these variables and come before PATH. A
    // machine with a browser there must not get the PATH entry, so the expectation depends on what
    // is installed.
    const bool system_chrome = QFileInfo(QStringLiteral("/opt/google/chrome/chrome")).isFile() ||
                               QFileInfo(QStringLiteral("/usr/lib/chromium/chromium")).isFile();
    if (!system_chrome) {
        EXPECT_EQ(AccountService::chrome_path(), bin + QStringLiteral("/chromium-browser"));
    } else {
        EXPECT_NE(AccountService::chrome_path(), bin + QStringLiteral("/chromium-browser"));
    }
}

// ---------------------------------------------------------------------------------------------
// Launch arguments

TEST(ChromeLaunchArguments, Table) {
    const QString profile = QStringLiteral("/profiles/门店1");
    const QStringList proxy = {QStringLiteral("--proxy-server=http://127.0.0.1:9000"),
                               QStringLiteral("--disable-background-networking"),
                               QStringLiteral("--disable-component-update"),
                               QStringLiteral("--disable-sync")};
    // The expected order is proxy arguments, --no-sandbox for root, the profile and port pair, the
    // flags of the launch kind, and the page last.
    const QStringList base = {QStringLiteral("--user-data-dir=/profiles/门店1"),
                              QStringLiteral("--remote-debugging-port=12600")};
    const QStringList visible = {QStringLiteral("--new-window"), QStringLiteral("--no-first-run"),
                                 QStringLiteral("--no-default-browser-check")};
    const QStringList publish = {
        QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-popup-blocking"), QStringLiteral("--window-size=1920,1080")};
    const QString sandbox = QStringLiteral("--no-sandbox");
    const QString headless = QStringLiteral("--headless=new");
    const QString blank = QStringLiteral("about:blank");

    struct Case {
        const char* what;
        ChromeLaunchKind kind;
        // What the caller asks for, which is not the only source of headless mode: the login check
        // row passes false and still expects --headless=new, while a publish launch follows this
        // value.
        bool headless;
        bool root;
        QStringList proxy_args;
        QStringList expected;
    };
    const QList<Case> cases = {
        {"first login",
         ChromeLaunchKind::FirstLogin,
         false,
         false,
         {},
         base + visible + QStringList{pages::HOME_URL()}},
        {"first login as root",
         ChromeLaunchKind::FirstLogin,
         false,
         true,
         {},
         QStringList{sandbox} + base + visible + QStringList{pages::HOME_URL()}},
        {"open for operator",
         ChromeLaunchKind::OpenForOperator,
         false,
         false,
         {},
         base + visible + QStringList{pages::CREATOR_HOME_URL()}},
        {"login check",
         ChromeLaunchKind::LoginCheck,
         false,
         false,
         {},
         base +
             QStringList{headless, QStringLiteral("--no-first-run"),
                         QStringLiteral("--no-default-browser-check"), pages::CREATOR_HOME_URL()}},
        {"publish visible",
         ChromeLaunchKind::Publish,
         false,
         false,
         {},
         base + publish + QStringList{blank}},
        {"publish headless",
         ChromeLaunchKind::Publish,
         true,
         false,
         {},
         base + publish + QStringList{headless, blank}},
        {"publish headless as root behind a proxy", ChromeLaunchKind::Publish, true, true, proxy,
         proxy + QStringList{sandbox} + base + publish + QStringList{headless, blank}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChromeLaunch launch;
        launch.kind = c.kind;
        launch.headless = c.headless;
        launch.as_root = c.root;
        launch.proxy_args = c.proxy_args;
        launch.profile_dir = profile;
        launch.port = 12600;
        // The lists are compared whole, so a reordered, missing or extra argument fails the row.
        const QStringList args = chrome_launch_arguments(launch);
        EXPECT_EQ(args, c.expected);
        // A check of its own, so that a row edited to expect this flag would still fail. The flag
        // widens which web origins may connect to the DevTools port.
        for (const QString& a : args) {
            EXPECT_FALSE(a.startsWith(QLatin1String("--remote-allow-origins"))) << a.toStdString();
        }
    }
    // The table takes the page address from the same function as the launch code and would not
    // notice a changed value. This line ties it to the creator origin and path.
    EXPECT_EQ(pages::CREATOR_HOME_URL(), origins::xhs_creator() + QStringLiteral("/new/home"));
}

// Every launch refuses a foreign port with one text; a name is never read as a placeholder.
TEST(ChromeLaunchArguments, ForeignPortMessageKeepsTheNameAsWritten) {
    // Chained QString::arg calls would break on these names. If "门店%1" were filled in first, the
    // next arg would replace the %1 inside the name with 12600 and leave the real port placeholder
    // unfilled.
    for (const char* name : {"门店1", "门店%1", "店%2号"}) {
        const Account account = Account::make(QString::fromUtf8(name), QStringLiteral("未分组"),
                                              QStringLiteral("/p"), 12600);
        EXPECT_EQ(foreign_port_message(account),
                  QStringLiteral("账号“") + QString::fromUtf8(name) +
                      QStringLiteral("”的调试端口 12600 已被其他程序占用，已阻止控制不属于该账号"
                                     "的浏览器。请关闭占用该端口的程序后重试。"));
    }
}

// ---------------------------------------------------------------------------------------------
// Account creation without a browser

class CreateAccount : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both objects need the temp directory's path and the service needs the store, so they are
        // built here in that order. No proxy gate is passed, which the proxy test relies on.
        store_.emplace(dir_.file(QStringLiteral("config.json")));
        service_.emplace(dir_.path(), *store_);
    }
    QString profile(const QString& label) const {
        return QDir(service_->profile_root()).filePath(label);
    }

    // Members are destroyed in reverse order: the service before the store it works on, and the
    // directory last.
    TempDir dir_;
    std::optional<JsonStore> store_;
    std::optional<AccountService> service_;
};

TEST_F(CreateAccount, LabelsAreCheckedBeforeAnythingIsWritten) {
    // The profile folder lies outside the service's profile root, so the refusal of this name can
    // only come from the saved record and not from an existing folder.
    store_->account_book().upsert_account(
        saved_account(QStringLiteral("老账号"), 0, dir_.file("legacy")));
    const int saved = store_->account_book().accounts().size();
    // The opposite case: a folder without a record, which must also block the name.
    QDir().mkpath(profile(QStringLiteral("占用")));
    const QString bad =
        QStringLiteral("账号备注名称不能包含 < > : \" / \\ | ? *，也不能以点或空格结尾。");
    struct Case {
        QString label;
        QString message;
    };
    // The padded name is expected to hit the duplicate check, so spaces around a label are trimmed
    // before the comparison. A label made of spaces only counts as empty for the same reason.
    const QList<Case> cases = {
        {QString(), QStringLiteral("请先填写账号备注名称。")},
        {QStringLiteral("   "), QStringLiteral("请先填写账号备注名称。")},
        {QStringLiteral("a.b."), bad},
        {QStringLiteral("x/y"), bad},
        {QStringLiteral("a<b"), bad},
        {QStringLiteral("a>b"), bad},
        {QStringLiteral("a:b"), bad},
        {QStringLiteral("a\"b"), bad},
        {QStringLiteral("a\\b"), bad},
        {QStringLiteral("a|b"), bad},
        {QStringLiteral("a?b"), bad},
        {QStringLiteral("a*b"), bad},
        {QStringLiteral(" 老账号 "), QStringLiteral("已经存在同名账号记录，请换一个备注名称。")},
        {QStringLiteral("占用"), QStringLiteral("账号文件夹“占用”已经存在，请换一个备注名称。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label.toStdString());
        EXPECT_EQ(
            message_of([&] { service_->create_and_launch(QStringLiteral("未分组"), c.label); }),
            c.message);
    }
    // After every refusal the account count is unchanged and the profile root holds just the
    // folder made above, so no row left a record or a directory behind.
    EXPECT_EQ(store_->account_book().accounts().size(), saved);
    EXPECT_EQ(QDir(service_->profile_root()).entryList(QDir::Dirs | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("占用")});
}

TEST_F(CreateAccount, FullPortRangeFailsBeforeTheLabelIsLookedAt) {
    // Every port of the range but one taken by saved accounts, that one by a listener.
    Json doc = store_->document();
    // 0 means that no free port has been found yet. The first free one is left without an account,
    // and the listener below takes it; ports already in use get an account like the rest.
    int open_port = 0;
    for (int p = XHS_DEBUG_PORT_START; p <= XHS_DEBUG_PORT_END; ++p) {
        if (!open_port && !browser_host::loopback_port_accepts(p)) {
            open_port = p;
            continue;
        }
        doc["accounts"].push_back(
            saved_account(QStringLiteral("a%1").arg(p), p, dir_.file("p")).to_json());
    }
    testing::write_file(store_->path(), json::dump_pretty(doc));
    // The service was constructed in SetUp before these accounts existed, so it has to look up
    // taken ports in the store when the account is created.
    store_->load();
    LoopbackListener holder(open_port);
    ASSERT_TRUE(holder.ok());
    // The label is empty as well. Getting the port message and not the label message proves that
    // the port is picked first.
    EXPECT_EQ(message_of([&] { service_->create_and_launch(QStringLiteral("未分组"), QString()); }),
              QStringLiteral("没有可用的 Chrome 调试端口。"));
}

TEST_F(CreateAccount, StartFailureMarksTheRecord) {
    const QString broken = dir_.file(QStringLiteral("broken-chrome"));
    // The script file exists, but its interpreter does not, so the failure comes from starting the
    // process and not from finding Chrome.
    write_script(broken, QStringLiteral("#!/nonexistent/interpreter\n"));
    EnvGuard chrome("CHENGLAN_CHROME", broken.toUtf8());
    const QString message = message_of([&] {
        service_->create_and_launch(QStringLiteral("未分组"), QStringLiteral(" 门店一号 "));
    });
    EXPECT_TRUE(message.contains(broken)) << message.toStdString();
    // The record and its profile folder outlive the failed start: the name is stored trimmed, and
    // the detail wraps the thrown message. That is why the retry below is refused as a duplicate
    // and does not start again.
    const QList<Account> accounts = store_->account_book().accounts();
    ASSERT_EQ(accounts.size(), 1);
    EXPECT_EQ(accounts[0].name, QStringLiteral("门店一号"));
    EXPECT_EQ(accounts[0].status, QStringLiteral("启动失败"));
    EXPECT_EQ(accounts[0].status_detail,
              QStringLiteral("Chrome 使用已保存代理启动失败：%1；请先重新检测代理。").arg(message));
    EXPECT_TRUE(QFileInfo(profile(QStringLiteral("门店一号"))).isDir());
    EXPECT_EQ(service_->process_for(QStringLiteral("门店一号")), 0);
    // A retry with the same label is a duplicate.
    EXPECT_EQ(message_of([&] {
                  service_->create_and_launch(QStringLiteral("未分组"), QStringLiteral("门店一号"));
              }),
              QStringLiteral("已经存在同名账号记录，请换一个备注名称。"));
}

TEST_F(CreateAccount, ProxyGateFailsClosed) {
    ProxyEndpoint proxy;
    proxy.name = QStringLiteral("上海");
    proxy.protocol = QStringLiteral("http");
    proxy.host = QStringLiteral("127.0.0.1");
    proxy.port = 3128;
    store_->account_book().upsert_proxy(proxy);
    store_->account_book().add_group(QStringLiteral("有代理"));
    store_->account_book().set_group_proxy(QStringLiteral("有代理"), proxy.proxy_id);
    store_->account_book().add_group(QStringLiteral("代理已删"));
    store_->account_book().set_group_proxy(QStringLiteral("代理已删"), proxy.proxy_id);
    const QString fake = dir_.file(QStringLiteral("chrome"));
    // A script that can start, so the refusals below cannot be caused by a missing Chrome.
    write_script(fake, QStringLiteral("#!/bin/sh\nexit 0\n"));
    EnvGuard chrome("CHENGLAN_CHROME", fake.toUtf8());

    // The group keeps its binding after the proxy is gone.
    ProxyEndpoint gone = proxy;
    // A second id makes this a separate proxy record, so deleting it leaves the first one in place
    // for the other group.
    gone.proxy_id = ProxyEndpoint::new_proxy_id();
    store_->account_book().upsert_proxy(gone);
    store_->account_book().set_group_proxy(QStringLiteral("代理已删"), gone.proxy_id);
    store_->account_book().delete_proxy(gone.proxy_id);
    // The expectations apply only if deleting a proxy leaves the group bound to the old id. If the
    // store clears the binding, there is no dangling id to refuse and the block is skipped.
    if (store_->account_book().group_proxy_id(QStringLiteral("代理已删")) == gone.proxy_id) {
        EXPECT_EQ(message_of([&] {
                      service_->create_and_launch(QStringLiteral("代理已删"), QStringLiteral("甲"));
                  }),
                  QStringLiteral("分组绑定的代理已不存在，请先重新检测代理。"));
        EXPECT_TRUE(store_->account_book().accounts().isEmpty());
    }

    // Without the proxy launch wired in, an existing proxy is refused, never bypassed.
    EXPECT_EQ(message_of([&] {
                  service_->create_and_launch(QStringLiteral("有代理"), QStringLiteral("乙"));
              }),
              QStringLiteral("账号绑定的代理IP暂时无法接入浏览器，已阻止使用本机直连启动。"));
    // Unlike the missing proxy, this refusal comes after the record is written: the account stays,
    // waiting for login and bound to the proxy.
    ASSERT_EQ(store_->account_book().accounts().size(), 1);
    EXPECT_EQ(store_->account_book().accounts()[0].status, QStringLiteral("等待登录"));
    EXPECT_EQ(store_->account_book().accounts()[0].proxy_id, proxy.proxy_id);

    // A proxy that fails validation stops creation before anything is written.
    TempDir other;
    JsonStore store2(other.file(QStringLiteral("config.json")));
    store2.account_book().upsert_proxy(proxy);
    store2.account_book().add_group(QStringLiteral("有代理"));
    store2.account_book().set_group_proxy(QStringLiteral("有代理"), proxy.proxy_id);
    ProxyBridgeRegistry bridges;
    // Declared before the service that receives its address, so it is destroyed after it.
    AccountProxyGate gate(store2, bridges);
    AccountService service2(other.path(), store2, &gate);
    EXPECT_EQ(message_of([&] {
                  service2.create_and_launch(QStringLiteral("有代理"), QStringLiteral("丙"));
              }),
              proxy_validation_error(proxy));
    // Guards the comparison above: an empty text would mean the validator accepts this proxy and
    // the case proves nothing.
    EXPECT_FALSE(proxy_validation_error(proxy).isEmpty());
    EXPECT_TRUE(store2.account_book().accounts().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Process trees and the DevTools endpoints

TEST(ProcessTree, TerminatesTheWholeTree) {
    QProcess shell;
    // Four long-lived processes: the root shell, its sleep, a nested shell and that shell's sleep;
    // the loop's sleep 1 comes and goes. The trap is set after the background jobs start because
    // ignored signals are inherited, so those children still die on SIGTERM while the root does
    // not.
    shell.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("sleep 60 & sh -c 'sleep 60 & wait' & "
                                                      "trap '' TERM; while :; do sleep 1; done")});
    ASSERT_TRUE(shell.waitForStarted(5000));
    QList<qint64> tree;
    ASSERT_TRUE(testing::wait_until(
        [&] {
            tree = platform::process_tree(shell.processId());
            return tree.size() >= 4;
        },
        5000));
    // Without the pause SIGTERM could arrive before the trap and end the root at once, leaving the
    // forced kill untested.
    QThread::msleep(300);  // let the root reach its trap
    // The root ignores SIGTERM, so the kill after the grace period is what ends it.
    AccountService::_terminate_process_tree(shell.processId());
    for (qint64 pid : tree) EXPECT_FALSE(platform::process_exists(pid)) << pid;
    shell.waitForFinished(5000);
    // Gone or invalid pids end silently.
    AccountService::_terminate_process_tree(shell.processId());
    // For POSIX kill, 0 addresses the caller's own process group and a negative number a whole
    // group, so such values must not reach it as they are.
    AccountService::_terminate_process_tree(0);
    AccountService::_terminate_process_tree(-5);
}

TEST(DevToolsEndpoints, RepliesOfAFakeBrowser) {
    testing::LocalServer server([](httplib::Server& s, testing::LocalServer&) {
        s.Get("/json/version", [](const httplib::Request&, httplib::Response& r) {
            // A valid reply that lacks the WebSocket address. An answer over HTTP alone must not
            // count as ready.
            r.set_content(R"({"Browser":"Fake/1"})", "application/json");
        });
        s.Get("/json/list", [](const httplib::Request&, httplib::Response& r) {
            // Of the four entries only the two of type page are expected back, in their order; the
            // service worker and the bare number 7 are dropped.
            r.set_content(R"([{"type":"page","url":"about:blank","title":"a"},
                              {"type":"service_worker","url":"x"}, 7,
                              {"type":"page","url":"https://b/","title":"b"}])",
                          "application/json");
        });
    });
    EXPECT_FALSE(AccountService::_devtools_ready(server.port()));
    EXPECT_EQ(message_of([&] { PublishBrowserLauncher::_devtools_ws(server.port()); }),
              QStringLiteral("浏览器没有返回 DevTools WebSocket 地址。"));
    const Json pages = AccountService::_devtools_targets(server.port());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(json::get_string(pages[1], "title"), QStringLiteral("b"));

    const int nothing = testing::free_loopback_port();
    // With nothing listening, the readiness probe answers false so that it can be polled, while
    // the other two calls throw.
    EXPECT_FALSE(AccountService::_devtools_ready(nothing));
    EXPECT_THROW(AccountService::_devtools_targets(nothing), Error);
    EXPECT_THROW(PublishBrowserLauncher::_devtools_ws(nothing), Error);
}

// ---------------------------------------------------------------------------------------------
// Publish launch without a real browser

// A group without a binding, so the account's own proxy_id is its effective proxy id.
Account publish_account(const TempDir& dir, const QString& name) {
    // The port is only probed, not reserved, so accounts made one after another can share a
    // number.
    return Account::make(name, QStringLiteral("旧分组"), dir.file(name),
                         AccountService::free_port());
}

TEST(PublishLaunch, HandedOverProxyWithoutBridgesIsRefused) {
    TempDir dir;
    ProxyEndpoint proxy;
    proxy.protocol = QStringLiteral("http");
    proxy.host = QStringLiteral("127.0.0.1");
    proxy.port = 3128;
    const QString refused =
        QStringLiteral("账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。");

    Account own = publish_account(dir, QStringLiteral("甲"));
    own.proxy_id = proxy.proxy_id;

    struct Case {
        const char* what;
        Account account;
        std::optional<ProxyEndpoint> proxy;
    };
    // The second row's account has no proxy of its own. A proxy in the options must still not be
    // dropped in favour of a direct connection.
    const QList<Case> cases = {
        {"own proxy handed over", own, proxy},
        {"proxy handed over to an account without one", publish_account(dir, QStringLiteral("丙")),
         proxy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // No bridges: the proxy cannot be put in front of Chrome.
        PublishBrowserLauncher::Options options;
        options.proxy = c.proxy;
        PublishBrowserLauncher launcher(options);
        EXPECT_EQ(message_of([&] { launcher._launch_profile_chrome(c.account, true); }), refused);
        EXPECT_FALSE(QFileInfo::exists(c.account.profile_dir));  // nothing was started
    }
}

TEST(PublishLaunch, TimesOutOnTheInjectedClock) {
    TempDir dir;
    // A "browser" that never listens, but carries the profile on its command line.
    const QString fake = dir.file(QStringLiteral("silent-chrome"));
    write_script(fake, QStringLiteral("#!/bin/sh\nsleep 30\n"));
    EnvGuard chrome("CHENGLAN_CHROME", fake.toUtf8());
    const Account account = publish_account(dir, QStringLiteral("门店慢"));

    // Captured by reference in the wait hooks, so it has to outlive the launcher. Time moves only
    // when the code under test sleeps, which lets the full timeout pass without real waiting.
    qint64 now = 0;
    int sleeps = 0;
    PublishBrowserLauncher::Options options;
    options.waits.now_ms = [&] { return now; };
    options.waits.sleep_ms = [&](int ms) {
        now += ms;
        ++sleeps;
    };
    PublishBrowserLauncher launcher(options);
    EXPECT_EQ(message_of([&] { launcher._launch_profile_chrome(account, true); }),
              QStringLiteral(
                  "账号“门店慢”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。"
                  "如该账号使用代理，请先重新检测代理。"));
    // The clock starts at 0 and each pause adds 250 ms, so the 15000 ms limit is reached after
    // exactly 60 sleeps.
    EXPECT_EQ(sleeps, 15000 / 250);
    // Ends the script, which would otherwise sleep on after the test. These waits also run on the
    // fake clock and take no real time, so the check below polls for up to 5 seconds until the
    // processes are gone.
    profile_browser::close_profile_chrome(account.profile_dir, options.waits);
    EXPECT_TRUE(testing::wait_until(
        [&] { return platform::profile_processes(account.profile_dir).isEmpty(); }, 5000));
}

}  // namespace
}  // namespace chenglan
