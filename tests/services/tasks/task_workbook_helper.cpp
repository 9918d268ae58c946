// A second process for the task workbook tests.
//
//   task_workbook_helper clear APP_DIR WORKBOOK TIMEOUT_MS GO_FILE INDEX...
//       reads the rows, waits for GO_FILE, then empties each row (by its account and media);
//       prints "cleared INDEX ROW" per row.
//   task_workbook_helper hold WORKBOOK MILLISECONDS
//       holds the workbook's edit lock, prints "locked", sleeps, exits.
//   task_workbook_helper limited APP_DIR WORKBOOK BYTES clear|defaults
//       runs the edit with files limited to BYTES, so that its save fails.
// An operation's error goes to stdout as "error MESSAGE" with exit code 3.

#include <signal.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QMap>
#include <QThread>
#include <cstdio>

#include "platform/file_lock.h"
#include "services/tasks/task_service.h"
#include "support/error.h"

using namespace chenglan;

namespace {

void say(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

int clear_rows(const QStringList& args) {
    if (args.size() < 6) return 2;
    const TaskService service(args[0], args[2].toInt());
    const QString workbook = args[1];
    const QList<TaskRow> rows = service.read_task(workbook);
    QMap<int, TaskRow> by_index;
    for (int i = 0; i < rows.size(); ++i) by_index[task_row_index(rows[i], i)] = rows[i];
    for (int waited = 0; !QFileInfo::exists(args[3]); waited += 2) {
        if (waited > 20000) return 4;
        QThread::msleep(2);
    }
    for (int i = 4; i < args.size(); ++i) {
        const int index = args[i].toInt();
        const TaskRow& row = by_index[index];
        const int sheet_row = service.clear_task_row_contents(
            workbook, index, task_cell_text(row, ACCOUNT_NAME_HEADER),
            task_cell_text(row, MEDIA_PATH_HEADER));
        say(QStringLiteral("cleared %1 %2").arg(index).arg(sheet_row));
    }
    return 0;
}

int hold(const QStringList& args) {
    if (args.size() < 2) return 2;
    const auto lock = _workbook_edit_lock(args[0]);
    say(QStringLiteral("locked"));
    QThread::msleep(args[1].toULong());
    return 0;
}

int limited(const QStringList& args) {
    if (args.size() < 4) return 2;
    // Writing past the limit fails with EFBIG instead of killing the process.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlim_t bytes = args[2].toULongLong();
    const struct rlimit limit = {bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 5;
    const TaskService service(args[0]);
    if (args[3] == QLatin1String("clear")) {
        service.clear_task_row_contents(args[1], 1);
    } else {
        QMap<QString, QString> defaults;
        defaults[CAPTION_HEADER] = QStringLiteral("改过的文案");
        service.update_task_defaults(args[1], defaults, {});
    }
    say(QStringLiteral("saved"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return 2;
    const QString mode = args.takeFirst();
    try {
        if (mode == QLatin1String("clear")) return clear_rows(args);
        if (mode == QLatin1String("hold")) return hold(args);
        if (mode == QLatin1String("limited")) return limited(args);
    } catch (const Error& e) {
        say(QStringLiteral("error ") + e.message());
        return 3;
    }
    return 2;
}
