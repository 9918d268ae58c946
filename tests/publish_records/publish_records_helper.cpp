// Test helper, run as a separate process:
//   add <database> <count> <account> <go-file>   waits for <go-file>, then adds <count> records
//   hold <database> <milliseconds>               takes the write lock, prints "locked", holds it
//   hold-exclusive <database> <milliseconds>     as hold, but readers are shut out as well (as
//                                                a program with exclusive locking mode does)

#include <sqlite3.h>

#include <QFileInfo>
#include <QString>
#include <QThread>
#include <cstdio>

#include "publish_records/publish_record_store.h"

using namespace chenglan;

namespace {

int add(const QString& database, int count, const QString& account, const QString& go) {
    PublishRecordStore store(database);
    while (!QFileInfo::exists(go)) QThread::msleep(5);
    for (int i = 0; i < count; ++i) {
        store.add(QStringLiteral("并发"), QStringLiteral("/任务/并发.xlsx"), account, i,
                  QStringLiteral("/素材/%1.mp4").arg(i), QStringLiteral("本地视频"),
                  QStringLiteral("成功"));
    }
    std::printf("added %d\n", count);
    return 0;
}

int hold(const QString& database, int ms, bool exclusive) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.toUtf8().constData(), &db) != SQLITE_OK) return 2;
    sqlite3_busy_timeout(db, 20000);
    const char* sql = exclusive ? "PRAGMA journal_mode=WAL; PRAGMA locking_mode=EXCLUSIVE; "
                                  "BEGIN EXCLUSIVE; SELECT count(*) FROM sqlite_master"
                                : "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE";
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return 3;
    std::printf("locked\n");
    std::fflush(stdout);
    QThread::msleep(ms);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const QString mode = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
        if (mode == QLatin1String("add") && argc == 6) {
            return add(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]).toInt(),
                       QString::fromUtf8(argv[4]), QString::fromUtf8(argv[5]));
        }
        if ((mode == QLatin1String("hold") || mode == QLatin1String("hold-exclusive")) &&
            argc == 4) {
            return hold(QString::fromUtf8(argv[2]), QString::fromUtf8(argv[3]).toInt(),
                        mode == QLatin1String("hold-exclusive"));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: add <db> <count> <account> <go> | hold[-exclusive] <db> <ms>\n");
    return 2;
}
