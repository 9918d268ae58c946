#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "services/alerts/alert_sink.h"
#include "services/config/settings_book.h"

class QThread;

namespace chenglan {

class JsonStore;
class PublishRecordStore;
struct ProxyEndpoint;

enum class AlertKind { LoginExpired, ProxyFailed, TaskFailed, WorkerExited, DailySummary };

const QList<AlertKind>& alert_kinds();
QString alert_kind_id(AlertKind kind);     // the settings' event ids
QString alert_kind_label(AlertKind kind);  // the settings box's check boxes

struct AlertTimings {
    int request_timeout_ms = 8000;  // one attempt, connection included
    int retry_delay_ms = 2000;      // before the one retry
    int rate_window_s = 600;        // one message per event kind and account within this
    int summary_check_ms = 30000;   // how often the daily summary's hour is looked for
    int max_pending = 50;           // messages waiting beyond this are dropped
};

// The operator alerts: short texts to up to three team chat robots (alert settings of the
// store), from one background thread, so that no caller ever waits for a robot. Each message
// gets one attempt and at most one retry within the time-out; a message that still fails is
// logged once and dropped. The same event kind for the same account is sent at most once per
// rate window. Known secrets (robot addresses and signing secrets, proxy passwords, AI keys)
// are blanked out of every text before it leaves. Thread-safe.
class AlertService : public AlertSink {
  public:
    // Called on the delivery thread.
    using Log = std::function<void(const QString&)>;
    using Now = std::function<QDateTime()>;

    // `records` (may be null: no summary) must outlive the service.
    AlertService(JsonStore& store, PublishRecordStore* records, Log log, AlertTimings timings = {},
                 Now now = {});
    // Ends the thread: a request under way is abandoned, waiting messages are dropped.
    ~AlertService() override;
    AlertService(const AlertService&) = delete;
    AlertService& operator=(const AlertService&) = delete;

    // A worker's end that is its process dying, or a login found expired during a run, is sent
    // as that kind when it is switched on, else as a task ending "异常".
    void task_ended_abnormally(const QString& account, const QString& task, const QString& stage,
                               const QString& reason) override;
    // The pre-run check (or anything else) found the account's login expired.
    void login_expired(const QString& account, const QString& detail);
    // A proxy test failed; sent only when an account runs behind that proxy.
    void proxy_test_failed(const ProxyEndpoint& proxy, const QString& reason);

    struct TestResult {
        QString hook;  // e.g. "飞书（open.feishu.cn）"
        bool ok = false;
        QString error;
    };
    // Sends a test message to every saved hook on the calling thread (the settings box's own
    // thread), whatever the event switches say; empty when no hook is saved.
    std::vector<TestResult> send_test_message();

    // The daily summary: published and failed rows of the 24 hours before `now`, per account.
    QString daily_summary_text(const QDateTime& now);

    // Tests: true once nothing waits or is being sent.
    bool wait_idle(int timeout_ms);

  private:
    struct Pending {
        QString text;
    };
    void enqueue(AlertKind kind, std::optional<AlertKind> fallback, const QString& subject,
                 const QString& body);
    void run();
    void check_summary();
    // Every hook of `config`; one retry each. Failures go to `results` (test) or the log.
    void deliver(const QString& text, const AlertConfig& config, std::vector<TestResult>* results);
    bool wait_stopping(int ms);
    QStringList known_secrets(const AlertConfig& config) const;
    QDateTime now() const;

    JsonStore& store_;
    PublishRecordStore* records_;
    Log log_;
    AlertTimings timings_;
    Now now_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Pending> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    bool overflow_logged_ = false;
    QHash<QString, QDateTime> last_sent_;  // "{kind}\x1F{subject}"
    QThread* thread_ = nullptr;
};

}  // namespace chenglan
