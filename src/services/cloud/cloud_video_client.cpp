/*
 * Reads task and video lists from a cloud editing service and downloads the videos into a cache
 * folder under the application directory. snapshot turns chosen tasks into items that carry a
 * remote address and a cache path; ensure_cached later takes one item and returns its file,
 * downloading it if needed. Both lists share one page walker, whose callbacks filter out
 * duplicates. A download is written to a ".part" file and takes its final name only when complete,
 * so a non-empty file under that name counts as finished.
 */
#include "services/cloud/cloud_video_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <cmath>

#include "net/http_client.h"
#include "platform/file_ops.h"
#include "product/origins.h"
#include "support/text.h"

namespace chenglan {

namespace {

const QString kCacheFolder = QStringLiteral("云端素材缓存");
const QString kUserAgent = QStringLiteral(
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36");
// Bounds a walk over a service that keeps sending new rows: at 200 rows a page it still allows
// 200,000 entries.
constexpr int kMaxPages = 1000;
constexpr int kMinPageSize = 10;
constexpr int kMaxPageSize = 200;
constexpr int kListConnectTimeoutMs = 8000;
constexpr int kDownloadConnectTimeoutMs = 10000;
// In seconds, unlike the constants around it; download_once compares it with timeout_s_ and
// converts afterwards.
constexpr int kMinDownloadReadTimeoutS = 60;
constexpr int kDownloadAttempts = 2;
constexpr int kDownloadTotalTimeoutMs = 2 * 60 * 60 * 1000;

std::vector<std::pair<QString, QString>> common_headers() {
    return {{QStringLiteral("Accept"), QStringLiteral("application/json")},
            {QStringLiteral("User-Agent"), kUserAgent}};
}

// A JSON value as the service's text fields are read: texts trimmed, numbers without a
// fraction written as integers, anything else empty.
QString text_of(const Json& v) {
    if (v.is_string()) return json::to_qstring(v).trimmed();
    if (v.is_number_integer()) {
        // Unsigned values keep their own branch because an id above 2^63 - 1 does not fit qint64.
        return v.is_number_unsigned() ? QString::number(v.get<quint64>())
                                      : QString::number(v.get<qint64>());
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Below 9e15 a double still holds each whole number exactly (the limit is 2^53, about
        // 9.007e15) and the cast cannot overflow. So 12.0 becomes "12", while 1e20 falls through
        // and is written as "1e+20".
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
            return QString::number(qint64(d));
        }
        return QString::number(d, 'g', 17);
    }
    return QString();
}

// A missing key and a value of an unusable type both read as empty, so callers need to test only
// for emptiness.
QString field_text(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    return it == obj.end() ? QString() : text_of(*it);
}

// The service's own words as the operator is shown them: without control characters, which
// would cut or garble the message.
QString shown_text(QString text) {
    // Tab (\x09) and line feed (\x0a) are not in the class and stay in the text; carriage return
    // is removed.
    static const QRegularExpression kControl(QStringLiteral("[\\x00-\\x08\\x0b-\\x1f\\x7f]"));
    return text.remove(kControl).trimmed();
}

qint64 non_negative(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    qint64 n = 0;
    // A missing or non-whole value counts as 0, and so does a negative one: -3 gives max(0, -3) =
    // 0.
    if (it == obj.end() || !json::as_whole_number(*it, &n)) return 0;
    return std::max<qint64>(0, n);
}

bool is_success_code(const Json& code) {
    // A null code is taken as success, just as read_reply takes a missing one. Numbers and texts
    // pass only as 0 or 200, and a text must match exactly.
    if (code.is_null()) return true;
    if (code.is_number()) {
        const double d = code.get<double>();
        return d == 0 || d == 200;
    }
    if (code.is_string()) {
        const std::string& s = code.get_ref<const std::string&>();
        return s == "0" || s == "200";
    }
    return false;
}

bool is_https_address(const QString& text) {
    const QUrl url(text);
    return url.isValid() &&
           url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
           !url.host().isEmpty();
}

// Task ids come from the service: anything that could leave the cache folder or is not a
// valid folder name on Windows becomes "_", so one id names one folder under the cache.
QString cache_folder_name(const QString& task_id) {
    if (task_id.isEmpty()) return QStringLiteral("unknown");
    static const QString kInvalid = QStringLiteral("<>:\"/\\|?*");
    QString name = task_id;
    bool only_dots = true;
    for (QChar& c : name) {
        if (c.unicode() < 0x20 || kInvalid.contains(c)) c = QLatin1Char('_');
        if (c != QLatin1Char('.')) only_dots = false;
    }
    // "." and ".." contain no invalid character, yet as folder names they would mean the cache
    // folder itself or its parent; ".." becomes "__".
    if (only_dots) name.fill(QLatin1Char('_'));
    return name;
}

QString cache_extension(const QString& url) {
    static const QStringList kKept = {".mp4", ".mov", ".m4v", ".mkv", ".avi", ".webm"};
    // Only the path is examined, so a query string cannot end up in the extension:
    // "/v/clip.MOV?x=1" gives ".mov".
    const QString path = QUrl(url).path();
    const QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    // A leading dot starts a hidden name, not an extension.
    QString stem = name;
    int dots = 0;
    while (dots < stem.size() && stem[dots] == QLatin1Char('.')) ++dots;
    stem.remove(0, dots);
    const int dot = stem.lastIndexOf(QLatin1Char('.'));
    // A name such as ".avi" has lost its dot by now, so no extension is found and ".mp4" is used,
    // as it is for any extension outside the kept list.
    const QString ext = dot > 0 ? stem.mid(dot).toLower() : QString();
    return kKept.contains(ext) ? ext : QStringLiteral(".mp4");
}

QString four_digits(qint64 n) {
    // Pads but never cuts: 7 becomes "0007" and 12345 stays "12345".
    return QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
}

// The absolute path with "." and ".." gone and the links of its longest existing part resolved.
QString resolved_path(const QString& path) {
    QString rest;
    QFileInfo at(QDir::cleanPath(QFileInfo(path).absoluteFilePath()));
    // canonicalFilePath works only on paths that exist, so missing parts are moved into `rest`
    // until a parent is found. If only /app exists, /app/a/b.mp4 collects "b.mp4", then "a/b.mp4",
    // and that is appended to the resolved /app.
    while (!at.exists()) {
        const QString parent = at.absolutePath();
        // A root is its own parent; without this exit a path on a missing drive would loop
        // forever.
        if (parent == at.absoluteFilePath()) return QDir::cleanPath(path);
        rest = rest.isEmpty() ? at.fileName() : at.fileName() + QLatin1Char('/') + rest;
        at = QFileInfo(parent);
    }
    const QString base = at.canonicalFilePath();
    return rest.isEmpty() ? base : QDir::cleanPath(base + QLatin1Char('/') + rest);
}

bool stop_requested(const std::function<bool()>& stopped) {
    // An empty callback means that the caller never asks to stop.
    return stopped && stopped();
}

}  // namespace

CloudDownloadStopped::CloudDownloadStopped() : Error(QStringLiteral("已停止云端素材下载。")) {}

CloudVideoClient::CloudVideoClient(const QString& base_url, HttpClient* session, int timeout_s)
    : timeout_s_(std::max(MIN_TIMEOUT_S, timeout_s)) {
    QString base = base_url.trimmed();
    if (base.isEmpty()) base = origins::cloud_base().trimmed();
    // request puts its own "/" between base and endpoint, so trailing ones have to go first.
    base = text::strip_trailing_slashes(base);
    if (!is_https_address(base)) throw Error(QStringLiteral("云端剪辑服务地址无效。"));
    base_url_ = base;
    // A session passed in is borrowed and must outlive this client; own_session_ is filled only
    // when none was given.
    if (!session) {
        own_session_ = std::make_unique<HttpClient>();
        session = own_session_.get();
    }
    session_ = session;
}

// The unique_ptr deletes its HttpClient here, where the full type is included.
CloudVideoClient::~CloudVideoClient() = default;

Json CloudVideoClient::request(const QString& endpoint,
                               const std::vector<std::pair<QString, QString>>& query) {
    QByteArray url = (base_url_ + QLatin1Char('/') + endpoint).toUtf8();
    char separator = '?';
    for (const auto& [key, value] : query) {
        // Both parts are percent-encoded, so an id cannot add or cut off a parameter: the user
        // "a&b" is sent as "userId=a%26b".
        url += separator + QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
        separator = '&';
    }
    HttpOptions options;
    options.headers = common_headers();
    options.connect_timeout_ms = kListConnectTimeoutMs;
    options.read_timeout_ms = timeout_s_ * 1000;
    options.follow_redirects = true;
    options.fail_on_error_status = true;
    options.max_body_bytes = MAX_LIST_BYTES;
    // Bounds the whole request at twice the read time-out, so a reply that keeps trickling in
    // cannot hold the caller indefinitely.
    options.total_timeout_ms = 2 * timeout_s_ * 1000;

    HttpResponse response;
    try {
        response = session_->get(QString::fromUtf8(url), options);
    } catch (const HttpTimeout&) {
        throw Error(QStringLiteral("云端剪辑服务请求超时，请稍后重试。"));
    } catch (const HttpError& e) {
        // curl's codes for "no connection was made": proxy or host not resolved, refused or
        // unreachable, and a TLS handshake or certificate that failed.
        static const QSet<int> kNoConnection = {5, 6, 7, 35, 60};
        // The curl code is consulted only when there was no HTTP status; other failures show the
        // client's own message.
        if (e.status() == 0 && kNoConnection.contains(e.curl_code())) {
            throw Error(QStringLiteral("无法连接云端剪辑服务，请检查网络后重试。"));
        }
        throw Error(QStringLiteral("云端剪辑服务请求失败：") + e.message());
    }

    return read_reply(response.body);
}

// The service can report a failure inside a reply that HTTP calls successful, so the body's `code`
// is checked as well. Callers get the whole object back and pick out their own fields.
Json CloudVideoClient::read_reply(const QByteArray& body) {
    Json payload;
    try {
        payload = json::parse(body);
    } catch (const Error&) {
        throw Error(QStringLiteral("云端剪辑服务返回的数据格式异常。"));
    }
    if (!payload.is_object()) throw Error(QStringLiteral("云端剪辑服务返回的数据格式异常。"));

    const auto code = payload.find("code");
    if (code != payload.end() && !is_success_code(*code)) {
        // `msg` is preferred to `message`. Emptiness is tested after cleaning, so a text made of
        // control characters alone also falls through to the next choice.
        QString message = shown_text(field_text(payload, "msg"));
        if (message.isEmpty()) message = shown_text(field_text(payload, "message"));
        if (message.isEmpty()) message = QStringLiteral("云端剪辑服务返回失败。");
        throw Error(message);
    }
    return payload;
}

namespace {

// Walks the pages of a list endpoint. `add` takes one entry and says whether it was new.
template <typename AddEntry>
void page_through(const std::function<Json(int page)>& fetch, int page_size,
                  const QString& format_error, const std::function<qint64()>& collected,
                  AddEntry add) {
    for (int page = 1; page <= kMaxPages; ++page) {
        const Json payload = fetch(page);
        const auto rows_it = payload.find("rows");
        Json rows = Json::array();
        // Missing or null `rows` means an empty page, which ends the walk. Any other non-array is
        // an error, so that a malformed reply is not taken for the end of the list.
        if (rows_it != payload.end() && !rows_it->is_null()) {
            if (!rows_it->is_array()) throw Error(format_error);
            rows = *rows_it;
        }
        int added = 0;
        for (const Json& entry : rows) {
            if (add(entry)) ++added;
        }
        // Stays 0 when the reply has no total, which switches off the comparison below.
        qint64 total = 0;
        const auto total_it = payload.find("total");
        if (total_it != payload.end()) json::as_whole_number(*total_it, &total);
        // A service that repeats a page (or ignores pageNum) adds nothing new: stop there.
        if (rows.empty() || added == 0) break;
        // With a total of 20 and pages of 10 this ends the walk after page 2, without a request
        // for an empty page 3. collected() counts kept entries, not rows, so after dropped
        // duplicates the walk ends by one of the other checks.
        if (total > 0 && collected() >= total) break;
        // A page that is not full is the last one. This holds only if page_size is the clamped
        // size that `fetch` sends, so both callers pass the same `size` to each.
        if (int(rows.size()) < page_size) break;
    }
}

}  // namespace

std::vector<Json> CloudVideoClient::list_tasks(const QString& user_id, int page_size) {
    const QString user = user_id.trimmed();
    if (user.isEmpty()) throw Error(QStringLiteral("云端用户 ID 不能为空。"));
    // A request for 5 rows becomes 10, and one for 500 becomes 200.
    const int size = std::clamp(page_size, kMinPageSize, kMaxPageSize);
    std::vector<Json> tasks;
    QSet<QString> seen;
    page_through(
        [&](int page) {
            return request(QStringLiteral("queryVideoEditList"),
                           {{QStringLiteral("userId"), user},
                            {QStringLiteral("pageNum"), QString::number(page)},
                            {QStringLiteral("pageSize"), QString::number(size)},
                            {QStringLiteral("templete"), QStringLiteral("0")}});
        },
        size, QStringLiteral("云端任务列表格式异常。"), [&] { return qint64(tasks.size()); },
        [&](const Json& entry) {
            std::optional<Json> task = task_of(entry);
            if (!task) return false;
            const QString id = json::get_string(*task, "task_id");
            // The first entry with an id wins. Returning false also feeds the walker's check: a
            // page on which every entry is refused ends the walk.
            if (seen.contains(id)) return false;
            seen.insert(id);
            tasks.push_back(std::move(*task));
            return true;
        });
    return tasks;
}

// An entry without a usable id is skipped and does not fail the list. Ids go through text_of, so
// the number 42 and the text "42" are the same task.
std::optional<Json> CloudVideoClient::task_of(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const QString id = field_text(entry, "id");
    if (id.isEmpty()) return std::nullopt;
    QString name = field_text(entry, "taskName");
    if (name.isEmpty()) name = QStringLiteral("云端任务") + id;
    Json task = Json::object();
    task["task_id"] = json::str(id);
    task["task_name"] = json::str(name);
    task["publish_num"] = non_negative(entry, "publishNum");
    task["complete_num"] = non_negative(entry, "completeNum");
    task["task_type"] = json::str(field_text(entry, "taskType"));
    return task;
}

// Anything that is not a text with an https address comes back empty and is left out by
// list_videos, so positions there count only the kept videos.
QString CloudVideoClient::video_of(const Json& entry) {
    const QString address = entry.is_string() ? json::to_qstring(entry).trimmed() : QString();
    return is_https_address(address) ? address : QString();
}

QStringList CloudVideoClient::list_videos(const QString& task_id, int page_size) {
    const QString id = task_id.trimmed();
    if (id.isEmpty()) throw Error(QStringLiteral("云端任务 ID 不能为空。"));
    const int size = std::clamp(page_size, kMinPageSize, kMaxPageSize);
    // The service's order has to be kept: a position in this list becomes an item's detail_index,
    // and ensure_cached uses it to find the video again.
    QStringList videos;
    QSet<QString> seen;
    page_through(
        [&](int page) {
            return request(QStringLiteral("queryVideoDetails"),
                           {{QStringLiteral("id"), id},
                            {QStringLiteral("pageNum"), QString::number(page)},
                            {QStringLiteral("pageSize"), QString::number(size)}});
        },
        size, QStringLiteral("云端视频详情格式异常。"), [&] { return qint64(videos.size()); },
        [&](const Json& entry) {
            const QString address = video_of(entry);
            if (address.isEmpty() || seen.contains(address)) return false;
            seen.insert(address);
            videos.append(address);
            return true;
        });
    return videos;
}

QString CloudVideoClient::cache_path(const QString& app_dir, const QString& task_id,
                                     int detail_index, const QString& url) {
    // 16 hex digits are the first 8 bytes of the hash. A different address at the same position
    // thus gets its own file instead of meeting the old one.
    const QByteArray digest =
        QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // Index 0 gives a name that starts with "0001-". Widening before the addition keeps the
    // largest int from overflowing.
    const QString file = four_digits(qint64(detail_index) + 1) + QLatin1Char('-') +
                         QString::fromLatin1(digest) + cache_extension(url);
    const QDir root(QFileInfo(app_dir).absoluteFilePath());
    return QDir::cleanPath(root.filePath(kCacheFolder + QLatin1Char('/') +
                                         cache_folder_name(task_id) + QLatin1Char('/') + file));
}

QString CloudVideoClient::checked_cache_path(const QString& app_dir, const QString& path) {
    // Both sides are resolved before they are compared, so links and ".." are judged by where they
    // lead, not by how they are written.
    const QString root =
        resolved_path(QDir(QFileInfo(app_dir).absoluteFilePath()).filePath(kCacheFolder));
    const QString target = resolved_path(path);
    // The added "/" keeps a sibling folder whose name merely begins with the root's name from
    // matching, and it refuses the root itself.
    if (!QDir::isAbsolutePath(path) || !target.startsWith(root + QLatin1Char('/'))) {
        throw Error(QStringLiteral("云端素材缓存路径不在缓存文件夹“%1”内，已拒绝：%2")
                        .arg(QDir::toNativeSeparators(root), QDir::toNativeSeparators(path)));
    }
    // Returned as it was given; the resolved form serves only the comparison.
    return path;
}

std::vector<Json> CloudVideoClient::snapshot(const QString& app_dir,
                                             const std::vector<Json>& selected_tasks) {
    std::vector<Json> items;
    for (const Json& task : selected_tasks) {
        // A task that is no object or has no id yields an empty text here; list_videos then
        // throws, and the whole snapshot fails instead of leaving that task out.
        const QString task_id = task.is_object() ? field_text(task, "task_id") : QString();
        QString task_name = task.is_object() ? field_text(task, "task_name") : QString();
        if (task_name.isEmpty()) task_name = QStringLiteral("云端任务") + task_id;
        const qint64 use_count = task.is_object() ? non_negative(task, "use_count") : 0;

        QStringList videos = list_videos(task_id);
        // A use_count of 3 takes the first 3 of 10 videos; 0, or a number not below the list's
        // length, takes them all. The cast cannot overflow, since the value is smaller than
        // videos.size().
        if (use_count > 0 && use_count < videos.size()) videos = videos.mid(0, int(use_count));
        for (int i = 0; i < videos.size(); ++i) {
            const QString path = cache_path(app_dir, task_id, i, videos[i]);
            Json item = Json::object();
            item["task_id"] = json::str(task_id);
            item["task_name"] = json::str(task_name);
            // Counts from 0, while the file name and the display name show i + 1: the item with
            // index 0 is displayed as "-0001".
            item["detail_index"] = i;
            item["remote_url"] = json::str(videos[i]);
            item["cache_path"] = json::str(path);
            item["display_name"] = json::str(task_name + QLatin1Char('-') + four_digits(i + 1) +
                                             QLatin1Char('.') + QFileInfo(path).suffix());
            items.push_back(std::move(item));
        }
    }
    return items;
}

void CloudVideoClient::download_once(const QString& url, const QString& part_path,
                                     const std::function<bool()>& stopped) {
    HttpOptions options;
    options.headers = common_headers();
    options.connect_timeout_ms = kDownloadConnectTimeoutMs;
    // Four times the list time-out, but at least 60 s: a timeout_s_ of 30 allows 120 s without
    // data.
    options.read_timeout_ms = std::max(kMinDownloadReadTimeoutS, 4 * timeout_s_) * 1000;
    options.follow_redirects = true;
    options.max_body_bytes = MAX_VIDEO_BYTES;
    // A video that trickles in is given up on after this long; a fast line needs minutes.
    options.total_timeout_ms = kDownloadTotalTimeoutMs;
    // The client checks this between the pieces it writes and whenever the transfer waits, so a
    // stop also ends a download that has stalled.
    const CancelCheck cancel = [&](qint64, qint64) { return stop_requested(stopped); };
    try {
        session_->download(url, part_path, cancel, options);
    } catch (const HttpCancelled&) {
        // Given its own type so that ensure_cached can tell a stop from a failure and does not try
        // again.
        throw CloudDownloadStopped();
    } catch (const HttpError& e) {
        if (e.status() > 0) {
            const QUrl u(url);
            // Names the host and the status only, since the full address would swamp the message.
            throw Error(QStringLiteral("%1 返回状态 %2").arg(u.host()).arg(e.status()));
        }
        throw;
    }
}

QString CloudVideoClient::ensure_cached(const QString& app_dir, const Json& item,
                                        const std::function<bool()>& stopped) {
    const QString task_id = item.is_object() ? field_text(item, "task_id") : QString();
    qint64 detail_index = 0;
    if (item.is_object() && item.contains("detail_index")) {
        json::as_whole_number(item["detail_index"], &detail_index);
    }
    QString url = item.is_object() ? json::get_string(item, "remote_url").trimmed() : QString();

    QString target = item.is_object() ? json::get_string(item, "cache_path") : QString();
    // An item without an absolute path gets the one that snapshot would have computed from the
    // same task, position and address.
    if (!QDir::isAbsolutePath(target)) {
        target = cache_path(app_dir, task_id, int(detail_index), url);
    }
    // The path may come from a stored item, so it is checked before anything is created, removed
    // or replaced at that place.
    checked_cache_path(app_dir, target);
    const QFileInfo existing(target);
    // An empty file does not count as cached. This return stands before the stop and address
    // checks, so a cached item is delivered even without an address or after a stop.
    if (existing.isFile() && existing.size() > 0) return target;

    // Lies beside the target, so the final replacement stays within one folder.
    const QString part = target + QStringLiteral(".part");
    QDir().mkpath(existing.absolutePath());
    // A ".part" left by a process that was killed mid-download.
    QFile::remove(part);

    if (stop_requested(stopped)) throw CloudDownloadStopped();
    if (url.isEmpty()) throw Error(QStringLiteral("云端素材快照缺少下载地址。"));

    QString last_error;
    for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
        // The first attempt was checked just above; this check covers a stop that came while the
        // list was being fetched again.
        if (attempt > 0 && stop_requested(stopped)) throw CloudDownloadStopped();
        try {
            download_once(url, part, stopped);
            // Without this an empty result would take the final name and be reported as success.
            if (QFileInfo(part).size() <= 0) throw Error(QStringLiteral("下载结果为空文件。"));
            QString error;
            if (!platform::replace_file(part, target, &error)) throw Error(error);
            return target;
        } catch (const CloudDownloadStopped&) {
            // CloudDownloadStopped is itself an Error, so its handler has to come first; otherwise
            // a stop would be counted as a failed attempt and retried.
            QFile::remove(part);
            throw;
        } catch (const Error& e) {
            last_error = e.message();
        }
        // Whatever the failed attempt wrote is dropped, so the next one begins with no partial
        // file.
        QFile::remove(part);
        if (attempt + 1 < kDownloadAttempts) {
            // The stored address may have expired: ask for the video at the same position again.
            const QStringList fresh = list_videos(task_id);
            // An index of 4 needs at least 5 videos. If the list has become shorter there is
            // nothing to retry, and the first attempt's error is reported.
            if (detail_index < 0 || detail_index >= fresh.size()) break;
            // Only the address changes. `target` keeps the name built earlier, so the item's
            // cache_path still leads to the file.
            url = fresh[int(detail_index)];
        }
    }
    throw Error(QStringLiteral("云端素材下载失败：") + last_error);
}

}  // namespace chenglan
