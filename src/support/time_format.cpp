#include "support/time_format.h"

#include <QDateTime>

namespace chenglan::timefmt {

double now_seconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QString today() { return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")); }

QString clock_time() { return QTime::currentTime().toString(QStringLiteral("HH:mm:ss")); }

QString log_line(const QString& message) {
    return QStringLiteral("[%1] %2").arg(clock_time(), message);
}

}  // namespace chenglan::timefmt
