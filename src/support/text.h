#pragma once

#include <QByteArray>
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

namespace chenglan::text {

// Strict UTF-8 (a leading byte-order mark dropped), else strict GB18030. False when neither
// decodes every byte.
bool decode_utf8_or_gb18030(const QByteArray& bytes, QString* out);

}  // namespace chenglan::text
