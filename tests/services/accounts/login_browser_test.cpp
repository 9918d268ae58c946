// Login operations against real headless Chromium, launched by our own code, and the simulated
// creator site.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <memory>

#include "accounts_test_support.h"
#include "creator_site_test.h"
#include "platform/browser_host.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "services/accounts/account_service.h"
#include "services/browser/chrome_launch.h"
#include "services/browser/profile_browser.h"
#include "services/accounts/identity.h"
#include "services/accounts/login_operations.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

namespace chenglan {
namespace {

using testing::ProfileCleanup;
using testing::TempDir;
using testing::wait_until;

// The site's configuration and the cookies put into the browser both take this pair, so the two
// cannot drift apart.
const char* const kSessionName = "web_session";
const char* const kSessionValue = "s3cr3t-session-4f9a2c";

// Turns the outcome of an action into text to compare. An action that throws nothing gives a
// placeholder that equals no expected message, so the comparison fails and shows why. Exceptions
// other than Error pass through.
QString message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Prescribed waits pass on a virtual clock: each pause sleeps at most `cap` ms for real (100 by
// default), so a page still gets time to load, while 30 s of polling take a few seconds.
struct QuickClock {
    // Shared pointers, because the lambdas given to the service hold them too: a test can change
    // cap or reset slept after the service was built, and the next pause sees it.
    std::shared_ptr<std::atomic<int>> cap = std::make_shared<std::atomic<int>>(100);
    std::shared_ptr<std::atomic<qint64>> skipped = std::make_shared<std::atomic<qint64>>(0);
    // The full length of the pauses asked for, whatever the cap, so a test can check how long the
    // service meant to wait.
    std::shared_ptr<std::atomic<qint64>> slept = std::make_shared<std::atomic<qint64>>(0);
    std::shared_ptr<QElapsedTimer> timer = std::make_shared<QElapsedTimer>();

    // With cap 100, a pause of 1000 ms sleeps 100, adds 900 to skipped and 1000 to slept; the
    // clock then reads about 100 + 900 = 1000 ms later. Real time spent between pauses counts as
    // well, through the timer. The timer is shared, so a second call would restart it for the
    // first clock too.
    Clock waits() {
        timer->start();
        auto skipped_ = skipped;
        auto slept_ = slept;
        auto timer_ = timer;
        auto cap_ = cap;
        return {[skipped_, slept_, cap_](int ms) {
                    const int real = qMin(ms, cap_->load());
                    // msleep takes an unsigned number, where a negative pause would turn into a
                    // huge one.
                    QThread::msleep(ulong(qMax(real, 0)));
                    *skipped_ += ms - real;
                    *slept_ += ms;
                },
                [skipped_, timer_] { return timer_->elapsed() + skipped_->load(); }};
    }
};


// Each test gets its own store, service and quick clock; the wrapper script is shared by the
// suite. The service finds the wrapper through the environment, while tests that need a browser of
// their own pass the real binary to start_chrome.
class LoginBrowser : public sim::CreatorSiteTest {
  protected:
    static void SetUpTestSuite() {
        CreatorSiteTest::SetUpTestSuite();
        // Visible launches cannot open a window on this machine: the test's Chrome adds the
        // headless switch in front of our arguments.
        wrapper_dir_ = new TempDir();
        const QString wrapper = wrapper_dir_->file(QStringLiteral("headless-chrome"));
        // exec lets the browser take over the shell's process, so the pid known from the launch is
        // the browser's own. The quoted "$@" keeps arguments with blanks whole.
        testing::write_script(wrapper,
                              QStringLiteral("#!/bin/sh\nexec '%1' --headless=new \"$@\"\n")
                                  .arg(testing::chromium_binary()));
        qputenv("CHENGLAN_CHROME", wrapper.toUtf8());
    }
    static void TearDownTestSuite() {
        qunsetenv("CHENGLAN_CHROME");
        delete wrapper_dir_;
        CreatorSiteTest::TearDownTestSuite();
    }

    void SetUp() override {
        CreatorSiteTest::SetUp();
        // A fatal failure in the base set-up only returns from that function, so it has to be
        // asked for here. GoogleTest then skips the test body, which would otherwise meet null
        // pointers.
        if (HasFatalFailure()) return;
        store_ = std::make_unique<JsonStore>(dir_.file(QStringLiteral("config.json")));
        service_ = std::make_unique<AccountService>(dir_.path(), *store_, nullptr,
                                                    clock_.waits());
    }

    // Stores an account with a profile under the service's root and a port chosen with the stored
    // accounts' ports marked as taken. The profile is registered for clean-up before a browser can
    // start on it, so this also covers a test that stops at an ASSERT. The caller gets a copy of
    // what was stored.
    Account new_account(const QString& name) {
        QSet<int> taken;
        for (const Account& a : store_->account_book().accounts()) taken.insert(a.port);
        const int port = AccountService::free_account_port(taken);
        const QString profile = QDir(service_->profile_root()).filePath(name);
        QDir().mkpath(profile);
        cleanup_.add(profile);
        Account a = Account::make(name, QStringLiteral("未分组"), profile, port);
        store_->account_book().upsert_account(a);
        return a;
    }

    static Json session_cookie(const char* domain = nullptr) {
        return Json{{"name", kSessionName},
                    {"value", kSessionValue},
                    {"domain", domain ? domain : "127.0.0.1"},
                    {"path", "/"},
                    {"expires", 4102444800.0},
                    {"httpOnly", true},
                    {"secure", false},
                    {"sameSite", "Lax"}};
    }

    static bool has_cookie(const Json& cookies, const char* name, const char* domain) {
        for (const Json& c : cookies) {
            if (json::get_string(c, "name") == QLatin1String(name) &&
                json::get_string(c, "domain") == QLatin1String(domain))
                return true;
        }
        return false;
    }

    // A page can be in the middle of a navigation when it is read; the empty text makes a poll
    // look again instead of ending the test.
    static QString body_of(devtools::Browser& browser) {
        try {
            return tab_body_text(browser.latest_tab());
        } catch (const std::exception&) {
            return QString();
        }
    }

    // Waits in real time and not on clock_, because processes need real time to exit.
    bool browser_gone(const Account& a) {
        return wait_until([&] { return platform::profile_processes(a.profile_dir).isEmpty(); },
                          15000);
    }

    static TempDir* wrapper_dir_;
    TempDir dir_;
    // Declared after dir_ and so destroyed before it: the browsers are ended before the temporary
    // directory goes.
    ProfileCleanup cleanup_;
    QuickClock clock_;
    std::unique_ptr<JsonStore> store_;
    // Built from *store_ and declared after it, so the service is destroyed while the store still
    // exists.
    std::unique_ptr<AccountService> service_;
};

TempDir* LoginBrowser::wrapper_dir_ = nullptr;

TEST_F(LoginBrowser, ConfirmLoginReadsIdentityKeepsAProtectedBackupAndRestoresIt) {
    // The site now asks for this cookie, so the fresh profile starts out logged out.
    site_->configure({{"session_cookie", std::string(kSessionName) + "=" + kSessionValue}});
    Account account = new_account(QStringLiteral("新账号"));

    // No cookie backup and a login page at once: fails without waiting the 30 s out, saves
    // nothing and leaves the browser open for the operator.
    *clock_.slept = 0;
    EXPECT_EQ(message_of([&] { service_->confirm_login(account); }),
              QStringLiteral("当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。"));
    // slept holds the time asked for, so this limit does not depend on the speed of the machine.
    EXPECT_LT(clock_.slept->load(), 30000);
    EXPECT_EQ(store_->account_book().accounts()[0].name, QStringLiteral("新账号"));
    EXPECT_EQ(store_->account_book().accounts()[0].status, QStringLiteral("等待登录"));
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    EXPECT_NE(service_->process_for(QStringLiteral("新账号")), 0);

    // The operator logs in: the site's session cookie, plus a cookie of another domain.
    {
        devtools::Browser browser = login_ops::attach_profile_browser(account);
        // Put straight into the browser in place of a scan. The other.example cookie will show
        // whether the backup reaches beyond the site's own domain.
        browser.set_cookies(Json::array({session_cookie(), session_cookie("other.example")}));
    }
    const Account confirmed = service_->confirm_login(account);
    EXPECT_EQ(confirmed.name, QStringLiteral("晨岚测试号"));
    EXPECT_EQ(confirmed.xhs_id, QStringLiteral("cl_10086"));
    EXPECT_EQ(confirmed.followers, QStringLiteral("1.2万"));
    EXPECT_EQ(confirmed.status, QStringLiteral("登录正常"));
    // confirm_login also updates the account passed in, so the caller's copy matches the returned
    // one.
    EXPECT_EQ(account, confirmed);
    // The name changed from 新账号 to the nickname on the page; a size of 1 shows that the entry was
    // renamed and not added a second time.
    ASSERT_EQ(store_->account_book().accounts().size(), 1);
    EXPECT_EQ(store_->account_book().accounts()[0], confirmed);
    // Closed, and the handle kept under the old name is gone.
    EXPECT_TRUE(browser_gone(account));
    EXPECT_EQ(service_->process_for(QStringLiteral("新账号")), 0);

    // The backup: every cookie of every domain with its attributes, compact, only protected.
    const QByteArray config = testing::read_file(dir_.file(QStringLiteral("config.json")));
    EXPECT_FALSE(config.contains(kSessionValue));
    ASSERT_TRUE(confirmed.cookie_secret.startsWith(QStringLiteral("dpapi:")));
    const QString plain = unprotect_local_secret(confirmed.cookie_secret);
    EXPECT_FALSE(plain.contains(QStringLiteral(", "))) << "separators without blanks";
    EXPECT_FALSE(plain.contains(QStringLiteral("\": ")));
    const Json cookies = json::parse(plain.toUtf8());
    ASSERT_TRUE(cookies.is_array());
    EXPECT_TRUE(has_cookie(cookies, kSessionName, "127.0.0.1"));
    EXPECT_TRUE(has_cookie(cookies, kSessionName, "other.example"));
    for (const Json& c : cookies) {
        if (json::get_string(c, "domain") != QLatin1String("127.0.0.1")) continue;
        EXPECT_TRUE(c.value("httpOnly", false));
        EXPECT_EQ(json::get_string(c, "sameSite"), QStringLiteral("Lax"));
        EXPECT_TRUE(c.contains("expires"));
    }

    // The platform drops the login: the browser's cookies are gone. The backup brings it back.
    service_->open_visual(account);
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    {
        devtools::Browser browser = login_ops::attach_profile_browser(account);
        // From here on only the backup held in the account can bring the login back.
        browser.clear_cookies();
        EXPECT_FALSE(has_cookie(browser.cookies(), kSessionName, "127.0.0.1"));
    }
    // A new follower count tells a fresh reading from the stored 1.2万.
    site_->configure({{"profile", {{"followers", "3000"}}}});
    const Account restored = service_->confirm_login(account, /*close_browser=*/false);
    EXPECT_EQ(restored.name, QStringLiteral("晨岚测试号"));
    EXPECT_EQ(restored.followers, QStringLiteral("3000"));
    EXPECT_EQ(store_->account_book().accounts().size(), 1);
    ASSERT_TRUE(AccountService::_devtools_ready(account.port)) << "close_browser=false";
    {
        devtools::Browser browser = login_ops::attach_profile_browser(account);
        EXPECT_TRUE(has_cookie(browser.cookies(), kSessionName, "127.0.0.1"));
        EXPECT_TRUE(body_of(browser).contains(QStringLiteral("晨岚测试号")));
        // Logged out once more, so the next confirm_login has to turn to the backup, which is
        // replaced by a broken one.
        browser.clear_cookies();
    }

    // A backup that is not a list fails the restore; the stored backup stays as it was.
    Account broken = account;
    // This can be unprotected and parsed, but it is a JSON object, so the failure comes from the
    // check for a list and not from an earlier step.
    broken.cookie_secret = protect_local_secret(QStringLiteral("{\"name\":\"x\"}"));
    store_->account_book().upsert_account(broken);
    EXPECT_EQ(message_of([&] { service_->confirm_login(broken); }),
              QStringLiteral("完整 Cookie 已保存，但恢复登录失败：Cookie 备份格式无效"));
    EXPECT_EQ(store_->account_book().accounts()[0].cookie_secret, broken.cookie_secret);
}

TEST_F(LoginBrowser, ConfirmLoginWithoutANicknameSaysWhatItSaw) {
    // The creator home is pointed at a page without any account line.
    const QByteArray origin = qgetenv("CHENGLAN_XHS_CREATOR_ORIGIN");
    // The origin ends in ?x=, so a path appended to it lands in the query and the page stays the
    // same: /new/home gives /new/note-manager?x=/new/home.
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN",
            site_->url(QStringLiteral("/new/note-manager?x=")).toUtf8());
    Account account = new_account(QStringLiteral("空昵称"));
    service_->open_visual(account);
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    *clock_.slept = 0;
    EXPECT_EQ(message_of([&] { service_->confirm_login(account); }),
              QStringLiteral("已经连接浏览器，但未读取到小红书昵称。请保持创作者服务平台首页打开"
                             "后重试。"));
    // Polls the full 30 s (the real time the polls took counts towards them too).
    EXPECT_GE(clock_.slept->load(), 24000);
    // slept counts pauses alone, while the 30 s also include the real time of the looks. If the
    // looks took 4 s, about 26000 would be slept, which is inside the range.
    EXPECT_LE(clock_.slept->load(), 30750);
    EXPECT_EQ(store_->account_book().accounts()[0].name, QStringLiteral("空昵称"));
    EXPECT_TRUE(AccountService::_devtools_ready(account.port)) << "left open for the operator";
    // The variable belongs to the whole process, and later tests need the usual origin.
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", origin);
}

TEST_F(LoginBrowser, RereadUsesTheOpenPageWithoutReloadingAndKeepsWhatItDoesNotShow) {
    Account account = new_account(QStringLiteral("旧名字"));
    // The page configured below shows neither of these two, so they must survive the re-read,
    // while the nickname it does show replaces 旧名字.
    account.xhs_id = QStringLiteral("old_id");
    account.followers = QStringLiteral("999");
    store_->account_book().upsert_account(account);
    site_->configure({{"profile", {{"nickname", "新昵称号"}, {"xhs_id", ""}, {"followers", ""}}}});
    service_->open_visual(account);
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));

    devtools::Browser browser = login_ops::attach_profile_browser(account);
    devtools::Tab tab = browser.latest_tab();
    // The site's answer changes below, so the page must have loaded the first nickname before
    // that.
    ASSERT_TRUE(
        wait_until([&] { return body_of(browser).contains(QStringLiteral("新昵称号")); }, 15000));
    // A global of the page is lost on a reload, so finding it later proves that the same document
    // is still open.
    tab.run_js(QStringLiteral("window.__still_here = 'yes'"));
    // The page changes after it loaded; a re-read must not see the change.
    site_->configure({{"profile", {{"nickname", "不该出现"}}}});

    const Account reread = service_->reread_account_from_current_page(account);
    EXPECT_EQ(reread.name, QStringLiteral("新昵称号"));
    EXPECT_EQ(reread.xhs_id, QStringLiteral("old_id"));
    EXPECT_EQ(reread.followers, QStringLiteral("999"));
    EXPECT_EQ(reread.status, QStringLiteral("登录正常"));
    EXPECT_FALSE(reread.cookie_secret.isEmpty());
    EXPECT_EQ(store_->account_book().accounts()[0], reread);
    EXPECT_EQ(json::to_qstring(tab.run_js(QStringLiteral("window.__still_here"))),
              QStringLiteral("yes"));
    EXPECT_TRUE(AccountService::_devtools_ready(account.port)) << "the browser stays open";

    // Empty stored values become "未读取到"; numbers read from the page replace stored ones.
    Account empty = reread;
    empty.xhs_id.clear();
    empty.followers.clear();
    // The argument is updated in place, which is why followers can be checked on empty afterwards.
    EXPECT_EQ(service_->reread_account_from_current_page(empty).xhs_id, QStringLiteral("未读取到"));
    EXPECT_EQ(empty.followers, QStringLiteral("未读取到"));
    // Changes only the open document. The site was never told of n_2, so these values can come
    // from nowhere but the page on screen.
    tab.run_js(
        QStringLiteral("document.body.innerHTML = '<div><div>新昵称号</div><div>小红书号：n_2</div>"
                       "<div>粉丝 12</div></div>'"));
    EXPECT_EQ(service_->reread_account_from_current_page(empty).xhs_id, QStringLiteral("n_2"));
    EXPECT_EQ(empty.followers, QStringLiteral("12"));

    struct Case {
        const char* what;
        QString url;
        QString error;
    };
    const QList<Case> cases = {
        {"login page", site_->url(QStringLiteral("/login")),
         QStringLiteral("当前创作者页面尚未登录，请先完成登录后再重新读取。")},
        {"no creator page", QStringLiteral("about:blank"),
         QStringLiteral("没有找到已打开的小红书创作服务平台页面。请保持当前登录页面打开后重新读取"
                        "，软件不会再自动跳转或刷新页面。")},
    };
    for (const Case& c : cases) {
        tab.navigate(c.url);
        ASSERT_TRUE(wait_until(
            [&] {
                // about:blank has no text to wait for; the login page counts as open once it shows
                // 扫码登录.
                return c.url.startsWith(QStringLiteral("about")) ||
                       body_of(browser).contains(QStringLiteral("扫码登录"));
            },
            10000));
        EXPECT_EQ(message_of([&] { service_->reread_account_from_current_page(empty); }), c.error)
            << c.what;
        EXPECT_EQ(tab.url(), c.url) << c.what << ": never navigates";
    }
}

// A creator page that its script is still filling in: the re-read looks again until the
// account panel is there, without navigating.
TEST_F(LoginBrowser, RereadWaitsForAnAccountPanelStillRendering) {
    *clock_.cap = 500;  // the waits pass in real time here
    // The default cap would be too short for this delay: five pauses of 500 ms would really last 5
    // × 100 = 500 ms, while at cap 500 they last the full 2500.
    site_->set_script_rendered(true, 2500);
    Account account = new_account(QStringLiteral("渲染中"));
    service_->open_visual(account);
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    devtools::Browser browser = login_ops::attach_profile_browser(account);
    devtools::Tab tab = browser.latest_tab();
    // Loaded again right before the re-read, so that the panel is still missing at the first look.
    tab.navigate(site_->url(QStringLiteral("/new/home")));
    const Account reread = service_->reread_account_from_current_page(account);
    EXPECT_EQ(reread.name, QStringLiteral("晨岚测试号"));
    EXPECT_EQ(reread.xhs_id, QStringLiteral("cl_10086"));
    EXPECT_EQ(tab.url(), site_->url(QStringLiteral("/new/home")));
}

TEST_F(LoginBrowser, DomCandidatesFollowTheAccountNumberUpFourLevels) {
    Account account = new_account(QStringLiteral("候选"));
    service_->open_visual(account);
    devtools::Browser browser = login_ops::attach_profile_browser(account);
    devtools::Tab tab = browser.latest_tab();
    ASSERT_TRUE(
        wait_until([&] { return body_of(browser).contains(QStringLiteral("晨岚测试号")); }, 15000));
    TabText home = tab_text(tab);
    ASSERT_FALSE(home.dom_candidates.isEmpty());
    EXPECT_EQ(home.dom_candidates.first(), QStringLiteral("晨岚测试号"));
    EXPECT_EQ(extract_identity(home.body, home.dom_candidates).nickname,
              QStringLiteral("晨岚测试号"));

    const QString long_text(81, QLatin1Char('z'));
    // l0 holds the number. Its children give a_1 and 内层; l1 gives 店名, twice but kept once, and the
    // text of 81 characters, which is dropped; l2 gives 上两层 and l3 gives 上三层. Those are the four
    // levels. 太远 is a child of the section, the fifth, and is not reached.
    tab.run_js(
        QStringLiteral("document.body.innerHTML = '<section><div class=\"l3\"><div>上三层</div>"
                       "<div class=\"l2\"><p>上两层</p><div class=\"l1\"><span>店名</span><span>"
                       "%1</span><div class=\"l0\">小红书账号：<b>a_1</b><i>  内层  </i></div>"
                       "<span>店名</span></div></div></div><div>太远</div></section>'")
            .arg(long_text));
    const TabText text = tab_text(tab);
    // Children of the element itself, then of each ancestor; each text once; long ones dropped.
    EXPECT_EQ(text.dom_candidates.mid(0, 3),
              (QStringList{QStringLiteral("a_1"), QStringLiteral("内层"), QStringLiteral("店名")}));
    EXPECT_FALSE(text.dom_candidates.contains(long_text));
    EXPECT_TRUE(text.dom_candidates.contains(QStringLiteral("上两层")));
    EXPECT_TRUE(text.dom_candidates.contains(QStringLiteral("上三层")));
    EXPECT_FALSE(text.dom_candidates.contains(QStringLiteral("太远")));
    EXPECT_EQ(text.dom_candidates.count(QStringLiteral("店名")), 1);
    // Order decides here: a_1 sits closest to the label and comes before 店名, so it is taken as the
    // nickname.
    EXPECT_EQ(extract_identity(text.body, text.dom_candidates).nickname, QStringLiteral("a_1"));
}

TEST_F(LoginBrowser, ValidateLoginWatchesThePageList) {
    // Logged in: three consecutive looks at the creator home, then the browser it started is
    // closed again. Real pauses here: a redirect must have time to show in the page list.
    *clock_.cap = 500;
    Account account = new_account(QStringLiteral("检测号"));
    AccountService::LoginCheck check = service_->validate_login(account);
    EXPECT_TRUE(check.ok);
    EXPECT_EQ(check.text, QStringLiteral("登录正常，创作者中心账号路由可访问"));
    EXPECT_EQ(store_->account_book().accounts()[0].status, QStringLiteral("登录正常"));
    // The stored detail leaves out the leading 登录正常, which the status already says.
    EXPECT_EQ(store_->account_book().accounts()[0].status_detail,
              QStringLiteral("创作者中心账号路由可访问"));
    EXPECT_TRUE(browser_gone(account));

    // Redirected to the login page.
    site_->set_login_expired(true);
    check = service_->validate_login(account);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.text, QStringLiteral("登录失效，需要重新扫码登录"));
    // The result goes into the account passed in as well as into the store.
    EXPECT_EQ(account.status, QStringLiteral("登录失效"));
    EXPECT_EQ(store_->account_book().accounts()[0].status_detail,
              QStringLiteral("创作者中心已经跳转登录页"));
    EXPECT_TRUE(browser_gone(account));
    site_->set_login_expired(false);

    *clock_.cap = 100;
    // A browser of the profile that stays on a blank page: the check does not own it, cannot
    // finish and leaves it running.
    const int before = int(store_->account_book().accounts().size());
    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::Publish;
    // This launch does not go through the wrapper script, so it has to ask for headless mode
    // itself.
    launch.headless = true;
    launch.profile_dir = account.profile_dir;
    launch.port = account.port;
    // Chromium refuses to run as root with its sandbox on, so the launch has to know who runs the
    // test.
    launch.as_root = browser_host::running_as_root();
    const StartedChrome blank =
        start_chrome(testing::chromium_binary(), chrome_launch_arguments(launch),
                     account.profile_dir, account.port);
    ASSERT_EQ(wait_for_started_chrome(blank, Clock::real(), 20000, 100), EndpointState::Ours);
    // An unfinished check would keep 登录正常; from this status it has to move to 检测未完成.
    account.status = QStringLiteral("等待登录");
    check = service_->validate_login(account);
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.text, QStringLiteral("本次独立检测未完成：尚未检测到创作者中心账号页面"));
    EXPECT_EQ(store_->account_book().accounts()[0].status, QStringLiteral("检测未完成"));
    EXPECT_TRUE(AccountService::_devtools_ready(account.port));
    EXPECT_EQ(int(store_->account_book().accounts().size()), before);
    // The check left this browser running, so the test closes it; otherwise the next checks would
    // meet it on the same profile and port.
    profile_browser::close_profile_chrome(account.profile_dir);
    ASSERT_TRUE(browser_gone(account));

    // A browser that never comes up: unfinished. "登录正常" is never downgraded by that.
    const QString dud = dir_.file(QStringLiteral("dud-chrome"));
    // Exits at once and opens no port, so the check can only run into its time limit.
    testing::write_script(dud, QStringLiteral("#!/bin/sh\nexit 0\n"));
    // The wrapper's path serves the whole suite, so it is kept here and put back after the loop.
    const QByteArray real_chrome = qgetenv("CHENGLAN_CHROME");
    *clock_.cap = 10;
    qputenv("CHENGLAN_CHROME", dud.toUtf8());
    struct Case {
        QString status_before;
        QString status_after;
        QString text;
    };
    // The same failure from two starting points. 登录正常 stays, and the message gains a clause about
    // the last publishing session; 登录失效 becomes 检测未完成, without that clause.
    const QList<Case> cases = {
        {QStringLiteral("登录正常"), QStringLiteral("登录正常"),
         QStringLiteral(
             "本次独立检测未完成：账号检测浏览器启动超时；最近一次发布会话登录验证正常")},
        {QStringLiteral("登录失效"), QStringLiteral("检测未完成"),
         QStringLiteral("本次独立检测未完成：账号检测浏览器启动超时")},
    };
    for (const Case& c : cases) {
        // Set on each pass, because the check before it may have changed the status.
        account.status = c.status_before;
        check = service_->validate_login(account);
        EXPECT_FALSE(check.ok);
        EXPECT_EQ(check.text, c.text);
        EXPECT_EQ(store_->account_book().accounts()[0].status, c.status_after);
        // For an unfinished check the whole message is stored as the detail, unlike the successful
        // one above.
        EXPECT_EQ(store_->account_book().accounts()[0].status_detail, c.text);
    }
    qputenv("CHENGLAN_CHROME", real_chrome);
}

TEST_F(LoginBrowser, DeleteAccountClosesItsBrowserAndRemovesTheProfile) {
    Account account = new_account(QStringLiteral("要删除"));
    // A file of the test's own makes sure that the profile is not empty when it is removed.
    testing::write_file(account.profile_dir + QStringLiteral("/marker.txt"), "x");
    service_->open_visual(account);
    // Without a running browser, browser_gone below would hold without the deletion having closed
    // anything.
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    service_->delete_account(account);
    EXPECT_TRUE(browser_gone(account));
    EXPECT_FALSE(QFileInfo::exists(account.profile_dir));
    EXPECT_TRUE(store_->account_book().accounts().isEmpty());
    EXPECT_EQ(service_->process_for(account.name), 0);
    // Only the account's own directory goes; the root is where other accounts keep their profiles.
    EXPECT_TRUE(QFileInfo(service_->profile_root()).isDir());
}

TEST_F(LoginBrowser, OpenVisualReplacesAHeadlessBrowserOfTheProfile) {
    // The terminated browser needs its real second to go before the new one starts.
    *clock_.cap = 1000;
    Account account = new_account(QStringLiteral("打开"));
    ChromeLaunch launch;
    launch.kind = ChromeLaunchKind::Publish;
    launch.headless = true;
    launch.profile_dir = account.profile_dir;
    launch.port = account.port;
    launch.as_root = browser_host::running_as_root();
    // Started outside the service, so a process_for other than 0 further down has to come from the
    // browser that open_visual started. Both need the same profile and port, so the old one must
    // go first.
    const StartedChrome worker =
        start_chrome(testing::chromium_binary(), chrome_launch_arguments(launch),
                     account.profile_dir, account.port);
    ASSERT_EQ(wait_for_started_chrome(worker, Clock::real(), 20000, 100), EndpointState::Ours);
    service_->open_visual(account);
    // The old pid has to be checked, because the port would also answer if the headless browser
    // had simply been kept.
    EXPECT_TRUE(wait_until([&] { return !platform::process_exists(worker.pid); }, 5000));
    ASSERT_TRUE(AccountService::_devtools_ready(account.port));
    EXPECT_NE(service_->process_for(account.name), 0);
    devtools::Browser browser = login_ops::attach_profile_browser(account);
    EXPECT_TRUE(wait_until(
        [&] { return browser.latest_tab().url() == site_->url(QStringLiteral("/new/home")); },
        10000));
}

}  // namespace
}  // namespace chenglan
