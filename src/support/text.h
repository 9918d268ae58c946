#pragma once

#include <QString>
#include <string>

namespace chenglan::text {

// Conversions at the byte boundary: our strings are QString, stored and sent bytes are UTF-8.
inline std::string utf8(const QString& s) { return s.toUtf8().toStdString(); }
inline QString from_utf8(const std::string& s) { return QString::fromUtf8(s.data(), int(s.size())); }

// Number of Unicode code points (a QString counts UTF-16 units, so emoji would count twice).
int code_point_count(const QString& s);

// Strips trailing '/' characters (after the caller has trimmed).
QString strip_trailing_slashes(QString s);

}  // namespace chenglan::text
