/*
 * Publishes the rows of an account's task workbook through that account's own Chrome and counts a
 * row as published once the creator site's works page shows the new work. run builds a request per
 * account; _run_account plans it, opens the browser, checks the login, notes the newest work and
 * hands a RowRun to _publish_rows. That calls _publish_row for one row after another until the
 * plan, a stop or a failure ends the loop. A success goes into the publish records first and into
 * the progress store second. Pause and stop are shared flags, polled between steps and during
 * waits.
 */
#include "services/publishing/publish_scheduler.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <algorithm>
#include <thread>

#include "product/app_constants.h"
#include "product/pages.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/identity.h"
#include "services/browser/profile_browser.h"
#include "services/cloud/cloud_video_client.h"
#include "services/publishing/account_run_plan.h"
#include "services/publishing/failure_capture.h"
#include "services/tasks/task_service.h"
#include "support/text.h"

namespace chenglan {

namespace {

const QString kStatusSuccess = QStringLiteral("成功");
const QString kStatusFailure = QStringLiteral("失败");
const QString kRecordsFile = QStringLiteral("publish_records.db");

// The last dot of the file name counts and the dot is kept: "a/Clip.MP4" gives ".mp4". Dots in
// folder names are ignored, so "v1.2/clip" gives an empty suffix.
QString suffix_of(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

// A folder counts as images whatever its name is. The answer picks the driver call for the row and
// the media type written to its record.
bool is_image_media(const QString& path) {
    return QFileInfo(path).isDir() || IMAGE_EXTENSIONS.contains(suffix_of(path));
}

// Guards the deletion after publishing: the path must be an existing file with a video suffix, so
// image files and image folders are left in place.
bool is_video_file(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && VIDEO_EXTENSIONS.contains(suffix_of(path));
}

// Trailing separators are cut first because QFileInfo gives an empty name for a path that ends in
// one: "/a/photos/" yields "photos". The loop stops at one character, so "/" is not cut down to
// nothing.
QString file_name_of(const QString& path) {
    if (path.isEmpty()) return QString();
    QString p = path;
    while (p.size() > 1 && (p.endsWith(QLatin1Char('/')) || p.endsWith(QLatin1Char('\\'))))
        p.chop(1);
    return QFileInfo(p).fileName();
}

// Brings two spellings of a path to one form for comparison: "/a/x/../c.mp4" becomes "/a/c.mp4".
// Symbolic links are not resolved.
QString absolute_path(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// A report that is not an object is replaced by an empty one, so that the two keys can be set.
Json failure_with_row(Json report, int row_number, const QString& media) {
    if (!report.is_object()) report = Json::object();
    report["row"] = row_number;
    report["media"] = json::str(media);
    return report;
}

// "【account】" prefix of every log line of a run.
QString tag(const QString& account) { return QStringLiteral("【%1】").arg(account); }

}  // namespace

// A type of its own lets the worker name this kind in its failure report, apart from other errors.
CreatorLoginRequired::CreatorLoginRequired()
    : Error(QStringLiteral("账号登录已失效，请重新扫码登录。")) {}

// Empty hooks for the clock, the random interval and closing a profile get their real versions
// here. open_browser gets none, and _run_account throws if it is still empty; the cloud client is
// created when a row first needs it.
PublishScheduler::PublishScheduler(QString app_dir, PublishProgressStore& store, Log log,
                                   Progress progress, Hooks hooks)
    : app_dir_(std::move(app_dir)),
      store_(store),
      log_(std::move(log)),
      progress_(std::move(progress)),
      hooks_(std::move(hooks)),
      flags_(std::make_shared<RunFlags>()) {
    // Every line also goes to the run's recent lines, which a failed row's evidence keeps.
    log_ = [this, sink = std::move(log_)](const QString& line) {
        {
            std::lock_guard<std::mutex> lock(recent_mutex_);
            recent_log_.append(
                QDateTime::currentDateTime().toString(QStringLiteral("[HH:mm:ss] ")) + line);
            // One line is added per call, so removing one is enough to hold the list at its limit.
            if (recent_log_.size() > failure_evidence::LOG_LINES) recent_log_.removeFirst();
        }
        // Called after the lock is released: a slow sink does not hold up other threads, and a
        // sink that logs again does not block on the mutex.
        if (sink) sink(line);
    };
    if (!hooks_.wall_now) {
        hooks_.wall_now = [] { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    }
    if (!hooks_.draw_seconds) {
        hooks_.draw_seconds = [](int lower, int upper) {
            // bounded excludes its upper end, hence the plus one: for 60 to 90 the draw can be 90.
            // It also needs a non-empty range, so equal or reversed limits return the lower one.
            if (upper <= lower) return lower;
            return QRandomGenerator::global()->bounded(lower, upper + 1);
        };
    }
    if (!hooks_.close_profile) {
        hooks_.close_profile = [](const QString& profile) { profile_browser::close_profile_chrome(profile); };
    }
    try {
        // If this fails the pointer stays null, and the methods that read or write records try to
        // open the database again when they need it.
        publish_record_store_ = std::make_unique<PublishRecordStore>(
            QDir(app_dir_).filePath(QStringLiteral("assets/") + kRecordsFile));
    } catch (const std::exception& e) {
        // Every record of the run will report this; publishing itself goes on.
        log_(QStringLiteral("发布记录数据库无法打开：%1").arg(QString::fromUtf8(e.what())));
    }
}

PublishScheduler::~PublishScheduler() = default;

// Returns a copy, so stop can walk the profiles without holding the lock while a run removes its
// own.
std::set<QString> PublishScheduler::active_profiles() const {
    std::lock_guard<std::recursive_mutex> lock(profiles_mutex_);
    return active_profiles_;
}

void PublishScheduler::add_profile(const QString& profile) {
    std::lock_guard<std::recursive_mutex> lock(profiles_mutex_);
    active_profiles_.insert(profile);
}

void PublishScheduler::remove_profile(const QString& profile) {
    std::lock_guard<std::recursive_mutex> lock(profiles_mutex_);
    active_profiles_.erase(profile);
}

// The flag is set before any Chrome is closed, so a page call that fails because its browser has
// gone finds the run already marked as stopped.
void PublishScheduler::stop() {
    flags_->stop.store(true);
    for (const QString& profile : active_profiles()) {
        try {
            hooks_.close_profile(profile);
        } catch (...) {
            // Stopping must never fail; a Chrome that would not close is ended with the worker.
        }
    }
}

// Returns on a resume as well as on a stop without saying which, so the caller has to check
// stopped() next. It is called between rows; a row already under way is not held by a pause.
void PublishScheduler::wait_if_paused() {
    while (flags_->pause.load() && !flags_->stop.load()) {
        hooks_.waits.sleep_ms(hooks_.timings.flag_poll_ms);
    }
}

// Returns false when the run was stopped. The wait is cut into slices of at most flag_poll_ms, so
// a stop is noticed within about one slice. A pause does not lengthen it: the time runs on, and
// the pause takes hold before the next row.
bool PublishScheduler::_wait_publish_interval(const QString& account_name, int seconds,
                                              const PublishInterval& range) {
    log_(tag(account_name) + QStringLiteral("等待 %1 秒后发布下一条（间隔 %2-%3 秒）")
                                 .arg(seconds)
                                 .arg(range.lower)
                                 .arg(range.upper));
    const qint64 end = hooks_.waits.now_ms() + qint64(std::max(0, seconds)) * 1000;
    while (true) {
        if (stopped()) return false;
        const qint64 left = end - hooks_.waits.now_ms();
        if (left <= 0) return !stopped();
        hooks_.waits.sleep_ms(int(std::min<qint64>(left, hooks_.timings.flag_poll_ms)));
    }
}

WorksSnapshot PublishScheduler::works_snapshot_from_text(const QString& body_text) {
    WorksSnapshot snapshot;
    snapshot.marker = creator_latest_work_marker(body_text);
    if (snapshot.marker.isEmpty()) return snapshot;
    // The first bar separates date and title, so a title with bars of its own stays whole: "D|a|b"
    // becomes the label "a|b（D）".
    const int bar = snapshot.marker.indexOf(QLatin1Char('|'));
    if (bar < 0) {
        snapshot.label = snapshot.marker;
    } else {
        snapshot.label = QStringLiteral("%1（%2）")
                             .arg(snapshot.marker.mid(bar + 1), snapshot.marker.left(bar));
    }
    return snapshot;
}

namespace {

// The works page has rendered its list: a works-count line or a dated work, and no loading text.
bool works_list_rendered(const QString& body) {
    if (body.trimmed().isEmpty() || is_loading_text(body)) return false;
    // Spaces around the number are optional. A count line alone is enough, so a list with "共 0
    // 个作品" counts as rendered although it has no dated work.
    static const QRegularExpression count(QStringLiteral("共\\s*\\d+\\s*个作品"));
    return count.match(body).hasMatch() || !creator_latest_work_marker(body).isEmpty();
}

}  // namespace

// The works page fills its list by script some time after it loads, and a new work shows up
// there only after a while. So the page is read every few hundred milliseconds while it renders,
// never judged while it still loads, and reloaded only when the rendered list has stood still
// for several seconds or the page has hung in loading.
std::pair<bool, WorksSnapshot> PublishScheduler::_verify_recent_creator_work(
    const devtools::Tab& page, double submitted_after, const QString& previous_marker,
    int timeout_s) {
    devtools::Tab tab(page);
    const PublishTimings& t = hooks_.timings;
    WorksSnapshot last;
    // The deadline is tested after a read, so even a timeout of 0 gives the page one look.
    const qint64 deadline = hooks_.waits.now_ms() + qint64(std::max(0, timeout_s)) * 1000;
    bool load = true;
    qint64 loaded_at = 0;
    qint64 changed_at = 0;
    QString last_text;
    while (true) {
        try {
            if (load) {
                // Cleared before the navigation; if that throws, the handler sets it again and the
                // next pass reloads.
                load = false;
                tab.navigate(pages::CREATOR_MANAGE_URL());
                // Both clocks start again with a fresh load, and the old text is forgotten so that
                // it cannot make the new page look unchanged.
                loaded_at = changed_at = hooks_.waits.now_ms();
                last_text.clear();
            }
            const QString text = tab_body_text(tab);
            if (text != last_text) {
                last_text = text;
                changed_at = hooks_.waits.now_ms();
            }
            if (works_list_rendered(text)) {
                // Stays set across both checks of a row, so _publish_row can tell a list without
                // the new work from a list that never appeared.
                works_page_rendered_ = true;
                last = works_snapshot_from_text(text);
                if (creator_snapshot_is_recent(last, submitted_after, previous_marker)) {
                    return {true, last};
                }
                const qint64 now = hooks_.waits.now_ms();
                // Two reasons to reload: the text has not changed for works_unchanged_reload_ms,
                // or the page is older than works_loading_reload_ms even though its text keeps
                // changing.
                load = now - changed_at >= t.works_unchanged_reload_ms ||
                       now - loaded_at >= t.works_loading_reload_ms;
            } else {
                // Without a list the age of the page alone decides, so a page that is slow but
                // still loading is not cut off by the shorter wait for an unchanged list.
                load = hooks_.waits.now_ms() - loaded_at >= t.works_loading_reload_ms;
            }
        } catch (const std::exception&) {
            // A stopped run's Chrome is closed by the window: nothing will be readable any more.
            if (stopped()) return {false, last};
            // A page that failed to load or to answer is loaded afresh.
            load = true;
        }
        const qint64 left = deadline - hooks_.waits.now_ms();
        if (left <= 0) return {false, last};
        // The last sleep is shortened to the time left, which allows one final read at the
        // deadline.
        hooks_.waits.sleep_ms(int(std::min<qint64>(left, t.works_read_period_ms)));
    }
}

// Best effort: a timeout, a stop or a page error gives an empty snapshot and the run goes on. The
// marker found becomes the one the first verification must differ from. Taken from a half-filled
// list it could name a lower work, and the real top one might then pass for new.
WorksSnapshot PublishScheduler::_read_works_baseline(const devtools::Tab& page) {
    devtools::Tab tab(page);
    const PublishTimings& t = hooks_.timings;
    const qint64 deadline = hooks_.waits.now_ms() + t.works_loading_reload_ms;
    QString previous;
    try {
        tab.navigate(pages::CREATOR_MANAGE_URL());
        // Rendered, and the same on two reads in a row: the list has settled.
        while (!stopped() && hooks_.waits.now_ms() < deadline) {
            const QString text = tab_body_text(tab);
            // On the first pass previous is empty and a rendered text is not, so at least two
            // reads are needed.
            if (works_list_rendered(text) && text == previous)
                return works_snapshot_from_text(text);
            previous = text;
            hooks_.waits.sleep_ms(t.works_read_period_ms);
        }
    } catch (const std::exception&) {
        // Unreadable: the first row is then judged by its submission time alone.
    }
    return WorksSnapshot();
}

// True means a login page; false means an upload entry was found, the run was stopped, or another
// page has rendered. It throws when the page is still blank or loading at the deadline, which
// keeps a slow connection from being reported as a lost login.
bool PublishScheduler::_publish_page_requires_login(const devtools::Tab& page) {
    const PublishTimings& t = hooks_.timings;
    const qint64 deadline = hooks_.waits.now_ms() + t.publish_page_timeout_ms;
    QString body;
    while (true) {
        QString url;
        // Emptied on each look, so the verdict after the loop rests on the last read. If that read
        // failed, the page counts as not loaded instead of being judged by older text.
        body.clear();
        try {
            url = page.url();
            body = tab_body_text(page);
        } catch (const std::exception&) {
            // Between documents (a redirect by script): look again.
        }
        if (creator_login_required(url, body)) return true;
        // A stopped run's Chrome is closed by the window; the rows then end before they start.
        if (stopped()) return false;
        for (const QString& locator : Main::upload_entry_locators()) {
            try {
                if (page.find(locator, 0)) return false;
            } catch (const std::exception&) {
                // A failed look-up is no match; the next look may find the entry.
            }
        }
        if (hooks_.waits.now_ms() >= deadline) break;
        hooks_.waits.sleep_ms(t.page_read_period_ms);
    }
    // A rendered page without an upload entry is no login page: the driver names what is missing.
    if (!body.trimmed().isEmpty() && !is_loading_text(body)) return false;
    throw Error(QStringLiteral("小红书发布页面 %1 秒内没有加载完成，请检查网络或代理连接后重试。")
                    .arg(t.publish_page_timeout_ms / 1000));
}

// Sends the whole completed set, not the change. A QSet has no order, so the indices are sorted
// first; the key is the file name without its folder, as when the progress was read.
void PublishScheduler::_report_progress(const QString& task_path, const QSet<int>& completed,
                                        int total) {
    QList<int> sorted = completed.values();
    std::sort(sorted.begin(), sorted.end());
    const QString task_file = QFileInfo(task_path).fileName();
    store_.set_task_progress(task_file, sorted, total);
    if (progress_) progress_(task_file, int(sorted.size()), total);
}

// Returns the id of the new record, or 0 when none could be written; _save_scene then keeps no
// evidence. Standard exceptions stay inside: this also runs in _publish_row's exception handler,
// and a database error must not turn a published row into a failed one.
qint64 PublishScheduler::_record_publish_result(const QString& task_path, const Account& account,
                                                int row_index, const QString& media_path,
                                                const QString& status, const Json& failure_report) {
    try {
        if (!publish_record_store_) {
            publish_record_store_ = std::make_unique<PublishRecordStore>(
                QDir(app_dir_).filePath(QStringLiteral("assets/") + kRecordsFile));
        }
        const QString type =
            is_image_media(media_path) ? QStringLiteral("本地图片") : QStringLiteral("本地视频");
        return publish_record_store_->add(
            QFileInfo(task_path).completeBaseName(),
            PublishRecordStore::resolve_task_path(task_path), account.name, row_index, media_path,
            type, status, json::get_string(failure_report, "stage"),
            json::get_string(failure_report, "reason"), json::get_string(failure_report, "advice"));
    } catch (const std::exception& e) {
        log_(tag(account.name) + QStringLiteral("发布已完成，但写入发布记录失败：") +
             QString::fromUtf8(e.what()));
    }
    return 0;
}

// Callers take the scene before they write the record, while the tab still shows the failure.
// Saving waits for _save_scene because the evidence is filed under the record's id.
std::optional<failure_evidence::PageCapture> PublishScheduler::_capture_scene(
    const devtools::Tab& page) {
    if (!safeguards_.failure_evidence) return std::nullopt;
    return capture_failed_page(page);
}

// Callers write the reason and advice to the log before this call, so those lines are part of the
// evidence. The lines are copied under the lock and saved outside it, so that writing files does
// not hold up logging.
void PublishScheduler::_save_scene(qint64 record_id,
                                   const std::optional<failure_evidence::PageCapture>& scene,
                                   const Json& report) {
    if (!scene || record_id <= 0) return;
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(recent_mutex_);
        lines = recent_log_;
    }
    failure_evidence::save(app_dir_, record_id, *scene, report, lines);
}

// Gives an empty string for a login page, a failed navigation, a stop or a timeout; the caller
// treats that as a mismatch. The tab is left on the creator home page when the row's driver
// receives it.
QString PublishScheduler::_logged_in_xhs_id(const devtools::Tab& page) {
    devtools::Tab tab(page);
    const PublishTimings& t = hooks_.timings;
    const qint64 deadline = hooks_.waits.now_ms() + t.works_loading_reload_ms;
    try {
        tab.navigate(pages::CREATOR_HOME_URL());
    } catch (const std::exception&) {
        return QString();
    }
    while (!stopped()) {
        TabText text;
        try {
            text = tab_text(tab);
        } catch (const std::exception&) {
            // Between documents: look again.
        }
        if (is_login_page_text(text.body)) return QString();
        if (!is_loading_text(text.body)) {
            const QString found = extract_identity(text.body, text.dom_candidates).xhs_id;
            if (!found.isEmpty()) return found;
        }
        if (hooks_.waits.now_ms() >= deadline) break;
        // Looked at often: this wait comes before every row.
        hooks_.waits.sleep_ms(std::min(100, t.page_read_period_ms));
    }
    return QString();
}

// Items are tried in list order and the first that fits by row index or by cache path wins.
// Missing or malformed settings give nullopt, like no match.
std::optional<Json> PublishScheduler::_cloud_item_for_row(const Json& settings, int row_index,
                                                          const QString& media_path) {
    if (!settings.is_object() || !settings.contains("cloud_items")) return std::nullopt;
    const Json& items = settings["cloud_items"];
    if (!items.is_array()) return std::nullopt;
    const QString media = media_path.trimmed().isEmpty() ? QString() : absolute_path(media_path);
    for (const Json& item : items) {
        if (!item.is_object()) continue;
        qint64 index = -1;
        if (item.contains("row_index") && json::as_whole_number(item["row_index"], &index) &&
            index == row_index) {
            return item;
        }
        // The path comparison needs an absolute cache path, as a relative one would depend on the
        // process's working folder.
        const QString cache = json::get_string(item, "cache_path").trimmed();
        if (!cache.isEmpty() && !media.isEmpty() && QDir::isAbsolutePath(cache) &&
            absolute_path(cache) == media) {
            return item;
        }
    }
    return std::nullopt;
}

QString PublishScheduler::_resolve_cloud_media(const Account& account, int row_number,
                                               int row_index, const TaskRow& row,
                                               const Json& settings) {
    const QString media = task_cell_text(row, MEDIA_PATH_HEADER).trimmed();
    const std::optional<Json> item = _cloud_item_for_row(settings, row_index, media);
    if (!item) throw Error(QStringLiteral("云端素材快照与任务表当前行不匹配，请重新生成该任务。"));
    const QString cache = json::get_string(*item, "cache_path").trimmed();
    // The published file is deleted afterwards: a path from the settings must lie in the cache.
    if (QDir::isAbsolutePath(cache)) CloudVideoClient::checked_cache_path(app_dir_, cache);
    // Without a cache path the row's own media cell is tried, an absolute cache path is tried
    // itself, and a relative one gives nothing, which leads to the download.
    const QString existing =
        cache.isEmpty() ? media : QDir::isAbsolutePath(cache) ? cache : QString();
    const QFileInfo info(existing);
    // An empty file is not accepted as cached media and is fetched again.
    if (!existing.isEmpty() && info.isFile() && info.size() > 0) return existing;
    if (!hooks_.cloud) hooks_.cloud = std::make_shared<CloudVideoClient>();
    const QString path =
        hooks_.cloud->ensure_cached(app_dir_, *item, [this] { return stopped(); });
    log_(tag(account.name) + QStringLiteral("第 %1 条云端素材下载完成：%2")
                                 .arg(row_number)
                                 .arg(file_name_of(path)));
    return path;
}

std::vector<Json> PublishScheduler::run(const QList<Account>& accounts, const QString& task_dir,
                                        int max_workers, bool headless, bool dry_run,
                                        std::optional<int> max_items, int daily_limit,
                                        int published_today, const QString& task_path,
                                        const std::optional<QList<TaskRow>>& task_rows,
                                        const Json& task_settings) {
    std::vector<AccountRunRequest> jobs;
    for (const Account& account : accounts) {
        // Without a task path each account has its own workbook: account "A" reads "A.xlsx" in the
        // task folder.
        const QString path = task_path.isEmpty()
                                 ? QDir(task_dir).filePath(account.name + QStringLiteral(".xlsx"))
                                 : task_path;
        if (!QFileInfo::exists(path)) {
            log_(tag(account.name) + QStringLiteral("未找到任务表：") + QFileInfo(path).fileName());
            // A missing workbook is logged and skipped, so there can be fewer results than
            // accounts, and an empty list when no workbook exists.
            continue;
        }
        AccountRunRequest request;
        request.account = account;
        request.task_path = path;
        request.headless = headless;
        request.dry_run = dry_run;
        request.max_items = max_items;
        request.daily_limit = daily_limit;
        request.published_today = published_today;
        request.task_rows = task_rows;
        request.task_settings = task_settings;
        jobs.push_back(std::move(request));
    }
    if (jobs.empty()) return {};
    // A single request runs on the calling thread, and its exception goes straight to the caller.
    if (jobs.size() == 1) return {_run_account(jobs[0])};
    // Several accounts at once (never from a worker): at most max_workers runs side by side,
    // results in the accounts' order, the first error raised after all have ended.
    std::vector<Json> results(jobs.size());
    std::vector<std::exception_ptr> errors(jobs.size());
    const std::size_t width = std::size_t(std::clamp(max_workers, 1, 24));
    // Works in batches: five requests with a width of two run as 2, 2 and 1, and a batch starts
    // when the slowest run of the one before has ended.
    for (std::size_t start = 0; start < jobs.size(); start += width) {
        std::vector<std::thread> threads;
        for (std::size_t i = start; i < std::min(jobs.size(), start + width); ++i) {
            // The index is captured by value because the loop moves on while the thread runs. Each
            // thread writes to its own slot, so the vectors need no lock.
            threads.emplace_back([&, i] {
                try {
                    results[i] = _run_account(jobs[i]);
                } catch (...) {
                    // An exception that left the thread function would end the whole process, so
                    // it is kept until the threads have been joined.
                    errors[i] = std::current_exception();
                }
            });
        }
        for (std::thread& t : threads) t.join();
    }
    for (const std::exception_ptr& e : errors) {
        // First means first in the order of the accounts, not in time; the results of the other
        // runs are not returned in that case.
        if (e) std::rethrow_exception(e);
    }
    return results;
}

// What a run carries from one row to the next.
struct PublishScheduler::RowRun {
    RowRun(const AccountRunRequest& run_request, const AccountRunPlan& run_plan,
           const Json& run_settings, devtools::Tab& tab, QSet<int> done, const Log& log,
           const Clock& waits)
        : request(run_request),
          plan(run_plan),
          settings(run_settings),
          page(tab),
          completed(std::move(done)),
          adapter(log),
          driver(waits) {}

    // These references point to the caller's request and to locals of _run_account, so a RowRun
    // must not outlive that call.
    const AccountRunRequest& request;
    const AccountRunPlan& plan;
    const Json& settings;
    devtools::Tab& page;
    // Begins with the rows finished in earlier runs and grows with each row published or found in
    // the records.
    QSet<int> completed;
    LegacyAdapter adapter;
    Main driver;
    Json driver_task = Json::object();
    int success = 0;
    int failed = 0;
    int turn_success = 0;
    // Null as long as no row has failed; otherwise it becomes the "error" entry of the result.
    Json last_failure;
    // Marker of the newest work known so far: the baseline at first, then the last confirmed work.
    // The next row's work has to differ from it.
    QString last_marker;
};

// Planned ends such as a reached limit, and failed rows, come back as a result with extra keys. A
// lost login, a timing error or a browser that will not start is thrown instead, so no result
// exists then.
Json PublishScheduler::_run_account(const AccountRunRequest& request) {
    const Account& account = request.account;
    const QString name = account.name;
    const QString t = tag(name);
    const QString& task_path = request.task_path;

    Json result = Json::object();
    result["account"] = json::str(name);
    result["success"] = 0;
    result["failed"] = 0;

    AccountRunFacts facts;
    facts.account_name = name;
    // Rows handed over by the caller take precedence, even an empty list; the workbook is read
    // just when none were given.
    facts.rows =
        request.task_rows ? *request.task_rows : TaskService(app_dir_).read_task(task_path);
    facts.settings = request.task_settings.is_object() ? request.task_settings : Json::object();
    facts.dry_run = request.dry_run;
    facts.max_items = request.max_items;
    facts.daily_limit = request.daily_limit;
    facts.published_today = request.published_today;
    const TaskProgress stored =
        store_.task_progress(QFileInfo(task_path).fileName(), task_rows_total(facts.rows));
    facts.completed = QSet<int>(stored.completed.begin(), stored.completed.end());
    facts.now = QDateTime::currentDateTime();
    const AccountRunPlan plan = plan_account_run(facts);

    if (std::optional<Json> ended = _end_before_browser(request, plan, facts.completed, result)) {
        return *ended;
    }

    // The account's own Chrome on the publish page; closed on every way out.
    log_(t + QStringLiteral("启动账号会话，分配任务 %1 条").arg(plan.assigned.size()));
    log_(t + QStringLiteral("正在连接独立浏览器（端口 %1，%2模式）")
                 .arg(account.port)
                 .arg(request.headless ? QStringLiteral("无窗口") : QStringLiteral("可视")));
    if (!hooks_.open_browser) throw Error(QStringLiteral("发布浏览器未配置。"));
    devtools::Browser browser = hooks_.open_browser(account, request.headless);
    // From here on stop() can find this profile and close its Chrome while the run is inside a
    // page call.
    add_profile(account.profile_dir);
    bool browser_open = true;
    auto close_browser = [&] {
        // Closing is asked for explicitly on several paths and again by the guard below; the flag
        // makes every call after the first do nothing.
        if (!browser_open) return;
        browser_open = false;
        try {
            browser.quit();
        } catch (const std::exception&) {
            // When the DevTools connection no longer answers, Chrome is closed by its profile
            // folder. Errors are swallowed because the guard's destructor may run while another
            // exception is unwinding, where a second one would end the process.
            try {
                hooks_.close_profile(account.profile_dir);
            } catch (...) {
                // A Chrome that would not close is ended with the worker process.
            }
        }
        remove_profile(account.profile_dir);
    };
    // Declared after the browser and the lambda, so it is destroyed before them and can still use
    // both.
    struct CloseOnExit {
        std::function<void()> close;
        ~CloseOnExit() { close(); }
    } close_on_exit{close_browser};

    std::vector<devtools::Tab> tabs = browser.tabs();
    devtools::Tab page = tabs.empty() ? browser.new_tab() : tabs.back();
    log_(t + QStringLiteral("浏览器连接成功，正在打开小红书发布页面"));
    page.navigate(pages::CREATOR_PUBLISH_URL());
    log_(t + QStringLiteral("发布页面已打开"));

    // Still logged in? Asked once the page has rendered enough to tell.
    if (_publish_page_requires_login(page)) {
        close_browser();
        throw CreatorLoginRequired();
    }
    // Done before the safety test ends the run, so a dry run refreshes the account's login status
    // too.
    Account verified = account;
    verified.status = QStringLiteral("登录正常");
    verified.status_detail = QStringLiteral("发布任务已验证创作者中心登录正常");
    store_.upsert_account(verified, QString());

    if (plan.start == AccountRunStart::SafetyTest) {
        // The title is for the log alone; if it cannot be read it stays empty and the test still
        // passes.
        QString title;
        try {
            title = page.title();
        } catch (const std::exception&) {
        }
        close_browser();
        log_(t + QStringLiteral("安全测试通过：已打开发布页（%1）").arg(title));
        result["dry_run"] = true;
        return result;
    }

    // The works list as it stands before the first submission: a work already on top (an
    // earlier run's, published a minute ago) must not pass for this run's first.
    const WorksSnapshot baseline = _read_works_baseline(page);
    // An empty marker means that nothing could be read, unlike EMPTY_WORKS_MARKER, which stands
    // for a list that was read and holds no work.
    if (baseline.marker.isEmpty()) {
        log_(t + QStringLiteral("登录验证通过；作品列表暂未读取到，每条提交后读取第一条非置顶作品"
                                "并按提交时间核验"));
    } else {
        log_(t + QStringLiteral("登录验证通过；作品列表当前第一条非置顶作品为“%1”，每条提交后读取"
                                "第一条非置顶作品进行核验")
                     .arg(baseline.marker == EMPTY_WORKS_MARKER ? QStringLiteral("暂无作品")
                                                                : baseline.label));
    }
    RowRun run(request, plan, facts.settings, page, facts.completed, log_, hooks_.waits);
    run.last_marker = baseline.marker;
    run.driver_task["小红书昵称"] = json::str(name);
    const bool limit_reached = _publish_rows(run);

    close_browser();
    result["success"] = run.success;
    result["failed"] = run.failed;
    if (limit_reached) {
        result["daily_limit_reached"] = true;
        // Counts earlier runs of the day as well: 3 published before and 2 now give 5.
        result["published_today"] = plan.published_today + run.success;
        result["daily_limit"] = plan.daily_limit;
    }
    // Can stand beside successes: two rows published and the third failed gives success 2, failed
    // 1 and the third row's report.
    if (!run.last_failure.is_null()) result["error"] = run.last_failure;
    return result;
}

// Returns the finished result when no browser is needed, or nullopt to go on. The result is taken
// by value, so keys set here do not reach the caller's own copy.
std::optional<Json> PublishScheduler::_end_before_browser(const AccountRunRequest& request,
                                                          const AccountRunPlan& plan,
                                                          const QSet<int>& completed, Json result) {
    const QString t = tag(request.account.name);
    switch (plan.start) {
        case AccountRunStart::NoRows:
            return result;
        case AccountRunStart::NoAssignedRows:
            log_(t + QStringLiteral("任务表中没有分配给该账号的内容"));
            result["no_assigned_rows"] = true;
            return result;
        case AccountRunStart::SafetyTest:
            // A safety test reports no progress, so it leaves the stored state of the task
            // untouched.
            break;
        case AccountRunStart::AlreadyCompleted:
        case AccountRunStart::DailyLimitReached:
        case AccountRunStart::Publish:
            // Sent even when nothing will be published, so the store receives the current total
            // along with the completed rows.
            _report_progress(request.task_path, completed, plan.total);
            break;
    }
    if (plan.start == AccountRunStart::AlreadyCompleted) {
        log_(t + QStringLiteral("任务已全部发布，无未发内容"));
        result["already_completed"] = true;
        return result;
    }
    if (plan.start == AccountRunStart::DailyLimitReached) {
        log_(t +
             QStringLiteral(
                 "本任务今日已发布 %1 条，已达到本任务每天 %2 条上限，今天不再执行本任务剩余内容")
                 .arg(plan.published_today)
                 .arg(plan.daily_limit));
        result["daily_limit_reached"] = true;
        result["published_today"] = plan.published_today;
        result["daily_limit"] = plan.daily_limit;
        return result;
    }
    // Thrown after the early ends above, so faulty timing settings do not hide that a task is
    // already complete or has reached its daily limit.
    if (plan.timing_failure) std::rethrow_exception(plan.timing_failure);
    if (!plan.publish_times.isEmpty()) {
        log_(t + QStringLiteral("已按基于时刻规则生成 %1 个定时发布时刻；首条 %2，末条 %3")
                     .arg(plan.publish_times.size())
                     .arg(plan.publish_times.first(), plan.publish_times.last()));
    }
    return std::nullopt;
}

// Returns true when the daily limit ended the loop, and false when the rows ran out, the turn was
// over, a row failed or the run was stopped.
bool PublishScheduler::_publish_rows(RowRun& run) {
    const AccountRunPlan& plan = run.plan;
    const QString& name = run.request.account.name;
    const QString t = tag(name);
    bool limit_reached = false;
    for (int position : plan.order) {
        // The position finds the row in the plan; the index identifies it in the progress, the
        // records and the cloud items. Messages show the index plus one.
        const int index = task_row_index(plan.rows[position], position);
        // A row whose index an earlier row of this run already published.
        if (run.completed.contains(index)) continue;
        // Checked before the limit and the pause: a row found in the records is added to the
        // progress without raising the success count or causing an interval wait.
        if (_published_before(run, position, index)) {
            run.completed.insert(index);
            _report_progress(run.request.task_path, run.completed, plan.total);
            log_(t +
                 QStringLiteral("第 %1 条在发布记录中已有成功记录，已补记进度并跳过，不会重复发布")
                     .arg(index + 1));
            continue;
        }
        // Tested ahead of the row too, so that a limit already used up by earlier runs lets
        // nothing further start.
        if (plan.limit_holds_next_row(run.success)) {
            limit_reached = true;
            log_(t + QStringLiteral(
                         "本任务今日累计已发布 %1 条，达到每天 %2 条上限，剩余内容明天可继续")
                         .arg(plan.published_today + run.success)
                         .arg(plan.daily_limit));
            break;
        }
        wait_if_paused();
        if (stopped()) break;
        // False stands for a stop as well as a failure, and either ends the run; the later rows
        // stay unpublished and can be taken up by another run.
        if (!_publish_row(run, position)) break;

        // The row just published is already in the completed set, so it is no longer counted as
        // pending.
        const int pending = plan.pending(run.completed);
        const AfterPublished next = plan.after_published(run.success, run.turn_success, pending);
        if (next.wait) {
            // Drawn afresh after each row, so the gaps within a run vary between the two limits.
            const int seconds = hooks_.draw_seconds(plan.interval.lower, plan.interval.upper);
            if (!_wait_publish_interval(name, seconds, plan.interval)) break;
        }
        if (next.daily_limit_reached) {
            limit_reached = true;
            log_(t + QStringLiteral("本任务今日累计已发布 %1 条，达到每天 %2 "
                                    "条上限，已自动停止本任务今天的剩余内容")
                         .arg(plan.published_today + run.success)
                         .arg(plan.daily_limit));
            break;
        }
        if (next.turn_over) {
            log_(t + QStringLiteral("本轮已发布 %1 条；剩余 %2 条，正在切换到下一个账号")
                         .arg(run.turn_success)
                         .arg(pending));
            break;
        }
    }
    return limit_reached;
}

// Catches rows whose success was recorded but is missing from the stored progress. It answers
// false when the records cannot be read, which lets the row go ahead on the strength of the
// progress alone.
bool PublishScheduler::_published_before(const RowRun& run, int position, int row_index) {
    const TaskRow& row = run.plan.rows[position];
    const QString media = task_cell_text(row, MEDIA_PATH_HEADER).trimmed();
    QStringList media_paths;
    if (!media.isEmpty()) media_paths.append(media);
    // A cloud row is recorded under its cache file.
    if (run.plan.cloud_media) {
        if (const std::optional<Json> item = _cloud_item_for_row(run.settings, row_index, media)) {
            const QString cache = json::get_string(*item, "cache_path").trimmed();
            if (!cache.isEmpty()) media_paths.append(cache);
        }
    }
    // A row without any media path cannot be looked up and is treated as not yet published.
    if (media_paths.isEmpty()) return false;
    try {
        if (!publish_record_store_) {
            publish_record_store_ = std::make_unique<PublishRecordStore>(
                QDir(app_dir_).filePath(QStringLiteral("assets/") + kRecordsFile));
        }
        return publish_record_store_->has_success(run.request.task_path, row_index, media_paths);
    } catch (const std::exception& e) {
        // Unreadable records must not stop a run; the stored progress still guards the row.
        log_(tag(run.request.account.name) +
             QStringLiteral("发布记录读取失败，第 %1 条无法核对是否已发布：%2")
                 .arg(row_index + 1)
                 .arg(QString::fromUtf8(e.what())));
        return false;
    }
}

// Returns true for a row that was verified, recorded and added to the progress. Failures raise
// run.failed and leave a report in last_failure; the exits for a stop before or during submission
// and for a stopped download do neither.
bool PublishScheduler::_publish_row(RowRun& run, int position) {
    const Account& account = run.request.account;
    const QString t = tag(account.name);
    const QString& task_path = run.request.task_path;
    const int index = task_row_index(run.plan.rows[position], position);
    const int row_number = index + 1;
    // A copy, because a cloud row gets its local file written into the media cell; the plan keeps
    // the original. source_media holds the cell's first value, which is needed later to clear the
    // row in the workbook.
    TaskRow row = run.plan.rows[position];
    const QString source_media = task_cell_text(row, MEDIA_PATH_HEADER).trimmed();
    QString media = source_media;
    try {
        if (run.plan.cloud_media) {
            media = _resolve_cloud_media(account, row_number, index, row, run.settings);
            row.set_text(MEDIA_PATH_HEADER, media);
        }
        const QString publish_at = task_cell_text(row, PUBLISH_TIME_HEADER).trimmed();
        // Affects the log text alone; the driver receives the whole row with its publish time
        // cell. The two fixed words are entries that name no point in time.
        const bool scheduled = !publish_at.isEmpty() && publish_at != QStringLiteral("监控发布") &&
                               publish_at != QStringLiteral("立即发布");
        log_(t +
             QStringLiteral("准备第 %1 条：%2%3")
                 .arg(row_number)
                 .arg(file_name_of(media),
                      scheduled ? QStringLiteral("；小红书后台定时 ") + publish_at : QString()));

        if (safeguards_.identity_pinning) {
            const QString expected = account.xhs_id.trimmed();
            // The text "未读取到" in the account record stands for an id that was not read, so it
            // counts as missing.
            const bool unconfirmed = expected.isEmpty() || expected == QStringLiteral("未读取到");
            // Without an id to compare with, the home page is not opened at all.
            const QString found = unconfirmed ? QString() : _logged_in_xhs_id(run.page);
            // Has to come before the comparison: a stop makes the look-up return an empty id,
            // which would otherwise be reported as a wrong account.
            if (stopped()) {
                log_(t + QStringLiteral("第 %1 条已停止，没有计入发布成功").arg(row_number));
                return false;
            }
            // The ids must be equal. One that could not be read differs from the expected one, so
            // the row fails before anything is submitted.
            if (unconfirmed || found != expected) {
                ++run.failed;
                Json report = Json::object();
                report["stage"] = "账号身份核验";
                report["reason"] = json::str(
                    unconfirmed
                        ? QStringLiteral("账号记录中没有小红书账号，无法核对当前登录的是不是该账号")
                        : QStringLiteral("当前登录的小红书账号（%1）与账号记录（%2）不一致")
                              .arg(found.isEmpty() ? QStringLiteral("无法识别") : found, expected));
                report["advice"] = "请在账号中心重新读取账号信息或重新登录后再发布。";
                report = failure_with_row(report, row_number, file_name_of(media));
                run.last_failure = report;
                const auto scene = _capture_scene(run.page);
                const qint64 record = _record_publish_result(task_path, account, index, media,
                                                             kStatusFailure, report);
                log_(t + QStringLiteral("第 %1 条发布前账号身份核验未通过：%2；任务已停止，其余内容"
                                        "保持未发")
                             .arg(row_number)
                             .arg(json::get_string(report, "reason")));
                log_(t + QStringLiteral("处理建议：") + json::get_string(report, "advice"));
                _save_scene(record, scene, report);
                return false;
            }
        }

        // Taken before the driver starts, not when it returns. If the driver begins at 10:00 and
        // the work is stamped 10:03 while the call ends at 10:04, the work still counts as newer.
        const double submitted_at = hooks_.wall_now();
        if (is_image_media(media)) {
            // A driver call that returns is taken as submitted; its failures reach the handlers
            // below as exceptions.
            run.driver.runImgTask(run.adapter, run.driver_task, index, row.to_json(), run.page);
        } else {
            run.driver.runVideoTask(run.adapter, run.driver_task, index, row.to_json(), run.page);
        }
        // A stop during the driver call leaves the row out of both counts, and no record is
        // written for it.
        if (stopped()) {
            log_(t + QStringLiteral("第 %1 条已停止，没有计入发布成功").arg(row_number));
            return false;
        }

        log_(
            t +
            QStringLiteral("第 %1 条已提交，正在读取第一条非置顶作品进行首次核验").arg(row_number));
        // Reset for each row, then shared by both checks, so it says whether the list appeared at
        // least once for this row.
        works_page_rendered_ = false;
        auto [verified_work, snapshot] = _verify_recent_creator_work(
            run.page, submitted_at, run.last_marker, hooks_.timings.verify_timeout_s);
        if (!verified_work && !stopped()) {
            log_(t + QStringLiteral(
                         "第 %1 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）")
                         .arg(row_number));
            // Uses the same submission time and marker as the first check and just reads the works
            // page again, so nothing is uploaded twice.
            std::tie(verified_work, snapshot) = _verify_recent_creator_work(
                run.page, submitted_at, run.last_marker, hooks_.timings.verify_timeout_s);
        }
        if (!verified_work) {
            ++run.failed;
            Json report = Json::object();
            report["stage"] = "发布结果核验";
            report["reason"] = "连续两次未识别到本次提交后的新作品";
            report["advice"] =
                "请先进入创作者中心确认该视频是否进入审核。若未发布，再切换可视模式重试；若已进入审"
                "核，请勿重复启动该行。";
            report = failure_with_row(report, row_number, file_name_of(media));
            run.last_failure = report;
            const auto scene = _capture_scene(run.page);
            const qint64 record =
                _record_publish_result(task_path, account, index, media, kStatusFailure, report);
            // Tells the operator that the page never showed a list, which differs from a list
            // without the new work; the report itself is the same for both.
            if (!works_page_rendered_) {
                log_(t +
                     QStringLiteral(
                         "作品管理页面在核验期间一直没有加载出作品列表，无法确认第 %1 条是否发布")
                         .arg(row_number));
            }
            log_(t +
                 QStringLiteral(
                     "第 %1 条连续两次未通过发布核验；当前第一条非置顶作品为“%2”，任务已停止")
                     .arg(row_number)
                     .arg(snapshot.label.isEmpty() ? QStringLiteral("无法识别") : snapshot.label));
            log_(t + QStringLiteral("处理建议：") + json::get_string(report, "advice"));
            _save_scene(record, scene, report);
            return false;
        }

        // The next row is compared with this work, so one new work cannot confirm two rows.
        run.last_marker = snapshot.marker;
        ++run.success;
        ++run.turn_success;
        // The record first: it is what a later run finds when this process dies before the
        // window has saved the progress.
        _record_publish_result(task_path, account, index, media, kStatusSuccess, Json());
        run.completed.insert(index);
        _report_progress(task_path, run.completed, run.plan.total);
        log_(t +
             QStringLiteral("第 %1 条发布成功；最新作品已更新为：%2")
                 .arg(row_number)
                 .arg(snapshot.label.isEmpty() ? QStringLiteral("已识别新作品") : snapshot.label));
        // Comes last, once the record and the progress have been handed over. Cloud media is
        // removed regardless of the delete setting, as the file is a cached copy; other files go
        // only when the plan asks for it.
        if ((run.plan.cloud_media || run.plan.delete_after_publish) && is_video_file(media)) {
            _remove_published_source(run, index, media, source_media);
        }
        return true;
    } catch (const CloudDownloadStopped&) {
        // Handled ahead of the general case below, which would count the stopped download as a
        // failed row and write a record for it.
        log_(t + QStringLiteral("第 %1 条云端素材下载已停止，没有计入发布失败").arg(row_number));
        return false;
    } catch (const std::exception& e) {
        ++run.failed;
        const QString message = QString::fromUtf8(e.what());
        // Turns the raw message into stage, reason and advice, the same three fields that the
        // checks above fill in by hand.
        Json report = failure_with_row(explain_publish_failure(message, row.to_json()), row_number,
                                       file_name_of(media));
        run.last_failure = report;
        const auto scene = _capture_scene(run.page);
        // The media is empty when the row's cell was; the placeholder gives the record a readable
        // entry. If resolving the cloud file failed, media still holds the value of the cell.
        const qint64 record = _record_publish_result(
            task_path, account, index, media.isEmpty() ? QStringLiteral("未知素材") : media,
            kStatusFailure, report);
        log_(t + QStringLiteral("第 %1 条执行异常").arg(row_number));
        log_(t + QStringLiteral("失败阶段：") + json::get_string(report, "stage"));
        log_(t + QStringLiteral("原始原因：") + json::get_string(report, "reason"));
        log_(t + QStringLiteral("处理建议：") + json::get_string(report, "advice"));
        _save_scene(record, scene, report);
        return false;
    }
}

// For cloud media the cached file is removed and the workbook stays as it is. For other videos the
// row's contents in the workbook are cleared as well. Problems are logged and do not change the
// row's success.
void PublishScheduler::_remove_published_source(const RowRun& run, int row_index,
                                                const QString& media, const QString& source_media) {
    const QString& name = run.request.account.name;
    const QString t = tag(name);
    const bool cloud = run.plan.cloud_media;
    QFile source(media);
    // When the file cannot be removed the method ends here, so the workbook row keeps naming a
    // video that still exists.
    if (!source.remove()) {
        // The system's own reason: a permission, a file held by another program.
        log_(t + QStringLiteral("视频已发布，但删除源视频失败：%1；%2")
                     .arg(media, source.errorString()));
        return;
    }
    log_(t +
         (cloud ? QStringLiteral("发布成功后已清理云端素材缓存：")
                : QStringLiteral("发布成功后已删除源视频：")) +
         file_name_of(media));
    if (cloud) return;
    try {
        // Receives the original media cell and the account name along with the index. The row is
        // emptied but not removed, so the rows after it keep their numbers.
        const int excel_row = TaskService(app_dir_).clear_task_row_contents(
            run.request.task_path, row_index, name, source_media);
        log_(t + QStringLiteral("已清除任务表格第 %1 行内容（保留原行号）").arg(excel_row));
    } catch (const std::exception& e) {
        log_(t + QStringLiteral("源视频已删除，但清除任务表格对应行失败：") +
             QString::fromUtf8(e.what()));
    }
}

}  // namespace chenglan
