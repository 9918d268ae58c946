// The operator alerts against fake team chat robots over HTTPS (test CA): each robot's format and
// signature, the settings kept protected, the rate limit, a robot that hangs, the daily summary,
// and no secret in any message.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <functional>
#include <memory>

#include "fake_webhook_server.h"
#include "publish_records/publish_record_store.h"
#include "services/alerts/alert_service.h"
#include "services/alerts/webhook_formats.h"
#include "services/config/json_store.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

namespace chenglan {
namespace {

using sim::FakeWebhookServer;

// Each secret is given both to the fake robot and to the saved hook, so that signatures agree. The
// distinctive texts also make a leak easy to find by searching files and message bodies.
const QString kFeishuSecret = QStringLiteral("SECfeishu-6c1f0a77");
const QString kDingSecret = QStringLiteral("SECding-93be2d41f0");

// Tests the condition before the clock, so a condition that is already true succeeds even with a
// timeout of 0. The result is false only when a check has failed and more than timeout_ms has
// passed.
bool poll_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(10);
    }
    return true;
}

// Runs the real AlertService against three local HTTPS robots. Tests save hooks into store_, build
// a service with make_service, report events, and then read what the robots received and what was
// logged.
class Alerts : public ::testing::Test {
  protected:
    void SetUp() override {
        tls_ = sim::TestTls::create(dir_.file(QStringLiteral("tls")));
        // Set before any service is made, so that its HTTPS requests can verify the certificates
        // of the fake robots against the test CA.
        qputenv("CHENGLAN_CA_BUNDLE", tls_.ca_file.toLocal8Bit());
        store_ = std::make_unique<JsonStore>(dir_.file(QStringLiteral("assets/config.json")));
        wecom_ = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::WeCom, tls_);
        feishu_ = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::Feishu, tls_,
                                                      kFeishuSecret);
        ding_ = std::make_unique<FakeWebhookServer>(FakeWebhookServer::Kind::DingTalk, tls_,
                                                    kDingSecret);
    }
    // The variable belongs to the whole process; left set, it would point later tests at a file in
    // a deleted temp folder.
    void TearDown() override { qunsetenv("CHENGLAN_CA_BUNDLE"); }

    // Reads the current settings, replaces the hooks and the summary hour, and writes all of it
    // back, so the event switches survive. A refused hook makes it throw Error.
    void save_hooks(QList<AlertHookConfig> hooks, int summary_hour = 21) {
        AlertConfig config = store_->settings().alert_config();
        config.hooks = std::move(hooks);
        config.summary_hour = summary_hour;
        store_->settings().set_alert_config(config);
    }
    // The order is relied on by tests that index the saved hooks: 0 is WeCom without a secret, 1
    // Feishu and 2 DingTalk, both with one.
    void save_all_three() {
        save_hooks({{QStringLiteral("wecom"), wecom_->url(), QString(), {}, false},
                    {QStringLiteral("feishu"), feishu_->url(), kFeishuSecret, {}, false},
                    {QStringLiteral("dingtalk"), ding_->url(), kDingSecret, {}, false}});
    }
    void switch_events(const QStringList& on) {
        // Asks for the revealed settings. The plain read leaves out the hook addresses, and
        // writing that back would hand the store hooks with empty URLs.
        AlertConfig config = store_->settings().alert_config(true);
        config.events = on;
        store_->settings().set_alert_config(config);
    }

    std::unique_ptr<AlertService> make_service(AlertTimings timings = {}) {
        // A request timeout still at its default means the caller did not choose one, and then
        // both it and the retry delay are shortened. A test that wants its own retry delay must
        // therefore set the timeout as well; summary_check_ms is kept either way.
        if (timings.request_timeout_ms == AlertTimings{}.request_timeout_ms) {
            timings.request_timeout_ms = 3000;
            timings.retry_delay_ms = 100;
        }
        return std::make_unique<AlertService>(
            *store_, records_.get(),
            [this](const QString& line) {
                // The service may log while the test is polling logs(), so both sides take the
                // same mutex.
                std::lock_guard<std::mutex> lock(log_mutex_);
                logs_ << line;
            },
            timings, [this] { return clock_ ? *clock_ : QDateTime::currentDateTime(); });
    }
    QStringList logs() {
        std::lock_guard<std::mutex> lock(log_mutex_);
        return logs_;
    }

    // The services are locals of the tests, so they are gone before any member here is destroyed.
    // That matters because they hold a reference to store_, the raw records_ pointer and callbacks
    // that capture the fixture.
    testing::TempDir dir_;
    sim::TestTls tls_;
    std::unique_ptr<JsonStore> store_;
    // Stays null unless a test creates it. make_service passes on the pointer as it is at that
    // moment, so the records must exist before the service is made.
    std::unique_ptr<PublishRecordStore> records_;
    std::unique_ptr<FakeWebhookServer> wecom_, feishu_, ding_;
    // Empty means real time; a value is a frozen time. The service asks for it through a callback
    // at each use, so changing the value moves the time of a service that is already running.
    std::optional<QDateTime> clock_;
    std::mutex log_mutex_;
    QStringList logs_;
};

// What each vendor's documentation gives for its signature, worked by hand with openssl:
// printf '' | openssl dgst -sha256 -hmac "$(printf '1700000000\nsecret')" -binary | base64
// printf '1700000000000\nsecret' | openssl dgst -sha256 -hmac secret -binary | base64
TEST(WebhookFormats, SignaturesAndBodies) {
    // The two schemes differ in what is key and what is message. Feishu takes seconds and uses
    // "timestamp\nsecret" as the key over an empty message; DingTalk takes milliseconds and signs
    // "timestamp\nsecret" with the secret as the key.
    EXPECT_EQ(feishu_sign(1700000000, QStringLiteral("secret")),
              QStringLiteral("fiWS2+gh28DOydAv7hzONH/mDn9+b1Y4Y5ivXWXy8vA="));
    EXPECT_EQ(dingtalk_sign(1700000000000, QStringLiteral("secret")),
              QStringLiteral("OuzzJR5+xZ4/EYwqtNt6sMYZQMTa/HEGvc9miJe7XzY="));

    struct Case {
        WebhookKind kind;
        QString secret;
        const char* body;
        QString url_suffix;
    };
    // The address already has a query, so whatever is appended to it must begin with "&" and not
    // with "?".
    const QString url = QStringLiteral("https://h.example/x?access_token=t");
    // Feishu carries its signature in the body, with the 1700000000000 ms cut down to "1700000000"
    // seconds. DingTalk leaves the body alone and extends the address, where the Base64 signs must
    // be escaped: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D.
    const Case cases[] = {
        {WebhookKind::WeCom, QString(), R"({"msgtype":"text","text":{"content":"告警"}})",
         QString()},
        {WebhookKind::Feishu, QString(), R"({"msg_type":"text","content":{"text":"告警"}})",
         QString()},
        {WebhookKind::Feishu, QStringLiteral("secret"),
         R"({"msg_type":"text","content":{"text":"告警"},"timestamp":"1700000000","sign":"fiWS2+gh28DOydAv7hzONH/mDn9+b1Y4Y5ivXWXy8vA="})",
         QString()},
        {WebhookKind::DingTalk, QString(), R"({"msgtype":"text","text":{"content":"告警"}})",
         QString()},
        {WebhookKind::DingTalk, QStringLiteral("secret"),
         R"({"msgtype":"text","text":{"content":"告警"}})",
         QStringLiteral(
             "&timestamp=1700000000000&sign=OuzzJR5%2BxZ4%2FEYwqtNt6sMYZQMTa%2FHEGvc9miJe7XzY%3D")},
    };
    for (const Case& c : cases) {
        const WebhookRequest r =
            webhook_request(c.kind, url, c.secret, QStringLiteral("告警"), 1700000000000);
        // The bytes are compared, so the order of the JSON keys and the absence of spaces are part
        // of the expectation.
        EXPECT_EQ(r.body, QByteArray(c.body)) << webhook_kind_id(c.kind).toStdString();
        EXPECT_EQ(r.url, url + c.url_suffix) << r.url.toStdString();
    }

    EXPECT_EQ(detect_webhook_kind(
                  QStringLiteral("https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k")),
              WebhookKind::WeCom);
    EXPECT_EQ(detect_webhook_kind(QStringLiteral("https://open.feishu.cn/open-apis/bot/v2/hook/x")),
              WebhookKind::Feishu);
    EXPECT_EQ(
        detect_webhook_kind(QStringLiteral("https://oapi.dingtalk.com/robot/send?access_token=x")),
        WebhookKind::DingTalk);
    // This host merely begins with the WeCom host name. Detection must compare the whole host, or
    // a foreign server would be taken for the vendor's.
    EXPECT_EQ(detect_webhook_kind(QStringLiteral("https://qyapi.weixin.qq.com.evil.example/x")),
              std::nullopt);
}

// Follows the hooks through the settings: bad ones are refused, good ones are written in protected
// form, a plain read hides the address, and an explicit read brings it back.
TEST_F(Alerts, SettingsAreCheckedAndKeptProtected) {
    struct Refusal {
        QString url;
        QString kind;
    };
    // One reason for refusal each: plain HTTP to a public host, a scheme that is not HTTP at all
    // even on loopback, and an unknown kind behind an otherwise acceptable address.
    for (const Refusal& r :
         {Refusal{QStringLiteral("http://open.feishu.cn/open-apis/bot/v2/hook/x"), QString()},
          Refusal{QStringLiteral("ftp://127.0.0.1/x"), QString()},
          Refusal{QStringLiteral("https://127.0.0.1/x"), QStringLiteral("slack")}}) {
        try {
            save_hooks({{r.kind, r.url, QString(), {}, false}});
            ADD_FAILURE() << "accepted " << r.url.toStdString();
        } catch (const Error& e) {
            EXPECT_FALSE(e.message().isEmpty());
        }
    }
    // Repeats the plain HTTP refusal to fix its wording, in which hooks are counted from 1. If
    // nothing were thrown here, the check for an empty hook list below would fail.
    try {
        save_hooks({{QString(), QStringLiteral("http://open.feishu.cn/x"), QString(), {}, false}});
    } catch (const Error& e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("第 1 个告警地址必须以 https:// 开头（仅本机测试地址可用 http://）。"));
    }
    EXPECT_TRUE(store_->settings().alert_config().hooks.isEmpty()) << "a refusal saves nothing";

    // Loopback HTTP is for tests; four hooks are one too many.
    save_hooks({{QStringLiteral("wecom"),
                 QStringLiteral("http://127.0.0.1:9/cgi-bin/webhook/send?key=k"),
                 QString(),
                 {},
                 false}});
    const AlertHookConfig one{QStringLiteral("wecom"), wecom_->url(), QString(), {}, false};
    // The same valid hook four times, so the number is the only thing left to object to; three are
    // accepted just below.
    EXPECT_THROW(save_hooks({one, one, one, one}), Error);

    save_all_three();
    // Searches the raw bytes of the file on disk, since reading through the store could hide a
    // value that is stored in the clear.
    const QByteArray file = testing::read_file(store_->config_document().path());
    for (const QString& secret : {feishu_->token(), kFeishuSecret, kDingSecret, ding_->token()}) {
        EXPECT_FALSE(file.contains(secret.toUtf8()))
            << "stored in the clear: " << secret.toStdString();
    }
    const AlertConfig shown = store_->settings().alert_config();
    ASSERT_EQ(shown.hooks.size(), 3);
    // A plain read gives the host and whether a secret is saved, which is enough to display a
    // hook, but neither the address nor the secret.
    EXPECT_TRUE(shown.hooks[1].url.isEmpty());
    EXPECT_EQ(shown.hooks[1].host, QStringLiteral("127.0.0.1"));
    EXPECT_TRUE(shown.hooks[1].secret_saved);
    EXPECT_FALSE(shown.hooks[0].secret_saved);
    const AlertConfig revealed = store_->settings().alert_config(true);
    EXPECT_EQ(revealed.hooks[2].url, ding_->url());
    EXPECT_EQ(revealed.hooks[2].secret, kDingSecret);
    // No test step has touched the switches so far, and save_hooks writes them back as it read
    // them, so this still shows the default.
    EXPECT_EQ(revealed.events.size(), alert_kinds().size()) << "every event is on at first";
}

// Each robot takes its format, signed where it has a secret; a robot whose secret does not
// match refuses, and that failure is retried once and logged once.
TEST_F(Alerts, EveryRobotReceivesItsFormatAndAWrongSecretIsLoggedOnce) {
    save_all_three();
    {
        auto alerts = make_service();
        alerts->task_ended_abnormally(QStringLiteral("甲号"), QStringLiteral("任务.xlsx"),
                                      QStringLiteral("发布结果核验"),
                                      QStringLiteral("连续两次未识别到本次提交后的新作品"));
        // Reporting only queues the message, so the deliveries can be counted only after the
        // service has become idle.
        ASSERT_TRUE(alerts->wait_idle(20000));
    }
    for (FakeWebhookServer* robot : {wecom_.get(), feishu_.get(), ding_.get()}) {
        const auto got = robot->deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0].accepted) << got[0].problem.toStdString();
        EXPECT_TRUE(got[0].text.contains(QStringLiteral("任务异常结束")));
        EXPECT_TRUE(got[0].text.contains(QStringLiteral("账号：甲号")));
        EXPECT_TRUE(got[0].text.contains(QStringLiteral("失败阶段：发布结果核验")));
    }
    // Deliveries that succeed leave no trace in the log; a line there means a failure.
    EXPECT_TRUE(logs().isEmpty()) << logs().join('\n').toStdString();

    // The robot still checks against kDingSecret, so each request signed with this other secret is
    // refused. The other two hooks are dropped, which leaves one source of failures.
    save_hooks({{QStringLiteral("dingtalk"),
                 ding_->url(),
                 QStringLiteral("SECnot-the-right-one"),
                 {},
                 false}});
    auto alerts = make_service();
    alerts->login_expired(QStringLiteral("乙号"), QStringLiteral("登录失效，需要重新扫码登录"));
    ASSERT_TRUE(alerts->wait_idle(20000));
    const auto got = ding_->deliveries();
    // The robot keeps counting from the first half: one accepted message, then the refused attempt
    // and its retry, 1 + 1 + 1 = 3. Index 1 is thus the first refusal.
    ASSERT_EQ(got.size(), 3u) << "one attempt and one retry";
    EXPECT_EQ(got[1].problem, QStringLiteral("sign not match"));
    ASSERT_EQ(logs().size(), 1) << logs().join('\n').toStdString();
    // The line names the vendor and the host only, because the full address contains the robot's
    // token.
    EXPECT_TRUE(logs()[0].startsWith(QStringLiteral("告警消息未能发送到钉钉（127.0.0.1）：")))
        << logs()[0].toStdString();
    EXPECT_TRUE(logs()[0].contains(QStringLiteral("sign not match")));
}

TEST_F(Alerts, TheSameEventForTheSameAccountIsSentOncePerTenMinutes) {
    save_hooks({{QStringLiteral("wecom"), wecom_->url(), QString(), {}, false}});
    // Freezing the clock puts all reports up to the first step forward at the same instant, so the
    // result does not depend on how fast the machine is.
    clock_ = QDateTime::currentDateTime();
    auto alerts = make_service();
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 50; ++i) {
        alerts->login_expired(QStringLiteral("甲号"), QStringLiteral("登录失效，需要重新扫码登录"));
    }
    EXPECT_LT(timer.elapsed(), 1000) << "reporting never waits for a robot";
    alerts->login_expired(QStringLiteral("乙号"), QStringLiteral("登录失效，需要重新扫码登录"));
    alerts->task_ended_abnormally(QStringLiteral("甲号"), QStringLiteral("任务.xlsx"),
                                  QStringLiteral("素材上传"), QStringLiteral("上传失败"));
    ASSERT_TRUE(alerts->wait_idle(20000));
    // 52 reports make three messages, because the limit applies per pair of event and account:
    // login for 甲号, login for 乙号, and the failed task for 甲号.
    EXPECT_EQ(wecom_->accepted().size(), 3u);

    *clock_ = clock_->addSecs(599);
    alerts->login_expired(QStringLiteral("甲号"), QStringLiteral("登录失效，需要重新扫码登录"));
    ASSERT_TRUE(alerts->wait_idle(20000));
    // 599 seconds is still inside the window of 600, so nothing is added.
    EXPECT_EQ(wecom_->accepted().size(), 3u);
    *clock_ = clock_->addSecs(2);
    // The clock is now at 599 + 2 = 601 seconds after the message that was sent. The report
    // suppressed at 599 must not have restarted the window, or these would be held back too. The
    // 50 repeats add one message, giving 4.
    for (int i = 0; i < 50; ++i) {
        alerts->login_expired(QStringLiteral("甲号"), QStringLiteral("登录失效，需要重新扫码登录"));
    }
    ASSERT_TRUE(alerts->wait_idle(20000));
    EXPECT_EQ(wecom_->accepted().size(), 4u);
}

// A worker's death and a login lost during a run go out as their own kind while it is on, else
// as a task ending 异常; a kind that is off sends nothing.
TEST_F(Alerts, EventSwitchesChooseTheKindSent) {
    save_hooks({{QStringLiteral("feishu"), feishu_->url(), kFeishuSecret, {}, false}});
    struct Case {
        QStringList on;
        QString stage;
        QString reason;
        QString expected;  // the title line, "" for nothing sent
    };
    // All cases enter through task_ended_abnormally, so a dead worker or a lost login can be told
    // from an ordinary failure only by the stage and reason passed in.
    const QString exit = QStringLiteral("账号工作进程异常退出，退出码：9");
    const QString login = QStringLiteral("CreatorLoginRequired: 账号登录已失效，请重新扫码登录。");
    const Case cases[] = {
        {{"worker_exited", "task_failed"},
         QStringLiteral("发布页面操作"),
         exit,
         QStringLiteral("工作进程异常退出")},
        {{"task_failed"}, QStringLiteral("发布页面操作"), exit, QStringLiteral("任务异常结束")},
        {{"login_expired"}, QStringLiteral("账号登录"), login, QStringLiteral("账号登录失效")},
        {{"task_failed"}, QStringLiteral("账号登录"), login, QStringLiteral("任务异常结束")},
        {{"login_expired", "worker_exited"},
         QStringLiteral("素材上传"),
         QStringLiteral("上传失败"),
         QString()},
    };
    // A new account name for each case keeps the ten-minute limit from swallowing a message that
    // the switches would let through.
    int account = 0;
    for (const Case& c : cases) {
        switch_events(c.on);
        auto alerts = make_service();
        // The robot lives through all cases and its list only grows, so each case is measured
        // against the count before it.
        const size_t before = feishu_->accepted().size();
        alerts->task_ended_abnormally(QStringLiteral("号%1").arg(++account),
                                      QStringLiteral("任务.xlsx"), c.stage, c.reason);
        ASSERT_TRUE(alerts->wait_idle(20000));
        const auto got = feishu_->accepted();
        if (c.expected.isEmpty()) {
            EXPECT_EQ(got.size(), before) << c.reason.toStdString();
            continue;
        }
        ASSERT_EQ(got.size(), before + 1) << c.reason.toStdString();
        // Takes the first line and then what follows the bracketed prefix: "【x】任务异常结束" gives
        // 任务异常结束.
        EXPECT_EQ(got.back().text.section(QLatin1Char('\n'), 0, 0).section(QStringLiteral("】"), 1),
                  c.expected);
    }
}

// A robot that never answers costs its own two attempts and nothing
// anywhere else: the other robots get the message, the caller returns at once, and closing
// does not wait for it.
TEST_F(Alerts, ARobotThatHangsDelaysNothingElse) {
    save_hooks({{QStringLiteral("wecom"), wecom_->url(), QString(), {}, false},
                {QStringLiteral("feishu"), feishu_->url(), kFeishuSecret, {}, false}});
    // Far longer than the request timeout below, so each attempt at this robot ends in a timeout
    // and not in an answer.
    wecom_->set_delay_ms(60000);
    AlertTimings timings;
    timings.request_timeout_ms = 1000;
    timings.retry_delay_ms = 200;
    auto alerts = make_service(timings);
    QElapsedTimer timer;
    timer.start();
    alerts->login_expired(QStringLiteral("甲号"), QStringLiteral("登录失效"));
    EXPECT_LT(timer.elapsed(), 200);
    ASSERT_TRUE(poll_until([&] { return feishu_->accepted().size() == 1; }, 10000));
    // The hanging robot is listed first and gives up after 1000 ms at the earliest. A message that
    // reaches Feishu within 800 ms cannot have waited for it.
    EXPECT_LT(timer.elapsed(), 800) << "the robots are asked side by side";
    // The log line comes after both attempts, roughly 1000 + 200 + 1000 = 2200 ms after the
    // report, which leaves ample room in the ten seconds.
    ASSERT_TRUE(poll_until([&] { return logs().size() == 1; }, 10000));
    EXPECT_TRUE(logs()[0].startsWith(QStringLiteral("告警消息未能发送到企业微信（127.0.0.1）：")));
    EXPECT_EQ(wecom_->deliveries().size(), 2u);

    // Closing during a hanging request ends it at once.
    alerts->login_expired(QStringLiteral("乙号"), QStringLiteral("登录失效"));
    // Waits until the robot has the third request, so that the service is closed while a request
    // is really open and not before it has begun.
    ASSERT_TRUE(poll_until([&] { return wecom_->deliveries().size() == 3; }, 10000));
    timer.restart();
    alerts.reset();
    // Shorter than the request timeout, so the destructor has to break off the open request
    // instead of letting it run out.
    EXPECT_LT(timer.elapsed(), 1000);
    // Still the line from the first report: a request ended by closing is not logged as a failed
    // delivery.
    EXPECT_EQ(logs().size(), 1);
}

// Secrets the program holds never leave in a message, even when a reason happens to quote one.
TEST_F(Alerts, NoSecretInAnyMessage) {
    const QString proxy_password = QStringLiteral("pX-7731-secret");
    const QString ai_key = QStringLiteral("sk-4f9a0c2e77d1b3");
    ProxyEndpoint proxy;
    proxy.name = QStringLiteral("上海一号");
    proxy.protocol = QStringLiteral("http");
    proxy.host = QStringLiteral("10.0.0.7");
    proxy.port = 8080;
    proxy.username = QStringLiteral("user");
    proxy.password_secret = protect_local_secret(proxy_password);
    store_->account_book().upsert_proxy(proxy);
    Account bound = Account::make(QStringLiteral("甲号"), QStringLiteral("未分组"),
                                  dir_.file(QStringLiteral("p1")), 12601);
    store_->account_book().upsert_account(bound);
    // The account uses the proxy through its group's binding, and this is what lets the proxy
    // alert list 甲号 further down.
    store_->account_book().set_group_proxy(QStringLiteral("未分组"), proxy.proxy_id);
    store_->settings().set_ai_copywriting_config(QStringLiteral("deepseek"),
                                                 QStringLiteral("https://api.deepseek.com"),
                                                 QStringLiteral("deepseek-chat"), ai_key);
    save_all_three();

    // Everything that must not appear, including values the reason below does not quote, such as
    // the Feishu token, which the service handles when it sends.
    const QStringList secrets = {proxy_password,  ai_key,           kFeishuSecret, kDingSecret,
                                 wecom_->token(), feishu_->token(), ding_->token()};
    // Puts secrets where an error text might carry them: inside a proxy URL, after "key=", bare,
    // and as part of a complete robot address. This form of arg() fills all places in one pass, so
    // a "%" in a value is not taken for a placeholder.
    const QString quoting =
        QStringLiteral("代理 http://user:%1@10.0.0.7 拒绝；key=%2；%3 %4 %5")
            .arg(proxy_password, ai_key, kFeishuSecret, ding_->url(), wecom_->token());
    {
        auto alerts = make_service();
        alerts->task_ended_abnormally(QStringLiteral("甲号"), QStringLiteral("任务.xlsx"),
                                      QStringLiteral("素材上传"), quoting);
        alerts->login_expired(QStringLiteral("甲号"), quoting);
        alerts->proxy_test_failed(proxy, quoting);
        ASSERT_TRUE(alerts->wait_idle(20000));
        // Sent after the three reports have drained, so it is the fourth delivery and the proxy
        // alert keeps index 2. The result has one entry per hook.
        const auto tests = alerts->send_test_message();
        ASSERT_EQ(tests.size(), 3u);
        for (const auto& t : tests)
            EXPECT_TRUE(t.ok) << t.hook.toStdString() << t.error.toStdString();
    }
    for (FakeWebhookServer* robot : {wecom_.get(), feishu_.get(), ding_.get()}) {
        const auto got = robot->deliveries();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_TRUE(got[2].text.contains(QStringLiteral("使用该代理的账号：甲号")));
        for (const auto& d : got) {
            EXPECT_TRUE(d.accepted) << d.problem.toStdString();
            for (const QString& secret : secrets) {
                // Looks at the whole body as the robot received it, so a secret outside the
                // visible text would be found as well.
                EXPECT_FALSE(d.body.contains(secret.toUtf8()))
                    << secret.toStdString() << " in " << d.body.toStdString();
            }
        }
    }
}

// The summary counts the day's rows per account from the publish records, once a day, from the
// chosen hour on.
TEST_F(Alerts, TheDailySummaryIsSentOnceFromItsHour) {
    records_ = std::make_unique<PublishRecordStore>(
        dir_.file(QStringLiteral("assets/publish_records.db")));
    // Half a minute past the hour, while the expected period ends at 21:00 sharp: the period
    // follows the configured hour and not the moment of sending.
    const QDateTime now = QDateTime(QDate(2031, 5, 6), QTime(21, 0, 30));
    // Adds one publish record dated the given number of hours before now. 23 hours gives
    // 2031-05-05 22:00:30, inside the period; 30 hours gives 15:00:30 that day, before it begins.
    const auto add = [&](const QString& account, const QString& status, int hours_ago) {
        records_->add(
            QStringLiteral("任务"), dir_.file(QStringLiteral("t.xlsx")), account, 0,
            QStringLiteral("a.mp4"), QStringLiteral("视频"), status, QString(), QString(),
            QString(),
            now.addSecs(-hours_ago * 3600).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    };
    add(QStringLiteral("甲号"), QStringLiteral("成功"), 1);
    add(QStringLiteral("甲号"), QStringLiteral("成功"), 5);
    add(QStringLiteral("甲号"), QStringLiteral("失败"), 6);
    add(QStringLiteral("乙号"), QStringLiteral("成功"), 23);
    add(QStringLiteral("乙号"), QStringLiteral("成功"), 30);  // the day before
    save_hooks({{QStringLiteral("wecom"), wecom_->url(), QString(), {}, false}}, 21);

    clock_ = now.addSecs(-3600);  // 20:00: not yet
    AlertTimings timings;
    // With a check every 50 ms, the pauses of 300 ms below leave time for several checks, so a
    // summary sent too early or twice would show up.
    timings.summary_check_ms = 50;
    auto alerts = make_service(timings);
    QThread::msleep(300);
    ASSERT_TRUE(alerts->wait_idle(5000));
    EXPECT_TRUE(wecom_->deliveries().empty());
    // Closed before clock_ is assigned, so no check can read the time while it is being replaced.
    alerts.reset();

    clock_ = now;
    alerts = make_service(timings);
    ASSERT_TRUE(poll_until([&] { return wecom_->accepted().size() == 1; }, 10000));
    QThread::msleep(300);
    alerts.reset();
    // A new service remembers nothing of the last one, so it can stay silent only because the date
    // of the last summary is kept in the settings.
    alerts = make_service(timings);  // a restart the same evening sends nothing more
    QThread::msleep(300);
    alerts.reset();
    ASSERT_EQ(wecom_->accepted().size(), 1u);
    // The title line is cut off first. The totals are 2 + 1 = 3 successes and 1 failure, without
    // the row from 30 hours ago, and 乙号 is listed before 甲号 although its rows were added later.
    EXPECT_EQ(wecom_->accepted()[0].text.section(QLatin1Char('\n'), 1).toStdString(),
              QStringLiteral("统计时段：2031-05-05 21:00 至 2031-05-06 21:00\n发布成功：3 条\n"
                             "发布失败：1 条\n乙号：成功 1，失败 0\n甲号：成功 2，失败 1")
                  .toStdString());
    EXPECT_EQ(store_->settings().alert_summary_sent_on(), QStringLiteral("2031-05-06"));
}

}  // namespace
}  // namespace chenglan
