/*
 * Accepts chat bot messages by HTTPS POST in the form of one of three vendors and judges each as
 * that vendor would. The handler gathers the query parameters and the body, check() turns them
 * into a delivery with a verdict, and the delivery is stored under the mutex before the reply goes
 * out. A client obtains the address from url(), which carries the token that check() later
 * compares. Where a secret is set, Feishu and DingTalk messages must also carry a recent timestamp
 * and a matching signature.
 */
#include "fake_webhook_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <QDateTime>
#include <QUuid>
#include <chrono>
#include <cstdlib>

namespace chenglan::sim {

namespace {

QString hmac_sha256_base64(const QByteArray& key, const QByteArray& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), key.size(),
         reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size()),
         digest, &length);
    // HMAC writes raw bytes and their count; for SHA-256 that is 32 bytes, which become 44 Base64
    // characters.
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), int(length)).toBase64());
}

// The vendors accept a timestamp within an hour of their own clock.
bool fresh(qint64 timestamp_ms) {
    // The distance counts in both directions: a timestamp exactly 3600000 ms ahead or behind still
    // passes, one millisecond more does not.
    return std::llabs(QDateTime::currentMSecsSinceEpoch() - timestamp_ms) <= 3600 * 1000;
}

}  // namespace

FakeWebhookServer::FakeWebhookServer(Kind kind, const TestTls& tls, QString secret)
    : kind_(kind),
      secret_(std::move(secret)),
      token_(QUuid::createUuid().toString(QUuid::Id128)),
      server_(make_ssl_server(tls)) {
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto param = [&req](const char* name) {
            return QString::fromStdString(req.get_param_value(name));
        };
        // Feishu carries its token in the path, so check() ignores this value for that kind.
        const QString query_token = kind_ == Kind::WeCom ? param("key") : param("access_token");
        WebhookDelivery d = check(QString::fromStdString(req.path), query_token, param("timestamp"),
                                  param("sign"), QByteArray::fromStdString(req.body));
        {
            // Stored before the delay, so a delivery is on record even if the client gives up
            // waiting for the answer.
            std::lock_guard<std::mutex> lock(mutex_);
            deliveries_.push_back(d);
        }
        for (int waited = 0; waited < delay_ms_ && !stopping_; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Json reply = Json::object();
        const char* code_key = kind_ == Kind::Feishu ? "code" : "errcode";
        const char* message_key = kind_ == Kind::Feishu ? "msg" : "errmsg";
        // The code is the same for every refusal of a kind; only the message tells which check
        // failed.
        reply[code_key] = d.accepted ? 0 : (kind_ == Kind::Feishu ? 19021 : 310000);
        reply[message_key] = d.accepted ? std::string("ok") : d.problem.toStdString();
        res.status = 200;  // the vendors refuse inside a 200 answer
        res.set_content(json::dump_compact(reply).toStdString(), "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeWebhookServer::~FakeWebhookServer() {
    // Lets handlers leave the delay loop, so that stop() and the join need not wait out a long
    // delay.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString FakeWebhookServer::url() const {
    const QString origin = QStringLiteral("https://127.0.0.1:%1").arg(port_);
    switch (kind_) {
        case Kind::WeCom:
            return origin + QStringLiteral("/cgi-bin/webhook/send?key=") + token_;
        case Kind::Feishu:
            return origin + QStringLiteral("/open-apis/bot/v2/hook/") + token_;
        case Kind::DingTalk:
            return origin + QStringLiteral("/robot/send?access_token=") + token_;
    }
    return origin;
}

// Runs the checks in a fixed order and reports the first one that fails: JSON, path, message type,
// token, text, then timestamp and signature.
WebhookDelivery FakeWebhookServer::check(const QString& path, const QString& query_token,
                                         const QString& query_timestamp, const QString& query_sign,
                                         const QByteArray& body) const {
    WebhookDelivery d;
    d.path = path;
    d.body = body;
    try {
        d.json = json::parse(body);
    } catch (const std::exception&) {
        d.problem = QStringLiteral("body is not JSON");
        return d;
    }
    // Clears the text of a refused message, so a delivery that still has text is an accepted one.
    // The parsed JSON and the token stay for inspection.
    const auto fail = [&d](const QString& problem) {
        d.problem = problem;
        d.text.clear();
        return d;
    };
    if (kind_ == Kind::Feishu) {
        // Takes the last segment as the token, then rebuilds the full path from it. A path ending
        // in "/hook/a/b" yields token "b", and the rebuilt ".../hook/b" does not match.
        d.token = path.section(QLatin1Char('/'), -1);
        if (path != QStringLiteral("/open-apis/bot/v2/hook/") + d.token)
            return fail(QStringLiteral("wrong path"));
        if (json::get_string(d.json, "msg_type") != QLatin1String("text"))
            return fail(QStringLiteral("msg_type is not text"));
        d.text = json::get_string(d.json.value("content", Json::object()), "text");
    } else {
        d.token = query_token;
        const QString expected = kind_ == Kind::WeCom ? QStringLiteral("/cgi-bin/webhook/send")
                                                      : QStringLiteral("/robot/send");
        if (path != expected) return fail(QStringLiteral("wrong path"));
        if (json::get_string(d.json, "msgtype") != QLatin1String("text"))
            return fail(QStringLiteral("msgtype is not text"));
        d.text = json::get_string(d.json.value("text", Json::object()), "content");
    }
    if (d.token != token_) return fail(QStringLiteral("unknown token"));
    if (d.text.isEmpty()) return fail(QStringLiteral("no text"));
    // The secret has no effect for WeCom, which is judged by token and content alone.
    if (!secret_.isEmpty() && kind_ == Kind::Feishu) {
        const QString timestamp = json::get_string(d.json, "timestamp");
        bool ok = false;
        const qint64 seconds = timestamp.toLongLong(&ok);
        // The body gives seconds while fresh() takes milliseconds, so "100" is compared as 100000.
        if (!ok || !fresh(seconds * 1000))
            return fail(QStringLiteral("timestamp is not within one hour"));
        // Here the timestamp, a newline and the secret form the key, and the signed message is
        // empty. DingTalk below uses the secret as key and signs the combined text.
        const QByteArray key = timestamp.toUtf8() + '\n' + secret_.toUtf8();
        if (json::get_string(d.json, "sign") != hmac_sha256_base64(key, QByteArray()))
            return fail(QStringLiteral("sign match fail"));
    }
    if (!secret_.isEmpty() && kind_ == Kind::DingTalk) {
        bool ok = false;
        const qint64 ms = query_timestamp.toLongLong(&ok);
        if (!ok || !fresh(ms)) return fail(QStringLiteral("invalid timestamp"));
        // Uses the timestamp text as received, not the parsed number, since the sender signed that
        // exact text.
        const QByteArray message = query_timestamp.toUtf8() + '\n' + secret_.toUtf8();
        if (query_sign != hmac_sha256_base64(secret_.toUtf8(), message))
            return fail(QStringLiteral("sign not match"));
    }
    // Reached only when no check has failed; this is the one place that accepts a delivery.
    d.accepted = true;
    return d;
}

std::vector<WebhookDelivery> FakeWebhookServer::deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

std::vector<WebhookDelivery> FakeWebhookServer::accepted() const {
    std::vector<WebhookDelivery> out;
    // deliveries() takes the lock and returns a copy, so this method must not hold mutex_ itself
    // or it would deadlock.
    for (const WebhookDelivery& d : deliveries()) {
        if (d.accepted) out.push_back(d);
    }
    return out;
}

}  // namespace chenglan::sim
