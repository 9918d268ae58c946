// The per-account publish run in real headless Chromium against the simulated creator site:
// rows published, verified on the works page, recorded, limits and turns honoured.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSet>
#include <QThread>
#include <mutex>
#include <thread>

#include "accounts_test_support.h"
#include "creator_site_test.h"
#include "fake_cloud_service.h"
#include "platform/processes.h"
#include "product/app_constants.h"
#include "publish_records/failure_evidence.h"
#include "publish_records/publish_record_store.h"
#include "services/accounts/account_service.h"
#include "services/browser/publish_launch.h"
#include "services/cloud/cloud_video_client.h"
#include "services/proxies/proxy_bridge.h"
#include "services/publishing/failure_capture.h"
#include "services/publishing/publish_scheduler.h"
#include "services/tasks/task_service.h"
#include "test_support/temp_dir.h"
#include "test_tls.h"

using namespace chenglan;
using chenglan::sim::CreatorSite;
using chenglan::testing::ProfileCleanup;
using chenglan::testing::TempDir;
using chenglan::testing::wait_until;

namespace {

// The run's store as the window would keep it, in memory.
class MemoryStore : public PublishProgressStore {
  public:
    // Indices outside 0 to total - 1 are dropped before counting: {1, 0, 9} with a total of 2
    // gives {0, 1} and 2 published. Filling `completed` before a run therefore plays the part of
    // progress left by an earlier one.
    TaskProgress task_progress(const QString&, int total) override {
        TaskProgress p;
        for (int i : completed) {
            if (i >= 0 && i < total) p.completed.append(i);
        }
        std::sort(p.completed.begin(), p.completed.end());
        p.published = int(p.completed.size());
        p.total = total;
        return p;
    }
    // Replaces the list instead of adding to it. The tests compare `completed` with the full set
    // of finished rows, so a run that handed over just its own rows would lose the earlier ones
    // and fail them.
    void set_task_progress(const QString& task, const QList<int>& done, int total) override {
        completed = done;
        last_task = task;
        last_total = total;
        ++progress_calls;
    }
    // Appends without looking for an earlier entry of the same account, so a test can read the
    // last state, count the updates, or see from an empty list that the account was not marked as
    // logged in.
    void upsert_account(const Account& account, const QString&) override {
        accounts.append(account);
    }
    QList<int> completed;
    QString last_task;
    int last_total = 0;
    int progress_calls = 0;
    QList<Account> accounts;
};

// Collects the run's log lines behind a mutex, so that a line may arrive from another thread while
// a test is reading.
class Logs {
  public:
    // The returned function keeps a pointer to this object, so a Logs must outlive the scheduler
    // it is given to. The tests declare it before the scheduler, which is then destroyed first.
    PublishScheduler::Log sink() {
        return [this](const QString& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.append(line);
        };
    }
    // Hands out a copy made under the lock; any() and all() work on that copy and hold no lock
    // while they search or join.
    QStringList lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool any(const QString& part) const {
        for (const QString& l : lines()) {
            if (l.contains(part)) return true;
        }
        return false;
    }
    QString all() const { return lines().join(QLatin1Char('\n')); }

  private:
    // Mutable because lines() is const and still has to lock it.
    mutable std::mutex mutex_;
    QStringList lines_;
};

// Keeps the order in which the site received the works, so comparing with a list also checks the
// order of publishing.
QStringList titles_of(const Json& submissions) {
    QStringList out;
    for (const Json& s : submissions) out.append(json::get_string(s, "title"));
    return out;
}

// Gives each test a temporary data folder, accounts with their own browser profiles, real
// workbooks and a scheduler whose intervals are counted. The site, the browser and the record
// database are driven as in a real run; the progress store and the length of the intervals are
// replaced.
class PublishRun : public sim::CreatorSiteTest {
  protected:
    void SetUp() override {
        CreatorSiteTest::SetUp();
        // A fatal failure in the base class returns from that function alone, so it has to be
        // looked for here before site_ is used.
        if (HasFatalFailure()) return;
        site_->set_late(QStringLiteral("upload"), 50);
        // media() writes into this folder, and QFile doesn't create missing directories.
        QDir().mkpath(dir_.file(QStringLiteral("素材")));
    }

    Account account(const QString& name) {
        const QString profile = dir_.file(QStringLiteral("profiles/") + name);
        QDir().mkpath(profile);
        cleanup_.add(profile);
        // Ports already handed out in this test are passed in and the new one is added, so that
        // two accounts of one test don't get the same port.
        const int port = AccountService::free_account_port(taken_);
        taken_.insert(port);
        Account a = Account::make(name, QStringLiteral("未分组"), profile, port);
        a.xhs_id = QStringLiteral("cl_10086");  // the simulated site's creator
        return a;
    }

    // Writes a small dummy file and returns its path. The file is closed, and so written out, when
    // `f` goes out of scope. The check is an EXPECT because an ASSERT can't be used in a function
    // that returns a value.
    QString media(const QString& name, const QByteArray& bytes = QByteArray(2048, 'v')) {
        const QString path = dir_.file(QStringLiteral("素材/") + name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // A real workbook of `count` rows per account; each row gets the title "{account}-{n}" in
    // the rows handed to the run so that every work on the works page is told apart.
    QList<TaskRow> workbook(const QString& task, const QStringList& accounts, int count,
                            QString* path, const Json& settings = Json::object()) {
        // The videos are created first and passed on by path. Their names start with the task, so
        // two workbooks made in one test don't share files: 任务一 with one account and 3 rows gets
        // 任务一-视频1.mp4 to 任务一-视频3.mp4.
        QStringList items;
        for (int i = 0; i < count * accounts.size(); ++i) {
            items.append(media(QStringLiteral("%1-视频%2.mp4").arg(task).arg(i + 1)));
        }
        TaskService service(dir_.path());
        *path = service
                    .generate(dir_.file(QStringLiteral("素材")), accounts, {}, task, settings,
                              items)
                    .path;
        // The rows are read back from the workbook, so a test hands the run what the reader
        // yields, stable indices included.
        QList<TaskRow> rows = service.read_task(*path);
        QMap<QString, int> seen;
        for (TaskRow& row : rows) {
            const QString who = task_cell_text(row, ACCOUNT_NAME_HEADER);
            // The count starts at 0 for a new name and is raised before use, so titles begin at 1.
            // They are set in memory only; the workbook on disk keeps its own.
            row.set_text(TITLE_HEADER, QStringLiteral("%1-%2").arg(who).arg(++seen[who]));
        }
        return rows;
    }

    // Intervals between rows last `interval_s` seconds.
    std::unique_ptr<PublishScheduler> scheduler(MemoryStore& store, Logs& logs,
                                                PublishTimings timings = fast_timings(),
                                                int interval_s = 0) {
        PublishScheduler::Hooks hooks;
        hooks.open_browser = publish_browser_opener(std::nullopt, bridges_);
        hooks.timings = timings;
        // Ignores the range it is asked to draw from and returns the fixed length. Each call
        // counts as one interval, which is how the tests see where the run waits and where it
        // doesn't. It refers to the fixture, which outlives the schedulers made by its tests.
        hooks.draw_seconds = [this, interval_s](int, int) {
            ++interval_waits_;
            return interval_s;
        };
        // The scheduler is handed the store and the log sink of the caller, so both must live as
        // long as it does. The empty Progress means that no progress callback is given.
        return std::make_unique<PublishScheduler>(dir_.path(), store, logs.sink(),
                                                  PublishScheduler::Progress{}, hooks);
    }

    // Short verifications; against a script-rendered site long enough for its late works list.
    static PublishTimings fast_timings() {
        PublishTimings t;
        // This timeout applies to each verification, so a test where the work doesn't show up
        // spends it twice.
        t.verify_timeout_s = sim::script_rendered_by_default() ? 15 : 4;
        t.flag_poll_ms = 50;
        return t;
    }

    // Opens the database file the run wrote to instead of asking the scheduler. The tests rely on
    // the newest record coming first: after a success and then a failure, recs[0] is the failure.
    std::vector<Json> records() {
        return PublishRecordStore(dir_.file(QStringLiteral("assets/publish_records.db")))
            .list_records();
    }

    // Declared first and so destroyed last: the profiles in it are still there when cleanup_ and
    // bridges_ go.
    TempDir dir_;
    ProfileCleanup cleanup_;
    ProxyBridgeRegistry bridges_;
    QSet<int> taken_;
    int interval_waits_ = 0;
};

TEST_F(PublishRun, PublishesEveryRowOnceVerifiesAndRecords) {
    const Account a = account(QStringLiteral("门店A"));
    QString path;
    const QList<TaskRow> rows = workbook(QStringLiteral("任务一"), {a.name}, 3, &path);
    MemoryStore store;
    Logs logs;
    auto run = scheduler(store, logs);
    // Not a dry run, no turn size, a daily limit of 5 and none published today. Three rows stay
    // below the limit, so the run ends because its rows are done.
    const std::vector<Json> results = run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0,
                                               path, rows, Json::object());

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["success"], 3) << logs.all().toStdString();
    EXPECT_EQ(results[0]["failed"], 0);
    EXPECT_FALSE(results[0].contains("error"));
    EXPECT_EQ(titles_of(site_->submissions()),
              QStringList({a.name + "-1", a.name + "-2", a.name + "-3"}));
    EXPECT_EQ(store.completed, QList<int>({0, 1, 2}));
    // Progress is kept under the workbook's file name, not under its full path.
    EXPECT_EQ(store.last_task, QFileInfo(path).fileName());
    ASSERT_FALSE(store.accounts.isEmpty());
    EXPECT_EQ(store.accounts.last().status, QStringLiteral("登录正常"));
    EXPECT_EQ(interval_waits_, 2);  // between rows, none after the last

    const std::vector<Json> recs = records();
    ASSERT_EQ(recs.size(), 3u);
    for (const Json& r : recs) {
        EXPECT_EQ(json::get_string(r, "status"), QStringLiteral("成功"));
        EXPECT_EQ(json::get_string(r, "publish_type"), QStringLiteral("本地视频"));
        EXPECT_EQ(json::get_string(r, "task_name"), QStringLiteral("任务一"));
        EXPECT_EQ(json::get_string(r, "account_name"), a.name);
    }
    EXPECT_TRUE(logs.any(QStringLiteral("【门店A】第 3 条发布成功；最新作品已更新为：门店A-3")));
    EXPECT_TRUE(run->active_profiles().empty());
    // The browser's processes end some time after the run has returned, so their absence is polled
    // for instead of checked once.
    EXPECT_TRUE(wait_until([&] { return platform::profile_processes(a.profile_dir).isEmpty(); },
                           10000));
}

// Daily limits in every mode, and the interval turn.
TEST_F(PublishRun, DailyLimitAndTurnEndTheRun) {
    struct Case {
        const char* name;
        const char* mode;
        int limit;
        int published_today;
        std::optional<int> turn;
        int expected_published;
        bool limit_reached;
        // True where the run also waits after its last row, as it does when a turn ends with rows
        // still pending.
        bool wait_after_last;
    };
    // All workbooks have four rows, so none of these runs ends for lack of rows. In the first case
    // 2 + 1 reaches the limit of 3. In the second the limit is already met, yet a timed run may
    // start, and it stops after one row. In the third two rows fill the turn and two remain.
    const Case cases[] = {
        {"limit 3 with 2 today", "立即发布", 3, 2, std::nullopt, 1, true, false},
        {"timed at the limit still starts", "定时发布", 2, 2, std::nullopt, 1, true, false},
        {"turn of two", "立即发布", 24, 0, 2, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one site, and each counts its submissions from zero. The upload setting
        // is made again after the reset, in the order SetUp uses for a fresh site.
        site_->reset();
        site_->set_late(QStringLiteral("upload"), 50);
        interval_waits_ = 0;
        const Account a = account(QStringLiteral("限额") + QString::fromUtf8(c.name).left(4));
        QString path;
        Json settings = Json::object();
        settings["publish_mode"] = c.mode;
        if (QString::fromUtf8(c.mode) == QStringLiteral("定时发布")) {
            // Fifteen slots a day for four rows, so the daily limit decides the end and not a
            // shortage of times.
            settings["timed_hour_counts"] = Json::object({{"9", 5}, {"10", 5}, {"20", 5}});
        }
        const QList<TaskRow> rows =
            workbook(QStringLiteral("限额") + QString::number(qHash(QString::fromUtf8(c.name))),
                     {a.name}, 4, &path, settings);
        MemoryStore store;
        Logs logs;
        auto run = scheduler(store, logs);
        const Json r = run->run({a}, QString(), 1, true, false, c.turn, c.limit, c.published_today,
                                path, rows, settings)[0];
        EXPECT_EQ(r["success"], c.expected_published) << logs.all().toStdString();
        EXPECT_EQ(site_->submissions().size(), std::size_t(c.expected_published));
        // Read with a default, since a run that didn't reach the limit may leave the key out.
        EXPECT_EQ(r.value("daily_limit_reached", false), c.limit_reached);
        if (c.limit_reached) {
            // The result counts the whole day, not just this run: 2 before and 1 now give 3.
            EXPECT_EQ(r["published_today"], c.published_today + c.expected_published);
            EXPECT_EQ(r["daily_limit"], c.limit);
            EXPECT_TRUE(logs.any(QStringLiteral("已自动停止本任务今天的剩余内容")));
        }
        if (c.turn) {
            EXPECT_TRUE(logs.any(QStringLiteral("本轮已发布 2 条；剩余 2 条，正在切换到下一个账号")));
        }
        // A wait comes between rows; after the row that hits the limit there is none.
        EXPECT_EQ(interval_waits_, c.expected_published - (c.wait_after_last ? 0 : 1));
    }
}

TEST_F(PublishRun, UnverifiedSubmissionIsRecordedAsFailedAndEndsTheRun) {
    // The site still takes the submission but leaves it off the works page, so uploading succeeds
    // and verification can't.
    site_->set_submissions_hidden(true);
    // An earlier run's work, published moments ago, tops the list: it is no proof of this one.
    site_->add_work({QStringLiteral("上一轮的作品"), QDateTime::currentDateTime().addSecs(-20),
                     QString(), false, QStringLiteral("审核中")});
    const Account a = account(QStringLiteral("核验号"));
    QString path;
    const QList<TaskRow> rows = workbook(QStringLiteral("核验"), {a.name}, 3, &path);
    MemoryStore store;
    Logs logs;
    PublishTimings timings = fast_timings();
    // Both verifications run to their end here, so the timeout is cut below the usual one.
    timings.verify_timeout_s = sim::script_rendered_by_default() ? 6 : 2;
    auto run = scheduler(store, logs, timings);
    const Json r =
        run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows, Json::object())[0];

    EXPECT_EQ(r["success"], 0);
    EXPECT_EQ(r["failed"], 1);
    EXPECT_EQ(json::get_string(r["error"], "stage"), QStringLiteral("发布结果核验"));
    // The error counts rows from 1, while the index kept in a record starts at 0.
    EXPECT_EQ(r["error"]["row"], 1);
    EXPECT_EQ(site_->submissions().size(), 1u);  // nothing after the failed row
    EXPECT_TRUE(logs.any(QStringLiteral("作品列表当前第一条非置顶作品为“上一轮的作品（")));
    EXPECT_TRUE(logs.any(QStringLiteral("正在刷新作品页进行第 2 次复核（不会重复上传）")));
    const std::vector<Json> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(json::get_string(recs[0], "status"), QStringLiteral("失败"));
    EXPECT_EQ(json::get_string(recs[0], "failure_reason"),
              QStringLiteral("连续两次未识别到本次提交后的新作品"));
    // The row stays pending in the store although the site has received its work.
    EXPECT_TRUE(store.completed.isEmpty());

    // The failure's evidence under its record: a real picture of the works page, its HTML and
    // the run's log up to the failure's advice.
    const QString evidence = failure_evidence::folder(dir_.path(), json::get_int(recs[0], "id", 0));
    const QImage picture(QDir(evidence).filePath(failure_evidence::SCREENSHOT_FILE));
    ASSERT_FALSE(picture.isNull()) << evidence.toStdString();
    // Every eighth pixel in both directions is enough to tell a drawn page from a blank one, which
    // would give a single colour.
    QSet<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 8) {
        for (int x = 0; x < picture.width(); x += 8) colours.insert(picture.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 1) << "a blank picture";
    EXPECT_TRUE(QString::fromUtf8(chenglan::testing::read_file(
                                      QDir(evidence).filePath(failure_evidence::PAGE_FILE)))
                    .contains(QStringLiteral("上一轮的作品")));
    // Trimmed first, because a final line break would make the last element of the split empty and
    // the check below would look at that.
    const QStringList log_lines =
        QString::fromUtf8(
            chenglan::testing::read_file(QDir(evidence).filePath(failure_evidence::LOG_FILE)))
            .trimmed()
            .split(QLatin1Char('\n'));
    EXPECT_TRUE(log_lines.last().contains(QStringLiteral("处理建议：请先进入创作者中心确认")))
        << log_lines.last().toStdString();
}

// A page's evidence leaves the values of password fields out, and a tab closed under the
// capture gives what there is without an error.
TEST_F(PublishRun, EvidenceLeavesPasswordsOutAndSurvivesAClosedTab) {
    const Account a = account(QStringLiteral("现场号"));
    devtools::Browser browser = publish_browser_opener(std::nullopt, bridges_)(a, true);
    devtools::Tab tab = browser.latest_tab();
    // Two password fields that differ on purpose: one has its value in the markup, the other
    // spells the type in capitals and gets its value later. Finding the fields by an exact
    // lower-case match on the attribute would miss the second.
    tab.navigate(
        QStringLiteral("data:text/html;charset=utf-8,<p>登录表单</p>"
                       "<input type=password value=attr-secret-1>"
                       "<input type=PASSWORD id=typed>"));
    // Sets the live value, which doesn't appear in the field's markup, so the capture is tried
    // with typed input as well as with a written attribute.
    tab.run_js(QStringLiteral("document.getElementById('typed').value = 'typed-secret-2'"));
    const failure_evidence::PageCapture page = capture_failed_page(tab);
    EXPECT_FALSE(QImage::fromData(page.png, "PNG").isNull());
    EXPECT_TRUE(page.url.startsWith(QStringLiteral("data:text/html")));
    EXPECT_TRUE(page.html.contains(QStringLiteral("登录表单")));
    // Both values contain this word, so one check covers the two fields.
    EXPECT_FALSE(page.html.contains(QStringLiteral("secret")));

    tab.close();
    // The capture has to return empty parts rather than throw, because it runs while another
    // failure is being handled.
    const failure_evidence::PageCapture gone = capture_failed_page(tab);
    EXPECT_TRUE(gone.png.isEmpty());
    EXPECT_TRUE(gone.html.isEmpty());
    browser.quit();
}

// The account the creator site shows is checked before every row: an account record that was
// never confirmed publishes nothing, and another account logged in after the first row stops
// the run before its next submission, leaving the rest pending.
TEST_F(PublishRun, RowsArePublishedOnlyFromTheAccountTheRecordNames) {
    // Two accounts, each tied to its own session cookie. Which one the site shows depends on the
    // browser's cookie until logged_in_as is set further down.
    site_->configure({{"accounts", Json::array({Json{{"nickname", "晨岚测试号"},
                                                     {"xhs_id", "cl_10086"},
                                                     {"session", "web_session=ours-1"}},
                                                Json{{"nickname", "别人的号"},
                                                     {"xhs_id", "cl_99999"},
                                                     {"session", "web_session=theirs-2"}}})}});
    Account a = account(QStringLiteral("身份号"));
    {
        devtools::Browser browser = publish_browser_opener(std::nullopt, bridges_)(a, true);
        // The far expiry makes this a persistent cookie. A session cookie would be gone with this
        // browser, and the run's own browser, started later on the same profile, would not be
        // logged in as the first account.
        browser.set_cookies(Json::array({Json{{"name", "web_session"},
                                              {"value", "ours-1"},
                                              {"domain", "127.0.0.1"},
                                              {"path", "/"},
                                              {"expires", 4102444800.0}}}));
        browser.quit();
        // Gone before the run starts its own: the cookie is written as the browser ends.
        ASSERT_TRUE(wait_until([&] { return platform::profile_processes(a.profile_dir).isEmpty(); },
                               15000));
    }
    QString path;
    const QList<TaskRow> rows = workbook(QStringLiteral("身份"), {a.name}, 3, &path);

    // Never confirmed: refused before anything is uploaded; with evidence off, none is left.
    {
        // Everything but the id is the same as in the run that follows, so the refusal can come
        // only from the missing id.
        Account unconfirmed = a;
        unconfirmed.xhs_id = QStringLiteral("未读取到");
        MemoryStore store;
        Logs logs;
        auto run = scheduler(store, logs);
        // The first value switches the evidence off, which the check for a missing evidence folder
        // below depends on.
        run->set_safeguards({false, true});
        const Json r = run->run({unconfirmed}, QString(), 1, true, false, std::nullopt, 5, 0, path,
                                rows, Json::object())[0];
        EXPECT_EQ(r["failed"], 1);
        EXPECT_EQ(json::get_string(r["error"], "stage"), QStringLiteral("账号身份核验"));
        EXPECT_EQ(json::get_string(r["error"], "reason"),
                  QStringLiteral("账号记录中没有小红书账号，无法核对当前登录的是不是该账号"));
        EXPECT_TRUE(site_->submissions().empty());
        EXPECT_FALSE(QFileInfo::exists(failure_evidence::root(dir_.path())));
    }
    // The refused run left a failure record. The thread below waits for the first record to
    // appear, so an old one would make it swap the accounts before the first row is published.
    for (const Json& record : records()) {
        PublishRecordStore(dir_.file(QStringLiteral("assets/publish_records.db")))
            .delete_records({json::get_int(record, "id", 0)});
    }

    // Another account takes over the browser in the interval after the first row.
    std::thread swap([this] {
        // A record is written once the first row is finished, which makes it the signal that the
        // interval before the second row is about to begin.
        wait_until([this] { return !records().empty(); }, 180000);
        site_->configure({{"logged_in_as", "cl_99999"}});
    });
    MemoryStore store;
    Logs logs;
    // Three seconds between rows give the other thread time to see the record and switch the
    // account before the second row's identity check.
    auto run = scheduler(store, logs, fast_timings(), 3);
    const Json r =
        run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows, Json::object())[0];
    // Joined before any assertion: a fatal one returns from the test, and destroying a thread that
    // is still joinable ends the program.
    swap.join();
    EXPECT_EQ(r["success"], 1);
    EXPECT_EQ(r["failed"], 1);
    const Json submitted = site_->submissions();
    ASSERT_EQ(submitted.size(), 1u);
    // The one work that got through came from the right account, so the swap did not affect the
    // first row.
    EXPECT_EQ(submitted[0]["account"], "cl_10086");
    EXPECT_EQ(store.completed, QList<int>{0});
    const std::vector<Json> recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(json::get_string(recs[0], "status"), QStringLiteral("失败"));
    // Index 1 is the second row. It was refused before its submission, and the third has no record
    // at all.
    EXPECT_EQ(recs[0]["row_index"], 1);
    EXPECT_EQ(json::get_string(recs[0], "failure_stage"), QStringLiteral("账号身份核验"));
    EXPECT_EQ(json::get_string(recs[0], "failure_reason"),
              QStringLiteral("当前登录的小红书账号（cl_99999）与账号记录（cl_10086）不一致"));
    EXPECT_EQ(json::get_string(recs[0], "failure_advice"),
              QStringLiteral("请在账号中心重新读取账号信息或重新登录后再发布。"));
    EXPECT_TRUE(failure_evidence::exists(dir_.path(), json::get_int(recs[0], "id", 0)));
}

// A site that renders by script, late, as the real creator site does: the works list appears
// a while after the page loads and a new work is listed only seconds after its submission.
// With the product's own time limits every row is published once and verified.
TEST_F(PublishRun, ScriptRenderedSiteVerifiesEveryRow) {
    if (sim::script_rendered_by_default()) GTEST_SKIP() << "sets its own mode; runs in the plain pass";
    // The list appears after 300, 1000 or 3000 ms, while a new work is listed 6000 ms after its
    // submission. The page can thus be fully loaded and still lack the work, and the run has to go
    // on looking.
    for (const int works_ms : {300, 1000, 3000}) {
        SCOPED_TRACE(works_ms);
        site_->reset();
        // The defaults go first, so that the delays of this pass, set in the next call, have the
        // last word.
        site_->configure(sim::script_rendered_defaults());
        site_->configure({{"script", {{"works_ms", works_ms}}}, {"listing_delay_ms", 6000}});
        const Account a = account(QStringLiteral("脚本号%1").arg(works_ms));
        QString path;
        const QList<TaskRow> rows =
            workbook(QStringLiteral("脚本%1").arg(works_ms), {a.name}, 3, &path);
        MemoryStore store;
        Logs logs;
        PublishTimings timings;  // the product's
        timings.flag_poll_ms = 50;
        auto run = scheduler(store, logs, timings);
        const Json r = run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows,
                                Json::object())[0];
        EXPECT_EQ(r["success"], 3) << logs.all().toStdString();
        EXPECT_EQ(r["failed"], 0);
        EXPECT_EQ(titles_of(site_->submissions()),
                  QStringList({a.name + "-1", a.name + "-2", a.name + "-3"}));
        EXPECT_EQ(store.completed, QList<int>({0, 1, 2}));
        EXPECT_EQ(store.last_total, 3);
        const std::vector<Json> recs = records();
        int successes = 0;
        // The three passes write to one database, which holds nine records after the last, so they
        // are counted by account.
        for (const Json& rec : recs) {
            if (json::get_string(rec, "account_name") == a.name &&
                json::get_string(rec, "status") == QStringLiteral("成功")) {
                ++successes;
            }
        }
        EXPECT_EQ(successes, 3);
        // The first verification must be enough: a second one would mean that the product's own
        // time limit is too short for this site.
        EXPECT_FALSE(logs.any(QStringLiteral("首次核验暂未确认")));
    }
}

// What cannot be verified still fails as before, and says why: a submission accepted but
// never listed, and a works page that never finishes loading.
TEST_F(PublishRun, ScriptRenderedSiteThatNeverShowsTheWorkFailsTheRow) {
    if (sim::script_rendered_by_default()) GTEST_SKIP() << "sets its own mode; runs in the plain pass";
    struct Case {
        const char* name;
        Json patch;
        // Both cases fail with the same reason; this log message is what tells them apart, and it
        // must be absent in the first.
        bool says_page_never_loaded;
    };
    const Case cases[] = {
        {"accepted but never listed", {{"hide_submissions", true}}, false},
        {"works page never loads", {{"script", {{"works_ms", -1}}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        site_->reset();
        site_->configure(sim::script_rendered_defaults());
        site_->configure(c.patch);
        const Account a = account(QStringLiteral("未列出") + QString::number(qHash(c.name)));
        QString path;
        const QList<TaskRow> rows =
            workbook(QStringLiteral("未列出") + QString::number(qHash(c.name)), {a.name}, 3, &path);
        MemoryStore store;
        Logs logs;
        PublishTimings timings = fast_timings();
        // Longer than the usual four seconds, since the page is rendered by script and the first
        // case needs its list to load before it can be found lacking the work.
        timings.verify_timeout_s = 8;
        auto run = scheduler(store, logs, timings);
        const Json r = run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows,
                                Json::object())[0];
        EXPECT_EQ(r["success"], 0);
        EXPECT_EQ(r["failed"], 1);
        EXPECT_EQ(json::get_string(r["error"], "reason"),
                  QStringLiteral("连续两次未识别到本次提交后的新作品"));
        EXPECT_EQ(site_->submissions().size(), 1u);  // submitted once, later rows pending
        EXPECT_TRUE(store.completed.isEmpty());
        EXPECT_TRUE(logs.any(QStringLiteral("正在刷新作品页进行第 2 次复核（不会重复上传）")));
        // Compares two truth values, so a message that appears without cause fails the test just
        // as a missing one does.
        EXPECT_EQ(logs.any(QStringLiteral("作品管理页面在核验期间一直没有加载出作品列表")),
                  c.says_page_never_loaded)
            << logs.all().toStdString();
    }
}

// The publish page of a logged-out account goes to the login page by script, late; a publish
// page that never finishes loading is a clear error, never taken for a logged-in page.
TEST_F(PublishRun, LoginCheckWaitsForTheScriptRenderedPublishPage) {
    if (sim::script_rendered_by_default()) GTEST_SKIP() << "sets its own mode; runs in the plain pass";
    const Account a = account(QStringLiteral("登录检测"));
    QString path;
    const QList<TaskRow> rows = workbook(QStringLiteral("登录检测"), {a.name}, 1, &path);
    // The page settles after 2500 ms. A check that looked at it at once would not yet see the move
    // to the login page.
    site_->set_script_rendered(true, 2500);
    site_->set_login_expired(true);
    {
        MemoryStore store;
        Logs logs;
        // The scheduler is a temporary and is gone at the end of this statement, before the store
        // is looked at.
        EXPECT_THROW(scheduler(store, logs)->run({a}, QString(), 1, true, false, std::nullopt, 5,
                                                 0, path, rows, Json::object()),
                     CreatorLoginRequired);
        EXPECT_TRUE(store.accounts.isEmpty()) << "never marked as logged in";
    }
    site_->set_login_expired(false);
    // The login is valid again but the page doesn't finish loading, so what is left to report is
    // the loading and not the login.
    site_->set_script_rendered(true, -1);
    {
        MemoryStore store;
        Logs logs;
        PublishTimings timings = fast_timings();
        // 3000 ms is also what the expected message shows as 3 秒.
        timings.publish_page_timeout_ms = 3000;
        // The login error is caught before the general handler because the first matching handler
        // wins; the other way round it would be checked merely as a wrong text.
        try {
            scheduler(store, logs, timings)->run({a}, QString(), 1, true, false, std::nullopt, 5,
                                                 0, path, rows, Json::object());
            ADD_FAILURE() << "a page that never loads went through";
        } catch (const CreatorLoginRequired&) {
            ADD_FAILURE() << "taken for a login page";
        } catch (const std::exception& e) {
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("小红书发布页面 3 秒内没有加载完成，请检查网络或代理连接后重试。"));
        }
        EXPECT_TRUE(store.accounts.isEmpty());
    }
    EXPECT_TRUE(site_->submissions().empty());
}

TEST_F(PublishRun, DriverFailureIsRecordedOnceAndLaterRowsStayPending) {
    const Account a = account(QStringLiteral("坏素材"));
    QString path;
    // The row keeps the path of the deleted file, so the error arises when the run gets to that
    // row, after the first was published.
    QList<TaskRow> rows = workbook(QStringLiteral("坏素材"), {a.name}, 3, &path);
    // The second row's video is gone by the time the run reaches it.
    QFile::remove(task_cell_text(rows[1], MEDIA_PATH_HEADER));
    MemoryStore store;
    Logs logs;
    auto run = scheduler(store, logs);
    const Json r =
        run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows, Json::object())[0];
    EXPECT_EQ(r["success"], 1);
    EXPECT_EQ(r["failed"], 1);
    // Row 2 in the error and row_index 1 in the record are the same row, counted from 1 and from
    // 0.
    EXPECT_EQ(r["error"]["row"], 2);
    EXPECT_EQ(store.completed, QList<int>({0}));
    EXPECT_EQ(site_->submissions().size(), 1u);
    const std::vector<Json> recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(json::get_string(recs[0], "status"), QStringLiteral("失败"));
    EXPECT_EQ(recs[0]["row_index"], 1);
    EXPECT_TRUE(logs.any(QStringLiteral("【坏素材】第 2 条执行异常")));

    // A retry of that row alone publishes only it, once its video is back.
    media(QFileInfo(task_cell_text(rows[1], MEDIA_PATH_HEADER)).fileName());
    Json retry = Json::object();
    // Names the failed row by its stable index, which leaves out the third row, still pending, as
    // well as the finished first.
    retry["retry_row_indices"] = Json::array({1});
    // The same scheduler and store are used again, and the one row published before is passed as
    // today's count.
    const Json again =
        run->run({a}, QString(), 1, true, false, std::nullopt, 5, 1, path, rows, retry)[0];
    EXPECT_EQ(again["success"], 1) << logs.all().toStdString();
    // Exactly one work per row: the first isn't sent again, the failed attempt left nothing on the
    // site, and the third row isn't touched.
    EXPECT_EQ(titles_of(site_->submissions()), QStringList({a.name + "-1", a.name + "-2"}));
    EXPECT_EQ(store.completed, QList<int>({0, 1}));
}

TEST_F(PublishRun, RunsThatNeverUploadAnything) {
    const Account a = account(QStringLiteral("安全号"));
    QString path;
    const QList<TaskRow> rows = workbook(QStringLiteral("安全"), {a.name}, 2, &path);

    {  // The safety test opens the publish page and confirms the login, nothing more.
        MemoryStore store;
        Logs logs;
        const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, true, std::nullopt,
                                                   5, 0, path, rows, Json::object())[0];
        EXPECT_TRUE(r.value("dry_run", false));
        // One update and no more: the account is marked as logged in once the publish page has
        // confirmed it.
        ASSERT_EQ(store.accounts.size(), 1);
        EXPECT_EQ(store.accounts[0].status, QStringLiteral("登录正常"));
        EXPECT_EQ(store.accounts[0].status_detail,
                  QStringLiteral("发布任务已验证创作者中心登录正常"));
        EXPECT_TRUE(logs.any(QStringLiteral("【安全号】安全测试通过：已打开发布页")));
    }
    {  // A retry that names only another account's rows.
        MemoryStore store;
        Logs logs;
        Json retry = Json::object();
        // The workbook has two rows, with indices 0 and 1, so nothing is left to assign. The run
        // returns a flag for this instead of an error.
        retry["retry_row_indices"] = Json::array({7, 8});
        const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, false, std::nullopt,
                                                   5, 0, path, rows, retry)[0];
        EXPECT_TRUE(r.value("no_assigned_rows", false));
    }
    {  // Everything already published.
        MemoryStore store;
        // Both rows count as done before the run starts, as if an earlier run had published them.
        store.completed = {0, 1};
        Logs logs;
        const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, false, std::nullopt,
                                                   5, 0, path, rows, Json::object())[0];
        EXPECT_TRUE(r.value("already_completed", false));
    }
    {  // An expired login ends the run with its own error and closes the browser.
        site_->set_login_expired(true);
        MemoryStore store;
        Logs logs;
        // Kept in a variable, unlike the schedulers above, because it is asked for its active
        // profiles after the exception.
        auto run = scheduler(store, logs);
        EXPECT_THROW(run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows,
                              Json::object()),
                     CreatorLoginRequired);
        EXPECT_TRUE(run->active_profiles().empty());
        site_->set_login_expired(false);
    }
    // Checked once for all four runs, since they share the site and the record database.
    EXPECT_TRUE(site_->submissions().empty());
    EXPECT_TRUE(records().empty());
}

TEST_F(PublishRun, DeleteAfterPublishRemovesTheVideoAndEmptiesItsRow) {
    const Account a = account(QStringLiteral("删除号"));
    QString path;
    Json settings = Json::object();
    settings["delete_after_publish"] = true;
    const QList<TaskRow> rows = workbook(QStringLiteral("删除"), {a.name}, 2, &path, settings);
    const QString first = task_cell_text(rows[0], MEDIA_PATH_HEADER);
    MemoryStore store;
    Logs logs;
    // A turn of one row ends the run after the first, so the second video must still be on disk
    // and its row in the sheet.
    const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, false, 1, 5, 0, path,
                                               rows, settings)[0];
    EXPECT_EQ(r["success"], 1) << logs.all().toStdString();
    EXPECT_FALSE(QFileInfo::exists(first));
    EXPECT_TRUE(QFileInfo::exists(task_cell_text(rows[1], MEDIA_PATH_HEADER)));
    // Row 2 of the sheet is the task row with index 0, since the header takes row 1.
    EXPECT_TRUE(logs.any(QStringLiteral("已清除任务表格第 2 行内容（保留原行号）")));
    // The emptied row keeps its place: the second row keeps stable index 1.
    const QList<TaskRow> after = TaskService(dir_.path()).read_task(path);
    ASSERT_EQ(after.size(), 1);
    // The fallback is 0, which is also the row's position now that it is the only one. Getting 1
    // shows that the index comes from the row itself; a shifted index would make the stored
    // progress point at other rows.
    EXPECT_EQ(task_row_index(after[0], 0), 1);
}

TEST_F(PublishRun, CloudRowWithACachedFileIsPublishedWithoutDownloadAndTheCacheRemoved) {
    const Account a = account(QStringLiteral("云端号"));
    QString path;
    QList<TaskRow> rows = workbook(QStringLiteral("云端"), {a.name}, 1, &path);
    // A download kept in the cloud cache folder, the only place a cache path may name.
    QDir().mkpath(dir_.file(QStringLiteral("云端素材缓存")));
    // The item's cache_path below names this file, and its row_index 0 ties it to the workbook's
    // one row.
    const QString cache = dir_.file(QStringLiteral("云端素材缓存/0001-cached.mp4"));
    {
        QFile f(cache);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(2048, 'v'));
    }
    Json settings = Json::object();
    settings["source_type"] = "cloud";
    // The stored address is unreachable: a download attempt would fail the row.
    settings["cloud_items"] = Json::array({Json{{"task_id", "t1"},
                                               {"task_name", "云任务"},
                                               {"detail_index", 0},
                                               {"remote_url", "https://127.0.0.1:9/v.mp4"},
                                               {"cache_path", json::str(cache)},
                                               {"row_index", 0}}});
    MemoryStore store;
    Logs logs;
    const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, false, std::nullopt, 5,
                                               0, path, rows, settings)[0];
    EXPECT_EQ(r["success"], 1) << logs.all().toStdString();
    // The cached copy is removed after success although delete_after_publish isn't set.
    EXPECT_FALSE(QFileInfo::exists(cache));
    EXPECT_TRUE(logs.any(QStringLiteral("发布成功后已清理云端素材缓存：0001-cached.mp4")));
    EXPECT_EQ(TaskService(dir_.path()).read_task(path).size(), 1);  // the sheet is untouched
    ASSERT_EQ(records().size(), 1u);
    // The row's own cell still names the local video made by workbook(), so this path shows that
    // the run took the cached file in its place.
    EXPECT_EQ(json::get_string(records()[0], "media_path"), cache);
}

// One new work confirms one submission: the marker confirmed for a row never confirms the next.
TEST_F(PublishRun, AConfirmedWorkNeverConfirmsTheNextSubmission) {
    const Account a = account(QStringLiteral("标记号"));
    site_->add_work({QStringLiteral("刚发布的作品"), QDateTime::currentDateTime(), QString(),
                     false, QStringLiteral("审核中")});
    MemoryStore store;
    Logs logs;
    auto run = scheduler(store, logs);
    devtools::Browser browser = publish_browser_opener(std::nullopt, bridges_)(a, true);
    devtools::Tab page = browser.latest_tab();
    // Five seconds back, because the work was stamped before the browser was opened and the two
    // moments have to lie close together.
    const double submitted = double(QDateTime::currentSecsSinceEpoch() - 5);
    // Returns once the work shows; room for a script-rendered list on a busy machine.
    const auto [fresh, snapshot] = run->_verify_recent_creator_work(
        page, submitted, QString(), sim::script_rendered_by_default() ? 15 : 5);
    // No marker was passed, so nothing has been confirmed yet and the work counts as new.
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(snapshot.label.contains(QStringLiteral("刚发布的作品")));
    // Long enough for the works list to render once, on either kind of site.
    const auto [again, same] = run->_verify_recent_creator_work(
        page, submitted, snapshot.marker, sim::script_rendered_by_default() ? 4 : 1);
    // Page and submission time are the same as before; just the marker differs. Without that
    // comparison, one work could confirm two rows published shortly after each other.
    EXPECT_FALSE(again);
    // The snapshot is filled in even when nothing new was found, so the caller can still say what
    // tops the list.
    EXPECT_EQ(same.marker, snapshot.marker);
    browser.quit();
}

// A cloud task against the vendor's service over HTTPS: each video is fetched when its row
// runs, an expired address is retried once on a fresh one, caches go after success, and a stop
// during a download leaves neither a ".part" file nor a record.
class CloudPublishRun : public PublishRun {
  protected:
    // The base class goes first because the certificate files are put in its folder. The service
    // then needs the certificate, and the environment has to be set before a test makes a cloud
    // client.
    void SetUp() override {
        PublishRun::SetUp();
        tls_ = sim::TestTls::create(dir_.file(QStringLiteral("tls")));
        cloud_ = std::make_unique<sim::FakeCloudService>(tls_);
        cloud_->export_environment();
    }
    void TearDown() override {
        // The service is shut down first. The variables are then removed because they belong to
        // the whole process and would send later tests to an address that no longer answers.
        cloud_.reset();
        qunsetenv("CHENGLAN_CLOUD_BASE_URL");
        qunsetenv("CHENGLAN_CA_BUNDLE");
    }

    // The rows of a cloud task as the wizard makes them: each row's media is its item's cache.
    QList<TaskRow> cloud_rows(const Account& a, const std::vector<Json>& items, QString* path) {
        // workbook() makes one row per item with a local video. The media cell is then pointed at
        // the item's cache in memory, while the sheet on disk keeps the local path.
        QList<TaskRow> rows = workbook(QStringLiteral("云任务") + a.name, {a.name},
                                       int(items.size()), path);
        for (int i = 0; i < rows.size(); ++i) {
            rows[i].set_text(MEDIA_PATH_HEADER,
                             json::get_string(items[std::size_t(i)], "cache_path"));
        }
        return rows;
    }

    // Names of all files below the cache folder, unfinished ".part" files included. A folder that
    // doesn't exist gives an empty list.
    QStringList leftovers() const {
        QStringList out;
        QDirIterator it(dir_.file(QStringLiteral("云端素材缓存")), QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) out.append(QFileInfo(it.next()).fileName());
        return out;
    }

    sim::TestTls tls_;
    std::unique_ptr<sim::FakeCloudService> cloud_;
};

TEST_F(CloudPublishRun, DownloadsWhenTheRowRunsRetriesOnceAndCleansUp) {
    const Account a = account(QStringLiteral("云号"));
    // The second address is a mere placeholder: the next call puts an expiring video at index 1 of
    // the same task.
    cloud_->set_videos(QStringLiteral("77"),
                       {json::str(cloud_->add_media(QStringLiteral("one.mp4"),
                                                    {QByteArray(4096, 'a')})),
                        json::str(QStringLiteral("https://127.0.0.1:1/placeholder.mp4"))});
    const sim::ExpiringVideo expiring =
        cloud_->add_expiring_video(QStringLiteral("77"), 1, QByteArray(4096, 'b'));
    Json chosen = Json{{"task_id", "77"}, {"task_name", "剪辑任务"}, {"use_count", 0}};
    std::vector<Json> items = CloudVideoClient().snapshot(dir_.path(), {chosen});
    ASSERT_EQ(items.size(), 2u);
    // Makes sure that the snapshot really holds the expired address; with a fresh one the retry
    // below would not be exercised.
    EXPECT_EQ(json::get_string(items[1], "remote_url"), expiring.expired_url);
    // The snapshot knows nothing of the workbook, so each item is tied to its row here.
    for (std::size_t i = 0; i < items.size(); ++i) items[i]["row_index"] = int(i);
    // Drops what the snapshot requested, so that the count below covers the run alone.
    cloud_->clear_requests();

    QString path;
    const QList<TaskRow> rows = cloud_rows(a, items, &path);
    Json settings = Json::object();
    settings["source_type"] = "cloud";
    settings["cloud_items"] = items;
    MemoryStore store;
    Logs logs;
    const Json r = scheduler(store, logs)->run({a}, QString(), 1, true, false, std::nullopt, 5, 0,
                                               path, rows, settings)[0];
    EXPECT_EQ(r["success"], 2) << logs.all().toStdString();
    EXPECT_EQ(cloud_->request_count(QStringLiteral("/media/")), 3);  // one, expired, fresh
    // The second work has the full size of the video, so what was uploaded is the file from the
    // fresh address and not the answer to the expired one.
    EXPECT_EQ(site_->submissions()[1]["files"][0]["size"], 4096);
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();

    // The second video is fetched only after the first row was published.
    const QString all = logs.all();
    const int first_done = all.indexOf(QStringLiteral("【云号】第 1 条发布成功"));
    const int second_download = all.indexOf(QStringLiteral("【云号】第 2 条云端素材下载完成"));
    // indexOf gives -1 for a missing line. With the first position known to be 0 or more, the
    // comparison below also fails when the second line is absent.
    ASSERT_GE(first_done, 0);
    EXPECT_GT(second_download, first_done);
    // The stored snapshot keeps the address it was made with.
    EXPECT_EQ(json::get_string(settings["cloud_items"][1], "remote_url"), expiring.expired_url);
}

TEST_F(CloudPublishRun, StopDuringADownloadLeavesNoPartFileAndNoRecord) {
    const Account a = account(QStringLiteral("慢云号"));
    // 8 MiB in pieces of 64 KiB is 128 pieces, and at 50 ms each the download takes about 6.4
    // seconds, long enough for the stop to arrive in the middle of it.
    sim::CloudMedia slow;
    slow.content = QByteArray(8 * 1024 * 1024, 's');
    slow.chunk_bytes = 64 * 1024;
    slow.chunk_delay_ms = 50;
    cloud_->set_videos(QStringLiteral("88"),
                       {json::str(cloud_->add_media(QStringLiteral("slow.mp4"), slow))});
    std::vector<Json> items = CloudVideoClient().snapshot(
        dir_.path(), {Json{{"task_id", "88"}, {"task_name", "慢任务"}, {"use_count", 0}}});
    ASSERT_EQ(items.size(), 1u);
    items[0]["row_index"] = 0;
    QString path;
    const QList<TaskRow> rows = cloud_rows(a, items, &path);
    Json settings = Json::object();
    settings["source_type"] = "cloud";
    settings["cloud_items"] = items;
    MemoryStore store;
    Logs logs;
    auto run = scheduler(store, logs);
    // Stops the run from a second thread, because run() doesn't return while the download lasts.
    // The ".part" file is the sign that the download has begun; if it doesn't appear in time, the
    // stop is set anyway, so the test can't wait for ever.
    std::thread stopper([&] {
        wait_until([&] { return leftovers().join(',').contains(QStringLiteral(".part")); }, 60000);
        QThread::msleep(200);
        run->flags().stop.store(true);
    });
    const Json r = run->run({a}, QString(), 1, true, false, std::nullopt, 5, 0, path, rows,
                            settings)[0];
    // The thread refers to `run` and must have ended before the scheduler is destroyed, also when
    // an assertion fails.
    stopper.join();
    EXPECT_EQ(r["success"], 0);
    // A stop is not a failure: the row counts neither way and stays pending for the next run.
    EXPECT_EQ(r["failed"], 0);
    EXPECT_TRUE(logs.any(QStringLiteral("【慢云号】第 1 条云端素材下载已停止，没有计入发布失败")));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(',').toStdString();
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(site_->submissions().empty());
}

}  // namespace
