// The process the fault-injection tests kill, starve of disk space or run two dozen times at once.
//
//   fault_helper config-saves CONFIG
//       loads the store, prints "ready", then saves a new "cloud_user_id" (1, 2, ...) in a loop,
//       printing "saved N" after each save, until killed.
//   fault_helper workbook-clear APP_DIR WORKBOOK
//       prints "ready", then empties every task row in order, "cleared INDEX" after each.
//   fault_helper full-disk SOURCE DIR SPARE KIND ARGS...
//       copies SOURCE to DIR/data on a file system with SPARE bytes left (a small tmpfs of its
//       own mount namespace, or else a file size limit of SPARE bytes; "limit tmpfs|file-size"),
//       lists DIR/data ("before NAME SIZE SHA256"), runs one save, prints "error MESSAGE" or
//       "ok", then lists DIR/data again ("after ..."). For a record, then "records N" read
//       once there is room again.
//         KIND: config | workbook | record | cloud URL | update URL SHA256
//   fault_helper insert DB COUNT ACCOUNT GO_FILE
//       waits for GO_FILE, adds COUNT records of ACCOUNT (row index 0..COUNT-1), "added COUNT".
//   fault_helper list DB GO_FILE STOP_FILE ACCOUNT...
//       waits for GO_FILE, then lists each account's records until STOP_FILE exists, and once
//       more after; every listing must be a prefix 0..n-1 of its row indices and never shrink.
//       Prints "rounds N", then "final ACCOUNT COUNT" per account, or "bad WHY" and exit 1.
//   fault_helper bridge UPSTREAM_PORT
//       runs a proxy bridge to the HTTP proxy at 127.0.0.1:UPSTREAM_PORT (user "u", password
//       "p"), prints "port N"; on each input line "measure" prints
//       "fds N rss KB open N" (free heap returned to the system first), on "quit" ends.

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "publish_records/publish_record_store.h"
#include "services/cloud/cloud_video_client.h"
#include "services/config/json_store.h"
#include "services/proxies/proxy_bridge.h"
#include "services/tasks/task_service.h"
#include "support/error.h"
#include "update_client/incremental_update_client.h"

using namespace chenglan;

namespace {

// One write per line, unbuffered: the line is out before the process can be killed after it.
void say(const QString& line) {
    const QByteArray bytes = (line + QLatin1Char('\n')).toUtf8();
    (void)!::write(STDOUT_FILENO, bytes.constData(), size_t(bytes.size()));
}

void wait_for(const QString& file) {
    while (!QFileInfo::exists(file)) QThread::msleep(2);
}

int config_saves(const QStringList& args) {
    JsonStore store(args.value(0));
    qint64 seq = store.settings().cloud_user_id().toLongLong();
    say(QStringLiteral("ready"));
    for (;;) {
        store.settings().set_cloud_user_id(QString::number(++seq));
        say(QStringLiteral("saved %1").arg(seq));
    }
}

int workbook_clear(const QStringList& args) {
    const TaskService service(args.value(0));
    const QString workbook = args.value(1);
    const QList<TaskRow> rows = service.read_task(workbook);
    say(QStringLiteral("ready"));
    for (int i = 0; i < rows.size(); ++i) {
        const int index = task_row_index(rows[i], i);
        service.clear_task_row_contents(workbook, index,
                                        task_cell_text(rows[i], ACCOUNT_NAME_HEADER),
                                        task_cell_text(rows[i], MEDIA_PATH_HEADER));
        say(QStringLiteral("cleared %1").arg(index));
    }
    return 0;
}

// ---- full disk ----

bool copy_tree(const QString& from, const QString& to) {
    if (!QDir().mkpath(to)) return false;
    QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        if (!QDir().mkpath(QFileInfo(target).absolutePath()) || !QFile::copy(source, target)) {
            return false;
        }
    }
    return true;
}

// A tmpfs on `dir` that only this process sees (it goes with the process), holding `bytes`.
bool mount_private_tmpfs(const QString& dir, qint64 bytes) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    return ::mount("tmpfs", QFile::encodeName(dir).constData(), "tmpfs", 0, options.constData()) ==
           0;
}

// Fills the file system until it refuses, then gives back `spare` bytes (whole pages).
bool fill_leaving(const QString& filler, qint64 spare) {
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    qint64 written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, block, sizeof block);
        if (n <= 0) break;
        written += n;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    const qint64 keep =
        std::max<qint64>(0, (written / page) * page - ((spare + page - 1) / page) * page);
    const bool ok = ::ftruncate(fd, keep) == 0;
    ::close(fd);
    return ok;
}

void list_tree(const QString& label, const QString& root) {
    std::map<QString, QString> lines;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha256);
        if (file.open(QIODevice::ReadOnly)) hash.addData(&file);
        lines[path.mid(root.size() + 1)] = QStringLiteral("%1 %2")
                                               .arg(file.size())
                                               .arg(QString::fromLatin1(hash.result().toHex()));
    }
    for (const auto& [name, line] : lines)
        say(label + QLatin1Char(' ') + name + QLatin1Char(' ') + line);
}

void run_save(const QString& data, const QString& kind, const QStringList& args) {
    if (kind == QLatin1String("config")) {
        JsonStore store(data + QStringLiteral("/config.json"));
        // As long as before: the new file needs as much room as the old one holds.
        store.settings().set_cloud_user_id(store.settings().cloud_user_id() + QStringLiteral("满"));
    } else if (kind == QLatin1String("workbook")) {
        const TaskService service(data);
        const QString workbook = service.task_files().value(0);
        const QList<TaskRow> rows = service.read_task(workbook);
        service.clear_task_row_contents(workbook, task_row_index(rows.value(0), 0));
    } else if (kind == QLatin1String("record")) {
        PublishRecordStore store(data + QStringLiteral("/assets/publish_records.db"));
        // A long reason, so the record needs pages the file does not have yet.
        store.add(QStringLiteral("满盘"), QStringLiteral("/任务/满盘.xlsx"), QStringLiteral("甲"),
                  7, QStringLiteral("/素材/7.mp4"), QStringLiteral("本地视频"),
                  QStringLiteral("失败"), QStringLiteral("上传"), QString(20000, QLatin1Char('x')));
    } else if (kind == QLatin1String("cloud")) {
        const QString url = args.value(0);
        CloudVideoClient client;
        const Json item = {{"task_id", "T"},
                           {"task_name", "任务"},
                           {"detail_index", 0},
                           {"remote_url", url.toStdString()},
                           {"cache_path", ""}};
        client.ensure_cached(data, item, {});
    } else if (kind == QLatin1String("update")) {
        IncrementalUpdateClient client(data + QStringLiteral("/assets/update_config.json"),
                                       QStringLiteral("V1.0.5"), 1000005);
        UpdateRelease release;
        release.version = QStringLiteral("V1.0.9");
        release.version_code = 1000009;
        release.url = args.value(0);
        release.sha256 = args.value(1);
        client.download(release, data + QStringLiteral("/assets/update_cache"));
    } else {
        throw Error(QStringLiteral("unknown kind ") + kind);
    }
}

int full_disk(const QStringList& args) {
    if (args.size() < 4) return 2;
    const QString source = args[0];
    const QString dir = args[1];
    const qint64 spare = args[2].toLongLong();
    const QString data = dir + QStringLiteral("/data");
    // Writing past a file size limit fails with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    qint64 used = 0;
    QDirIterator it(source, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) used += QFileInfo(it.next()).size() + 8192;
    // CHENGLAN_FAULT_FILE_SIZE_LIMIT=1 tries the fallback where a tmpfs could be mounted.
    const bool tmpfs = qEnvironmentVariableIsEmpty("CHENGLAN_FAULT_FILE_SIZE_LIMIT") &&
                       mount_private_tmpfs(dir, used + spare + (1 << 20));
    if (!copy_tree(source, data)) return 4;
    if (tmpfs) {
        if (!fill_leaving(dir + QStringLiteral("/filler"), spare)) return 5;
    } else {
        struct rlimit limit;
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = rlim_t(spare);
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    }
    say(tmpfs ? QStringLiteral("limit tmpfs") : QStringLiteral("limit file-size"));
    list_tree(QStringLiteral("before"), data);
    try {
        run_save(data, args[3], args.mid(4));
        say(QStringLiteral("ok"));
    } catch (const Error& e) {
        say(QStringLiteral("error ") + e.message());
    }
    list_tree(QStringLiteral("after"), data);
    if (args[3] == QLatin1String("record")) {
        // With room again, every earlier record is there.
        if (tmpfs) {
            QFile::remove(dir + QStringLiteral("/filler"));
        } else {
            struct rlimit limit;
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        PublishRecordStore store(data + QStringLiteral("/assets/publish_records.db"));
        say(QStringLiteral("records %1").arg(store.list_records().size()));
    }
    return 0;
}

// ---- records ----

int insert(const QStringList& args) {
    PublishRecordStore store(args.value(0));
    const int count = args.value(1).toInt();
    const QString account = args.value(2);
    wait_for(args.value(3));
    for (int i = 0; i < count; ++i) {
        store.add(QStringLiteral("并发"), QStringLiteral("/任务/并发.xlsx"), account, i,
                  QStringLiteral("/素材/%1.mp4").arg(i), QStringLiteral("本地视频"),
                  QStringLiteral("成功"));
    }
    say(QStringLiteral("added %1").arg(count));
    return 0;
}

int list(const QStringList& args) {
    PublishRecordStore store(args.value(0));
    const QString stop = args.value(2);
    const QStringList accounts = args.mid(3);
    std::map<QString, int> seen;
    wait_for(args.value(1));
    int rounds = 0;
    for (bool last = false; !last; ++rounds) {
        last = QFileInfo::exists(stop);
        for (const QString& account : accounts) {
            const std::vector<Json> records = store.list_records(account, QString(), 10000);
            // One process adds an account's rows in order, so any snapshot holds 0..n-1.
            std::vector<bool> present(records.size(), false);
            for (const Json& r : records) {
                const qint64 row = r["row_index"].get<qint64>();
                if (json::to_qstring(r["account_name"]) != account || row < 0 ||
                    row >= qint64(records.size()) || present[size_t(row)]) {
                    say(QStringLiteral("bad %1 listed row %2 among %3")
                            .arg(account)
                            .arg(row)
                            .arg(records.size()));
                    return 1;
                }
                present[size_t(row)] = true;
            }
            if (int(records.size()) < seen[account]) {
                say(QStringLiteral("bad %1 shrank from %2 to %3")
                        .arg(account)
                        .arg(seen[account])
                        .arg(records.size()));
                return 1;
            }
            seen[account] = int(records.size());
        }
        if (!last) QThread::msleep(500);
    }
    say(QStringLiteral("rounds %1").arg(rounds));
    for (const QString& account : accounts) {
        say(QStringLiteral("final %1 %2").arg(account).arg(seen[account]));
    }
    return 0;
}

// ---- bridge ----

int count_descriptors() {
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                   .size());
}

qint64 resident_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int bridge(const QStringList& args) {
    ProxyEndpoint upstream;
    upstream.protocol = QStringLiteral("http");
    upstream.host = QStringLiteral("127.0.0.1");
    upstream.port = args.value(0).toInt();
    upstream.username = QStringLiteral("u");
    upstream.auth_mode = QStringLiteral("username_password");
    AuthenticatedProxyBridge bridge(upstream, QStringLiteral("p"));
    say(QStringLiteral("port %1").arg(bridge.port()));
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "quit") break;
        if (line == "measure") {
            ::malloc_trim(0);
            say(QStringLiteral("fds %1 rss %2 open %3")
                    .arg(count_descriptors())
                    .arg(resident_kb())
                    .arg(bridge.open_connections()));
        }
    }
    bridge.shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return 2;
    const QString mode = args.takeFirst();
    try {
        if (mode == QLatin1String("config-saves")) return config_saves(args);
        if (mode == QLatin1String("workbook-clear")) return workbook_clear(args);
        if (mode == QLatin1String("full-disk")) return full_disk(args);
        if (mode == QLatin1String("insert")) return insert(args);
        if (mode == QLatin1String("list")) return list(args);
        if (mode == QLatin1String("bridge")) return bridge(args);
    } catch (const Error& e) {
        say(QStringLiteral("error ") + e.message());
        return 3;
    }
    return 2;
}
