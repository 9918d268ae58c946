// The settings page on the offscreen platform: its initial values, the proxy-service box's save
// and the test's preconditions, the AI box against the fake chat server, the update flow against
// the fake update server over HTTPS, and the window's close while all their threads run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include "app/ai_settings_box.h"
#include "app/app_services.h"
#include "app/settings_page.h"
#include "app/update_flow.h"
#include "fake_chat_server.h"
#include "fake_update_server.h"
#include "fake_vendor_services.h"
#include "product/origins.h"
#include "services/model/protected_secret.h"
#include "update_client/sha256_file.h"
#include "update_client/updater_launch.h"
#include "window_fixture.h"

using namespace chenglan;
using chenglan::testing::pump_until;
using chenglan::testing::read_file;
using chenglan::testing::write_file;

namespace {

// Tests arrange state through the store or the configuration file first and open a window
// afterwards, so the page reads the arranged values when it is built.
class SettingsPageTest : public chenglan::testing::WindowFixture {
  protected:
    // Replaces the configuration file as a hand edit would and opens the store on it again.
    void write_config(const Json& settings) {
        // The whole file is replaced by an object holding nothing but the settings key, so each
        // call starts from exactly the given settings.
        write_file(paths.config_file(),
                   QByteArray::fromStdString(Json{{"settings", settings}}.dump(2)));
        // The assignment destroys the previous store, so references taken from its books are dead
        // afterwards. Both loops that use this helper call it while no window is alive.
        store = std::make_unique<JsonStore>(paths.config_file());
    }

    // Protocol, host, port and password are the same for every caller. The page can therefore tell
    // a third-party proxy from one of its own only by what differs here, the name and the
    // username. Callers use proxy_id of the returned record to bind an account to the proxy.
    ProxyEndpoint add_proxy(const QString& name, const QString& username) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = QStringLiteral("http");
        p.host = QStringLiteral("127.0.0.1");
        p.port = 18080;
        p.auth_mode = QStringLiteral("username_password");
        p.username = username;
        p.password_secret = protect_local_secret(QStringLiteral("pw"));
        store->account_book().upsert_proxy(p);
        return p;
    }
};

TEST_F(SettingsPageTest, InitialValuesFromWhateverTheFileHolds) {
    // A numeric max_workers is expected to be clamped to 1..24: 40 becomes 24, 0 and -3 become 1.
    // 1e12 does not fit a 32-bit int, so it has to be limited before it is narrowed. Values of the
    // wrong type count as absent, so "abc" gives 5 and the string for headless gives true.
    struct Case {
        const char* what;
        Json settings;
        int workers;
        bool headless;
    } cases[] = {
        {"defaults", Json::object(), 5, true},
        {"too many", {{"max_workers", 40}}, 24, true},
        {"zero", {{"max_workers", 0}}, 1, true},
        {"negative", {{"max_workers", -3}}, 1, true},
        {"huge", {{"max_workers", 1e12}}, 24, true},
        {"text", {{"max_workers", "abc"}, {"headless", "否"}}, 5, true},
        {"windows shown", {{"max_workers", 7}, {"headless", false}}, 7, false},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message; without it all rows would report the same line.
        SCOPED_TRACE(c.what);
        write_config(c.settings);
        auto window = open_window();
        SettingsPage* page = window->settings_page();
        EXPECT_EQ(page->max_workers_box()->value(), c.workers);
        EXPECT_EQ(page->headless_box()->isChecked(), c.headless);
        EXPECT_FALSE(page->safety_box()->isChecked());
        // Ticked now, it is gone with the next start of the program.
        page->safety_box()->setChecked(true);
    }

    // No stored service address: the default one, also in the placeholder.
    auto window = open_window();
    // The store still holds the last row's settings, which name just max_workers and headless, so
    // everything about the service comes from defaults here.
    SettingsPage* page = window->settings_page();
    EXPECT_TRUE(page->service_box()->isChecked());
    EXPECT_EQ(page->service_address()->text(), origins::default_proxy_service_url());
    EXPECT_EQ(page->service_address()->placeholderText(),
              QStringLiteral("正式授权服务：") + origins::default_proxy_service_url());
    // The version is spelled out, so this line changes with each version. The update tests below
    // count from APP_VERSION_CODE instead.
    EXPECT_EQ(page->update_label()->text(), QStringLiteral("当前版本：V1.0.5 · 腾讯云差分更新"));
}

TEST_F(SettingsPageTest, SafeguardBoxesStartOnAndAreSavedWhenToggled) {
    // The two functions pick the box and the stored value belonging to it, so both safeguards go
    // through identical steps. A further box needs only another row.
    struct Case {
        QString text;
        std::function<QCheckBox*(SettingsPage*)> box;
        std::function<bool(SettingsBook&)> stored;
    };
    const QList<Case> cases = {
        {QStringLiteral("失败时保存现场（截图、页面和日志）"),
         [](SettingsPage* p) { return p->evidence_box(); },
         [](SettingsBook& s) { return s.failure_evidence(); }},
        {QStringLiteral("发布前核对当前登录的小红书账号"),
         [](SettingsPage* p) { return p->identity_box(); },
         [](SettingsBook& s) { return s.identity_pinning(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // An empty settings object shows that a missing entry counts as switched on.
        write_config(Json::object());
        auto window = open_window();
        QCheckBox* box = c.box(window->settings_page());
        EXPECT_EQ(box->text(), c.text);
        EXPECT_TRUE(box->isChecked());
        // Beside the other run options of the same box.
        EXPECT_EQ(box->parentWidget(), window->settings_page()->safety_box()->parentWidget());
        // No save button is clicked after this; the toggle alone has to write the file.
        box->setChecked(false);
        // The window goes before the store is replaced below, so nothing in it can still reach the
        // store that is being destroyed.
        window.reset();
        // Read back from the file, as the next start of the program would.
        store = std::make_unique<JsonStore>(paths.config_file());
        EXPECT_FALSE(c.stored(store->settings()));
        window = open_window();
        box = c.box(window->settings_page());
        EXPECT_FALSE(box->isChecked());
        box->setChecked(true);
        // A second store opened on the file while the window is still alive shows that the value
        // is written at the toggle, not at the close. Both flags are read, so switching one box on
        // must not leave the other off.
        EXPECT_TRUE(JsonStore(paths.config_file()).settings().failure_evidence());
        EXPECT_TRUE(JsonStore(paths.config_file()).settings().identity_pinning());
    }
    EXPECT_TRUE(dialogs::shown().isEmpty());
}

// The three saves build on each other: an accepted loopback address, a refused one that must leave
// the first untouched, and an accepted HTTPS address with the service switched off.
TEST_F(SettingsPageTest, ProxyServiceSaveRefusesPlainHttpElsewhereAndStoresNothing) {
    auto window = open_window();
    SettingsPage* page = window->settings_page();
    // Plain HTTP is accepted for this loopback address; the same scheme with another host is
    // refused further down.
    page->service_address()->setText(QStringLiteral("http://127.0.0.1:8765"));
    page->service_save_button()->click();
    ASSERT_EQ(shown_titled(QStringLiteral("保存成功")).size(), 1);
    EXPECT_EQ(
        page->service_status()->text(),
        QStringLiteral("设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。"));
    EXPECT_EQ(store->settings().proxy_service_config().url,
              QStringLiteral("http://127.0.0.1:8765"));

    // A snapshot of the raw bytes, so that the later comparison covers the entire file and not
    // just the two values being edited.
    const QByteArray before = read_file(paths.config_file());
    // Unticked together with the bad address: if the refused save stored the box but not the
    // address, the byte comparison would show it.
    page->service_box()->setChecked(false);
    page->service_address()->setText(QStringLiteral("http://auth.example.com"));
    page->service_save_button()->click();
    const auto refused = shown_titled(QStringLiteral("代理授权设置无效"));
    ASSERT_EQ(refused.size(), 1);
    EXPECT_EQ(refused[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(refused[0].text,
              QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"));
    EXPECT_EQ(read_file(paths.config_file()), before);

    // The box is still unticked from the refused attempt, so this save stores both the new address
    // and the disabled state.
    page->service_address()->setText(QStringLiteral("https://auth.example.com"));
    page->service_save_button()->click();
    EXPECT_EQ(page->service_status()->text(),
              QStringLiteral("自动白名单已关闭；代理仍必须检测通过后才能创建账号或发布。"));
    EXPECT_FALSE(store->settings().proxy_service_config().enabled);
}

// Each row meets the conditions of the rows before it and fails on the next one, which fixes the
// order of the checks: service enabled, an account present, a managed proxy assigned.
TEST_F(SettingsPageTest, ProxyServiceTestNeedsTheServiceAnAccountAndAManagedProxy) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        bool enabled;
        QString title;
        QString text;
    };
    // The rows share one store and are not reset in between, so their order matters. The accounts
    // added by the last row would break the "no accounts" row if it came later.
    const QList<Case> cases = {
        {"service off", [] {}, false, QStringLiteral("尚未启用"),
         QStringLiteral("请先勾选并启用本软件代理自动白名单。")},
        {"no accounts", [] {}, true, QStringLiteral("没有小红书账号"),
         QStringLiteral("请先在账号中心添加至少一个账号，再测试后台代理分配。")},
        {"third-party proxies only",
         [this] {
             // One account has a third-party proxy and the other is added without one, so accounts
             // exist but none has a proxy the service manages.
             add_account(QStringLiteral("甲"), QStringLiteral("登录正常"),
                         add_proxy(QStringLiteral("第三方"), QStringLiteral("buyer")).proxy_id);
             add_account(QStringLiteral("乙"));
         },
         true, QStringLiteral("没有本软件代理账号"),
         QStringLiteral("请先在账号中心粘贴本软件代理并分配给一个小红书账号。第三方代理无需测试本白"
                        "名单接口。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Each pass expects exactly one dialog, so the dialog record has to start afresh before
        // the window opens.
        dialogs::script_begin();
        auto window = open_window();
        SettingsPage* page = window->settings_page();
        // Box and address are set without a click on the save button before the test button is
        // used.
        page->service_box()->setChecked(c.enabled);
        page->service_address()->setText(QStringLiteral("http://127.0.0.1:1"));
        page->service_test_button()->click();
        const auto shown = dialogs::shown();
        ASSERT_EQ(shown.size(), 1);
        EXPECT_EQ(shown[0].kind, QStringLiteral("warning"));
        EXPECT_EQ(shown[0].title, c.title);
        EXPECT_EQ(shown[0].text, c.text);
        // The refusal comes before any background work starts, so the page is idle as soon as the
        // click returns and the button can be used again.
        EXPECT_FALSE(page->proxy_test_running());
        EXPECT_TRUE(page->service_test_button()->isEnabled());
    }
}

TEST_F(SettingsPageTest, AiBoxSavesOnlyAProtectedKeyAndTestsAgainstTheChatServer) {
    sim::FakeChatServer chat;
    // Answers every request that has no scripted reply; the 401 further down is scripted for a
    // single request.
    chat.set_responder(&sim::FakeChatServer::answer_items);
    auto window = open_window();
    AiSettingsBox* box = window->settings_page()->ai_box();
    EXPECT_EQ(box->provider_box()->currentText(), QStringLiteral("DeepSeek"));
    EXPECT_EQ(box->model_box()->currentText(), QStringLiteral("deepseek-v4-flash"));
    EXPECT_EQ(box->key_field()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(box->key_field()->placeholderText(), QStringLiteral("请输入 API Key"));
    EXPECT_EQ(box->status_label()->text(), QStringLiteral("DeepSeek：尚未保存 API Key"));

    // Without a key the test stops before any request.
    box->test_button()->click();
    ASSERT_EQ(shown_titled(QStringLiteral("尚未配置 API Key")).size(), 1);
    EXPECT_TRUE(chat.requests().empty());

    const QString key = QStringLiteral("sk-test-4c1f9e");
    // The entry is found by its provider id, which does not depend on the displayed name or the
    // position in the list. Changing the provider also replaces the model, here with qwen-flash,
    // so the model has to be set after this line.
    box->provider_box()->setCurrentIndex(box->provider_box()->findData(QStringLiteral("qwen")));
    EXPECT_EQ(box->model_box()->currentText(), QStringLiteral("qwen-flash"));
    box->model_box()->setCurrentText(QStringLiteral("qwen-plus"));
    // Sends the provider's requests to the local fake server, where the test can inspect them.
    box->address_field()->setText(chat.base_url());
    box->key_field()->setText(key);
    box->save_button()->click();
    const auto saved = shown_titled(QStringLiteral("保存成功"));
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved[0].text,
              QStringLiteral("已保存：通义千问 / qwen-plus；API Key 已加密保存在本机。"));
    EXPECT_TRUE(box->key_field()->text().isEmpty());
    EXPECT_EQ(box->key_field()->placeholderText(), QStringLiteral("密钥已安全保存；留空继续使用"));
    // Searches the raw file, so the key would be found under whatever entry it had been written in
    // readable form.
    EXPECT_FALSE(read_file(paths.config_file()).contains(key.toUtf8()));

    // A reopened window shows the stored provider, model and address, never the key.
    window.reset();
    window = open_window();
    // The earlier pointer belonged to the destroyed window, so the box has to be fetched again.
    box = window->settings_page()->ai_box();
    EXPECT_EQ(box->provider_box()->currentText(), QStringLiteral("通义千问"));
    EXPECT_EQ(box->model_box()->currentText(), QStringLiteral("qwen-plus"));
    EXPECT_EQ(box->address_field()->text(), chat.base_url());
    EXPECT_TRUE(box->key_field()->text().isEmpty());
    EXPECT_EQ(box->status_label()->text(), QStringLiteral("通义千问：已配置，可参与生成"));

    // The key field is empty at this point, so the request must use the stored key. The
    // authorization header checked below proves that it was recovered unchanged.
    box->test_button()->click();
    // Checked before any events are pumped: the click itself must set the busy text and disable
    // the button, which keeps a second test from being started.
    EXPECT_EQ(box->test_button()->text(), QStringLiteral("正在测试…"));
    EXPECT_FALSE(box->test_button()->isEnabled());
    ASSERT_TRUE(pump_until([&] { return !box->test_running(); }, 20000));
    // The condition is never true, so this simply runs the event loop for 50 ms. A result dialog
    // queued behind the end of the test can appear, and a duplicate would show up in the count.
    pump_until([] { return false; }, 50);
    const auto ok = shown_titled(QStringLiteral("AI 接口可用"));
    ASSERT_EQ(ok.size(), 1);
    EXPECT_TRUE(ok[0].text.startsWith(QStringLiteral("连接成功。\n\n示例文案：")));
    // The prefix alone is not enough; some sample text from the reply has to follow it.
    EXPECT_GT(ok[0].text.size(), QStringLiteral("连接成功。\n\n示例文案：").size());
    EXPECT_EQ(box->status_label()->text(), QStringLiteral("接口测试成功，已收到真实模型响应。"));
    EXPECT_EQ(box->test_button()->text(), QStringLiteral("测试接口"));
    // A total of one also confirms that the earlier click without a key sent nothing.
    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_EQ(chat.requests()[0].headers.value(QStringLiteral("authorization")),
              QStringLiteral("Bearer ") + key);
    EXPECT_EQ(chat.requests()[0].json["model"], "qwen-plus");

    chat.script({sim::ChatReply::error(401, QStringLiteral("invalid api key"))});
    box->test_button()->click();
    ASSERT_TRUE(pump_until([&] { return !box->test_running(); }, 20000));
    pump_until([] { return false; }, 50);
    const auto failed = shown_titled(QStringLiteral("AI 接口测试失败"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].text,
              QStringLiteral("阿里云百炼·通义千问 调用失败（HTTP 401）：invalid api key"));
    EXPECT_EQ(box->status_label()->text(),
              QStringLiteral("接口测试失败，请检查密钥、模型、余额和 API 地址。"));

    box->clear_button()->click();
    EXPECT_EQ(box->status_label()->text(), QStringLiteral("通义千问：尚未保存 API Key"));
    // The fallback is true, so a missing entry would fail here: clearing must leave an explicit
    // false.
    EXPECT_FALSE(json::get_bool(store->settings().ai_copywriting_config(QStringLiteral("qwen")),
                                "api_key_saved", true));
}

// The fake update server over HTTPS with its own test CA, trusted through the CA bundle.
class UpdateFlowTest : public SettingsPageTest {
  protected:
    // The certificates are created once for the suite and shared by its tests. The environment
    // variable is set here so that it is in place before a window makes its first HTTPS request.
    static void SetUpTestSuite() {
        tls_dir_ = new chenglan::testing::TempDir;
        tls_ = new sim::TestTls(sim::TestTls::create(tls_dir_->path()));
        qputenv("CHENGLAN_CA_BUNDLE", QFile::encodeName(tls_->ca_file));
    }
    static void TearDownTestSuite() {
        // Undone in reverse order: the variable must not go on naming a file that is about to
        // vanish, and the directory holding the certificates is deleted last.
        qunsetenv("CHENGLAN_CA_BUNDLE");
        delete tls_;
        delete tls_dir_;
    }

    // A feed leading from this version to V1.0.6 with `package` as its delta.
    void serve_update(sim::FakeUpdateServer& server, const QByteArray& package) {
        // The feed offers a single delta, keyed by the current version code. Size and SHA-256 are
        // computed from the package itself, so a test may replace the served file later as long as
        // the bytes stay the same.
        const QString path = QStringLiteral("/packages/delta.zip");
        server.set_feed(
            {{"format", "chenglan-update-feed-v1"},
             {"product", "chenglan-matrix"},
             {"latest",
              {{"versionCode", APP_VERSION_CODE + 1}, {"version", "V1.0.6"}, {"notes", ""}}},
             {"deltas",
              {{std::to_string(APP_VERSION_CODE),
                {{"targetVersionCode", APP_VERSION_CODE + 1},
                 {"targetVersion", "V1.0.6"},
                 {"url", server.url(path).toStdString()},
                 {"sha256", QCryptographicHash::hash(package, QCryptographicHash::Sha256)
                                .toHex()
                                .toStdString()},
                 {"size", package.size()}}}}}});
        server.set_file(path, package);
        // The fake server's host has to be on the allowed list. The automatic check is off, so the
        // checks, dialogs and requests a test counts are those it started itself. Call this before
        // opening the window.
        write_update_config(QByteArray::fromStdString(Json{
            {"feed_url", server.feed_url().toStdString()},
            {"allowed_hosts", Json::array({"127.0.0.1"})},
            {"auto_check", false}}.dump()));
    }

    // A stand-in updater that writes down its arguments, one per line.
    QString install_recording_updater() {
        // The path is placed between single quotes in the shell script, so it must not contain a
        // single quote itself.
        const QString record = dir.file(QStringLiteral("updater-args.txt"));
        const QString updater = updater_path(paths.assets_dir);
        write_file(updater,
                   "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(record) + "'\n");
        // Without the owner's execute permission the script could not be started as a program.
        QFile::setPermissions(
            updater, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return record;
    }

    static chenglan::testing::TempDir* tls_dir_;
    static sim::TestTls* tls_;
};
chenglan::testing::TempDir* UpdateFlowTest::tls_dir_ = nullptr;
sim::TestTls* UpdateFlowTest::tls_ = nullptr;

TEST_F(UpdateFlowTest, FromTheCheckToTheUpdaterStartedWithItsArguments) {
    sim::FakeUpdateServer server(*tls_);
    // 300 * 1024 is 307200 bytes, about 0.29 MB, which the offer below shows rounded as 0.3 MB.
    const QByteArray package = QByteArray(300 * 1024, 'p');
    serve_update(server, package);
    const QString record = install_recording_updater();
    auto window = open_window();
    // The window has to be visible first; otherwise the wait below could not tell that the flow
    // closed it.
    window->show();
    SettingsPage* page = window->settings_page();

    // Queued before the click because the question appears while events are being pumped, when the
    // test can no longer step in.
    dialogs::queue_answer(QStringLiteral("yes"));
    page->update_button()->click();
    EXPECT_FALSE(page->update_button()->isEnabled());
    EXPECT_EQ(page->update_label()->text(), QStringLiteral("正在检查腾讯云上的差分版本清单…"));
    // Both conditions are needed: the updater has started and the program has made way for it. On
    // a timeout the message shows the label and the last dialog, which tell how far the flow got.
    ASSERT_TRUE(pump_until([&] { return QFile::exists(record) && !window->isVisible(); }, 30000))
        << page->update_label()->text().toStdString() << " "
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();

    const auto offered = shown_titled(QStringLiteral("发现新版本"));
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].text,
              QStringLiteral(
                  "新版本：V1.0.6\n差分大小：0.3 MB\n\n更新内容：\n本次为关键内容差分更新。\n\n"
                  "只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和违规记录不会被"
                  "覆盖。\n\n"
                  "现在下载并安装吗？"));
    EXPECT_EQ(page->update_label()->text(),
              QStringLiteral("差分包校验通过，正在启动独立更新程序…"));
    // The shell creates the record file before printf fills it, so its existence does not mean it
    // is complete. Waiting for eight line ends avoids comparing a half-written list.
    pump_until([&] { return read_file(record).count('\n') >= 8; }, 5000);
    UpdaterLaunch expected;
    expected.assets_dir = paths.assets_dir;
    expected.install_dir = paths.app_dir;
    expected.package = QDir(paths.asset(UPDATE_CACHE_DIR_NAME))
                           .filePath(update_package_name(APP_VERSION_CODE, APP_VERSION_CODE + 1));
    // The window runs inside the test process, so the parent the updater is told about is this
    // process.
    expected.parent_pid = QCoreApplication::applicationPid();
    expected.current_code = APP_VERSION_CODE;
    // The record ends with a line break, which would otherwise add an empty last element to the
    // list.
    EXPECT_EQ(QString::fromUtf8(read_file(record)).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              updater_arguments(expected));
    EXPECT_EQ(
        sha256_file(expected.package),
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex()));
}

TEST_F(UpdateFlowTest, NoAnswerNoDownloadAndAManualCheckWhileOneRuns) {
    // Declared before the window and so destroyed after it; the server outlives whatever the
    // window still has running.
    sim::FakeUpdateServer server(*tls_);
    serve_update(server, QByteArray(1024, 'p'));
    auto window = open_window();
    UpdateFlow* flow = window->update_flow();
    flow->start_check(true);
    // No events have run since the first call, so that check is still under way. The second call
    // must report this instead of starting another check, which the single offer below confirms.
    flow->start_check(true);
    ASSERT_EQ(shown_titled(QStringLiteral("检查更新")).size(), 1);
    EXPECT_EQ(shown_titled(QStringLiteral("检查更新"))[0].text,
              QStringLiteral("正在检查，请稍候。"));
    ASSERT_TRUE(pump_until([&] { return !flow->check_running(); }, 20000));
    pump_until([] { return false; }, 50);
    EXPECT_EQ(shown_titled(QStringLiteral("发现新版本")).size(), 1);
    EXPECT_EQ(window->settings_page()->update_label()->text(),
              QStringLiteral("发现新版本：V1.0.6 · 已匹配当前版本差分包"));
    // No answer was queued for the offer, and that must count as a refusal: the package is never
    // requested.
    EXPECT_EQ(server.request_count(QStringLiteral("/packages/delta.zip")), 0);
    EXPECT_TRUE(window->settings_page()->update_button()->isEnabled());
}

// Everything that runs on a thread is running when the window closes: the close ends them all
// by interruption, well before the time limits, and no partial download stays behind.
TEST_F(UpdateFlowTest, CloseWhileTheDownloadTheProxyTestAndTheAiTestRun) {
    sim::FakeUpdateServer server(*tls_);
    const QByteArray package(4 * 1024 * 1024, 'p');
    serve_update(server, package);
    sim::FakeDownload slow;
    slow.body = package;
    // 4 MB in chunks of 16 KB makes 256 chunks, and at 200 ms each the download takes about 51
    // seconds, so it cannot finish before the window closes.
    slow.chunk_size = 16 * 1024;
    slow.chunk_delay_ms = 200;
    // Replaces the file registered by serve_update under the same path. The body is the same, so
    // the size and hash in the feed still match.
    server.set_file(QStringLiteral("/packages/delta.zip"), slow);

    sim::FakeChatServer chat;
    chat.script({sim::ChatReply{200, "{}", 60000}});
    // Stored directly in the settings before the window opens, so the AI test has a key and can be
    // started without filling in the box.
    store->settings().set_ai_copywriting_config(QStringLiteral("deepseek"), chat.base_url(),
                                                QStringLiteral("deepseek-v4-flash"),
                                                QStringLiteral("sk-close"));

    // The authorization service answers only after a minute.
    sim::FakeVendorServices vendor;
    vendor.export_environment();
    sim::VendorReply late = sim::VendorReply::json({{"authorized", true}});
    late.delay_ms = 60000;
    vendor.script_authorization({late});
    store->settings().set_proxy_service_config(true, vendor.direct_origin());
    // This account, with the service enabled above, meets all the preconditions of the proxy test,
    // so its click starts a real request.
    add_account(QStringLiteral("甲"), QStringLiteral("登录正常"),
                add_proxy(QStringLiteral("本软件代理"), QStringLiteral("relaypool7788")).proxy_id);

    auto window = open_window();
    window->show();
    SettingsPage* page = window->settings_page();
    dialogs::queue_answer(QStringLiteral("yes"));
    page->update_button()->click();
    // The download begins after the check has finished and the queued yes has been taken, so
    // reaching it covers both steps.
    ASSERT_TRUE(pump_until([&] { return window->update_flow()->download_running(); }, 20000));
    page->service_test_button()->click();
    page->ai_box()->test_button()->click();
    // An unmet precondition would show a dialog instead of starting the test, so the last dialog's
    // text is printed on failure.
    ASSERT_TRUE(page->proxy_test_running())
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();
    ASSERT_TRUE(page->ai_box()->test_running());
    // Waits for a percentage so that the close interrupts a transfer that is already receiving
    // data. The result is not checked, so a timeout alone does not fail the test.
    pump_until([&] { return page->update_label()->text().contains(QStringLiteral("%")); }, 10000);

    QElapsedTimer closing;
    closing.start();
    window->close();
    // The limit is far below the 51 seconds of the download and the 60 seconds of the
    // authorization reply, so a close that waited for either would fail.
    EXPECT_LT(closing.elapsed(), 4000) << "interrupted, not waited out";
    // No events are pumped after the close, so all three tasks must have ended by the time close()
    // returns.
    EXPECT_FALSE(window->update_flow()->download_running());
    EXPECT_FALSE(page->proxy_test_running());
    EXPECT_FALSE(page->ai_box()->test_running());
    const QStringList left =
        QDir(paths.asset(UPDATE_CACHE_DIR_NAME)).entryList({QStringLiteral("*.part")}, QDir::Files);
    EXPECT_TRUE(left.isEmpty()) << left.join(',').toStdString();
    // The page and the flow belong to the window, so it may go only after the checks above have
    // read them.
    window.reset();
    // Runs the event loop once more after the window is gone, so that a late delivery to a
    // destroyed object would surface within this test.
    pump_until([] { return false; }, 100);
}

}  // namespace
