#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "support/json_io.h"
#include "test_tls.h"

namespace chenglan::sim {

// One file the fake update server hands out, and how it misbehaves.
struct FakeDownload {
    QByteArray body;
    int status = 200;
    bool send_length = true;  // false: chunked, no Content-Length
    int chunk_size = 65536;
    int chunk_delay_ms = 0;  // pause after each chunk: a slow server
    qint64 fail_after = -1;  // drop the connection once this many bytes are sent
};

// The vendor's update server over HTTPS on 127.0.0.1 (and "localhost"): a release feed and
// package files, each configurable per test. Every GET is counted by path.
class FakeUpdateServer {
  public:
    static const QString FEED_PATH;  // where the product's feed lives

    explicit FakeUpdateServer(const TestTls& tls);
    ~FakeUpdateServer();
    FakeUpdateServer(const FakeUpdateServer&) = delete;
    FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

    int port() const { return port_; }
    QString url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const;
    QString feed_url(const QString& host = QStringLiteral("127.0.0.1")) const {
        return url(FEED_PATH, host);
    }

    void set_feed(const Json& feed);
    void set_feed_body(const QByteArray& body, int status = 200);
    // Serves `download` at `path`; replaces any earlier file there.
    void set_file(const QString& path, const FakeDownload& download);
    void set_file(const QString& path, const QByteArray& body) {
        FakeDownload d;
        d.body = body;
        set_file(path, d);
    }

    int request_count(const QString& path) const;
    int request_total() const;

    // A real update package: a zip with manifest.json at its root and each payload file.
    static QByteArray make_package(const Json& manifest, const QMap<QString, QByteArray>& files);

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<QString, FakeDownload> files_;
    std::map<QString, int> counts_;
};

}  // namespace chenglan::sim
