// The two update threads deliver their outcome to the window thread through queued signals.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include "update_client/update_workers.h"
#include "update_test_env.h"

namespace chenglan {
namespace {

using sim::FakeDownload;
using sim::FakeUpdateServer;
using testing::TempDir;

const QString PACKAGE_PATH = QStringLiteral("/pkg/p.zip");

// Runs the thread and the event loop until it finished (or 30 s passed).
bool run_to_end(QThread& thread) {
    QEventLoop loop;
    // Connected before start(), so that even a thread that ends at once cannot finish unnoticed
    // and leave the loop running until the timeout.
    QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
    // The timeout ends the loop but does not stop the thread. The wait below then allows one more
    // second and returns false if the thread is still running, which fails the caller's
    // ASSERT_TRUE.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    thread.start();
    // Signals queued to objects of this thread are delivered while this loop runs; without it the
    // test's handlers would not be called.
    loop.exec();
    // The finished signal is queued after the outcome signals, so those have been delivered.
    return thread.wait(1000);
}

// Builds a feed that offers one step, from 1000005 to 1000006. The key under "deltas" has to equal
// the client's own code, testing::OWN_CODE, and the target code agrees with "latest". The digest
// and size are taken from the package itself, so a download of these bytes passes verification.
Json feed_for(const QString& url, const QByteArray& package) {
    return {
        {"format", "chenglan-update-feed-v1"},
        {"product", "chenglan-matrix"},
        {"latest", {{"versionCode", 1000006}, {"version", "V1.0.6"}}},
        {"deltas",
         {{"1000005",
           {{"targetVersionCode", 1000006},
            {"url", json::str(url)},
            {"sha256",
             QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex().toStdString()},
            {"size", package.size()}}}}}};
}

// Chains both workers as the program would: the release found by the check is handed to the
// download. One counter covers success and failure, so a worker that reports twice, or not at all,
// is noticed.
TEST(UpdateWorkers, CheckThenDownloadReportOnTheWindowThread) {
    FakeUpdateServer server(testing::update_tls());
    TempDir dir;
    const QByteArray package = FakeUpdateServer::make_package(
        {{"format", "chenglan-delta-v1"}, {"files", Json::array()}}, {});
    server.set_feed(feed_for(server.url(PACKAGE_PATH), package));
    server.set_file(PACKAGE_PATH, package);
    const IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());

    QObject window;  // receives in the test's main thread, as the main window would
    std::optional<UpdateRelease> found;
    int outcomes = 0;
    UpdateCheckWorker check(client);
    // With window as the context object, a signal emitted in the worker thread is queued to the
    // main thread. The handlers can therefore write to the local variables without a lock.
    QObject::connect(&check, &UpdateCheckWorker::succeeded, &window,
                     [&](const std::optional<UpdateRelease>& r) {
                         EXPECT_EQ(QThread::currentThread(), qApp->thread());
                         found = r;
                         ++outcomes;
                     });
    QObject::connect(&check, &UpdateCheckWorker::failed, &window, [&](const QString& m) {
        ADD_FAILURE() << m.toStdString();
        ++outcomes;
    });
    ASSERT_TRUE(run_to_end(check));
    ASSERT_EQ(outcomes, 1);
    // An ASSERT and not an EXPECT, because *found is dereferenced below and must hold a release.
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, QStringLiteral("V1.0.6"));

    const QString cache = dir.file(QStringLiteral("assets/update_cache"));
    UpdateDownloadWorker download(client, *found, cache);
    QString path;
    // Not a possible byte count, so a download that reports no progress fails the last check.
    qint64 last_received = -1;
    // The counter still holds 1 from the check and must start again for the download.
    outcomes = 0;
    QObject::connect(&download, &UpdateDownloadWorker::progress, &window,
                     [&](qint64 received, qint64 total) {
                         EXPECT_EQ(QThread::currentThread(), qApp->thread());
                         last_received = received;
                         EXPECT_EQ(total, package.size());
                     });
    QObject::connect(&download, &UpdateDownloadWorker::succeeded, &window, [&](const QString& p) {
        path = p;
        ++outcomes;
    });
    QObject::connect(&download, &UpdateDownloadWorker::failed, &window, [&](const QString& m) {
        ADD_FAILURE() << m.toStdString();
        ++outcomes;
    });
    ASSERT_TRUE(run_to_end(download));
    EXPECT_EQ(outcomes, 1);
    // The file name comes from the client's own code and the release's code, not from the "p.zip"
    // in the address.
    EXPECT_EQ(path, cache + QStringLiteral("/delta-1000005-to-1000006.zip"));
    EXPECT_EQ(last_received, package.size());
}

// Only the failed signal is connected. Should the check succeed instead, message stays empty and
// the prefix comparison fails.
TEST(UpdateWorkers, CheckFailureArrivesAsText) {
    FakeUpdateServer server(testing::update_tls());
    TempDir dir;
    server.set_feed_body("not json");
    const IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());
    UpdateCheckWorker check(client);
    QObject window;
    QString message;
    QObject::connect(&check, &UpdateCheckWorker::failed, &window,
                     [&](const QString& m) { message = m; });
    ASSERT_TRUE(run_to_end(check));
    EXPECT_TRUE(message.startsWith(QStringLiteral("无法读取版本信息："))) << message.toStdString();
}

// Closing the window interrupts a slow download: it fails promptly and leaves no partial file.
TEST(UpdateWorkers, InterruptedDownloadFailsAndCleansUp) {
    FakeUpdateServer server(testing::update_tls());
    TempDir dir;
    FakeDownload slow;
    // 4 MiB in pieces of 64 KiB makes 64 pieces, and 64 * 200 ms is 12.8 s. That is long enough to
    // interrupt, yet below the 30 s limit of run_to_end, so an ignored interruption ends in a
    // wrong message and not in a timeout.
    slow.body = QByteArray(4 * 1048576, 'x');
    slow.chunk_size = 65536;
    slow.chunk_delay_ms = 200;  // about 13 s in all
    server.set_file(PACKAGE_PATH, slow);
    const IncrementalUpdateClient client = testing::make_client(dir, server.feed_url());
    UpdateRelease release;
    release.version_code = 1000006;
    release.url = server.url(PACKAGE_PATH);
    release.sha256 = QString(64, QLatin1Char('0'));
    const QString cache = dir.file(QStringLiteral("assets/update_cache"));
    UpdateDownloadWorker download(client, release, cache);
    QObject window;
    QString message;
    QObject::connect(&download, &UpdateDownloadWorker::failed, &window,
                     [&](const QString& m) { message = m; });
    QObject::connect(&download, &UpdateDownloadWorker::succeeded, &window,
                     [&](const QString&) { ADD_FAILURE() << "succeeded"; });
    // Interrupt once the partial file exists, as a window closing mid-download would.
    const QString part = cache + QStringLiteral("/delta-1000005-to-1000006.zip.part");
    // The timer belongs to the main thread and ticks only while run_to_end runs its event loop, so
    // starting it before the download is harmless.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // requestInterruption only sets a flag that the worker has to look at, so repeating it on
        // later ticks does no harm.
        if (QFileInfo::exists(part)) download.requestInterruption();
    });
    poll.start(20);
    ASSERT_TRUE(run_to_end(download));
    EXPECT_EQ(message, QStringLiteral("下载已取消"));
    // run_to_end has already waited for the thread to end, so the clean-up cannot still be in
    // progress here.
    EXPECT_FALSE(QFileInfo::exists(part));
}

}  // namespace
}  // namespace chenglan
