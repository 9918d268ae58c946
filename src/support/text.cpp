#include "support/text.h"

#include <QVector>

namespace chenglan::text {

int code_point_count(const QString& s) { return s.toUcs4().size(); }

QString strip_trailing_slashes(QString s) {
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

}  // namespace chenglan::text
