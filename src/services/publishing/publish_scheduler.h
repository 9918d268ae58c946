#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "legacy_xhs_v214/publish_page_driver.h"
#include "net/devtools/browser.h"
#include "publish_records/failure_evidence.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "services/publishing/creator_checks.h"
#include "services/publishing/publish_progress_store.h"
#include "services/tasks/publish_timing.h"
#include "support/clock.h"
#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

class PublishRecordStore;
class CloudVideoClient;
struct AccountRunPlan;

// The creator site asked for a login in the middle of a publish run.
class CreatorLoginRequired : public Error {
  public:
    CreatorLoginRequired();
};

// The window's two flags for one worker. Level state: set before the run starts, they still count.
struct RunFlags {
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
};

// Time limits of one run; tests shorten them, the product uses the defaults.
// The creator site renders its pages by script, late: pages are read repeatedly while they
// render and reloaded only when they have plainly stopped changing.
struct PublishTimings {
    int verify_timeout_s = 45;
    int works_read_period_ms = 400;         // between two reads of the works page
    int works_unchanged_reload_ms = 3000;   // a rendered list unchanged this long is reloaded
    int works_loading_reload_ms = 15000;    // a page still loading this long is reloaded
    int publish_page_timeout_ms = 20000;    // the login check's wait for the publish page
    int page_read_period_ms = 250;          // between two looks at the publish page
    int flag_poll_ms = 200;
};

// Seams of a publish run; the worker fills in the browser launch, tests also shorten the waits.
struct PublishSchedulerHooks {
    // Launches and attaches the account's Chrome (publish_browser_opener).
    std::function<devtools::Browser(const Account&, bool headless)> open_browser;
    // Closes every Chrome of a profile; used by stop() for the profiles still active.
    std::function<void(const QString& profile_dir)> close_profile;
    // Every prescribed wait of the run and of the publish-page driver.
    Clock waits = Clock::real();
    PublishTimings timings;
    // Wall clock in seconds since the epoch (submission times).
    std::function<double()> wall_now;
    // The interval wait drawn from a range; default uniform with both ends included.
    std::function<int(int lower, int upper)> draw_seconds;
    // Cloud downloads; default a client on the vendor's service.
    std::shared_ptr<CloudVideoClient> cloud;
};

// One account's share of one workbook, as a run is asked to publish it.
struct AccountRunRequest {
    Account account;
    QString task_path;
    bool headless = true;
    bool dry_run = true;
    std::optional<int> max_items;  // rows per interval turn; none: all
    int daily_limit = 5;
    int published_today = 0;
    std::optional<QList<TaskRow>> task_rows;  // none: read from the workbook
    Json task_settings = Json::object();
};

// Publishes one account's share of one task workbook in the account's own Chrome: login check,
// the rows one by one through the publish-page driver, a check on the works page after every
// submission, a record per attempt, progress, interval waits and daily limits.
class PublishScheduler {
  public:
    using Log = std::function<void(const QString&)>;
    using Progress = std::function<void(const QString& task_file, int completed, int total)>;
    using OpenBrowser = std::function<devtools::Browser(const Account&, bool headless)>;
    using Hooks = PublishSchedulerHooks;


    PublishScheduler(QString app_dir, PublishProgressStore& store, Log log,
                     Progress progress = {}, Hooks hooks = {});
    ~PublishScheduler();
    PublishScheduler(const PublishScheduler&) = delete;
    PublishScheduler& operator=(const PublishScheduler&) = delete;

    // Safeguards of every row; the operator may switch each off in the settings.
    struct Safeguards {
        bool failure_evidence = true;  // a failed row leaves its screenshot, page and log
        bool identity_pinning = true;  // the logged-in account is checked before each row
    };
    void set_safeguards(Safeguards safeguards) { safeguards_ = safeguards; }

    // The window's flags replace the scheduler's own.
    void set_flags(std::shared_ptr<RunFlags> flags) { flags_ = std::move(flags); }
    RunFlags& flags() { return *flags_; }

    std::vector<Json> run(const QList<Account>& accounts, const QString& task_dir, int max_workers,
                          bool headless, bool dry_run, std::optional<int> max_items,
                          int daily_limit = 5, int published_today = 0,
                          const QString& task_path = QString(),
                          const std::optional<QList<TaskRow>>& task_rows = std::nullopt,
                          const Json& task_settings = Json::object());

    Json _run_account(const AccountRunRequest& request);

    void wait_if_paused();
    bool _wait_publish_interval(const QString& account_name, int seconds,
                                const PublishInterval& range);
    std::pair<bool, WorksSnapshot> _verify_recent_creator_work(const devtools::Tab& page,
                                                               double submitted_after,
                                                               const QString& previous_marker,
                                                               int timeout_s);
    // The works page's first non-pinned work before anything is submitted; an empty snapshot
    // when the list does not render in time.
    WorksSnapshot _read_works_baseline(const devtools::Tab& page);
    // Sets the stop flag and closes the Chrome of every profile still driven. Never fails.
    void stop();

    void _report_progress(const QString& task_path, const QSet<int>& completed, int total);
    // The new record's id; 0 when it could not be written.
    qint64 _record_publish_result(const QString& task_path, const Account& account, int row_index,
                                  const QString& media_path, const QString& status,
                                  const Json& failure_report);
    // The account number the creator home shows in this tab now; "" when it cannot be read.
    QString _logged_in_xhs_id(const devtools::Tab& page);

    // What the works page shows of its first non-pinned work; an empty snapshot when unreadable.
    static WorksSnapshot works_snapshot_from_text(const QString& body_text);

    std::set<QString> active_profiles() const;

  private:
    struct RowRun;
    // The run's result when it ends before its browser opens (nothing to publish, today's limit);
    // a real run reports its progress first.
    std::optional<Json> _end_before_browser(const AccountRunRequest& request,
                                            const AccountRunPlan& plan, const QSet<int>& completed,
                                            Json result);
    // The plan's rows, one after another; true when today's limit ended them.
    bool _publish_rows(RowRun& run);
    // Publishes the row at `position` of the plan's rows and verifies it; false when the run
    // ends with it (a failure, a stop).
    bool _publish_row(RowRun& run, int position);
    // Whether the records hold a success for this row and media: a run that ended before its
    // progress was saved (a crash, a killed worker) leaves only that behind.
    bool _published_before(const RowRun& run, int position, int row_index);
    void _remove_published_source(const RowRun& run, int row_index, const QString& media,
                                  const QString& source_media);
    QString _resolve_cloud_media(const Account& account, int row_number, int row_index,
                                 const TaskRow& row, const Json& settings);
    static std::optional<Json> _cloud_item_for_row(const Json& settings, int row_index,
                                                   const QString& media_path);
    // Waits until the publish page shows either a login page or its upload entry; true when
    // the creator site asks for a login.
    bool _publish_page_requires_login(const devtools::Tab& page);
    void add_profile(const QString& profile);
    void remove_profile(const QString& profile);
    bool stopped() const { return flags_->stop.load(); }
    // A failed row's page, taken before anything touches it again (none with evidence off),
    // and its evidence saved under the record once its last log line is written.
    std::optional<failure_evidence::PageCapture> _capture_scene(const devtools::Tab& page);
    void _save_scene(qint64 record_id, const std::optional<failure_evidence::PageCapture>& scene,
                     const Json& report);

    QString app_dir_;
    PublishProgressStore& store_;
    Log log_;
    Progress progress_;
    Hooks hooks_;
    std::shared_ptr<RunFlags> flags_;
    mutable std::recursive_mutex profiles_mutex_;
    std::set<QString> active_profiles_;
    std::unique_ptr<PublishRecordStore> publish_record_store_;
    // Whether the current row's verifications ever saw the works list rendered (for the log).
    bool works_page_rendered_ = false;
    Safeguards safeguards_;
    std::mutex recent_mutex_;
    QStringList recent_log_;  // the last lines of the run, with their times
};

}  // namespace chenglan
