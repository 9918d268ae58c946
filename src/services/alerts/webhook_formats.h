#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace chenglan {

struct HttpResponse;

// The team chat robots alerts go to. Each takes its own JSON message; Feishu and DingTalk
// robots may require a signature made with a secret the robot's settings show.
enum class WebhookKind { WeCom, Feishu, DingTalk };

QString webhook_kind_id(WebhookKind kind);  // "wecom", "feishu", "dingtalk"
std::optional<WebhookKind> webhook_kind_from_id(const QString& id);
QString webhook_kind_label(WebhookKind kind);  // "企业微信", "飞书", "钉钉"
// Told from the robot address's host (the vendors' webhook hosts); none for any other host.
std::optional<WebhookKind> detect_webhook_kind(const QString& url);
// The stored kind, else the one the address tells.
std::optional<WebhookKind> resolve_webhook_kind(const QString& id, const QString& url);

struct WebhookRequest {
    QString url;
    QByteArray body;  // JSON
};

// The request that posts `text` to the robot at `url`. With a secret: Feishu carries "timestamp"
// (seconds) and "sign" in the body, DingTalk "timestamp" (milliseconds) and "sign" in the query.
WebhookRequest webhook_request(WebhookKind kind, const QString& url, const QString& secret,
                               const QString& text, qint64 now_ms);

// Base64 of HMAC-SHA256 with the key "{timestamp}\n{secret}" over nothing (Feishu).
QString feishu_sign(qint64 timestamp_s, const QString& secret);
// Base64 of HMAC-SHA256 with the key `secret` over "{timestamp}\n{secret}" (DingTalk; the
// caller percent-encodes it for the query).
QString dingtalk_sign(qint64 timestamp_ms, const QString& secret);

// Throws chenglan::Error when the robot's reply refuses the message: a status other than 2xx,
// or a JSON reply whose "errcode" (WeCom, DingTalk) or "code" (Feishu) is not 0.
void check_webhook_reply(const HttpResponse& response);

}  // namespace chenglan
