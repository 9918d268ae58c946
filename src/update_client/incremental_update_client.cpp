/*
 * Asks an HTTPS feed whether a newer package fits the installed version, and fetches that package
 * into a cache directory. The constructor settles the configuration, which the other methods only
 * read. check() fetches the feed and hands the body to read_feed(), which picks one package and
 * describes it as an UpdateRelease; download() takes that release and returns the path of a file
 * whose SHA-256 matches it. The feed address and the package address pass the same address check,
 * the latter once more just before the transfer. Network and file failures handled here are
 * reported as UpdateError.
 */
#include "update_client/incremental_update_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include "net/http_client.h"
#include "platform/file_ops.h"
#include "product/origins.h"
#include "update_client/sha256_file.h"

namespace chenglan {

// Compared exactly with the feed's "format"; a feed with any other text is refused before its
// versions are read.
const QString UPDATE_FEED_FORMAT = QStringLiteral("chenglan-update-feed-v1");
const QString UPDATE_PRODUCT = QStringLiteral("chenglan-matrix");

namespace {

// Progress is reported at most once per 1 MiB step, not for each chunk received.
constexpr qint64 kPiece = 1048576;

// Texts of the feed and the configuration: a number written where text belongs still compares
// by its digits; anything else absent reads as empty.
QString text_of(const Json& value) {
    if (value.is_string()) return json::to_qstring(value);
    if (value.is_number()) return QString::fromStdString(value.dump());
    return QString();
}

// Returns a copy, and null for a missing key or a non-object, so lookups can be chained without
// checking each level.
Json member(const Json& obj, const char* key) {
    if (!obj.is_object()) return Json();
    const auto it = obj.find(key);
    return it == obj.end() ? Json() : *it;
}

// Missing numbers count as 0; a value that is there but not a whole number fails the check.
qint64 whole_number(const Json& obj, const char* key) {
    const Json value = member(obj, key);
    if (value.is_null()) return 0;
    qint64 n = 0;
    // Decimal text is accepted and fractions are truncated, so "12" and 12.7 both give 12.
    if (!value.is_boolean() && json::as_whole_number(value, &n)) return n;
    throw UpdateError(
        QStringLiteral("版本清单中的“%1”不是整数：%2")
            .arg(QString::fromLatin1(key), QString::fromUtf8(json::dump_compact(value))));
}

// Python-like truth of a configuration flag, so that 0, "" and null switch a flag off.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    // Any non-empty text is on, including "0" and "false".
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return !value.empty();
    return false;
}

// A SHA-256 is 256 bits, four per hex digit, hence 64 characters. Capitals are refused, so callers
// lower the text first.
bool is_digest(const QString& s) {
    if (s.size() != 64) return false;
    for (const QChar c : s) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
              (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

}  // namespace

// Going from 5 to 8 gives "delta-5-to-8.zip". Universal packages are cached under the same
// pattern.
QString update_package_name(qint64 from_code, qint64 to_code) {
    return QStringLiteral("delta-%1-to-%2.zip").arg(from_code).arg(to_code);
}

Json IncrementalUpdateClient::default_config() {
    const QString feed = origins::default_update_feed_url();
    Json doc = Json::object();
    doc["enabled"] = true;
    doc["product"] = json::str(UPDATE_PRODUCT);
    doc["feed_url"] = json::str(feed);
    // The allowed host is derived from the default feed address, so the two agree in a fresh
    // configuration.
    doc["allowed_hosts"] = Json::array({json::str(QUrl(feed).host().toLower())});
    doc["strict_delta_only"] = true;
    doc["auto_check"] = true;
    return doc;
}

IncrementalUpdateClient::IncrementalUpdateClient(const QString& config_path,
                                                 const QString& current_version,
                                                 qint64 version_code)
    : config_(default_config()), current_version_(current_version), version_code_(version_code) {
    const QFileInfo info(config_path);
    // A first start writes the defaults out, leaving a file that can be edited. If that write
    // fails, construction fails.
    if (!info.exists()) {
        QDir().mkpath(info.absolutePath());
        QString error;
        if (!platform::write_file_atomic(config_path, json::dump_pretty(config_),
                                         config_path + QStringLiteral(".tmp"), &error)) {
            throw UpdateError(QStringLiteral("更新配置写入失败：%1").arg(error));
        }
        return;
    }
    QFile file(config_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UpdateError(QStringLiteral("更新配置读取失败：%1").arg(file.errorString()));
    }
    Json loaded;
    try {
        loaded = json::parse(file.readAll());
    } catch (const Error& e) {
        throw UpdateError(QStringLiteral("更新配置读取失败：%1").arg(e.message()));
    }
    if (!loaded.is_object()) throw UpdateError(QStringLiteral("更新配置格式错误。"));
    // The file's keys win; keys this version does not know are kept.
    for (auto it = loaded.begin(); it != loaded.end(); ++it) config_[it.key()] = it.value();
}

bool IncrementalUpdateClient::enabled() const {
    return truthy(member(config_, "enabled"));
}

bool IncrementalUpdateClient::auto_check() const {
    return truthy(member(config_, "auto_check"));
}

// Entries are trimmed and lowered to match the lowered host they are compared with. Empty entries
// are dropped, and a value that is neither list nor text gives an empty list.
QStringList IncrementalUpdateClient::allowed_hosts() const {
    const Json value = member(config_, "allowed_hosts");
    Json entries = Json::array();
    if (value.is_array()) {
        entries = value;
    } else if (value.is_string()) {
        // A single host written without the list brackets still restricts.
        entries.push_back(value);
    }
    QStringList hosts;
    for (const Json& entry : entries) {
        const QString host = text_of(entry).trimmed().toLower();
        if (!host.isEmpty()) hosts << host;
    }
    return hosts;
}

QString IncrementalUpdateClient::check_address(const QString& url) const {
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        throw UpdateError(QStringLiteral("更新地址必须使用 HTTPS。"));
    }
    const QStringList hosts = allowed_hosts();
    // Hosts must match in full, so a listed domain does not cover its subdomains. An empty list
    // means no host restriction; the HTTPS rule above still applies.
    if (!hosts.isEmpty() && (!parsed.isValid() || !hosts.contains(parsed.host().toLower()))) {
        throw UpdateError(QStringLiteral("更新地址不属于允许的腾讯云/CDN 域名。"));
    }
    // The request goes to the address as parsed here, so the host that was checked is the host
    // that is contacted.
    return parsed.isValid() ? parsed.toString(QUrl::FullyEncoded) : url.trimmed();
}

std::optional<UpdateRelease> IncrementalUpdateClient::check() const {
    // Switched off looks the same to the caller as up to date, and no request is made.
    if (!enabled()) return std::nullopt;
    const QString feed_url = check_address(text_of(member(config_, "feed_url")).trimmed());

    QByteArray body;
    try {
        HttpClient http;
        HttpOptions options;
        options.connect_timeout_ms = 8000;
        options.read_timeout_ms = 20000;
        options.total_timeout_ms = 60000;
        // A version list is a few kilobytes.
        options.max_body_bytes = 1024 * 1024;
        options.fail_on_error_status = true;
        const HttpResponse response = http.get(feed_url, options);
        // Redirects and other non-2xx answers that reach this point are not feeds; the Error
        // thrown here is rewrapped by the handler below.
        if (response.status < 200 || response.status > 299) {
            throw Error(
                QStringLiteral("%1 返回状态 %2").arg(QUrl(feed_url).host()).arg(response.status));
        }
        body = response.body;
    } catch (const Error& e) {
        throw UpdateError(QStringLiteral("无法读取版本信息：%1").arg(e.message()));
    }
    return read_feed(body);
}

// Kept apart from the transfer: the result depends only on the body, the configuration and the
// installed version code.
std::optional<UpdateRelease> IncrementalUpdateClient::read_feed(const QByteArray& body) const {
    Json feed;
    try {
        feed = json::parse(body);
    } catch (const Error& e) {
        throw UpdateError(QStringLiteral("无法读取版本信息：%1").arg(e.message()));
    }

    if (!feed.is_object() || text_of(member(feed, "format")) != UPDATE_FEED_FORMAT) {
        throw UpdateError(QStringLiteral("服务器版本清单格式不受支持。"));
    }
    // The expected product comes from the configuration, not from the constant, so a configuration
    // file can change it.
    if (text_of(member(feed, "product")) != text_of(member(config_, "product"))) {
        throw UpdateError(QStringLiteral("服务器版本清单与当前软件不匹配。"));
    }

    const Json latest = member(feed, "latest");
    const qint64 target_code = whole_number(latest, "versionCode");
    // A missing "latest" or "versionCode" counts as 0, which for a positive installed code means
    // no update rather than an error.
    if (target_code <= version_code_) return std::nullopt;

    // Deltas are keyed by the version they start from, written in decimal: installed code 5 looks
    // up "5".
    const Json direct =
        member(member(feed, "deltas"), QString::number(version_code_).toUtf8().constData());
    const Json universal = member(feed, "universal");
    const qint64 direct_target = direct.is_object() ? whole_number(direct, "targetVersionCode") : 0;
    const qint64 universal_target =
        universal.is_object() ? whole_number(universal, "targetVersionCode") : 0;

    // Points at one of the two local copies above, which both outlive its uses. With 5 installed
    // and 8 the latest, a delta from 5 to 8 is preferred, then a universal package for 8, then a
    // delta that stops short, such as 5 to 6.
    const Json* entry = nullptr;
    qint64 entry_target = 0;
    bool is_universal = false;
    if (direct.is_object() && direct_target == target_code) {
        entry = &direct;
        entry_target = direct_target;
    } else if (universal.is_object() && universal_target == target_code) {
        entry = &universal;
        entry_target = universal_target;
        is_universal = true;
    } else if (direct.is_object()) {
        // An intermediate step; the program updates again from there.
        entry = &direct;
        entry_target = direct_target;
    } else {
        QString version = text_of(member(latest, "version"));
        if (version.isEmpty()) version = QString::number(target_code);
        throw UpdateError(
            QStringLiteral("发现 %1，但服务器没有提供适用于当前版本 %2 的差分包或跨版本更新包。")
                .arg(version, current_version_));
    }

    // Guards the intermediate case, where the target was not compared with the latest. From 5
    // towards 8 only 6, 7 and 8 pass; a step to 5 would never get further, and one to 9 would pass
    // the announced release.
    if (entry_target <= version_code_ || entry_target > target_code) {
        throw UpdateError(QStringLiteral("差分包目标版本不在有效升级链中。"));
    }
    const QString url = check_address(text_of(member(*entry, "url")).trimmed());
    const QString digest = text_of(member(*entry, "sha256")).trimmed().toLower();
    if (!is_digest(digest)) throw UpdateError(QStringLiteral("差分包缺少有效的 SHA256。"));

    UpdateRelease release;
    release.version = text_of(member(*entry, "targetVersion"));
    // The latest version's name is borrowed only when this package leads there; an intermediate
    // step without a name shows its own code instead.
    if (release.version.isEmpty() && entry_target == target_code) {
        release.version = text_of(member(latest, "version"));
    }
    if (release.version.isEmpty()) release.version = QString::number(entry_target);
    release.version_code = entry_target;
    release.notes = text_of(member(*entry, "notes"));
    // Notes fall back to those of the latest version even for an intermediate step.
    if (release.notes.isEmpty()) release.notes = text_of(member(latest, "notes"));
    release.url = url;
    release.sha256 = digest;
    release.size = whole_number(*entry, "size");
    release.universal = is_universal;
    return release;
}

QString IncrementalUpdateClient::download(const UpdateRelease& release, const QString& cache_dir,
                                          const UpdateProgress& progress,
                                          const UpdateCancelled& cancelled) const {
    if (!QDir().mkpath(cache_dir)) {
        throw UpdateError(QStringLiteral("无法创建更新缓存目录：%1").arg(cache_dir));
    }
    // The name is built from version codes alone, so a republished package reuses it; the digest
    // below decides whether the cached file still counts.
    const QString package =
        QDir(cache_dir).filePath(update_package_name(version_code_, release.version_code));
    const QString part = package + QStringLiteral(".part");
    const QString expected = release.sha256.trimmed().toLower();

    if (QFileInfo(package).isFile()) {
        QString cached;
        try {
            cached = sha256_file(package);
        } catch (const UpdateError&) {
            // An unreadable leftover is replaced by a fresh download below.
        }
        // After a failed read `cached` is empty and does not match a real digest, so the download
        // goes ahead. A hit reports full progress at once and needs no network.
        if (cached == expected) {
            const qint64 size = QFileInfo(package).size();
            if (progress) progress(size, size);
            return package;
        }
    }

    try {
        const QString url = check_address(release.url);
        // Each attempt starts from nothing; a partial file from an earlier run is not resumed.
        if (QFileInfo::exists(part) && !QFile::remove(part)) {
            throw UpdateError(QStringLiteral("无法删除未完成的更新包：%1").arg(part));
        }
        // Zero stands for an unknown total when the feed gives no usable size.
        const qint64 known_size = release.size > 0 ? release.size : 0;
        qint64 reported = 0;  // bytes announced by the last progress call
        HttpClient http;
        HttpOptions options;
        options.connect_timeout_ms = 10000;
        options.read_timeout_ms = 60000;
        // The feed's size is only shown as progress; no package is larger than this.
        options.max_body_bytes = 2ll * 1024 * 1024 * 1024;
        options.total_timeout_ms = 2 * 60 * 60 * 1000;
        const HttpResponse response = http.download(
            url, part,
            [&](qint64 received, qint64 length) {
                // Cancellation is looked at before progress, so no further progress is reported
                // once it is requested.
                if (cancelled && cancelled()) return true;
                // Compares whole MiB steps: after a report at 1.2 MiB the next comes at 2 MiB or
                // later, not at 2.2.
                if (progress && received / kPiece > reported / kPiece) {
                    reported = received;
                    progress(received, length > 0 ? length : known_size);
                }
                return false;
            },
            options);
        const qint64 received = QFileInfo(part).size();
        // Reports the tail that the step rule left out, so the last call carries the full size. A
        // package under 1 MiB gets its only call here. The total prefers the server's length over
        // the feed's size.
        if (progress && received != reported) {
            bool ok = false;
            const qint64 length = response.header("Content-Length").trimmed().toLongLong(&ok);
            progress(received, ok && length > 0 ? length : known_size);
        }
        // The check runs on the partial file, before the rename, so a mismatch never takes the
        // package name.
        if (sha256_file(part) != expected) {
            throw UpdateError(QStringLiteral("差分包 SHA256 校验失败，已拒绝安装。"));
        }
        QString error;
        if (!platform::replace_file(part, package, &error)) {
            throw UpdateError(QStringLiteral("无法保存更新包：%1").arg(error));
        }
        return package;
    } catch (const UpdateError&) {
        // Either handler removes the partial file, so a failed attempt leaves no remains under
        // that name. UpdateError passes on unchanged; other errors keep their message and change
        // type.
        QFile::remove(part);
        throw;
    } catch (const Error& e) {
        QFile::remove(part);
        throw UpdateError(e.message());
    }
}

}  // namespace chenglan
