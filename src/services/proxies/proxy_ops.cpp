/*
 * Turns proxy records and pasted proxy text into addresses, display lines, verdicts and parsed
 * fields, without changing the record it is given. A passing verdict in proxy_validation_error
 * depends on the stored fingerprint still equalling what proxy_fingerprint computes now, so
 * editing a hashed field withdraws an earlier test result. proxy_server doubles as the
 * completeness check for proxy_display. parse_proxy_text reads three input forms and then sends
 * them through one shared set of checks, so a new form needs only to fill the same fields.
 */
#include "services/proxies/proxy_ops.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>
#include <cmath>

#include "support/error.h"

namespace chenglan {

namespace {

const QString kStatusOk = QStringLiteral("连接正常");
const QString kStatusUntested = QStringLiteral("待检测");

// " SOCKS5 " becomes "socks5", while "ftp" and an empty text become "http". proxy_fingerprint
// hashes the trimmed text without this fallback, so an empty protocol and "http" share an address
// but not a fingerprint.
QString normalized_protocol(const QString& protocol) {
    const QString p = protocol.trimmed().toLower();
    if (p == QLatin1String("http") || p == QLatin1String("https") || p == QLatin1String("socks5")) {
        return p;
    }
    return QStringLiteral("http");
}

// Python-style ISO reading: "YYYY-MM-DD", optionally followed by 'T' or ' ' and a time with
// optional fraction and offset.
bool parse_iso(QString text, QDateTime* out) {
    static const QRegularExpression re(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?)?)"
        R"((?:([+-])(\d{2}):?(\d{2}))?$)"));
    // Rewriting Z lets the pattern handle numeric offsets only: "2024-05-01T08:00Z" is read as
    // 08:00 with an offset of 0 seconds.
    text.replace(QLatin1Char('Z'), QLatin1String("+00:00"));
    const auto m = re.match(text);
    if (!m.hasMatch()) return false;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) return false;
    QTime time(0, 0);
    if (!m.captured(4).isEmpty()) {
        int msec = 0;
        // The fraction is padded to microseconds before it is cut to milliseconds, so ".5" becomes
        // 500000 and then 500, not 5.
        if (!m.captured(7).isEmpty()) msec = m.captured(7).leftJustified(6, QLatin1Char('0')).toInt() / 1000;
        time = QTime(m.captured(4).toInt(), m.captured(5).toInt(),
                     m.captured(6).isEmpty() ? 0 : m.captured(6).toInt(), msec);
        if (!time.isValid()) return false;
    } else if (!m.captured(8).isEmpty()) {
        return false;  // an offset needs a time
    }
    if (!m.captured(8).isEmpty()) {
        // "+08:00" gives 8 * 3600 = 28800 seconds. Text without an offset is read as local time
        // instead.
        int offset = m.captured(9).toInt() * 3600 + m.captured(10).toInt() * 60;
        if (m.captured(8) == QLatin1String("-")) offset = -offset;
        *out = QDateTime(date, time, Qt::OffsetFromUTC, offset);
    } else {
        *out = QDateTime(date, time, Qt::LocalTime);
    }
    return out->isValid();
}

[[noreturn]] void fail(const QString& message) { throw Error(message); }

const QString kUnrecognisedProxyText =
    QStringLiteral("无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。");
constexpr int kMaxProxyTextLength = 4096;

}  // namespace

QString proxy_server(const ProxyEndpoint& proxy) {
    const QString host = proxy.host.trimmed();
    if (host.isEmpty() || proxy.port < 1 || proxy.port > 65535) return QString();
    return QStringLiteral("%1://%2:%3").arg(normalized_protocol(proxy.protocol), host).arg(proxy.port);
}

// The first matching state wins, so a disabled proxy shows as disabled even when it has also
// expired or has no usable address.
QString proxy_display(const ProxyEndpoint& proxy) {
    if (!proxy.enabled) return QStringLiteral("已停用");
    if (proxy_explicit_expired(proxy)) return QStringLiteral("已过期");
    if (proxy_server(proxy).isEmpty()) return QStringLiteral("配置不完整");
    if (proxy.status == kStatusOk && !proxy.last_ip.isEmpty()) {
        return QStringLiteral("正常 · ") + proxy.last_ip;
    }
    return proxy.status.isEmpty() ? kStatusUntested : proxy.status;
}

// The order of the lines and their normalisation are part of the stored value: changing either
// makes earlier fingerprints differ and forces new tests. The password enters in its stored,
// protected form, so a different protected text counts as a change even for the same password.
// Newlines keep neighbouring fields from running together.
QString proxy_fingerprint(const ProxyEndpoint& proxy) {
    const QStringList lines{
        proxy.protocol.trimmed().toLower(),
        proxy.host.trimmed().toLower(),
        QString::number(proxy.port),
        proxy.auth_mode.trimmed().toLower(),
        proxy.username.trimmed(),
        proxy.password_secret,
        proxy.expected_ip.trimmed(),
    };
    return QString::fromLatin1(
        QCryptographicHash::hash(lines.join(QLatin1Char('\n')).toUtf8(), QCryptographicHash::Sha256)
            .toHex());
}

bool proxy_explicit_expired(const ProxyEndpoint& proxy, const QDateTime& now) {
    const QString text = proxy.expires_at.trimmed();
    if (text.isEmpty()) return false;
    static const QRegularExpression number(QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$)"));
    if (number.match(text).hasMatch()) {
        double value = text.toDouble();
        // Without this check "-1e999", which lies outside the range of a double, could compare as
        // a time long past.
        if (!std::isfinite(value)) return false;
        // Larger numbers are taken as milliseconds: 1700000000000 becomes 1700000000 seconds,
        // while 1700000000 is left as it is.
        if (value > 10000000000.0) value /= 1000.0;
        return value <= static_cast<double>(now.toMSecsSinceEpoch()) / 1000.0;
    }
    QDateTime when;
    if (!parse_iso(text, &when)) return false;
    return when <= now;
}

QString proxy_protocol_error(const ProxyEndpoint& proxy) {
    if (proxy.protocol.trimmed().toLower() == QLatin1String("https") && proxy.uses_credentials()) {
        return QStringLiteral(
            "HTTPS 代理暂不支持用户名密码认证，请改用 HTTP / SOCKS5 协议或 IP 白名单认证。");
    }
    return QString();
}

// The order decides which reason the operator sees. The status and fingerprint checks come before
// expiry, so an edited proxy is reported as edited even if it has expired too.
QString proxy_validation_error(const ProxyEndpoint& proxy, const QDateTime& now) {
    const QString retest = QStringLiteral("请先重新检测代理");
    const QString refused = proxy_protocol_error(proxy);
    if (!refused.isEmpty()) return refused;
    if (!proxy.enabled) return QStringLiteral("代理已停用，请先启用并重新检测代理");
    if (proxy.status != kStatusOk || proxy.last_checked == 0.0) return retest;
    if (proxy.validated_fingerprint.isEmpty()) return retest;
    if (proxy.validated_fingerprint != proxy_fingerprint(proxy)) {
        return QStringLiteral("代理配置已修改，请先重新检测代理");
    }
    if (proxy_explicit_expired(proxy, now)) return QStringLiteral("代理已过期，请先重新检测代理");
    if (proxy.last_ip.isEmpty()) return QStringLiteral("代理没有保存出口IP，请先重新检测代理");
    return QString();
}

ParsedProxyText parse_proxy_text(const QString& input) {
    const QString text = input.trimmed();
    if (text.isEmpty()) fail(QStringLiteral("请粘贴代理地址。"));
    // One line of proxy text is a few hundred characters at most. QUrl takes time quadratic in a
    // text of many "@" (40 ms for 230 KB, over a second under the sanitizers), and the editor
    // parses on every keystroke.
    if (text.size() > kMaxProxyTextLength) fail(kUnrecognisedProxyText);
    ParsedProxyText r;
    if (text.contains(QLatin1String("://"))) {
        const QUrl url(text, QUrl::StrictMode);
        // QUrl's own message quotes the whole text, password included, so it is not passed on.
        if (!url.isValid()) fail(QStringLiteral("代理 IP/域名或端口无效。"));
        r.protocol = url.scheme().toLower();
        if (r.protocol.isEmpty()) r.protocol = QStringLiteral("http");
        // QUrl drops the brackets of an IPv6 host and lower-cases registered names.
        r.host = url.host(QUrl::FullyDecoded).toLower();
        // A URL without a port yields 0, which the range check below refuses; no default port of
        // the scheme is filled in.
        r.port = url.port(0);
        r.username = url.userName(QUrl::FullyDecoded);
        r.password = url.password(QUrl::FullyDecoded);
    } else if (text.contains(QLatin1Char('|'))) {
        QStringList parts = text.split(QLatin1Char('|'));
        for (QString& p : parts) p = p.trimmed();
        if (parts.size() != 4) fail(QStringLiteral("竖线格式应为：IP|端口|用户名|密码。"));
        bool ok = false;
        r.port = parts[1].toInt(&ok);
        if (!ok) fail(QStringLiteral("代理端口必须是数字。"));
        r.protocol = QStringLiteral("http");
        r.host = parts[0];
        r.username = parts[2];
        r.password = parts[3];
    } else {
        // The host part excludes ":", so a bare IPv6 address does not match and has to come in URL
        // form with brackets. Five digits let 99999 through here; the range check below stops it.
        static const QRegularExpression host_port(QStringLiteral(R"(^([^:\s]+):(\d{1,5})$)"));
        const auto m = host_port.match(text);
        if (!m.hasMatch()) fail(kUnrecognisedProxyText);
        r.protocol = QStringLiteral("http");
        r.host = m.captured(1);
        r.port = m.captured(2).toInt();
    }
    if (r.protocol != QLatin1String("http") && r.protocol != QLatin1String("https") &&
        r.protocol != QLatin1String("socks5")) {
        fail(QStringLiteral("代理协议只支持 HTTP、HTTPS 或 SOCKS5。"));
    }
    if (r.host.isEmpty() || r.port < 1 || r.port > 65535) {
        fail(QStringLiteral("代理 IP/域名或端口无效。"));
    }
    // Unequal flags mean that exactly one of the two is empty. Both empty selects IP whitelist
    // mode, both filled selects username and password.
    if (r.username.isEmpty() != r.password.isEmpty()) {
        fail(QStringLiteral("代理用户名和密码必须同时存在。"));
    }
    r.auth_mode = proxy_auth_mode_text(r.username.isEmpty() ? ProxyAuthMode::IpWhitelist
                                                            : ProxyAuthMode::UsernamePassword);
    return r;
}

bool is_managed_proxy(const ProxyEndpoint* proxy, const QString& username) {
    return proxy && proxy->username.trimmed().toLower() == username.trimmed().toLower();
}

}  // namespace chenglan
