/*
 * Runs the copywriting worker thread against local fake chat servers and checks the signals a
 * window would receive from it. The helper run connects to the signals, starts the thread and
 * spins an event loop until it finishes, collecting the emissions in an Outcome. The tests then
 * compare the percentages and texts, the items or the one failure message. A further test calls
 * the conversion from counts to signal directly, without starting the thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "app/ai_copywriting_worker.h"
#include "fake_chat_server.h"

using namespace chenglan;
using chenglan::sim::ChatReply;
using chenglan::sim::FakeChatServer;
using chenglan::sim::RecordedRequest;

namespace {

QString u(const char* s) {
    return QString::fromUtf8(s);
}

// Keeps each emission instead of the last one, so a signal sent twice, or success and failure
// together, can be noticed.
struct Outcome {
    std::vector<std::pair<int, QString>> progress;
    std::vector<QList<CopywritingItem>> succeeded;
    QStringList failed;
};

// Runs the worker with signals delivered to this (the main) thread, as the window receives them.
Outcome run(AiCopywritingWorker& worker) {
    Outcome out;
    // Lives in this thread and serves as context for the connections, so signals from the worker
    // thread are queued here and the lambdas touch out from one thread alone. The connections must
    // exist before start(), or the first progress signal could be lost.
    QObject receiver;
    QObject::connect(
        &worker, &AiCopywritingWorker::progress, &receiver,
        [&](int percent, const QString& text) { out.progress.emplace_back(percent, text); });
    QObject::connect(&worker, &AiCopywritingWorker::succeeded, &receiver,
                     [&](const QList<CopywritingItem>& items) { out.succeeded.push_back(items); });
    QObject::connect(&worker, &AiCopywritingWorker::failed, &receiver,
                     [&](const QString& message) { out.failed << message; });
    QEventLoop loop;
    QObject::connect(&worker, &QThread::finished, &loop, &QEventLoop::quit);
    // Ends the loop after a minute if the worker hangs; the wait below then reports the failure.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    worker.start();
    loop.exec();
    EXPECT_TRUE(worker.wait(5000));
    // Delivers signals still queued for receiver before it is destroyed, since its pending events
    // would be dropped with it.
    QCoreApplication::processEvents();
    return out;
}

// Checks bounds but not a rising order, because a redone shard may lower the count. A failed
// ASSERT leaves this helper and not the calling test.
void expect_progress_sound(const Outcome& o) {
    ASSERT_FALSE(o.progress.empty());
    EXPECT_EQ(o.progress.front(), std::make_pair(2, u("正在准备生成任务")));
    for (const auto& [percent, text] : o.progress) {
        EXPECT_GE(percent, 2) << text.toStdString();
        EXPECT_LE(percent, 100);
    }
}

QStringList names(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i) out << QStringLiteral("v%1.mp4").arg(i);
    return out;
}

}  // namespace

TEST(AiCopywritingWorker, DistributedRunReportsProgressAndItems) {
    FakeChatServer a, b;
    a.set_responder(&FakeChatServer::answer_items);
    // The second provider fails, so its shard's count drops back before it is redone.
    b.set_responder([](const RecordedRequest&) { return ChatReply::error(401, u("bad key")); });
    AiWorkerParameters params;
    params.generation.video_names = names(30);
    // The list of models selects the distributed run. The 30 files split into 15 each, and the
    // first provider also redoes the 15 of the second.
    AiCopywritingWorker worker(params, nullptr,
                               {{u("deepseek"), u("sk-a"), a.base_url(), u("m")},
                                {u("qwen"), u("sk-b"), b.base_url(), u("m")}});
    const Outcome o = run(worker);
    expect_progress_sound(o);
    EXPECT_TRUE(o.failed.isEmpty()) << o.failed.join(u("|")).toStdString();
    ASSERT_EQ(o.succeeded.size(), 1u);
    QStringList got;
    for (const auto& item : o.succeeded[0]) got << item.video;
    EXPECT_EQ(got, names(30));
    EXPECT_EQ(o.progress.back(), std::make_pair(100, u("已完成 30/30 条")));
}

TEST(AiCopywritingWorker, SingleRunPercentTexts) {
    FakeChatServer a;
    a.set_responder(&FakeChatServer::answer_items);
    AiWorkerParameters params;
    params.generation.count = 30;
    params.model = {u("doubao"), u("sk-a"), a.base_url(), u("m")};
    AiCopywritingWorker worker(params);
    const Outcome o = run(worker);
    expect_progress_sound(o);
    ASSERT_EQ(o.succeeded.size(), 1u);
    EXPECT_EQ(o.succeeded[0].size(), 30);
    // Three batches of 10. Percentages are rounded down, 10 * 100 / 30 = 33 and 20 * 100 / 30 =
    // 66, and the opening 2 comes before any batch is done.
    const std::vector<std::pair<int, QString>> expected = {{2, u("正在准备生成任务")},
                                                           {33, u("已完成 10/30 条")},
                                                           {66, u("已完成 20/30 条")},
                                                           {100, u("已完成 30/30 条")}};
    EXPECT_EQ(o.progress, expected);
}

// Every callback becomes a signal, converted as written: a shard that is redone may set the
// count back, and the signal says so.
TEST(AiCopywritingWorker, EveryCallbackIsConvertedAndEmitted) {
    AiCopywritingWorker worker(AiWorkerParameters{});
    std::vector<std::pair<int, QString>> got;
    // No receiver object is given and report() is called on this thread, so the lambda runs at
    // once and no event loop is needed.
    QObject::connect(&worker, &AiCopywritingWorker::progress,
                     [&](int percent, const QString& text) { got.emplace_back(percent, text); });
    // Covers the limits: 45 of 30 is cut to 30, -3 is raised to 0, a total of 0 becomes 1, and a
    // percentage below 2 is shown as 2, so 0/30 gives 2 and not 0.
    const std::pair<int, int> calls[] = {{20, 30}, {10, 30}, {0, 30}, {45, 30}, {-3, 0}, {7, 7}};
    for (const auto& [completed, total] : calls) worker.report(completed, total);
    const std::vector<std::pair<int, QString>> expected = {
        {66, u("已完成 20/30 条")}, {33, u("已完成 10/30 条")}, {2, u("已完成 0/30 条")},
        {100, u("已完成 30/30 条")}, {2, u("已完成 0/1 条")},  {100, u("已完成 7/7 条")}};
    EXPECT_EQ(got, expected);
}

TEST(AiCopywritingWorker, FailureIsOneMessageWithoutTheKey) {
    FakeChatServer a;
    // Sends the received authorization header back in the error, so the key would reach the signal
    // unless it is removed. The text around it, up to "Bearer ", must survive.
    a.set_responder([](const RecordedRequest& r) {
        return ChatReply::error(401, u("invalid ") + r.headers.value(u("authorization")));
    });
    AiWorkerParameters params;
    params.model = {u("deepseek"), u("sk-very-secret-1"), a.base_url(), u("m")};
    AiCopywritingWorker worker(params);
    const Outcome o = run(worker);
    EXPECT_TRUE(o.succeeded.empty());
    ASSERT_EQ(o.failed.size(), 1);
    EXPECT_TRUE(o.failed[0].startsWith(u("DeepSeek API 调用失败（HTTP 401）：invalid Bearer ")));
    EXPECT_FALSE(o.failed[0].contains(u("sk-very-secret-1")));
    // The opening report stands alone: a failed run must not go on to claim any finished items.
    EXPECT_EQ(o.progress, (std::vector<std::pair<int, QString>>{{2, u("正在准备生成任务")}}));
}

int main(int argc, char** argv) {
    // Must exist before the tests run, since the event loop and the queued signals depend on it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
