// Another process saving one config.json through the store as fast as it can: the second
// writer of the concurrent-save test. Exits with the number of saves that failed (at most 100).
#include <QCoreApplication>
#include <algorithm>
#include <cstdlib>

#include "services/config/json_store.h"
#include "support/error.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 3) return 100;
    chenglan::JsonStore store(QString::fromLocal8Bit(argv[1]));
    const int count = std::atoi(argv[2]);
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        try {
            store.task_book().set_task_progress(QStringLiteral("他人任务%1").arg(i), {1}, 2);
        } catch (const chenglan::Error&) {
            ++failed;
        }
    }
    return std::min(failed, 100);
}
