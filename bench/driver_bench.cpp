// Browser figures: how long a fresh profile's Chrome takes to offer a DevTools endpoint that is
// provably its own, and how much time the publish-page driver spends on a fully filled row beyond
// the waits it is told to make (those go through the driver's clock and are subtracted), and
// what the check of the logged-in account adds before each row.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

#include "bench_common.h"
#include "creator_site.h"
#include "legacy_xhs_v214/publish_page_driver.h"
#include "net/devtools/browser.h"
#include "net/devtools/endpoints.h"
#include "platform/browser_host.h"
#include "platform/chrome_search.h"
#include "platform/processes.h"
#include "services/accounts/account_service.h"
#include "services/browser/chrome_launch.h"
#include "services/publishing/publish_scheduler.h"
#include "support/text.h"

using namespace chenglan;

namespace {

// The waits the driver prescribes are slept for real but counted, so they can be taken out.
struct CountingClock {
    // Shared, so that the clocks handed out by clock() and this object use one counter. That is
    // also why reset() can be const: it changes the pointee, not the pointer.
    std::shared_ptr<std::atomic<qint64>> slept = std::make_shared<std::atomic<qint64>>(0);
    Clock clock() const {
        Clock real = Clock::real();
        auto counter = slept;
        // Only sleeping is replaced. The lambda holds its own reference to the counter and adds
        // the requested time, not the time really slept, so any oversleep stays in the driver's
        // overhead.
        real.sleep_ms = [counter](int ms) {
            *counter += ms;
            // The guard keeps a negative value from turning into a huge unsigned sleep.
            if (ms > 0) QThread::msleep(ulong(ms));
        };
        return real;
    }
    qint64 slept_ms() const { return *slept; }
    void reset() const { *slept = 0; }
};

struct Launched {
    StartedChrome chrome;
    double ready_s = 0;
};

// Starts a headless Chrome on a free port and returns once its endpoint is recognized as its own.
// Any other outcome ends the program, so callers need no error check. The time includes finding
// Chrome and building its arguments, because the timer starts before both.
Launched launch(const QString& profile_dir) {
    ChromeLaunch spec;
    spec.kind = ChromeLaunchKind::Publish;
    spec.profile_dir = profile_dir;
    spec.port = AccountService::free_port();
    spec.headless = true;
    spec.as_root = browser_host::running_as_root();
    QElapsedTimer timer;
    timer.start();
    Launched out;
    out.chrome = start_chrome(chrome_path(), chrome_launch_arguments(spec), profile_dir, spec.port);
    Clock fine = Clock::real();
    if (wait_for_started_chrome(out.chrome, fine, 30000, 10) != EndpointState::Ours) {
        std::fprintf(stderr, "Chrome did not come up on port %d\n", spec.port);
        std::exit(1);
    }
    out.ready_s = double(timer.nsecsElapsed()) / 1e9;
    return out;
}

// Fills every key with a fixed value except the media path, so the rows of a run differ in
// nothing.
Json full_row(const QString& media) {
    return Json{{"视频/图片路径(必填)", text::utf8(media)},
                {"视频/图片标题", "春日野餐记录"},
                {"视频/图片描述", "阳光正好，出门走走，记录周末的好心情"},
                {"视频/图片话题", "#野餐 #春天 #周末"},
                {"PK封面", "打开"},
                {"加入合集", "旅行合集"},
                {"添加地点", "上海外滩"},
                {"添加群聊", "粉丝交流群"},
                {"声明原创", "声明原创"},
                {"发布时间", "2030-01-02 08:30"}};
}

// The run's store, unused by the identity check.
struct NoStore : PublishProgressStore {
    // Reports empty progress and drops all writes; it exists because the scheduler's constructor
    // requires a store.
    TaskProgress task_progress(const QString&, int) override { return {}; }
    void set_task_progress(const QString&, const QList<int>&, int) override {}
    void upsert_account(const Account&, const QString&) override {}
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = 5;

    std::vector<double> ready;
    for (int i = 0; i < runs; ++i) {
        QTemporaryDir profile;
        Launched l = launch(profile.path());
        ready.push_back(l.ready_s);
        // Chrome has to be stopped before the iteration ends, when the temporary profile folder is
        // deleted.
        platform::terminate_process_tree(l.chrome.pid, 5000);
        std::printf("chrome ready run %d: %.3f s\n", i + 1, l.ready_s);
    }

    sim::CreatorSite site;
    // Set before Chrome is launched and the driver is built, so that both run with the local
    // site's origin in their environment.
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", site.origin().toUtf8());
    QTemporaryDir media_dir;
    const QString media = media_dir.filePath(QStringLiteral("clip.mp4"));
    {
        // The inner scope closes the file, and so flushes it, before the driver is given its path.
        QFile f(media);
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(256 * 1024, 'v'));
    }
    // This one browser and its tab serve all the rows and the identity checks, so the profile must
    // last until the end.
    QTemporaryDir profile;
    Launched l = launch(profile.path());
    const QString ws = json::to_qstring(devtools::read_version(l.chrome.port)["webSocketDebuggerUrl"]);
    devtools::Browser browser = devtools::Browser::attach(ws);
    devtools::Tab tab = browser.latest_tab();
    const CountingClock counting;
    const Main driver(counting.clock());
    const LegacyAdapter context([](const QString&) {});
    std::vector<double> overhead, total;
    for (int i = 0; i <= runs; ++i) {  // the first row warms the page cache up and is not counted
        site.reset();
        // Cleared for each row; otherwise the waits of earlier rows would be subtracted again.
        counting.reset();
        QElapsedTimer timer;
        timer.start();
        driver.runVideoTask(context, Json::object(), 0, full_row(media), tab);
        // Inside the timed span, so a row counts until its submission has reached the site.
        site.wait_for_submissions(1, 10000);
        const double wall = double(timer.nsecsElapsed()) / 1e9;
        // For example, 12.4 s in all with 11,500 ms of counted sleep leaves 0.9 s of the driver's
        // own time.
        const double own = wall - double(counting.slept_ms()) / 1000.0;
        if (i == 0) continue;
        total.push_back(wall);
        overhead.push_back(own);
        std::printf("row %d: %.3f s in all, %.3f s beyond the prescribed waits\n", i, wall, own);
    }
    // The reading of the logged-in account that comes before every row, on the creator home.
    NoStore store;
    PublishScheduler scheduler(QDir::tempPath(), store, {});
    std::vector<double> identity;
    for (int i = 0; i <= runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        // Timed as a whole: unlike the driver rows, no waits are subtracted here.
        const QString found = scheduler._logged_in_xhs_id(tab);
        const double wall = double(timer.nsecsElapsed()) / 1e9;
        // An empty result is an error, as the time of a failed reading would say nothing about the
        // check.
        if (found.isEmpty()) {
            std::fprintf(stderr, "the creator home showed no account number\n");
            return 1;
        }
        // Skipped only after the check has run, so six passes give five samples.
        if (i == 0) continue;
        identity.push_back(wall);
        std::printf("identity check %d: %.3f s (%s)\n", i, wall, qPrintable(found));
    }
    // Chrome is asked to quit first; ending the process tree then covers whatever is still
    // running, before the profile folder is removed.
    browser.quit();
    platform::terminate_process_tree(l.chrome.pid, 5000);

    std::printf("\nchrome ready (median of %d): %.3f s\n", runs, bench::median(ready));
    std::printf("driver row: %.3f s in all, %.3f s overhead (median of %d; target < 1.5 s)\n",
                bench::median(total), bench::median(overhead), runs);
    // The RESULT lines carry one JSON object each, with the unit and the better direction, beside
    // the readable summary.
    std::printf("RESULT {\"job\":\"chrome-ready\",\"ours\":%.4f,\"unit\":\"s\",\"better\":\"lower\"}\n",
                bench::median(ready));
    std::printf("RESULT {\"job\":\"driver-row-overhead\",\"ours\":%.4f,\"unit\":\"s\",\"better\":\"lower\"}\n",
                bench::median(overhead));
    std::printf("identity check (median of %d; target < 1 s): %.3f s\n", runs,
                bench::median(identity));
    std::printf(
        "RESULT {\"job\":\"identity-check\",\"ours\":%.4f,\"unit\":\"s\",\"better\":\"lower\"}\n",
        bench::median(identity));
    return 0;
}
