/*
 * Turns account, proxy and task events into text messages and posts them to the configured
 * webhooks from one worker thread. The reporting methods only build a text and put it in a bounded
 * queue guarded by mutex_; run takes messages out singly, and deliver sends each to all hooks side
 * by side. The same loop checks from time to time whether the daily summary is due.
 * send_test_message passes the queue by and delivers on its caller's thread. Known secrets are
 * blanked from texts and errors inside deliver, and the destructor drops what is still queued.
 */
#include "services/alerts/alert_service.h"

#include <QElapsedTimer>
#include <QMap>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "product/ai_providers.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "services/alerts/webhook_formats.h"
#include "services/config/json_store.h"
#include "services/model/protected_secret.h"
#include "services/model/proxy_endpoint.h"
#include "support/error.h"

namespace chenglan {

namespace {

// The worker's death as the queue words it, and the stage a lost login is explained under.
const QString kWorkerExitPrefix = QStringLiteral("账号工作进程异常退出");
// Compared with the stage as a whole, while the worker-exit text is matched only as a prefix
// because details may follow it.
const QString kLoginStage = QStringLiteral("账号登录");
const QString kTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Gives the kind and host rather than the full address, which may carry the robot's token, since
// the result goes into logs and test results.
QString hook_name(const AlertHookConfig& hook, const std::optional<WebhookKind>& kind) {
    const QString label = kind ? webhook_kind_label(*kind) : QStringLiteral("未知类型");
    return QStringLiteral("%1（%2）").arg(label, hook.host);
}

// Replaces in list order, so longer secrets must come first, as known_secrets sorts them. Blanking
// a token before the address around it would leave the rest of that address readable.
QString blank_secrets(QString text, const QStringList& secrets) {
    for (const QString& secret : secrets) text.replace(secret, QStringLiteral("******"));
    return text;
}

}  // namespace

const QList<AlertKind>& alert_kinds() {
    static const QList<AlertKind> kinds = {AlertKind::LoginExpired, AlertKind::ProxyFailed,
                                           AlertKind::TaskFailed, AlertKind::WorkerExited,
                                           AlertKind::DailySummary};
    return kinds;
}

// AlertConfig::events is searched for these ids and the rate limit builds its keys from them.
// Changing one would stop it matching the choices already made under it.
QString alert_kind_id(AlertKind kind) {
    switch (kind) {
        case AlertKind::LoginExpired:
            return QStringLiteral("login_expired");
        case AlertKind::ProxyFailed:
            return QStringLiteral("proxy_failed");
        case AlertKind::TaskFailed:
            return QStringLiteral("task_failed");
        case AlertKind::WorkerExited:
            return QStringLiteral("worker_exited");
        case AlertKind::DailySummary:
            return QStringLiteral("daily_summary");
    }
    // Reached only with a value outside the enum. Having no default case lets the compiler point
    // out a kind added without an id.
    return QString();
}

QString alert_kind_label(AlertKind kind) {
    switch (kind) {
        case AlertKind::LoginExpired:
            return QStringLiteral("账号登录失效");
        case AlertKind::ProxyFailed:
            return QStringLiteral("绑定代理检测失败");
        case AlertKind::TaskFailed:
            return QStringLiteral("任务异常结束");
        case AlertKind::WorkerExited:
            return QStringLiteral("工作进程异常退出");
        case AlertKind::DailySummary:
            return QStringLiteral("每日发布汇总");
    }
    return QString();
}

// records may be null; the summary then reports zeros.
AlertService::AlertService(JsonStore& store, PublishRecordStore* records, Log log,
                           AlertTimings timings, Now now)
    : store_(store),
      records_(records),
      log_(std::move(log)),
      timings_(timings),
      now_(std::move(now)) {
    // Started in the constructor body, when all members exist, because run uses the mutex, queue
    // and timings at once.
    thread_ = QThread::create([this] { run(); });
    thread_->start();
}

// Stops the worker and waits for it before any member goes away. Setting the flag under the mutex
// means that a thread about to sleep cannot miss it. Messages still queued are dropped rather than
// sent.
AlertService::~AlertService() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_->requestInterruption();  // a request under way gives up now
    thread_->wait();
    delete thread_;
}

// The injected clock drives the rate window, message times and summary hour. The intervals in run
// use a QElapsedTimer instead, so changing the time of day does not disturb them.
QDateTime AlertService::now() const {
    return now_ ? now_() : QDateTime::currentDateTime();
}

// Picks the most telling kind for the failure and names TaskFailed as the fallback where there is
// a more specific one. With worker_exited switched off and task_failed on, a dead worker is still
// reported, as a failed task.
void AlertService::task_ended_abnormally(const QString& account, const QString& task,
                                         const QString& stage, const QString& reason) {
    const QString where = QStringLiteral("账号：%1\n任务：%2\n失败阶段：%3\n原因：%4")
                              .arg(account, task, stage, reason);
    // Tested before the stage, so a worker that dies during login counts as a worker exit and not
    // as a lost login.
    if (reason.startsWith(kWorkerExitPrefix)) {
        enqueue(AlertKind::WorkerExited, AlertKind::TaskFailed, account, where);
    } else if (stage == kLoginStage) {
        enqueue(AlertKind::LoginExpired, AlertKind::TaskFailed, account, where);
    } else {
        enqueue(AlertKind::TaskFailed, std::nullopt, account, where);
    }
}

// Shares its kind and subject with a login failure reported by a task. If both come within the
// rate window, only the first is sent.
void AlertService::login_expired(const QString& account, const QString& detail) {
    enqueue(
        AlertKind::LoginExpired, std::nullopt, account,
        QStringLiteral("账号：%1\n检测结果：%2\n处理建议：请在账号中心进入创作者中心重新扫码登录。")
            .arg(account, detail));
}

void AlertService::proxy_test_failed(const ProxyEndpoint& proxy, const QString& reason) {
    QStringList bound;
    // Goes by the effective proxy of each account, as the account book works it out. A failing
    // proxy that no account uses raises no alert.
    for (const Account& account : store_.account_book().accounts()) {
        if (store_.account_book().effective_proxy_id(account) == proxy.proxy_id) {
            bound << account.name;
        }
    }
    if (bound.isEmpty()) return;
    // The proxy stands for its accounts: one message per proxy within the window.
    enqueue(AlertKind::ProxyFailed, std::nullopt, QStringLiteral("proxy:") + proxy.proxy_id,
            QStringLiteral("代理：%1（%2）\n使用该代理的账号：%3\n原因：%4")
                .arg(proxy.name, proxy.host, bound.join(QStringLiteral("、")), reason));
}

// Decides whether an event becomes a message: its kind must be enabled, its subject outside the
// rate window and the queue not full. It runs on the reporter's thread and does no network work,
// so reporting does not wait for a robot.
void AlertService::enqueue(AlertKind kind, std::optional<AlertKind> fallback,
                           const QString& subject, const QString& body) {
    const AlertConfig config = store_.settings().alert_config();
    if (config.hooks.isEmpty()) return;
    if (!config.events.contains(alert_kind_id(kind))) {
        if (!fallback || !config.events.contains(alert_kind_id(*fallback))) return;
        // Replaced before the text and key are built, so the message is headed and rate-limited as
        // the fallback kind.
        kind = *fallback;
    }
    const QDateTime at = now();
    const QString text = QStringLiteral("【%1】%2\n%3\n时间：%4")
                             .arg(APP_NAME, alert_kind_label(kind), body, at.toString(kTimeFormat));
    // The control character keeps id and subject apart, so two different pairs cannot run together
    // into the same key.
    const QString key = alert_kind_id(kind) + QChar(0x1F) + subject;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // With a window of 600 s and a last message at 10:00:00, one at 10:09:59 is dropped and
        // one at 10:10:00 passes. A negative difference means the clock was set back; the message
        // then passes instead of being held until the clock catches up.
        const auto last = last_sent_.constFind(key);
        if (last != last_sent_.constEnd() && last->secsTo(at) < timings_.rate_window_s &&
            last->secsTo(at) >= 0) {
            return;
        }
        // Comes before last_sent_ is updated, so a message lost to a full queue does not start a
        // rate window. The overflow is logged once and again only after some message has been
        // accepted in between.
        if (int(queue_.size()) >= timings_.max_pending) {
            if (!overflow_logged_ && log_) log_(QStringLiteral("告警消息过多，部分消息未发送。"));
            overflow_logged_ = true;
            return;
        }
        overflow_logged_ = false;
        // Counted from queueing, not from delivery: a message whose sending fails still uses up
        // its window.
        last_sent_.insert(key, at);
        queue_.push_back(Pending{text});
    }
    wake_.notify_all();
}

// A pause that shutdown can cut short; true means the service is stopping. New messages also
// signal wake_, but the predicate sends the waiter back to sleep for the time left.
bool AlertService::wait_stopping(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void AlertService::run() {
    QElapsedTimer since_check;
    since_check.start();
    // Lets a message that arrives early bring the first summary check with it instead of waiting a
    // whole interval.
    bool first_check = true;
    for (;;) {
        Pending pending;
        bool have = false;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait_for(lock, std::chrono::milliseconds(timings_.summary_check_ms),
                           [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue, so stopping wins over messages still waiting.
            if (stopping_) break;
            if (!queue_.empty()) {
                pending = std::move(queue_.front());
                queue_.pop_front();
                // Set under the same lock as the removal. Otherwise wait_idle could find the queue
                // empty while its last message had yet to be sent.
                busy_ = true;
                have = true;
            } else {
                busy_ = true;  // the summary check counts as work for wait_idle
            }
        }
        try {
            if (have) {
                // The settings are read anew, so a queued message goes to the hooks configured
                // now, not to those present when it was queued.
                deliver(pending.text, store_.settings().alert_config(true), nullptr);
            }
            // Tested after messages too, so a steady stream of alerts cannot hold back the
            // summary.
            if (first_check || since_check.elapsed() >= timings_.summary_check_ms) {
                first_check = false;
                // Restarted before the check, so a check that throws is repeated after a full
                // interval and not on every pass.
                since_check.restart();
                check_summary();
            }
        } catch (const std::exception& e) {
            // A store that cannot be read now is read again with the next message.
            if (log_) log_(QStringLiteral("告警通知出错：") + QString::fromUtf8(e.what()));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        idle_.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
    }
    idle_.notify_all();
}

// Returns false only when time runs out. True can also mean that the service is stopping, so it
// does not prove that everything was sent.
bool AlertService::wait_idle(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return stopping_ || (queue_.empty() && !busy_); });
}

// Gathers the values that must not appear in a message or error: hook addresses and their tokens,
// proxy passwords and AI keys. It reads the stores on each delivery, so newly saved secrets are
// covered as well.
QStringList AlertService::known_secrets(const AlertConfig& config) const {
    QStringList secrets;
    const auto add = [&secrets](const QString& secret) {
        // Shorter values would blank ordinary words; no real token is that short.
        if (secret.size() >= 6 && !secrets.contains(secret)) secrets << secret;
    };
    for (const AlertHookConfig& hook : config.hooks) {
        add(hook.url);
        add(hook.secret);
        const QUrl url(hook.url);
        // Tokens may sit in the query or at the end of the path, so both are added besides the
        // whole address. A query with key=abcdef123 adds "abcdef123", which is then blanked even
        // where it is quoted alone.
        for (const auto& item : QUrlQuery(url).queryItems(QUrl::FullyDecoded)) add(item.second);
        add(url.path().section(QLatin1Char('/'), -1));
    }
    for (const ProxyEndpoint& proxy : store_.account_book().proxies()) {
        try {
            add(unprotect_local_secret(proxy.password_secret));
        } catch (const std::exception&) {
            // A password this user cannot open cannot be in a text either.
        }
    }
    for (const AiProviderPreset& preset : ai_provider_presets()) {
        // Caught for each preset, so one key that cannot be read does not leave the others out of
        // the list.
        try {
            add(json::get_string(store_.settings().ai_copywriting_config(preset.id, true),
                                 "api_key"));
        } catch (const std::exception&) {
        }
    }
    // Longest first, so a secret inside a longer one (a token inside its address) goes with it.
    std::sort(secrets.begin(), secrets.end(),
              [](const QString& a, const QString& b) { return a.size() > b.size(); });
    return secrets;
}

// Sends one text to every hook and returns when all are finished. With results given, each hook's
// outcome is added there; otherwise only failures are logged. An interrupted delivery reports
// nothing, so results may stay empty.
void AlertService::deliver(const QString& raw_text, const AlertConfig& config,
                           std::vector<TestResult>* results) {
    const QStringList secrets = known_secrets(config);
    const QString text = blank_secrets(raw_text, secrets);
    HttpOptions options;
    // The total limit equals the other two, so a slow connection leaves less time for the reply. A
    // hook can take two such attempts plus the pause between them.
    options.connect_timeout_ms = timings_.request_timeout_ms;
    options.read_timeout_ms = timings_.request_timeout_ms;
    options.total_timeout_ms = timings_.request_timeout_ms;
    // Side by side, so a robot that hangs costs the others nothing; each thread follows this one,
    // whose stop breaks its requests off.
    const QThread* owner = QThread::currentThread();
    // Sized before the threads start and never resized. Each sender writes only its own slot, so
    // no lock is needed.
    std::vector<QString> errors(size_t(config.hooks.size()));
    std::vector<std::thread> senders;
    for (int i = 0; i < config.hooks.size(); ++i) {
        // The index is copied because the loop goes on changing it. The other locals can be taken
        // by reference because all senders are joined before this function returns.
        senders.emplace_back([&, i] {
            StopFollower follow(owner);
            const AlertHookConfig& hook = config.hooks[i];
            const std::optional<WebhookKind> kind = resolve_webhook_kind(hook.kind, hook.url);
            if (!kind) {
                errors[size_t(i)] =
                    QStringLiteral("无法从地址识别机器人类型，请在告警设置中选择。");
                // Not retried, since a second attempt would meet the same address and setting.
                return;
            }
            HttpClient http;
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Stopping during the pause gives up the second attempt and keeps the first one's
                // error.
                if (attempt > 0 && wait_stopping(timings_.retry_delay_ms)) break;
                try {
                    // Built anew for each attempt because it carries the current time; the retry
                    // would otherwise send the time of the first.
                    const WebhookRequest request = webhook_request(
                        *kind, hook.url, hook.secret, text, QDateTime::currentMSecsSinceEpoch());
                    // Its result is not used: a reply counts as refused only if this throws, and
                    // is then retried like a network failure.
                    check_webhook_reply(
                        http.post(request.url, request.body, "application/json", options));
                    // Removes the first attempt's error, as an empty slot is what counts as
                    // success below.
                    errors[size_t(i)].clear();
                    break;
                } catch (const std::exception& e) {
                    errors[size_t(i)] = QString::fromUtf8(e.what());
                    if (stop_requested()) break;
                }
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    // Closing the program breaks requests off: that is no robot's failure.
    if (stop_requested()) return;
    for (int i = 0; i < config.hooks.size(); ++i) {
        const AlertHookConfig& hook = config.hooks[i];
        const QString name = hook_name(hook, resolve_webhook_kind(hook.kind, hook.url));
        // Network errors can quote the address they failed on, so they are blanked like the
        // message itself.
        const QString error = blank_secrets(errors[size_t(i)], secrets);
        if (results) {
            results->push_back(TestResult{name, error.isEmpty(), error});
        } else if (!error.isEmpty() && log_) {
            log_(QStringLiteral("告警消息未能发送到%1：%2").arg(name, error));
        }
    }
}

// Blocks its caller until every hook has answered or failed. The chosen events and the rate window
// do not apply, so it works even while all alerts are switched off.
std::vector<AlertService::TestResult> AlertService::send_test_message() {
    std::vector<TestResult> results;
    const AlertConfig config = store_.settings().alert_config(true);
    const QString text =
        QStringLiteral("【%1】告警测试消息\n收到这条消息，说明告警通知已配置成功。\n时间：%2")
            .arg(APP_NAME, now().toString(kTimeFormat));
    deliver(text, config, &results);
    return results;
}

// Counts the last 24 hours up to the given time, not a calendar day, with both ends included.
QString AlertService::daily_summary_text(const QDateTime& at) {
    const QString since = at.addSecs(-24 * 3600).toString(kTimeFormat);
    const QString until = at.toString(kTimeFormat);
    int published = 0;
    int failed = 0;
    QMap<QString, QPair<int, int>> per_account;  // sorted by name
    if (records_) {
        // The newest records (by when they were added); a day of any matrix is far fewer.
        for (const Json& r : records_->list_records(QString(), QString(), 10000, 5000)) {
            const QString created = json::get_string(r, "created_at");
            // Comparing text works because the format has a fixed width with the largest unit
            // first, so text order is time order. It relies on created_at being written in the
            // same form.
            if (created > until || created < since) continue;
            const QString status = json::get_string(r, "status");
            // Creates the entry on first sight, so an account whose records have some other status
            // is still listed, with zeros.
            auto& counts = per_account[json::get_string(r, "account_name")];
            if (status == QStringLiteral("成功")) {
                ++published;
                ++counts.first;
            } else if (status == QStringLiteral("失败")) {
                ++failed;
                ++counts.second;
            }
        }
    }
    // The first 16 characters hold the date, hour and minute, leaving out the seconds.
    QString text = QStringLiteral("统计时段：%1 至 %2\n发布成功：%3 条\n发布失败：%4 条")
                       .arg(since.left(16), until.left(16))
                       .arg(published)
                       .arg(failed);
    for (auto it = per_account.cbegin(); it != per_account.cend(); ++it) {
        text += QStringLiteral("\n%1：成功 %2，失败 %3")
                    .arg(it.key())
                    .arg(it.value().first)
                    .arg(it.value().second);
    }
    return text;
}

// Sends at most one summary per date, at the first check at or after the chosen hour. With an hour
// of 9, a program started at 15:00 still sends it that day.
void AlertService::check_summary() {
    const AlertConfig config = store_.settings().alert_config();
    if (config.hooks.isEmpty() || !config.events.contains(alert_kind_id(AlertKind::DailySummary))) {
        return;
    }
    const QDateTime at = now();
    const QString today = at.date().toString(Qt::ISODate);
    if (at.time().hour() < config.summary_hour) return;
    if (store_.settings().alert_summary_sent_on() == today) return;
    // Marked before sending: a summary that fails is logged once, not tried all day.
    store_.settings().set_alert_summary_sent_on(today);
    const QString text =
        QStringLiteral("【%1】%2\n%3")
            .arg(APP_NAME, alert_kind_label(AlertKind::DailySummary), daily_summary_text(at));
    // Sent directly, since this already runs on the worker thread. It takes no place in the queue
    // and the rate window does not apply to it.
    deliver(text, store_.settings().alert_config(true), nullptr);
}

}  // namespace chenglan
