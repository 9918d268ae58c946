// A save on a full disk: a message that says what failed, every file as it was, nothing half
// written left behind. The helper runs the save on a small tmpfs of its own (root), or else under
// a file size limit.

#include <QCryptographicHash>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "fake_cloud_service.h"
#include "fake_update_server.h"
#include "fault_support.h"
#include "publish_records/publish_record_store.h"
#include "services/config/json_store.h"
#include "services/tasks/task_service.h"
#include "task_test_support.h"
#include "test_support/temp_dir.h"
#include "update_client/incremental_update_client.h"

using namespace chenglan;
using namespace chenglan::testing;

namespace {

// Deterministic bytes, so runs are repeatable. The multiplier 7 is odd, so 256 steps pass through
// every byte value, and the shift adds one per 512 bytes so later blocks differ: with seed 'v'
// (118), byte 0 is 118 and byte 512 is 119.
QByteArray pattern(int size, char seed) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i) bytes[i] = char(seed + i * 7 + (i >> 9));
    return bytes;
}

// The prefix is cut off as well, so a "before" line and an "after" line for an unchanged file
// become the same text.
QStringList lines_starting(const QStringList& lines, const QString& prefix) {
    QStringList out;
    for (const QString& line : lines) {
        if (line.startsWith(prefix)) out.append(line.mid(prefix.size()));
    }
    return out;
}

}  // namespace

TEST(FullDisk, SavesFailWithAMessageAndLeaveEveryFileAsItWas) {
    TempDir dir;
    const sim::TestTls tls = sim::TestTls::create(dir.file(QStringLiteral("tls")));
    sim::FakeCloudService cloud(tls);
    cloud.export_environment();
    sim::FakeUpdateServer updates(tls);

    // Both bodies are far larger than the 65536 bytes their cases leave free, so the write fails
    // partway through the download.
    const QByteArray video = pattern(2 * 1048576 + 17, 'v');
    const QString video_url = cloud.add_media(QStringLiteral("v.mp4"), sim::CloudMedia{video});
    // "T" is the task id that the helper's run_save puts in its item.
    cloud.set_videos(QStringLiteral("T"), {json::str(video_url)});
    const QByteArray package = pattern(600000, 'p');
    updates.set_file(QStringLiteral("/pkg/delta.zip"), package);
    // The digest is the true one, so a wrong checksum can't be what makes the update case fail.
    const QString package_sha =
        QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());

    // One row per KIND of the helper. `prepare` fills the source folder and returns what follows
    // KIND on the command line; `spare` is the room left in bytes.
    struct Case {
        const char* kind;
        std::function<QStringList(const QString& source)> prepare;  // the extra arguments
        qint64 spare;
        QString message;  // what the error starts with
    };
    const std::vector<Case> cases = {
        {"config",
         [](const QString& source) {
             JsonStore store(source + QStringLiteral("/config.json"));
             // The helper reads this value back and saves it one character longer, so the new file
             // needs over 30000 bytes, eight pages where 4096 bytes leave one.
             store.settings().set_cloud_user_id(QString(30000, QLatin1Char('u')));
             return QStringList();
         },
         4096, QStringLiteral("配置保存失败：")},
        {"workbook",
         [](const QString& source) {
             // Row 39 is cleared here and the helper clears the first row it reads, so its save
             // still has something to change.
             const TaskService service(source);
             // One earlier edit, so its lock file is there before the disk fills.
             service.clear_task_row_contents(
                 make_task(service, QStringLiteral("满盘"), {QStringLiteral("甲")}, 40), 39);
             return QStringList();
         },
         4096, QStringLiteral("无法保存表格文件“满盘.xlsx”")},
        {"record",
         [](const QString& source) {
             // The store is destroyed when the lambda returns, before the helper copies the
             // database.
             PublishRecordStore store(source + QStringLiteral("/assets/publish_records.db"));
             for (int i = 0; i < 20; ++i) {
                 store.add(QStringLiteral("t"), QStringLiteral("/t.xlsx"), QStringLiteral("甲"), i,
                           QStringLiteral("m"), QStringLiteral("本地视频"), QStringLiteral("成功"));
             }
             return QStringList();
         },
         4096, QStringLiteral("发布记录数据库操作失败：")},
        {"cloud",
         [&](const QString& source) {
             // The only file in this source folder. Without it the "before" list would be empty
             // and the check on it below would fail.
             write_file(source + QStringLiteral("/云端素材缓存/T/0000-earlier.mp4"),
                        pattern(5000, 'e'));
             return QStringList{video_url};
         },
         65536, QStringLiteral("云端素材下载失败：写入文件失败：")},
        {"update",
         [&](const QString& source) {
             // The helper's client is built from this file, but run_save fills in the release
             // itself from the two returned arguments, URL first and then digest.
             Json config = IncrementalUpdateClient::default_config();
             config["feed_url"] = json::str(updates.feed_url());
             config["allowed_hosts"] = Json::array({"127.0.0.1"});
             write_file(source + QStringLiteral("/assets/update_config.json"),
                        json::dump_pretty(config));
             // An older package in the folder the download goes to; a failed download must not
             // cost it.
             write_file(
                 source + QStringLiteral("/assets/update_cache/delta-1000003-to-1000005.zip"),
                 pattern(5000, 'o'));
             return QStringList{updates.url(QStringLiteral("/pkg/delta.zip")), package_sha};
         },
         65536, QStringLiteral("写入文件失败：")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString source = dir.file(QStringLiteral("%1/source").arg(c.kind));
        const QString target = dir.file(QStringLiteral("%1/disk").arg(c.kind));
        // The helper mounts on this folder without creating it; if it were absent, the mount would
        // fail and the file size limit would be used instead.
        QDir().mkpath(target);
        const QStringList extra = c.prepare(source);
        auto helper =
            start_helper(QStringList{QStringLiteral("full-disk"), source, target,
                                     QString::number(c.spare), QString::fromLatin1(c.kind)} +
                         extra);
        // Exit code 0 is right even for a failed save: the helper catches the error and prints it.
        // Codes 2, 4 and 5 mean its own setup went wrong.
        const QStringList lines = finish(*helper).split('\n', Qt::SkipEmptyParts);
        std::printf("%s: %s\n", c.kind, lines.value(0).toUtf8().constData());

        const QStringList errors = lines_starting(lines, QStringLiteral("error "));
        // A save that went through prints "ok" and no error line; stopping here keeps errors[0]
        // from being read out of an empty list.
        ASSERT_EQ(errors.size(), 1) << lines.join('\n').toStdString();
        std::printf("  %s\n", errors[0].toUtf8().constData());
        EXPECT_TRUE(errors[0].startsWith(c.message)) << errors[0].toStdString();
        // The system's reason is part of the message.
        const bool tmpfs = lines.value(0) == QLatin1String("limit tmpfs");
        // A full tmpfs refuses a write with ENOSPC, a file size limit with EFBIG, so the expected
        // text depends on the limit the helper reported.
        const QString reason = QString::fromLocal8Bit(std::strerror(tmpfs ? ENOSPC : EFBIG));
        EXPECT_TRUE(errors[0].contains(reason)) << errors[0].toStdString();
        const QStringList before = lines_starting(lines, QStringLiteral("before "));
        // Two empty lists would compare equal and prove nothing.
        EXPECT_FALSE(before.isEmpty());
        QStringList after = lines_starting(lines, QStringLiteral("after "));
        // SQLite's shared-memory index and an empty log stay until the next connection opens
        // the database; neither holds a record.
        after.erase(std::remove_if(after.begin(), after.end(),
                                   [](const QString& line) {
                                       // Fields are name, size and digest. A log that still holds
                                       // bytes is kept and so fails the comparison.
                                       const QStringList f = line.split(' ');
                                       return f[0].endsWith(QStringLiteral(".db-shm")) ||
                                              (f[0].endsWith(QStringLiteral(".db-wal")) &&
                                               f[1] == QLatin1String("0"));
                                   }),
                    after.end());
        // The helper prints names in sorted order, so directory order doesn't matter. A leftover
        // temporary file shows as an extra line, a changed byte as another digest.
        EXPECT_EQ(after.join('\n').toStdString(), before.join('\n').toStdString());
        if (QLatin1String(c.kind) == QLatin1String("record")) {
            // The 20 records added by `prepare`: none lost, and the failed one not counted as a
            // 21st.
            EXPECT_EQ(lines_starting(lines, QStringLiteral("records ")), QStringList{"20"});
        }
    }
}
