/*
 * Registers this computer's public address with the proxy authorization service and merges the
 * reply into a copy of the caller's proxy record. The constructor settles the base address and
 * timeout that later requests use. authorize takes the given address or calls detect_public_ip,
 * posts it with the account label and the proxy's details, and throws unless the reply explicitly
 * grants access. After that, reply values replace stored ones only where they are not empty, and
 * the location label is rebuilt from both.
 */
#include "services/proxies/proxy_authorization_client.h"

#include <QDateTime>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "net/http_client.h"
#include "product/origins.h"
#include "services/proxies/ip_location.h"
#include "services/model/protected_secret.h"
#include "support/error.h"
#include "support/url_rules.h"

namespace chenglan {

namespace {

// Reply values may be text or numbers (an expiry in Unix seconds); both read as text.
QString reply_text(const Json& reply, const char* key) {
    if (!reply.is_object() || !reply.contains(key)) return QString();
    const Json& v = reply.at(key);
    if (v.is_string()) return json::to_qstring(v).trimmed();
    if (v.is_number_integer()) return QString::number(v.get<qint64>());
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Whole numbers are printed without an exponent, so 1700000000.0 reads as "1700000000".
        // The limit lies below 2^53, where a double still holds every whole number exactly, and
        // the finite test must come before the cast, which is undefined for infinity.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
            return QString::number(static_cast<qint64>(d));
        }
        // Seventeen significant digits are enough to read the same double back.
        return QString::number(d, 'g', 17);
    }
    if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    // Null, arrays and objects read as empty, just like a missing key, so callers need a single
    // test.
    return QString();
}

// The order of the keys is their priority; a key that is present but empty gives way to the next
// one.
QString first_text(const Json& reply, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        const QString text = reply_text(reply, key);
        if (!text.isEmpty()) return text;
    }
    return QString();
}

}  // namespace

ProxyAuthorizationClient::ProxyAuthorizationClient(const QString& base_url, int timeout_seconds)
    : timeout_seconds_(std::max(3, timeout_seconds)) {
    QString base = base_url.trimmed();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    // This comes after the slashes are removed, so an address of only "/" is reported as not
    // filled in.
    if (base.isEmpty()) throw Error(QStringLiteral("请填写代理授权服务地址。"));
    if (!url_rules::has_host(base)) throw Error(QStringLiteral("代理授权服务地址无效。"));
    if (!url_rules::is_https_or_local_http(base)) {
        throw Error(QStringLiteral("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"));
    }
    base_url_ = base;
    http_ = std::make_unique<HttpClient>();
}

// Defined here because the header only declares HttpClient, and unique_ptr needs the complete type
// to delete it.
ProxyAuthorizationClient::~ProxyAuthorizationClient() = default;

QString ProxyAuthorizationClient::detect_public_ip() {
    QString last_error;
    // A failed request and a reply without a valid address both lead on to the next service. Only
    // the latest reason is kept, so the final message explains the second failure, not the first.
    for (const QString& url : {origins::ip_echo(), origins::ip_echo_v4()}) {
        try {
            HttpOptions options;
            options.connect_timeout_ms = 5000;
            options.read_timeout_ms = 10000;
            options.fail_on_error_status = true;
            const Json reply = http_->get(url, options).json();
            const QString ip = json::get_string(reply, "ip").trimmed();
            if (is_ip_address(ip)) return ip;
            last_error = QStringLiteral("公网IP接口没有返回有效的IP地址。");
        } catch (const Error& e) {
            last_error = e.message();
        }
    }
    throw Error(QStringLiteral("无法读取本机公网出口IP：") + last_error);
}

ProxyEndpoint ProxyAuthorizationClient::authorize(
    const QString& account_label, const QString& public_ip,
    const std::optional<ProxyEndpoint>& requested_proxy) {
    const QString label = account_label.trimmed();
    if (label.isEmpty()) throw Error(QStringLiteral("小红书账号名称为空，无法分配代理IP。"));
    QString ip = public_ip.trimmed();
    if (ip.isEmpty()) ip = detect_public_ip().trimmed();
    // Checks a detected address as well as a given one, since detect_public_ip is virtual and an
    // override may return something else.
    if (!is_ip_address(ip)) throw Error(QStringLiteral("本机公网出口IP格式无效。"));

    Json body = Json::object();
    body["publicIp"] = json::str(ip);
    body["accountLabel"] = json::str(label);
    if (requested_proxy) {
        const ProxyEndpoint& p = *requested_proxy;
        QString protocol = p.protocol.trimmed().toLower();
        if (protocol.isEmpty()) protocol = QStringLiteral("http");
        // The stored secret is unprotected only when the proxy uses credentials; otherwise an
        // empty password is sent. The user name goes along either way.
        const bool credentials = p.uses_credentials();
        Json requested = Json::object();
        requested["protocol"] = json::str(protocol);
        requested["host"] = json::str(p.host.trimmed());
        requested["port"] = p.port;
        requested["username"] = json::str(p.username.trimmed());
        requested["password"] =
            json::str(credentials ? unprotect_local_secret(p.password_secret) : QString());
        body["requestedProxy"] = requested;
    }

    HttpResponse response;
    Json reply;
    try {
        HttpOptions options;
        options.connect_timeout_ms = 5000;
        options.read_timeout_ms = timeout_seconds_ * 1000;
        response = http_->post_json(base_url_ + QStringLiteral("/api/client/whitelist/check"), body,
                                    options);
        // An empty body becomes an empty object, so that an error status without content reaches
        // the status check below instead of failing as unreadable JSON.
        reply = response.body.trimmed().isEmpty() ? Json::object() : response.json();
    } catch (const Error& e) {
        throw Error(QStringLiteral("代理授权服务连接失败：") + e.message());
    }
    if (!reply.is_object()) {
        throw Error(QStringLiteral("代理授权服务连接失败：返回内容不是 JSON 对象。"));
    }

    const Json authorized = reply.contains("authorized") ? reply.at("authorized") : Json();
    // Only a JSON true grants access; a missing key, the text "true" or the number 1 is a refusal,
    // and so is any status from 400 up. A bare 403 is reported with the code "HTTP_403" and the
    // default message.
    if (response.status >= 400 || !(authorized.is_boolean() && authorized.get<bool>())) {
        QString code = reply_text(reply, "code");
        if (code.isEmpty()) code = QStringLiteral("HTTP_") + QString::number(response.status);
        QString message = reply_text(reply, "message");
        if (message.isEmpty()) message = QStringLiteral("代理白名单验证失败");
        throw Error(QStringLiteral("代理授权失败（") + code + QStringLiteral("）：") + message);
    }
    // Without a requested proxy the address is still sent to the service, but there is no record
    // to update, so even a granted request ends in an error.
    if (!requested_proxy) {
        throw Error(QStringLiteral("白名单同步成功，但本地没有可使用的代理配置。"));
    }

    // Working on a copy keeps the caller's record unchanged and carries over each field that the
    // reply does not mention.
    ProxyEndpoint result = *requested_proxy;
    QString provider = reply_text(reply, "provider");
    if (provider.isEmpty()) provider = QStringLiteral("代理管理后台");
    result.status = QStringLiteral("白名单已同步");
    result.status_detail = QStringLiteral("本机出口IP ") + ip +
                           QStringLiteral(" 已同步到本软件代理白名单；服务提供方：") + provider;
    // Seconds since the epoch, with the milliseconds as the fraction.
    result.last_checked = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    const QString expires = first_text(reply, {"expiresAt", "expireTime", "expires_at"});
    if (!expires.isEmpty()) result.expires_at = expires;
    const QString exit_ip = first_text(reply, {"exitIp", "proxyIp"});
    if (!exit_ip.isEmpty()) result.last_ip = exit_ip;

    IpLocation location;
    location.country = first_text(reply, {"country"});
    location.region = first_text(reply, {"region", "province"});
    location.city = first_text(reply, {"city"});
    // Each missing part is filled from the earlier detection separately, so a reply that names
    // only a city is shown with the stored country and region.
    if (location.country.isEmpty()) location.country = result.detected_country;
    if (location.region.isEmpty()) location.region = result.detected_region;
    if (location.city.isEmpty()) location.city = result.detected_city;
    const QString label_text = format_ip_location(location);
    // An empty label leaves all four location fields as they were. That includes the case where
    // China is the only known part, because format_ip_location drops it. Otherwise `region` gets
    // the translated label, while the detected fields keep the untranslated names for the next
    // merge.
    if (!label_text.isEmpty()) {
        result.region = label_text;
        result.detected_country = location.country;
        result.detected_region = location.region;
        result.detected_city = location.city;
    }
    return result;
}

}  // namespace chenglan
