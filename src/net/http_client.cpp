/*
 * Performs blocking HTTP requests and file downloads over libcurl. Each request runs through
 * Impl::perform, which resets the client's one easy handle, sets it up afresh and drives it in a
 * multi loop until curl finishes or a time-out, a cancel check or a thread's stop request ends it.
 * curl's callbacks run inside that loop on the calling thread and share a Transfer on perform's
 * stack: they store headers and body, note activity and set flags that later explain why curl gave
 * up. Since the handles are reused, a client can serve only one request at a time.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <mutex>

#include "product/origins.h"

namespace chenglan {

namespace {
// Per thread, so a follower affects only the thread that created it. While it is null, just the
// thread's own interruption flag counts.
thread_local const QThread* t_stop_owner = nullptr;
}  // namespace

// Keeps the former owner so that nested followers unwind correctly. Destroy it on the thread that
// made it, in reverse order, and keep `owner` alive meanwhile: stop_requested() dereferences it.
StopFollower::StopFollower(const QThread* owner) : previous_(t_stop_owner) {
    t_stop_owner = owner;
}

StopFollower::~StopFollower() {
    t_stop_owner = previous_;
}

// True when this thread or the one it follows was asked to interrupt. Asking does not clear the
// flag, so every later request on the thread is abandoned too.
bool stop_requested() {
    return QThread::currentThread()->isInterruptionRequested() ||
           (t_stop_owner && t_stop_owner->isInterruptionRequested());
}

namespace {

using Clock = std::chrono::steady_clock;

// How often the transfer loop wakes to check time-outs and the cancel check when nothing moves.
constexpr int kPollMs = 50;
// Bodies of replies that are not saved (error pages during a download) are kept up to this size.
constexpr int kSideBodyLimit = 64 * 1024;
// All header lines of one exchange, redirects and interim replies included.
constexpr qint64 kHeaderLimit = 1024 * 1024;

// "16 MB", "2 GB", "512 KB" for the limits named in messages.
QString size_text(qint64 bytes) {
    // Only whole gigabytes are shown as GB: 2 GB gives "2 GB", while 1.5 GB falls through and
    // gives "1536 MB".
    if (bytes >= 1024ll * 1024 * 1024 && bytes % (1024ll * 1024 * 1024) == 0)
        return QStringLiteral("%1 GB").arg(bytes / (1024ll * 1024 * 1024));
    // Rounds up, so 1048577 bytes read "2 MB".
    if (bytes >= 1024 * 1024) return QStringLiteral("%1 MB").arg((bytes + 1024 * 1024 - 1) / (1024 * 1024));
    return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
}

// curl_global_init has to finish before a handle is made; call_once makes clients constructed at
// the same moment wait for it.
void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString host_of(const QString& url) {
    const QUrl u(url);
    if (u.host().isEmpty()) return QStringLiteral("服务器");
    // QUrl::port() is -1 unless the URL spells a port out. Path, query and user info never get
    // into the messages built from this.
    return u.port() > 0 ? u.host() + QLatin1Char(':') + QString::number(u.port()) : u.host();
}

// A line break would let a value start a header of its own, and a NUL would cut the line short
// when it is passed on as a C string.
bool has_line_break(const QString& s) {
    return s.contains(QLatin1Char('\r')) || s.contains(QLatin1Char('\n')) || s.contains(QChar(0));
}

// The system bundle plus the extra file, as one in-memory PEM list: CURLOPT_CAINFO alone would
// replace the system CAs instead of adding to them. Built once per extra file and its mtime.
QByteArray ca_blob(const QString& extra_path) {
    static std::mutex mutex;
    static QString cached_path;
    static QDateTime cached_mtime;
    static QByteArray cached;

    const QFileInfo info(extra_path);
    // Held while the files are read as well, so threads arriving together build the list once.
    std::lock_guard<std::mutex> lock(mutex);
    if (extra_path == cached_path && info.lastModified() == cached_mtime && !cached.isEmpty())
        return cached;

    QFile extra(extra_path);
    if (!extra.open(QIODevice::ReadOnly)) {
        throw HttpError(QStringLiteral("无法读取 CA 证书文件：%1").arg(extra_path), 0);
    }
    QByteArray blob;
    // A throwaway handle, needed only to ask libcurl for its built-in CA path. Without a path or a
    // readable file there, the list holds just the extra certificates.
    CURL* probe = curl_easy_init();
    char* system_path = nullptr;
    if (probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &system_path) == CURLE_OK &&
        system_path) {
        QFile system(QString::fromLocal8Bit(system_path));
        if (system.open(QIODevice::ReadOnly)) blob = system.readAll();
    }
    if (probe) curl_easy_cleanup(probe);
    // Keeps the bundle's last line from running into the extra file's first one, which would spoil
    // both PEM blocks.
    if (!blob.isEmpty() && !blob.endsWith('\n')) blob.append('\n');
    blob.append(extra.readAll());

    cached_path = extra_path;
    cached_mtime = info.lastModified();
    cached = blob;
    return blob;
}

// Owns the request's header lines. curl keeps only the pointer it is given, so this must outlive
// the transfer; the destructor frees the list when perform throws, too.
struct CurlList {
    curl_slist* list = nullptr;
    ~CurlList() { curl_slist_free_all(list); }
    // curl_slist_append copies the string, so a temporary may be passed.
    void add(const QByteArray& line) { list = curl_slist_append(list, line.constData()); }
};

// State shared with curl's callbacks during one transfer.
struct Transfer {
    CURL* easy = nullptr;
    QFile* file = nullptr;  // set for downloads
    QString file_path;
    // Set at the first body bytes of a 2xx reply; until then a file already at file_path is
    // untouched.
    bool file_opened = false;
    bool write_failed = false;

    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    // Body bytes accepted towards max_body and reported to the cancel check. During a download the
    // bytes of an error page are not counted.
    qint64 received = 0;
    qint64 max_body = 0;  // 0: no limit
    qint64 header_bytes = 0;
    // Set for too many header bytes and for too large a body; perform tells them apart by
    // header_bytes.
    bool too_large = false;
    curl_off_t uploaded = 0;
    Clock::time_point last_activity;
    bool active = false;  // a byte has moved, so the read time-out clock runs

    void touch() {
        last_activity = Clock::now();
        active = true;
    }

    long current_status() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

// curl calls this once per complete header line. Returning anything but the line's size makes curl
// abort the transfer, and perform then reads too_large to name the reason.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    t->header_bytes += qint64(n);
    if (t->header_bytes > kHeaderLimit) {
        t->too_large = true;
        return 0;
    }
    QByteArray line(data, int(n));
    if (line.startsWith("HTTP/")) {
        // A new reply (a redirect or an interim 1xx): only the last one's headers count.
        t->headers.clear();
        t->body.clear();
        return n;
    }
    const int colon = line.indexOf(':');
    // Skips the blank line that ends the headers, and lines without a name.
    if (colon > 0) {
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        // A body announced beyond the limit is refused before any of it is taken; a redirect's
        // or an error page's length does not count.
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        const long status = t->current_status();
        // With a limit of 1000, "Content-Length: 1001" on a 200 reply stops here and 1000 passes.
        // A reply that announces no length is caught by on_body instead.
        if (ok && t->max_body > 0 && length > t->max_body && status >= 200 && status <= 299 &&
            name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            t->too_large = true;
            return 0;
        }
        t->headers.emplace_back(name, value);
    }
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->touch();
    // Checked before storing, so `received` never passes the limit: with 900 of 1000 taken, a
    // chunk of 100 fits and one of 101 is refused.
    if (t->max_body > 0 && t->received + qint64(n) > t->max_body) {
        const long status = t->current_status();
        // Without a file the limit holds for every status. In a download it holds for 2xx only, as
        // other bodies go to the small side buffer below.
        if (!t->file || (status >= 200 && status <= 299)) {
            t->too_large = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (!t->file) {
        t->body.append(data, int(n));
        t->received += qint64(n);
        return n;
    }
    const long status = t->current_status();
    if (status < 200 || status > 299) {
        // A chunk is taken whole, so the buffer may pass the limit by one chunk. Later bytes are
        // dropped but still reported as taken, which lets the transfer end normally and its status
        // reach the caller.
        if (t->body.size() < kSideBodyLimit) t->body.append(data, int(n));
        return n;
    }
    // Opening this late spares an existing file when the connection fails or the server returns an
    // error. Once open it is truncated, and a transfer that breaks off leaves the part written so
    // far.
    if (!t->file_opened) {
        t->file->setFileName(t->file_path);
        if (!t->file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            t->write_failed = true;
            return CURL_WRITEFUNC_ERROR;
        }
        t->file_opened = true;
    }
    if (t->file->write(data, qint64(n)) != qint64(n)) {
        t->write_failed = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->received += qint64(n);
    return n;
}

// curl calls this regularly even when nothing moves, so only a grown upload count is taken as
// activity.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    // Upload progress counts as activity too: a large POST body is not an idle connection.
    if (ulnow > t->uploaded) t->touch();
    // Stored even when it falls: if a redirect starts the upload again from 0, the next bytes
    // count as progress at once.
    t->uploaded = ulnow;
    return 0;
}

// Why perform's loop gave up on a transfer. None means that curl finished it and its result code
// decides.
enum class Stop { None, ReadTimeout, TotalTimeout, Cancelled, Interrupted };

}  // namespace

// `curl_code` is 0 where no CURLcode describes the failure, such as an error status.
HttpError::HttpError(const QString& message, int curl_code, int status)
    : Error(message), curl_code_(curl_code), status_(status) {}

// Returns the first match in any letter case. An absent header and an empty one both give an empty
// array; for repeated ones such as Set-Cookie, walk `headers`.
QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return QByteArray();
}

// Parses the body whatever the status was. After a download the body is empty, since the bytes
// went to the file.
Json HttpResponse::json() const {
    return json::parse(body);
}

// The handles live as long as the client, so a later request to the same host can reuse an open
// connection.
struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    QByteArray proxy_url;  // empty: direct
    long proxy_type = CURLPROXY_HTTP;
    QByteArray proxy_user;
    QByteArray proxy_password;

    HttpResponse perform(const QByteArray& method, const QString& url, const QByteArray* body,
                         const QByteArray& content_type, const HttpOptions& options, QFile* file,
                         const QString& file_path, const CancelCheck& cancel);
};

HttpClient::HttpClient() : HttpClient(std::nullopt) {}

HttpClient::HttpClient(std::optional<HttpProxy> proxy) : impl_(std::make_unique<Impl>()) {
    ensure_global_init();
    if (proxy) {
        QUrl u(proxy->url.trimmed(), QUrl::StrictMode);
        const QString scheme = u.scheme().toLower();
        static const QStringList kSchemes = {"http",    "https",  "socks4",
                                             "socks4a", "socks5", "socks5h"};
        // A proxy has no path, so only an empty one or a lone "/" is accepted.
        if (!u.isValid() || u.host().isEmpty() || !kSchemes.contains(scheme) ||
            (!u.path().isEmpty() && u.path() != QLatin1String("/"))) {
            // Removes any user name and password before the address goes into the message.
            u.setUserInfo(QString());
            throw Error(QStringLiteral("代理地址无效：%1").arg(u.toString()));
        }
        QString user = proxy->user;
        QString password = proxy->password;
        // User and password are taken as a pair: the URL's are used only when no separate user was
        // given, and then they replace the separate password as well.
        if (user.isEmpty() && !u.userName().isEmpty()) {
            user = u.userName(QUrl::FullyDecoded);
            password = u.password(QUrl::FullyDecoded);
        }
        // Credentials reach curl through their own options, so characters such as "@" or ":" in a
        // password need no escaping.
        u.setUserInfo(QString());
        u.setPath(QString());
        impl_->proxy_url = u.toString(QUrl::FullyEncoded).toUtf8();
        // With socks4a and socks5h the proxy resolves the target's name; with socks4 and socks5
        // this machine does.
        impl_->proxy_type = scheme == "https"     ? CURLPROXY_HTTPS
                            : scheme == "socks4"  ? CURLPROXY_SOCKS4
                            : scheme == "socks4a" ? CURLPROXY_SOCKS4A
                            : scheme == "socks5"  ? CURLPROXY_SOCKS5
                            : scheme == "socks5h" ? CURLPROXY_SOCKS5_HOSTNAME
                                                  : CURLPROXY_HTTP;
        impl_->proxy_user = user.toUtf8();
        impl_->proxy_password = password.toUtf8();
    }
    impl_->easy = curl_easy_init();
    impl_->multi = curl_multi_init();
    if (!impl_->easy || !impl_->multi) throw HttpError(QStringLiteral("网络组件初始化失败"), 0);
}

HttpClient::~HttpClient() {
    // libcurl wants easy handles cleaned up before the multi handle.
    if (impl_->easy) curl_easy_cleanup(impl_->easy);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

HttpResponse HttpClient::get(const QString& url, const HttpOptions& options) {
    return impl_->perform("GET", url, nullptr, QByteArray(), options, nullptr, QString(), {});
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body,
                              const QByteArray& content_type, const HttpOptions& options) {
    // The body is passed by pointer, not copied; that works because perform returns only when the
    // transfer is over.
    return impl_->perform("POST", url, &body, content_type, options, nullptr, QString(), {});
}

HttpResponse HttpClient::post_json(const QString& url, const Json& body,
                                   const HttpOptions& options) {
    const QByteArray bytes = json::dump_compact(body);
    return post(url, bytes, "application/json; charset=utf-8", options);
}

HttpResponse HttpClient::download(const QString& url, const QString& file_path,
                                  const CancelCheck& cancel, const HttpOptions& options) {
    // Handed over unopened: on_body opens it once a 2xx body arrives.
    QFile file;
    HttpResponse r =
        impl_->perform("GET", url, nullptr, QByteArray(), options, &file, file_path, cancel);
    // fail_on_error_status covers 400 and up only. This also catches the rest, such as a 302 that
    // was not followed, whatever that option says.
    if (r.status < 200 || r.status > 299) {
        throw HttpError(QStringLiteral("下载失败：%1 返回状态 %2").arg(host_of(url)).arg(r.status),
                        0, r.status);
    }
    if (!file.isOpen()) {
        // An empty 2xx body still yields the (empty) file the caller asked for.
        file.setFileName(file_path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw HttpError(
                QStringLiteral("写入文件失败：%1（%2）").arg(file_path, file.errorString()), 0,
                r.status);
        }
    }
    // QFile buffers its writes, so a full disk may show only now, and close() would not report it.
    if (!file.flush()) {
        throw HttpError(QStringLiteral("写入文件失败：%1（%2）").arg(file_path, file.errorString()),
                        0, r.status);
    }
    file.close();
    return r;
}

// Runs one request to its end. `body` must be set for "POST"; any other method is sent as GET.
// Each status is returned normally unless fail_on_error_status is set, while time-outs,
// cancelling, exceeded limits and transport failures throw.
HttpResponse HttpClient::Impl::perform(const QByteArray& method, const QString& url,
                                       const QByteArray* body, const QByteArray& content_type,
                                       const HttpOptions& options, QFile* file,
                                       const QString& file_path, const CancelCheck& cancel) {
    const QString host = host_of(url);
    // Drops all options of the previous request, including pointers into its stack frame, but
    // keeps open connections. Whatever a request needs must therefore be set again below.
    curl_easy_reset(easy);

    Transfer t;
    t.easy = easy;
    t.file = file;
    t.file_path = file_path;
    t.max_body = std::max<qint64>(0, options.max_body_bytes);
    char errbuf[CURL_ERROR_SIZE] = {0};

    const QByteArray url_bytes = url.toUtf8();
    curl_easy_setopt(easy, CURLOPT_URL, url_bytes.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect to another scheme, such as ftp, fails instead of being followed.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // An HTTPS proxy has a TLS connection of its own, checked through separate options.
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);

    const QString extra_ca = origins::ca_bundle();
    QByteArray blob_bytes;
    curl_blob blob{};
    if (!extra_ca.isEmpty()) {
        blob_bytes = ca_blob(extra_ca);
        blob.data = blob_bytes.data();
        blob.len = size_t(blob_bytes.size());
        // curl takes its own copy of the certificates, so it does not depend on blob_bytes staying
        // alive.
        blob.flags = CURL_BLOB_COPY;
        curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    }

    // An empty proxy string is curl's explicit "no proxy": it also shuts out http_proxy and
    // friends from the environment, which must never decide our route.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy_url.constData());
    if (!proxy_url.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, proxy_type);
        if (!proxy_user.isEmpty()) {
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy_user.constData());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy_password.constData());
        }
    }

    // At least 1 ms, because curl reads 0 as its own default of 300 seconds.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     long(std::max(1, options.connect_timeout_ms)));
#if LIBCURL_VERSION_NUM >= 0x075700
    // Otherwise a request given up while its name is resolving (a time-out, a stop) waits for the
    // lookup to end, and with an unanswering DNS server that takes the resolver's own 10 s or
    // more: the lookup thread is left to finish on its own instead.
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    // An eleventh redirect fails the request. By curl's default, a POST redirected with 301, 302
    // or 303 goes on as a GET.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);

    CurlList headers;
    for (const auto& [name, value] : options.headers) {
        if (name.isEmpty() || has_line_break(name) || has_line_break(value) ||
            name.contains(QLatin1Char(':'))) {
            throw HttpError(QStringLiteral("请求头无效：%1").arg(name.left(40)), 0);
        }
        // curl does not send a header whose value is empty; such a line instead removes the header
        // of that name that curl would add itself.
        headers.add((name + QStringLiteral(": ") + value).toUtf8());
    }
    if (method == "POST") {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying. The explicit size lets the body contain NUL
        // bytes.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        if (!content_type.isEmpty()) headers.add("Content-Type: " + content_type);
        // Without this curl waits up to a second for "100 Continue" on larger bodies.
        headers.add("Expect:");
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    // Progress reporting is off by default; without this on_progress would never run.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    const auto start = Clock::now();
    const auto read_limit = std::chrono::milliseconds(std::max(1, options.read_timeout_ms));
    // Zero or less means no total limit, as the checks in the loop show.
    const auto total_limit = std::chrono::milliseconds(options.total_timeout_ms);

    curl_multi_add_handle(multi, easy);
    Stop stop = Stop::None;
    CURLcode result = CURLE_OK;
    bool done = false;
    bool connected = false;
    while (!done) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi, easy);
            throw HttpError(QStringLiteral("网络请求失败：%1").arg(curl_multi_strerror(mc)), 0);
        }
        int queued = 0;
        // The result is copied out here because the message becomes invalid once the handle is
        // removed.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                done = true;
            }
        }
        // Leaving before the checks below lets a transfer that has just finished win over a
        // time-out or a cancel in the same round.
        if (done) break;

        const auto now = Clock::now();
        if (!connected) {
            curl_off_t pretransfer = 0;
            curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
            // Non-zero once connecting and any TLS handshake are over. Until then curl's connect
            // time-out rules and the read limit does not apply.
            if (pretransfer > 0 || t.active) {
                connected = true;
                // The silence is counted from now if no byte has moved yet; the unset time point
                // would look like a time-out at once.
                if (!t.active) t.last_activity = now;
                t.active = true;
            }
        }
        // Limits silence, not duration: with 3000 ms, a server that sends something every 2
        // seconds can go on until the total limit, if there is one.
        if (connected && now - t.last_activity >= read_limit) {
            stop = Stop::ReadTimeout;
            break;
        }
        if (options.total_timeout_ms > 0 && now - start >= total_limit) {
            stop = Stop::TotalTimeout;
            break;
        }
        if (cancel) {
            curl_off_t length = -1;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            // Runs on this thread in every round, so a slow check holds up the transfer. `length`
            // is -1 while the size is unknown.
            if (cancel(t.received, length)) {
                stop = Stop::Cancelled;
                break;
            }
        }
        // A thread asked to stop (the window is closing) abandons its request; a caller's own
        // cancel check has had its say first.
        if (stop_requested()) {
            stop = Stop::Interrupted;
            break;
        }
        auto wait = std::chrono::milliseconds(kPollMs);
        if (connected) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                read_limit - (now - t.last_activity));
            // Sleeps no longer than the nearest deadline: with 20 ms of the read limit left it
            // waits 20, not 50. The floor of 1 ms avoids spinning when a fraction of a millisecond
            // is cut to 0.
            wait = std::min(wait, std::max(std::chrono::milliseconds(1), left));
        }
        if (options.total_timeout_ms > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(total_limit - (now - start));
            wait = std::min(wait, std::max(std::chrono::milliseconds(1), left));
        }
        // Returns early when a socket is ready. Unlike curl_multi_wait it also sleeps when there
        // is no socket yet, for instance while a name is resolving.
        curl_multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
    }
    // Removing a handle mid-transfer closes its connection rather than reusing it.
    curl_multi_remove_handle(multi, easy);
    if (file && file->isOpen()) file->flush();

    // Comes before the look at `result`, which is still CURLE_OK when the loop was broken off.
    switch (stop) {
        case Stop::ReadTimeout:
            throw HttpTimeout(QStringLiteral("等待 %1 响应超时").arg(host));
        case Stop::TotalTimeout:
            throw HttpTimeout(QStringLiteral("请求 %1 超时").arg(host));
        case Stop::Cancelled:
            throw HttpCancelled(QStringLiteral("下载已取消"));
        case Stop::Interrupted:
            throw HttpCancelled(QStringLiteral("请求已中止"));
        case Stop::None:
            break;
    }
    // The flags are read first: an abort by a callback reaches us as a plain write error, which
    // tells nothing of a limit or a disk.
    if (result != CURLE_OK) {
        if (t.too_large && t.header_bytes > kHeaderLimit) {
            throw HttpTooLarge(QStringLiteral("%1 的响应头超过 %2 上限，已停止接收。")
                                   .arg(host, size_text(kHeaderLimit)),
                               int(result));
        }
        if (t.too_large) {
            throw HttpTooLarge(QStringLiteral("%1 的响应超过 %2 上限，已停止接收。")
                                   .arg(host, size_text(t.max_body)),
                               int(result));
        }
        if (t.write_failed) {
            // The system's reason (a full disk, no permission) is what the operator can act on.
            throw HttpError(
                QStringLiteral("写入文件失败：%1（%2）").arg(file_path, t.file->errorString()),
                int(result));
        }
        // No total time-out is given to curl itself, so this code is taken as a failure to connect
        // in time.
        if (result == CURLE_OPERATION_TIMEDOUT) {
            throw HttpTimeout(QStringLiteral("连接 %1 超时").arg(host));
        }
        const QString detail =
            errbuf[0] ? QString::fromUtf8(errbuf) : QString::fromUtf8(curl_easy_strerror(result));
        throw HttpError(QStringLiteral("网络请求失败：%1").arg(detail), int(result));
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = int(status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    // The address after redirects. The pointer belongs to the handle, so the text is copied before
    // the next reset.
    response.url = effective ? QString::fromUtf8(effective) : url;
    response.headers = std::move(t.headers);
    if (!file) response.body = std::move(t.body);
    // Without this option the caller has to look at `status` itself.
    if (options.fail_on_error_status && response.status >= 400) {
        throw HttpError(QStringLiteral("%1 返回错误状态 %2").arg(host).arg(response.status), 0,
                        response.status);
    }
    return response;
}

}  // namespace chenglan
