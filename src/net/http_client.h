#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"

class QThread;

namespace chenglan {

// A transport failure: curl's own message, or a status the caller asked to be treated as an error.
class HttpError : public Error {
  public:
    HttpError(const QString& message, int curl_code, int status = 0);
    int curl_code() const { return curl_code_; }  // 0 when the transfer itself succeeded
    int status() const { return status_; }        // HTTP status, 0 when none was received

  private:
    int curl_code_;
    int status_;
};

// No connection within the connect time-out, no byte within the read time-out, or the overall
// limit reached. Callers retry or report these differently from refusals and broken replies.
class HttpTimeout : public Error {
  public:
    using Error::Error;
};

// The reply's body (or its headers) went beyond what the request allows.
class HttpTooLarge : public HttpError {
  public:
    using HttpError::HttpError;
};

// The caller's cancel check asked to stop a download (the partial file is left in place), or the
// calling QThread was asked to stop (requestInterruption) while the request ran.
class HttpCancelled : public Error {
  public:
    using Error::Error;
};

// An explicit route through a proxy. The scheme picks the kind: http, https, socks4, socks4a,
// socks5 or socks5h (h: the proxy resolves host names). Credentials travel separately so that
// they never appear in a URL or a message.
struct HttpProxy {
    QString url;  // e.g. "http://127.0.0.1:8080", "socks5h://10.0.0.2:1080"
    QString user;
    QString password;
};

struct HttpOptions {
    std::vector<std::pair<QString, QString>> headers;
    int connect_timeout_ms = 10000;
    // No byte received (or sent) for this long once connected: HttpTimeout.
    int read_timeout_ms = 30000;
    // The whole exchange; 0 means no overall limit.
    int total_timeout_ms = 0;
    bool follow_redirects = false;
    // Statuses of 400 and above become HttpError instead of being returned.
    bool fail_on_error_status = false;
    // The most body bytes taken, kept in memory or written by download(); more, or a larger
    // Content-Length, ends the transfer with HttpTooLarge. Large downloads set their own.
    qint64 max_body_bytes = kDefaultMaxBodyBytes;
    static constexpr qint64 kDefaultMaxBodyBytes = 16 * 1024 * 1024;
};

struct HttpResponse {
    int status = 0;
    QByteArray body;  // empty for downloads: the body went to the file
    // Headers of the final reply, names as the server wrote them.
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QString url;  // the last URL fetched, after any redirects followed

    // First header of that name, compared without regard to case; null when absent.
    QByteArray header(const QByteArray& name) const;
    // The body parsed as JSON; chenglan::Error when it is not JSON.
    Json json() const;
};

// Returns true to stop the download. `total` is -1 while the size is unknown.
using CancelCheck = std::function<bool(qint64 received, qint64 total)>;

// Requests give up when their Qt thread is asked to stop. A plain thread working for a Qt thread
// names it here for its lifetime, so that the owner's stop reaches its requests too.
class StopFollower {
  public:
    explicit StopFollower(const QThread* owner);
    ~StopFollower();
    StopFollower(const StopFollower&) = delete;
    StopFollower& operator=(const StopFollower&) = delete;

  private:
    const QThread* previous_;
};
// Whether the current thread, or the Qt thread it works for, was asked to stop.
bool stop_requested();

// One libcurl handle, reused across requests so connections are kept alive. Use one client per
// thread. The environment's proxy variables are never used: the route is the one given here.
// TLS peers are always verified, against the system's CAs plus the file named by
// origins::ca_bundle() when set.
class HttpClient {
  public:
    HttpClient();  // direct
    explicit HttpClient(std::optional<HttpProxy> proxy);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResponse get(const QString& url, const HttpOptions& options = {});
    HttpResponse post(const QString& url, const QByteArray& body, const QByteArray& content_type,
                      const HttpOptions& options = {});
    HttpResponse post_json(const QString& url, const Json& body, const HttpOptions& options = {});

    // Streams a GET to `file_path` (created or truncated). A status outside 200-299 is an
    // HttpError and nothing is written; a cancel or failure mid-way leaves the partial file.
    HttpResponse download(const QString& url, const QString& file_path,
                          const CancelCheck& cancel = {}, const HttpOptions& options = {});

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace chenglan
