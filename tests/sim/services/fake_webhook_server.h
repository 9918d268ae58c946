#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/json_io.h"
#include "test_tls.h"

namespace httplib {
class SSLServer;
}

namespace chenglan::sim {

// One message a fake robot received, and what it made of it.
struct WebhookDelivery {
    QString path;     // without the query
    QString token;    // the robot's token from the address (key, access_token or path end)
    QByteArray body;  // as received
    Json json;        // the body parsed, or null
    QString text;     // the message's text when the format was right
    bool accepted = false;
    QString problem;  // why it was refused, "" when accepted
};

// A team chat robot over HTTPS on 127.0.0.1 with the test CA, checking each message the way the
// vendor does: the JSON format of its kind, the token in the address and, when the robot has a
// signing secret, the timestamp (within an hour) and the signature, which it computes itself
// with OpenSSL. It answers like the vendor: {"errcode": 0} (WeCom, DingTalk) or {"code": 0}
// (Feishu), an error code and message otherwise. Every request is recorded.
class FakeWebhookServer {
  public:
    enum class Kind { WeCom, Feishu, DingTalk };

    FakeWebhookServer(Kind kind, const TestTls& tls, QString secret = QString());
    ~FakeWebhookServer();
    FakeWebhookServer(const FakeWebhookServer&) = delete;
    FakeWebhookServer& operator=(const FakeWebhookServer&) = delete;

    // The robot's address as its vendor hands it out, on this server.
    QString url() const;
    QString token() const { return token_; }
    // Every answer waits this long first (a robot that hangs).
    void set_delay_ms(int ms) { delay_ms_ = ms; }

    std::vector<WebhookDelivery> deliveries() const;
    std::vector<WebhookDelivery> accepted() const;

  private:
    WebhookDelivery check(const QString& path, const QString& query_token,
                          const QString& query_timestamp, const QString& query_sign,
                          const QByteArray& body) const;

    Kind kind_;
    QString secret_;
    QString token_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> delay_ms_{0};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<WebhookDelivery> deliveries_;
};

}  // namespace chenglan::sim
