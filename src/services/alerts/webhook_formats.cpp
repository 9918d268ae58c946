/*
 * Turns an alert text into the HTTP request a team chat robot accepts, and judges the robot's
 * answer. A robot's kind comes from its stored id or, failing that, its address; webhook_request
 * then builds the JSON body and adds a signature when a secret applies. Nothing is sent from here:
 * the caller posts the request and passes the response to check_webhook_reply, which returns
 * quietly or throws. The functions share no state, and the caller supplies the time.
 */
#include "services/alerts/webhook_formats.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QUrl>
#include <QUrlQuery>

#include "net/http_client.h"
#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

QString webhook_kind_id(WebhookKind kind) {
    switch (kind) {
        case WebhookKind::WeCom:
            return QStringLiteral("wecom");
        case WebhookKind::Feishu:
            return QStringLiteral("feishu");
        case WebhookKind::DingTalk:
            return QStringLiteral("dingtalk");
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return QString();
}

// Searches by way of webhook_kind_id, so both directions share one spelling; " Feishu " matches
// "feishu". A new kind must join this list too, or its id is never recognised.
std::optional<WebhookKind> webhook_kind_from_id(const QString& id) {
    for (WebhookKind kind : {WebhookKind::WeCom, WebhookKind::Feishu, WebhookKind::DingTalk}) {
        if (webhook_kind_id(kind) == id.trimmed().toLower()) return kind;
    }
    return std::nullopt;
}

QString webhook_kind_label(WebhookKind kind) {
    switch (kind) {
        case WebhookKind::WeCom:
            return QStringLiteral("企业微信");
        case WebhookKind::Feishu:
            return QStringLiteral("飞书");
        case WebhookKind::DingTalk:
            return QStringLiteral("钉钉");
    }
    return QString();
}

std::optional<WebhookKind> detect_webhook_kind(const QString& url) {
    // The whole host must match, so a subdomain gives none. So does an address without a scheme:
    // QUrl reads "open.feishu.cn/x" as a path with an empty host.
    const QString host = QUrl(url.trimmed()).host().toLower();
    if (host == QLatin1String("qyapi.weixin.qq.com")) return WebhookKind::WeCom;
    if (host == QLatin1String("open.feishu.cn") || host == QLatin1String("open.larksuite.com")) {
        return WebhookKind::Feishu;
    }
    if (host == QLatin1String("oapi.dingtalk.com")) return WebhookKind::DingTalk;
    return std::nullopt;
}

// A recognised id wins even when the address belongs to another vendor; the host counts only for
// an empty or unknown id.
std::optional<WebhookKind> resolve_webhook_kind(const QString& id, const QString& url) {
    if (const auto kind = webhook_kind_from_id(id)) return kind;
    return detect_webhook_kind(url);
}

QString feishu_sign(qint64 timestamp_s, const QString& secret) {
    const QByteArray key = QByteArray::number(timestamp_s) + '\n' + secret.toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(QByteArray(), key, QCryptographicHash::Sha256).toBase64());
}

QString dingtalk_sign(qint64 timestamp_ms, const QString& secret) {
    const QByteArray message = QByteArray::number(timestamp_ms) + '\n' + secret.toUtf8();
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, secret.toUtf8(), QCryptographicHash::Sha256)
            .toBase64());
}

WebhookRequest webhook_request(WebhookKind kind, const QString& url, const QString& secret,
                               const QString& text, qint64 now_ms) {
    WebhookRequest request;
    request.url = url.trimmed();
    Json body = Json::object();
    if (kind == WebhookKind::Feishu) {
        body["msg_type"] = "text";
        body["content"] = Json{{"text", json::str(text)}};
        if (!secret.isEmpty()) {
            // The body and the signature must carry the same whole second: 1700000000999 ms gives
            // 1700000000 in both.
            const qint64 seconds = now_ms / 1000;
            body["timestamp"] = std::to_string(seconds);
            body["sign"] = json::str(feishu_sign(seconds, secret));
        }
    } else {
        body["msgtype"] = "text";
        body["text"] = Json{{"content", json::str(text)}};
        // A WeCom secret is ignored and its address stays as given, apart from trimming.
        if (kind == WebhookKind::DingTalk && !secret.isEmpty()) {
            QUrl signed_url(request.url);
            QUrlQuery query(signed_url);
            query.addQueryItem(QStringLiteral("timestamp"), QString::number(now_ms));
            // Base64 holds '+', '/' and '=': encoded fully so the robot reads them back.
            query.addQueryItem(
                QStringLiteral("sign"),
                QString::fromLatin1(QUrl::toPercentEncoding(dingtalk_sign(now_ms, secret))));
            signed_url.setQuery(query);
            request.url = signed_url.toString(QUrl::FullyEncoded);
        }
    }
    request.body = json::dump_compact(body);
    return request;
}

void check_webhook_reply(const HttpResponse& response) {
    if (response.status < 200 || response.status > 299) {
        throw Error(QStringLiteral("机器人接口返回 HTTP %1").arg(response.status));
    }
    Json reply;
    try {
        reply = response.json();
    } catch (const std::exception&) {
        return;  // a robot that answers without JSON took the message
    }
    if (!reply.is_object()) return;
    // One non-zero code is enough to refuse, even after another key held 0. {"code": 9, "msg":
    // "busy"} throws with "code 9" and "busy".
    for (const char* key : {"errcode", "code", "StatusCode"}) {
        if (!reply.contains(key)) continue;
        // The fallback is -1, not 0, so a code that falls back to it counts as a refusal.
        const int code = json::whole_number_or(reply, key, -1);
        if (code == 0) continue;
        QString message = json::get_string(reply, "errmsg");
        if (message.isEmpty()) message = json::get_string(reply, "msg");
        // The robot's text is filled in last, so a "%1" inside it stays as written.
        throw Error(QStringLiteral("机器人拒收消息（%1 %2）：%3")
                        .arg(QString::fromLatin1(key))
                        .arg(code)
                        .arg(message.left(200)));
    }
}

}  // namespace chenglan
