// Operator alerts from the real window: a row that fails at verification in a real run (real
// worker process, real Chromium, the simulated creator site), a login the pre-run check finds
// expired, and a robot that hangs while a run ends, each against fake chat robots over HTTPS.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "accounts_test_support.h"
#include "app/alert_settings_box.h"
#include "app/app_services.h"
#include "app/settings_page.h"
#include "creator_site_test.h"
#include "fake_webhook_server.h"
#include "platform/processes.h"
#include "services/accounts/account_service.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using sim::FakeWebhookServer;
using testing::ProfileCleanup;
using testing::pump_until;
using testing::WindowInstallation;

const QString kFeishuSecret = QStringLiteral("SECrun-feishu-51c0");
const QString kDingSecret = QStringLiteral("SECrun-ding-77a2");

class AlertsFromTheWindow : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        CreatorSiteTest::SetUp();
        if (HasFatalFailure()) return;
        qputenv("CHENGLAN_CHROME", testing::chromium_binary().toUtf8());
        install = std::make_unique<WindowInstallation>();
        install->store->settings().set_identity_pinning(false);
        tls = sim::TestTls::create(install->dir.file(QStringLiteral("tls")));
        qputenv("CHENGLAN_CA_BUNDLE", tls.ca_file.toLocal8Bit());
        wecom = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::WeCom, tls);
        feishu = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::Feishu, tls,
                                                     kFeishuSecret);
        ding = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::DingTalk, tls,
                                                   kDingSecret);
        AlertConfig config = install->store->settings().alert_config();
        config.hooks = {{QStringLiteral("wecom"), wecom->url(), QString(), {}, false},
                        {QStringLiteral("feishu"), feishu->url(), kFeishuSecret, {}, false},
                        {QStringLiteral("dingtalk"), ding->url(), kDingSecret, {}, false}};
        install->store->settings().set_alert_config(config);
        dialogs::script_begin();
    }
    void TearDown() override {
        dialogs::script_end();
        qunsetenv("CHENGLAN_CHROME");
        qunsetenv("CHENGLAN_CA_BUNDLE");
    }

    Account add_account(const QString& name) {
        QSet<int> taken;
        for (const Account& a : install->store->account_book().accounts()) taken.insert(a.port);
        const Account a = install->add_account(
            name, QStringLiteral("登录正常"), QString(),
            AccountService::free_port(XHS_DEBUG_PORT_START, XHS_DEBUG_PORT_END, taken));
        cleanup.add(a.profile_dir);
        return a;
    }

    std::unique_ptr<MainWindow> open_window() {
        WindowOptions options;
        // A verification round of 2 s instead of 45; nothing else differs.
        options.worker = WorkerLaunch{QStringLiteral(CHENGLAN_MAIN_EXE),
                                      {ACCOUNT_WORKER_ARG, QStringLiteral("--verify-seconds=2")},
                                      {}};
        return install->open_window(options);
    }

    // "开始任务" of the workbook, as the task list's confirmation passes it on, then the window's
    // own timer until the run has ended.
    void run_task(MainWindow& window, const QString& task) {
        AccountTaskQueue& queue = window.services().task_queue;
        queue.execute_task_file(task, Consent::Given);
        ASSERT_TRUE(queue.task_active(task));
        ASSERT_TRUE(pump_until([&] { return !queue.task_active(task); }, 90000))
            << window.log_panes().first()->toPlainText().toStdString();
    }

    std::unique_ptr<WindowInstallation> install;
    ProfileCleanup cleanup;
    sim::TestTls tls;
    std::unique_ptr<FakeWebhookServer> wecom, feishu, ding;
};

TEST_F(AlertsFromTheWindow, ARowFailingVerificationSendsOneMessageToEachRobot) {
    const Account a = add_account(QStringLiteral("核验号"));
    const QString task = install->add_task(QStringLiteral("核验任务"), {a.name});
    // Accepted, but never listed among the works.
    site_->set_submissions_hidden(true);
    auto window = open_window();
    window->show();
    run_task(*window, task);
    EXPECT_EQ(run_state_text(window->services().task_queue.task_state(task)),
              QStringLiteral("异常"));
    ASSERT_TRUE(window->services().alerts.wait_idle(20000));
    for (FakeWebhookServer* robot : {wecom.get(), feishu.get(), ding.get()}) {
        const auto got = robot->deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].accepted) << got[0].problem.toStdString();
        const QStringList lines = got[0].text.split(QLatin1Char('\n'));
        ASSERT_GE(lines.size(), 5) << got[0].text.toStdString();
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("任务异常结束")));
        EXPECT_EQ(lines[1], QStringLiteral("账号：核验号"));
        EXPECT_EQ(lines[3], QStringLiteral("失败阶段：发布结果核验"));
        EXPECT_EQ(lines[4], QStringLiteral("原因：连续两次未识别到本次提交后的新作品"));
    }
    window->close();
}

TEST_F(AlertsFromTheWindow, AnExpiredLoginFoundByThePreRunCheckSendsOneMessage) {
    site_->configure({{"session_cookie", "web_session=alerts-4410"}});
    add_account(QStringLiteral("掉线号"));
    auto window = open_window();
    window->preflight_button()->click();
    ASSERT_TRUE(window->services().alerts.wait_idle(20000));
    for (FakeWebhookServer* robot : {wecom.get(), feishu.get(), ding.get()}) {
        const auto got = robot->accepted();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(
            got[0].text.section(QLatin1Char('\n'), 0, 0).endsWith(QStringLiteral("账号登录失效")));
        EXPECT_EQ(got[0].text.section(QLatin1Char('\n'), 1, 1), QStringLiteral("账号：掉线号"));
    }
    // The same finding again within ten minutes is not sent again.
    window->preflight_button()->click();
    ASSERT_TRUE(window->services().alerts.wait_idle(20000));
    EXPECT_EQ(wecom->accepted().size(), 1u);
    window->close();
}

// A robot that never answers: the run ends as soon as without it, the other robots hear of it,
// and the window closes at once although that robot still hangs.
TEST_F(AlertsFromTheWindow, ARobotThatHangsDelaysNeitherTheRunNorTheClose) {
    wecom->set_delay_ms(120000);
    const Account a = add_account(QStringLiteral("慢号"));
    const QString task = install->add_task(QStringLiteral("慢任务"), {a.name});
    site_->set_submissions_hidden(true);
    auto window = open_window();
    window->show();
    run_task(*window, task);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(pump_until(
        [&] { return feishu->accepted().size() == 1 && ding->accepted().size() == 1; }, 30000));
    EXPECT_LT(timer.elapsed(), 5000) << "the others are not kept waiting behind it";
    EXPECT_TRUE(feishu->accepted()[0].text.contains(QStringLiteral("账号：慢号")));
    ASSERT_TRUE(pump_until([&] { return !wecom->deliveries().empty(); }, 10000));
    timer.restart();
    window->close();
    window.reset();
    EXPECT_LT(timer.elapsed(), 5000);
}

// The settings box: an address that is not HTTPS is refused with the reason, saved addresses and
// secrets are not shown again, and the test message reports each robot's answer.
TEST_F(AlertsFromTheWindow, TheSettingsBoxRefusesPlainHttpAndReportsTheTestMessage) {
    auto window = open_window();
    auto* box = window->settings_page()->findChild<AlertSettingsBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), QStringLiteral("告警通知"));
    EXPECT_TRUE(box->secret_field(1)->placeholderText().contains(QStringLiteral("已加密保存")));
    EXPECT_TRUE(box->address_field(1)->text().isEmpty());

    box->address_field(0)->setText(
        QStringLiteral("http://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k"));
    EXPECT_FALSE(box->save(false));
    ASSERT_FALSE(dialogs::shown().isEmpty());
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("告警设置无效"));
    EXPECT_EQ(
        dialogs::shown().last().text,
        QStringLiteral("第 1 个告警地址必须以 https:// 开头（仅本机测试地址可用 http://）。"));
    box->address_field(0)->clear();

    box->test_button()->click();
    EXPECT_EQ(box->test_button()->text(), QStringLiteral("正在发送…"));
    ASSERT_TRUE(
        pump_until([&] { return !box->test_running() && box->test_button()->isEnabled(); }, 20000));
    EXPECT_EQ(dialogs::shown().last().title, QStringLiteral("测试消息已发送"));
    EXPECT_EQ(box->status_label()->text(),
              QStringLiteral("企业微信（127.0.0.1）：发送成功\n飞书（127.0.0.1）：发送成功\n"
                             "钉钉（127.0.0.1）：发送成功"));
    for (FakeWebhookServer* robot : {wecom.get(), feishu.get(), ding.get()}) {
        ASSERT_EQ(robot->accepted().size(), 1u);
        EXPECT_TRUE(robot->accepted()[0].text.contains(QStringLiteral("告警测试消息")));
    }
    window->close();
}

}  // namespace
}  // namespace chenglan
