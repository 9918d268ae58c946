// Downloads into the cloud cache: reuse, refresh of expired addresses, stop and leftovers.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <atomic>
#include <thread>

#include "cloud_test_fixture.h"

using namespace chenglan;
using namespace chenglan::testing;
using sim::CloudMedia;
using sim::CloudReply;

namespace {

// Fills every byte, so the uninitialised array is never read. The cast wraps at 256: seed 'a'
// gives 97, 104, 111 and so on, and the pattern repeats every 256 bytes.
QByteArray video_bytes(int size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = char(seed + i * 7);
    return bytes;
}

// Fields other than content and status keep the defaults of CloudMedia, so a test that needs
// pacing fills the struct itself.
CloudMedia media_of(const QByteArray& content, int status = 200) {
    CloudMedia m;
    m.content = content;
    m.status = status;
    return m;
}

class CloudDownloadTest : public CloudServiceTest {
  protected:
    // A one-video task "T" whose video is `url`; its snapshot item.
    Json item_for(const QString& url) {
        // Replaces the whole list of "T". A later refresh therefore finds the same address at
        // position 0, unless the test changes the list after this call.
        service->set_videos(QStringLiteral("T"), {json::str(url)});
        CloudVideoClient client;
        const auto items =
            client.snapshot(app_dir(), {Json{{"task_id", "T"}, {"task_name", "任务"}}});
        // ASSERT_EQ cannot be used here because it returns without a value. The check records the
        // failure, and the return below hands back a null Json instead of indexing an empty list.
        EXPECT_EQ(items.size(), 1u);
        // Drops the snapshot's own listing call, so request counts in the tests start at zero with
        // ensure_cached.
        service->clear_requests();
        return items.empty() ? Json() : items[0];
    }
    static QString cache_of(const Json& item) { return json::to_qstring(item["cache_path"]); }
};

}  // namespace

TEST_F(CloudDownloadTest, DownloadsOnceThenUsesTheCachedFile) {
    const QByteArray video = video_bytes(3 * 1048576 + 123, 'a');  // more than one 1 MiB piece
    const Json item = item_for(service->add_media(QStringLiteral("v1.mp4"), media_of(video)));
    CloudVideoClient client;

    // The empty third argument stands for no stop check.
    const QString path = client.ensure_cached(app_dir(), item, {});
    EXPECT_EQ(path, cache_of(item));
    EXPECT_EQ(read_file(path), video);
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".part")));
    const auto gets = service->requests(QStringLiteral("/media/"));
    // An assertion rather than an expectation, because gets[0] is read next.
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].headers.value(QStringLiteral("accept")), QStringLiteral("application/json"));
    EXPECT_TRUE(gets[0]
                    .headers.value(QStringLiteral("user-agent"))
                    .startsWith(QStringLiteral("Mozilla/5.0")));

    // Present with content: no request at all.
    EXPECT_EQ(client.ensure_cached(app_dir(), item, [] { return true; }), path);
    // The one request is the first download, since "/" matches every path. The call above also
    // passes a stop that says yes at once, yet gets the path: a cached file is returned before the
    // stop check can throw.
    EXPECT_EQ(service->request_count(QStringLiteral("/")), 1);

    // Present but empty (a crash between create and write): fetched again.
    write_file(path, QByteArray());
    EXPECT_EQ(client.ensure_cached(app_dir(), item, {}), path);
    EXPECT_EQ(read_file(path), video);
    // The first download and the refetch of the empty file make two; the cache hit between them
    // added none.
    EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 2);
}

TEST_F(CloudDownloadTest, RelativeCachePathIsPlannedAgainFromTheItem) {
    const QByteArray video = video_bytes(1000, 'r');
    Json item = item_for(service->add_media(QStringLiteral("clip.MOV"), media_of(video)));
    // The name differs from the planned one, so the result shows which path was used. A path that
    // is not absolute is dropped, and a new one is built from task id, position and address.
    item["cache_path"] = "云端素材缓存/T/elsewhere.mp4";
    const QString path = CloudVideoClient().ensure_cached(app_dir(), item, {});
    EXPECT_EQ(path, CloudVideoClient::cache_path(app_dir(), QStringLiteral("T"), 0,
                                                 json::to_qstring(item["remote_url"])));
    // The extension comes from the address "clip.MOV" in lower case, not from the ".mp4" of the
    // replaced path.
    EXPECT_TRUE(path.endsWith(QStringLiteral(".mov")));
    EXPECT_EQ(read_file(path), video);
}

TEST_F(CloudDownloadTest, CachePathOutsideTheCacheFolderIsRefusedAndLeftAlone) {
    const QByteArray video = video_bytes(1000, 'o');
    const Json planned = item_for(service->add_media(QStringLiteral("o.mp4"), media_of(video)));
    const QString outside = dir.file(QStringLiteral("operator/notes.txt"));
    QDir().mkpath(QFileInfo(outside).absolutePath());
    // The content matters. A file that is present and not empty counts as cached, so without the
    // path check this one would be returned as the video.
    write_file(outside, "keep");
    QDir().mkpath(app_dir() + QStringLiteral("/云端素材缓存"));
    // Needs the cache folder made just above. The path through the link is spelled as if inside
    // the cache and leaves it only once the link is resolved, so comparing text prefixes would not
    // catch it.
    QFile::link(dir.file(QStringLiteral("operator")), app_dir() + QStringLiteral("/云端素材缓存/link"));
    // Four ways to miss the cache: a plain outside path, one that climbs out of T, the cache and
    // the program folder with three "..", one through the link, and the cache folder itself, which
    // is no file inside it.
    const QString paths[] = {
        outside,
        app_dir() + QStringLiteral("/云端素材缓存/T/../../../operator/notes.txt"),
        app_dir() + QStringLiteral("/云端素材缓存/link/notes.txt"),
        app_dir() + QStringLiteral("/云端素材缓存"),
    };
    for (const QString& path : paths) {
        SCOPED_TRACE(path.toStdString());
        Json item = planned;
        item["cache_path"] = json::str(path);
        const QString message =
            error_of([&] { CloudVideoClient().ensure_cached(app_dir(), item, {}); });
        EXPECT_TRUE(message.startsWith(QStringLiteral("云端素材缓存路径不在缓存文件夹")))
            << message.toStdString();
        // The message ends with the path as given, not in a cleaned or resolved form.
        EXPECT_TRUE(message.endsWith(QStringLiteral("，已拒绝：") + path)) << message.toStdString();
        EXPECT_EQ(read_file(outside), QByteArray("keep"));
        EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral(".part")));
    }
    // The refusal comes before any request, so neither the media nor a fresh list is asked for.
    EXPECT_EQ(service->request_count(QStringLiteral("/")), 0);
    // The counterpart to the refusals: a planned path passes the same check and comes back
    // unchanged, even though its file does not exist yet.
    EXPECT_EQ(CloudVideoClient::checked_cache_path(app_dir(), cache_of(planned)), cache_of(planned));
}

TEST_F(CloudDownloadTest, ExpiredAddressIsRetriedOnceAtTheSamePositionOfAFreshList) {
    const QByteArray video = video_bytes(200000, 'e');
    // This unrelated video takes position 0 and the expiring one position 1, so a retry that
    // simply took the first entry of the fresh list would fetch the wrong address.
    service->set_videos(QStringLiteral("T"), {Json("https://cdn.test/other.mp4")});
    const sim::ExpiringVideo expiring = service->add_expiring_video(QStringLiteral("T"), 1, video);
    CloudVideoClient client;
    const auto items = client.snapshot(app_dir(), {Json{{"task_id", "T"}, {"task_name", "任务"}}});
    ASSERT_EQ(items.size(), 2u);
    const Json item = items[1];
    ASSERT_EQ(json::to_qstring(item["remote_url"]), expiring.expired_url);
    service->clear_requests();

    const QString path = client.ensure_cached(app_dir(), item, {});
    EXPECT_EQ(path, cache_of(item));  // the planned name stays, though the address changed
    EXPECT_EQ(read_file(path), video);
    const auto requests = service->requests();
    // The three are, in order, the expired address, one new listing and the fresh address.
    // Recorded paths carry no scheme or host, hence the endsWith checks.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(expiring.expired_url.endsWith(requests[0].path));
    EXPECT_EQ(requests[1].path, QStringLiteral("/prod-api/apis/queryVideoDetails"));
    EXPECT_TRUE(expiring.fresh_url.endsWith(requests[2].path));
    // The fresh address serves the retry only and is not written back into the snapshot item.
    EXPECT_EQ(json::to_qstring(item["remote_url"]), expiring.expired_url);
}

TEST_F(CloudDownloadTest, FailedDownloadsEndWithTheLastErrorAndLeaveNothing) {
    CloudVideoClient client;
    // Put before errors of the media transfer itself. The failed listing and the missing address
    // further down are reported without it.
    const QString prefix = QStringLiteral("云端素材下载失败：");
    {
        SCOPED_TRACE("the fresh list still has the broken address: two attempts");
        const Json item =
            item_for(service->add_media(QStringLiteral("broken.mp4"), media_of(QByteArray(), 500)));
        EXPECT_EQ(error_of([&] { client.ensure_cached(app_dir(), item, {}); }),
                  prefix + QStringLiteral("127.0.0.1 返回状态 500"));
        EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 2);
        EXPECT_EQ(service->request_count(QStringLiteral("/prod-api/")), 1);
        EXPECT_FALSE(QFileInfo::exists(cache_of(item)));
        EXPECT_FALSE(QFileInfo::exists(cache_of(item) + QStringLiteral(".part")));
    }
    {
        SCOPED_TRACE("an empty body fails the attempt");
        const Json item =
            item_for(service->add_media(QStringLiteral("empty.mp4"), media_of(QByteArray())));
        EXPECT_EQ(error_of([&] { client.ensure_cached(app_dir(), item, {}); }),
                  prefix + QStringLiteral("下载结果为空文件。"));
        EXPECT_FALSE(QFileInfo::exists(cache_of(item)));
        EXPECT_FALSE(QFileInfo::exists(cache_of(item) + QStringLiteral(".part")));
    }
    {
        SCOPED_TRACE("the position is gone from the fresh list: no second attempt");
        const Json item =
            item_for(service->add_media(QStringLiteral("gone.mp4"), media_of(QByteArray(), 404)));
        // Must follow item_for, which needs the video in the list to plan the item. Position 0
        // then has no entry on refresh, so the 404 of the first attempt is what gets reported.
        service->set_videos(QStringLiteral("T"), {});
        EXPECT_EQ(error_of([&] { client.ensure_cached(app_dir(), item, {}); }),
                  prefix + QStringLiteral("127.0.0.1 返回状态 404"));
        EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 1);
    }
    {
        SCOPED_TRACE("the fresh list itself fails: its error ends the download");
        const Json item =
            item_for(service->add_media(QStringLiteral("gone2.mp4"), media_of(QByteArray(), 410)));
        // Scripted after item_for, whose own listing would otherwise use up this reply.
        service->script(QStringLiteral("queryVideoDetails"),
                        {CloudReply::json({{"code", 500}, {"msg", "服务维护中"}})});
        EXPECT_EQ(error_of([&] { client.ensure_cached(app_dir(), item, {}); }),
                  QStringLiteral("服务维护中"));
    }
    {
        SCOPED_TRACE("a snapshot item without an address");
        Json item = item_for(QStringLiteral("https://cdn.test/x.mp4"));
        // Blanked after the snapshot, because the listing skips empty addresses and would yield no
        // item.
        item["remote_url"] = "";
        EXPECT_EQ(error_of([&] { client.ensure_cached(app_dir(), item, {}); }),
                  QStringLiteral("云端素材快照缺少下载地址。"));
        EXPECT_EQ(service->request_count(QStringLiteral("/")), 0);
    }
}

TEST_F(CloudDownloadTest, StopBeforeOrDuringDownloadRemovesThePartialFile) {
    CloudMedia slow;
    slow.content = video_bytes(4 * 1048576, 's');
    // 4 MiB in pieces of 64 KiB is 64 pieces, and 64 times 30 ms is 1.92 s. The watcher below acts
    // at 256 KiB, about four pieces in, which leaves most of the transfer to cut off.
    slow.chunk_bytes = 64 * 1024;
    slow.chunk_delay_ms = 30;  // about two seconds for the whole video
    const Json item = item_for(service->add_media(QStringLiteral("slow.mp4"), slow));
    const QString part = cache_of(item) + QStringLiteral(".part");
    CloudVideoClient client;
    const QString stopped_message = QStringLiteral("已停止云端素材下载。");

    // A leftover of a killed process is removed even when the run is already stopping.
    write_file(part, "left by a killed worker");
    try {
        // The stop is already set, so the call throws before any request, but only after it has
        // removed the leftover.
        client.ensure_cached(app_dir(), item, [] { return true; });
        ADD_FAILURE() << "no stop";
    } catch (const CloudDownloadStopped& e) {
        EXPECT_EQ(e.message(), stopped_message);
    }
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_EQ(service->request_count(QStringLiteral("/")), 0);

    // The run's stop flag set from another thread once bytes have arrived.
    std::atomic<bool> stop{false};
    // Lets the thread end if the download finishes or fails before 256 KiB arrive; otherwise the
    // join below would wait for ever.
    std::atomic<bool> watching{true};
    // Builds a new QFileInfo on each turn because an existing one caches the size. A file that
    // does not exist yet has size 0, so the loop also waits for its creation.
    std::thread operator_thread([&] {
        while (watching && QFileInfo(part).size() < 256 * 1024) QThread::msleep(5);
        stop = true;
    });
    QString message;
    // Both kinds of error are caught here so that the join is still reached: destroying a
    // std::thread that has not been joined ends the program.
    try {
        client.ensure_cached(app_dir(), item, [&] { return stop.load(); });
    } catch (const CloudDownloadStopped& e) {
        message = e.message();
    } catch (const Error& e) {
        message = QStringLiteral("other error: ") + e.message();
    }
    // Has to come before the join, since the thread may still be in its loop.
    watching = false;
    operator_thread.join();
    EXPECT_EQ(message, stopped_message);
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_FALSE(QFileInfo::exists(cache_of(item)));
    EXPECT_EQ(service->request_count(QStringLiteral("/media/")), 1);  // a stop is not retried
    // The server saw its transfer cut off rather than finished.
    for (int i = 0; i < 300 && service->aborted_downloads() == 0; ++i) QThread::msleep(10);
    // The server notices the closed connection some time after the client has returned, so the
    // loop above polls for up to 300 times 10 ms, or 3 s.
    EXPECT_EQ(service->aborted_downloads(), 1);

    // A leftover ".part" with content is not mistaken for the video on the next run.
    write_file(part, "half a video");
    CloudMedia quick;
    quick.content = slow.content;
    // A new media name gives a new address and so another digest in the cache name. The stale file
    // is therefore written beside this item's own target.
    const Json fast_item = item_for(service->add_media(QStringLiteral("quick.mp4"), quick));
    write_file(cache_of(fast_item) + QStringLiteral(".part"), "stale");
    // Comparing the whole content shows that the stale bytes were neither kept in front of the
    // video nor taken as a part already fetched.
    EXPECT_EQ(read_file(client.ensure_cached(app_dir(), fast_item, {})), slow.content);
    EXPECT_FALSE(QFileInfo::exists(cache_of(fast_item) + QStringLiteral(".part")));
}
