#include "support/time_format.h"

#include <QDateTime>

namespace chenglan::timefmt {

double now_seconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); }

QString clock_time() {
    // Local time costs the C library a look at the time zone file on every call; a burst of
    // log lines within one second shares one look.
    thread_local qint64 second = -1;
    thread_local QString text;
    const qint64 now = QDateTime::currentMSecsSinceEpoch() / 1000;
    if (now != second) {
        second = now;
        text = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    }
    return text;
}

QString log_line(const QString& message) {
    return QStringLiteral("[%1] %2").arg(clock_time(), message);
}

}  // namespace chenglan::timefmt
