// How an account worker's end leaves the world: a worker killed right after a verified
// submission, before the window could save its progress, and a worker ended by a signal while
// its Chrome runs. Real worker processes, real headless Chromium, the simulated creator site.
#include <gtest/gtest.h>

#include <signal.h>
#include <QFileInfo>
#include <QSet>

#include "worker_process.h"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace chenglan;
using chenglan::testing::wait_until;
using chenglan::testing::Worker;
using chenglan::testing::WorkerSiteTest;

namespace {

class WorkerLifetime : public WorkerSiteTest {};

bool message_contains(const Json& event, const QString& text) {
    return json::get_string(event, "message").contains(text);
}

// The success record is the one trace of a verified row when the worker dies before the
// window stored its progress; the next run with the same (stale) progress must find it.
TEST_F(WorkerLifetime, AVerifiedRowIsNeverPublishedAgainAfterTheWorkerWasKilled) {
    Json settings = Json::object();
    settings["interval"] = "60-60";
    const WorkerArguments args = arguments(QStringLiteral("恢复号"), 2, settings);
    {
        Worker first;
        first.send(json::dump_compact(args.to_json()));
        // Row 1 is verified and recorded; the run waits before row 2.
        ASSERT_TRUE(first
                        .wait_for([](const Json& e) {
                            return message_contains(e, QStringLiteral("等待 60 秒"));
                        },
                                  120000)
                        .is_object())
            << first.logs().join('\n').toStdString();
        first.signal(SIGKILL);
        ASSERT_TRUE(first.finished(10000));
    }
    ASSERT_EQ(site_->submissions().size(), 1u);

    // The window never saved the progress: the new run gets the same arguments.
    Worker second;
    second.send(json::dump_compact(args.to_json()));
    const Json finished = second.wait_type("finished", 120000);
    ASSERT_TRUE(finished.is_object()) << second.logs().join('\n').toStdString();
    EXPECT_EQ(finished["result"][0]["success"], 1);

    QStringList titles;
    for (const Json& s : site_->submissions()) titles.append(json::get_string(s, "title"));
    EXPECT_EQ(titles, (QStringList{QStringLiteral("恢复号-1"), QStringLiteral("恢复号-2")}));
    EXPECT_TRUE(second.logs().contains(
        QStringLiteral("【恢复号】第 1 条在发布记录中已有成功记录，已补记进度并跳过，不会重复发布")))
        << second.logs().join('\n').toStdString();
    // The window learns the repaired row from the progress events, as any published row.
    const std::vector<Json> progress = second.of_type("progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back()["completed"], Json::array({0, 1}));
    int successes = 0;
    for (const Json& r : records()) {
        if (json::get_string(r, "status") == QStringLiteral("成功")) ++successes;
    }
    EXPECT_EQ(successes, 2);
}

}  // namespace
