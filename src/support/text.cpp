#include "support/text.h"

#include <QVector>

namespace chenglan::text {

int code_point_count(const QString& s) { return s.toUcs4().size(); }

QString strip_trailing_slashes(QString s) {
    while (s.endsWith(QLatin1Char('/'))) s.chop(1);
    return s;
}

}  // namespace chenglan::text

#include <QTextCodec>

namespace chenglan::text {

static bool decode_strict(const char* codec_name, const QByteArray& bytes, QString* out) {
    QTextCodec* codec = QTextCodec::codecForName(codec_name);
    if (!codec) return false;
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString decoded = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0) return false;
    // Qt's GB18030 decoder replaces some invalid sequences silently; only text that encodes back
    // to the same bytes was really in this encoding.
    if (codec->fromUnicode(decoded) != bytes) return false;
    *out = decoded;
    return true;
}

bool decode_utf8_or_gb18030(const QByteArray& bytes, QString* out) {
    QByteArray body = bytes;
    if (body.startsWith("\xEF\xBB\xBF")) body.remove(0, 3);
    return decode_strict("UTF-8", body, out) || decode_strict("GB18030", bytes, out);
}

}  // namespace chenglan::text
