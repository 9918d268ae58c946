/*
 * Saves, deletes and tests proxy records, keeping the stored record, its last test outcome and the
 * running bridges in step. A test reads the public address, has a managed proxy whitelisted, then
 * goes through the proxy to an IP echo page, the creator site and finally a real Chrome. Only a
 * run that passes all of them stores a fingerprint, which the launch gate later demands. Failures
 * in these steps are written to the record before the Error reaches the caller. The cached public
 * address is shared between threads and guarded by cache_mutex_.
 */
#include "services/proxy_testing/proxy_test.h"

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>

#include "net/http_client.h"
#include "platform/browser_host.h"
#include "services/browser/chrome_launch.h"
#include "platform/chrome_search.h"
#include "product/origins.h"
#include "product/pages.h"
#include "services/browser/proxy_gate.h"
#include "services/proxies/proxy_ops.h"
#include "services/model/protected_secret.h"
#include "support/error.h"

namespace chenglan {

namespace {

const QString kFailed = QStringLiteral("检测失败");

// Milliseconds survive as the fraction. A stored 0.0 means "not tested", the value save_proxy
// writes on reset.
double now_seconds() {
    return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

// A failure of the proxied steps whose text is already the operator's message.
struct StepFailure {
    // Ends up in status_detail and in the Error that run_test throws. The type has no tie to
    // Error, so run_test catches it in a handler of its own.
    QString message;
};

}  // namespace

Json ProxyTestResult::to_json() const {
    Json j = Json::object();
    j["public_ip"] = json::str(public_ip);
    j["exit_ip"] = json::str(exit_ip);
    j["latency_ms"] = latency_ms;
    j["creator_status"] = creator_status;
    j["country"] = json::str(country);
    j["region"] = json::str(region);
    j["city"] = json::str(city);
    j["expires_at"] = json::str(expires_at);
    j["checked_at"] = checked_at;
    return j;
}

// Same address as proxy_server, but an incomplete one throws here instead of coming back empty.
QString proxy_request_url(const ProxyEndpoint& proxy) {
    const QString server = proxy_server(proxy);
    if (server.isEmpty()) throw Error(QStringLiteral("代理IP或端口不完整。"));
    return server;
}

ProxyTestService::ProxyTestService(JsonStore& store, ProxyBridgeRegistry& bridges,
                                   ClientFactory factory, ProxyTestLimits limits)
    : store_(store), bridges_(bridges), factory_(std::move(factory)), limits_(limits) {
    // An empty factory means the real client; a caller can pass its own to replace the
    // authorization service.
    if (!factory_) {
        factory_ = [](const QString& url) {
            return std::make_unique<ProxyAuthorizationClient>(url);
        };
    }
}

// Works on a normalized copy, validates it, then decides inside the store's atomic step whether
// the earlier test outcome still applies. The returned record is the one written, not the input.
ProxyEndpoint ProxyTestService::save_proxy(const ProxyEndpoint& input,
                                           const std::optional<QString>& password) {
    ProxyEndpoint proxy = input;
    proxy.name = proxy.name.trimmed();
    proxy.host = proxy.host.trimmed();
    proxy.protocol = proxy.protocol.trimmed().toLower();
    if (proxy.protocol.isEmpty()) proxy.protocol = QStringLiteral("http");
    proxy.auth_mode = proxy.auth_mode.trimmed().toLower();
    if (proxy.auth_mode.isEmpty()) {
        proxy.auth_mode = proxy_auth_mode_text(ProxyAuthMode::IpWhitelist);
    }

    if (proxy.name.isEmpty()) throw Error(QStringLiteral("请填写代理名称。"));
    if (proxy.host.isEmpty() || proxy.port < 1 || proxy.port > 65535) {
        throw Error(QStringLiteral("请填写有效的代理IP/域名和端口。"));
    }
    static const QStringList protocols{QStringLiteral("http"), QStringLiteral("https"),
                                       QStringLiteral("socks5")};
    if (!protocols.contains(proxy.protocol)) {
        throw Error(QStringLiteral("代理协议只支持 HTTP、HTTPS 或 SOCKS5。"));
    }
    const std::optional<ProxyAuthMode> auth = proxy_auth_mode_from_text(proxy.auth_mode);
    if (!auth) throw Error(QStringLiteral("代理认证方式无效。"));
    if (*auth == ProxyAuthMode::UsernamePassword) {
        // Without a new password the secret already in the input stays, so a record can be edited
        // without typing the password again.
        if (password) proxy.password_secret = protect_local_secret(*password);
        if (proxy.username.isEmpty() || proxy.password_secret.isEmpty()) {
            throw Error(QStringLiteral("请填写代理认证用户名和密码。"));
        }
    } else {
        // Credentials left over from the other mode are dropped, so they are neither stored nor
        // part of the fingerprint.
        proxy.username.clear();
        proxy.password_secret.clear();
    }
    // Runs after the clearing above, so what it judges are the credentials that would really be
    // stored.
    const QString refused = proxy_protocol_error(proxy);
    if (!refused.isEmpty()) throw Error(refused);

    // The name check, the carried-over outcome and the write are one step.
    const ProxyEndpoint saved = store_.config_document().atomically([&] {
        std::optional<ProxyEndpoint> earlier;
        for (const ProxyEndpoint& p : store_.account_book().proxies()) {
            // The record's own id is skipped, so it can be saved again under its own name.
            // Throwing here leaves the store untouched, as the write comes last.
            if (p.proxy_id != proxy.proxy_id && p.name == proxy.name) {
                throw Error(QStringLiteral("已经存在同名代理IP，请换一个名称。"));
            }
            if (p.proxy_id == proxy.proxy_id) earlier = p;
        }
        // The outcome is taken from the stored record, not from the input, whose test fields may
        // be out of date. A rename keeps the fingerprint and so the passed test; a new port
        // changes it and resets everything below.
        if (earlier && proxy_fingerprint(*earlier) == proxy_fingerprint(proxy)) {
            proxy.status = earlier->status;
            proxy.status_detail = earlier->status_detail;
            proxy.last_ip = earlier->last_ip;
            proxy.detected_country = earlier->detected_country;
            proxy.detected_region = earlier->detected_region;
            proxy.detected_city = earlier->detected_city;
            proxy.expires_at = earlier->expires_at;
            proxy.latency_ms = earlier->latency_ms;
            proxy.last_checked = earlier->last_checked;
            proxy.local_public_ip = earlier->local_public_ip;
            proxy.validated_fingerprint = earlier->validated_fingerprint;
        } else {
            // A record seen for the first time takes this branch too. With the status, time and
            // fingerprint reset, proxy_validation_error refuses it until a test passes.
            proxy.status = QStringLiteral("待检测");
            proxy.status_detail = QStringLiteral("配置已修改，请重新检测代理。");
            proxy.last_ip.clear();
            proxy.detected_country.clear();
            proxy.detected_region.clear();
            proxy.detected_city.clear();
            proxy.expires_at.clear();
            proxy.latency_ms = 0;
            proxy.last_checked = 0.0;
            proxy.local_public_ip.clear();
            proxy.validated_fingerprint.clear();
        }
        store_.account_book().upsert_proxy(proxy);
        return proxy;
    });
    // A bridge made for the old values must not keep serving them.
    bridges_.record_saved(saved);
    return saved;
}

void ProxyTestService::delete_proxy(const QString& proxy_id) {
    // The store goes first: if it throws, the bridges of the record that is still there keep
    // running.
    store_.account_book().delete_proxy(proxy_id);
    bridges_.record_deleted(proxy_id);
}

bool ProxyTestService::proxy_service_enabled() const {
    return store_.settings().proxy_service_config().enabled;
}

void ProxyTestService::clear_proxy_service_cache() {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cached_ip_.clear();
    cached_at_.invalidate();
}

std::unique_ptr<ProxyAuthorizationClient> ProxyTestService::_proxy_authorization_client() const {
    return factory_(store_.settings().proxy_service_config().url);
}

// The lock is not held during the network call, so a slow lookup does not block
// clear_proxy_service_cache. Two threads may therefore both ask, and the later answer is kept. If
// the lookup throws, the cached value stays as it was.
QString ProxyTestService::_cached_public_ip(ProxyAuthorizationClient& client, bool force) {
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        // An address is reused for less than 60 seconds: at 59999 ms it is returned, at 60000 ms
        // it is fetched again. With `force` the cache is not read, but it is still refreshed
        // below.
        if (!force && !cached_ip_.isEmpty() && cached_at_.isValid() &&
            cached_at_.elapsed() < 60000) {
            return cached_ip_;
        }
    }
    const QString ip = client.detect_public_ip();
    std::lock_guard<std::mutex> lock(cache_mutex_);
    cached_ip_ = ip;
    cached_at_.start();
    return ip;
}

// A disabled proxy is turned away before the try block, so the listener is not told of it. Other
// Errors reach the listener, unless the program is stopping, and then go on unchanged to the
// caller.
ProxyTestResult ProxyTestService::test_proxy(const ProxyEndpoint& tested) {
    if (!tested.enabled) throw Error(QStringLiteral("该代理已停用，请先启用后再检测。"));
    try {
        return run_test(tested);
    } catch (const Error& e) {
        // A test broken off because the program closes says nothing about the proxy.
        if (failure_listener_ && !stop_requested()) failure_listener_(tested, e.message());
        throw;
    }
}

// Works on a copy that is written back once, either with the full result or with the failure. The
// steps build on each other: the whitelist must admit this machine before the proxy is used, and
// the exit address from the echo page is what Chrome's output is checked against.
ProxyTestResult ProxyTestService::run_test(const ProxyEndpoint& tested) {
    // Public address and, for a managed proxy, the whitelist.
    ProxyEndpoint proxy = tested;
    // Declared outside the try so that a failed authorization can still record the address that
    // was read.
    QString public_ip;
    try {
        const ProxyServiceConfig config = store_.settings().proxy_service_config();
        std::unique_ptr<ProxyAuthorizationClient> client = factory_(config.url);
        // Forced past the cache, because the whitelist must receive the address in use now.
        public_ip = _cached_public_ip(*client, true);
        if (config.enabled && is_managed_proxy(&tested, config.managed_username)) {
            const QString label =
                tested.name.trimmed().isEmpty() ? QStringLiteral("代理检测") : tested.name;
            // The service's answer replaces the record, so id, name and enabled are put back;
            // without the id the result would not be filed under the tested record.
            proxy = client->authorize(label, public_ip, tested);
            proxy.proxy_id = tested.proxy_id;
            proxy.name = tested.name;
            proxy.enabled = tested.enabled;
        }
    } catch (const Error& e) {
        // If authorize threw, `proxy` still holds the tested values, so the failure is stored with
        // those.
        ProxyEndpoint failed = proxy;
        failed.status = kFailed;
        failed.status_detail = QStringLiteral("公网IP读取或白名单核验失败：") + e.message();
        failed.last_checked = now_seconds();
        failed.local_public_ip = public_ip;
        failed.validated_fingerprint.clear();
        store_.account_book().upsert_proxy(failed);
        throw Error(failed.status_detail);
    }

    // Route: credentials and SOCKS5 go through the loopback bridge, so the HTTP client and Chrome
    // take the same path and the password stays in this process.
    const bool bridged =
        proxy.protocol.trimmed().toLower() == QLatin1String("socks5") || proxy.uses_credentials();
    const QString route = bridged ? bridges_.endpoint(proxy) : proxy_request_url(proxy);

    ProxyTestResult result;
    result.public_ip = public_ip;
    try {
        // User and password stay empty because a proxy with credentials is reached through its
        // bridge, which supplies them.
        HttpClient http(HttpProxy{route, QString(), QString()});
        QElapsedTimer clock;
        // Started before the first request and read after the Chrome check, so latency_ms covers
        // all three checks, not one round trip.
        clock.start();

        HttpOptions echo;
        echo.connect_timeout_ms = limits_.echo_connect_ms;
        echo.read_timeout_ms = limits_.echo_read_ms;
        // An error status must not be read as a reply. The creator request below leaves this
        // option alone and judges the status itself.
        echo.fail_on_error_status = true;
        Json reply;
        // Both handlers replace the client's error with a fixed message; a timeout gets its own
        // wording because retrying may help.
        try {
            reply = http.get(origins::ip_echo(), echo).json();
        } catch (const HttpTimeout&) {
            throw StepFailure{
                QStringLiteral("代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。")};
        } catch (const Error&) {
            throw StepFailure{QStringLiteral(
                "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。")};
        }
        const QString exit_ip = json::get_string(reply, "ip").trimmed();
        if (exit_ip.isEmpty()) {
            throw StepFailure{QStringLiteral("出口IP检测接口没有返回IP地址。")};
        }
        result.exit_ip = exit_ip;

        const QString expected = proxy.expected_ip.trimmed();
        // The comparison is by text, and an empty expected_ip accepts whatever exit the proxy has.
        if (!expected.isEmpty() && expected != exit_ip) {
            throw StepFailure{QStringLiteral("实际出口IP为 ") + exit_ip +
                              QStringLiteral("，与期望IP ") + expected +
                              QStringLiteral(" 不一致。")};
        }

        HttpOptions creator;
        creator.connect_timeout_ms = limits_.creator_connect_ms;
        creator.read_timeout_ms = limits_.creator_read_ms;
        creator.follow_redirects = true;
        try {
            result.creator_status = http.get(pages::CREATOR_HOME_URL(), creator).status;
        } catch (const HttpTimeout&) {
            throw StepFailure{QStringLiteral("代理出口IP ") + exit_ip +
                              QStringLiteral(" 已连通，但访问小红书创作服务平台超时；该代理当前"
                                             "不适合小红书任务，请稍后重试或更换IP。")};
        } catch (const Error&) {
            throw StepFailure{QStringLiteral("代理出口IP ") + exit_ip +
                              QStringLiteral(" 已连通，但无法访问小红书创作服务平台；请检查代理"
                                             "线路是否限制小红书。")};
        }
        // Only server errors fail the proxy: 404 still shows that the site was reached, 503 does
        // not pass.
        if (result.creator_status >= 500) {
            throw StepFailure{QStringLiteral("小红书创作服务平台返回 HTTP ") +
                              QString::number(result.creator_status) + QStringLiteral("。")};
        }

        // Returns only when Chrome showed the same exit address. Its Error is caught below and
        // stored as the failure detail.
        _test_chrome_proxy_exit(proxy, exit_ip);
        // At least 1, so a passed test never shows the 0 that save_proxy uses for an untested
        // record.
        result.latency_ms = std::max<qint64>(1, clock.elapsed());

        const IpLocation location = lookup_ip_location(exit_ip);
        const QString label = format_ip_location(location);
        proxy.status = QStringLiteral("连接正常");
        proxy.detected_country = location.country;
        proxy.detected_region = location.region;
        proxy.detected_city = location.city;
        // An unknown location does not fail the test; the region already in the record is then
        // kept.
        if (!label.isEmpty()) proxy.region = label;
        proxy.status_detail =
            QStringLiteral("请求接口、小红书创作服务平台与真实谷歌浏览器均检测通过；实际地区：") +
            (label.isEmpty() ? QStringLiteral("未识别") : label) + QStringLiteral("。");
        proxy.last_ip = exit_ip;
        proxy.latency_ms = result.latency_ms;
        proxy.last_checked = now_seconds();
        proxy.local_public_ip = public_ip;
        // Taken from the record as it was tested, including values the authorization service
        // returned, so a later edit of a connection field no longer matches.
        proxy.validated_fingerprint = proxy_fingerprint(proxy);
        store_.account_book().upsert_proxy(proxy);

        result.country = location.country;
        result.region = location.region;
        result.city = location.city;
        result.expires_at = proxy.expires_at;
        result.checked_at = proxy.last_checked;
        return result;
    } catch (const StepFailure& f) {
        // The handlers only choose the text; the shared code after them stores the failure and
        // throws. last_ip is not cleared there, so a record may show a failed status next to an
        // earlier exit address.
        proxy.status_detail = f.message;
    } catch (const Error& e) {
        proxy.status_detail = e.message();
    }
    proxy.status = kFailed;
    proxy.last_checked = now_seconds();
    proxy.local_public_ip = public_ip;
    proxy.validated_fingerprint.clear();
    store_.account_book().upsert_proxy(proxy);
    throw Error(proxy.status_detail);
}

// Loads the IP echo page in a real Chrome with the proxy flags of an account launch and looks for
// the exit address in the output. It returns quietly on success and throws otherwise.
void ProxyTestService::_test_chrome_proxy_exit(const ProxyEndpoint& proxy, const QString& exit_ip) {
    // A new profile for each check, so settings of earlier runs cannot affect it; the directory is
    // removed when `profile` goes out of scope.
    QTemporaryDir profile(QDir::temp().filePath(QStringLiteral("xhs-proxy-check-XXXXXX")));
    if (!profile.isValid()) throw Error(QStringLiteral("无法创建谷歌浏览器检测用的临时目录。"));

    ProxyCheckLaunch launch;
    launch.profile_dir = profile.path();
    // The bypass list applies here too: if the echo page's host were on it, Chrome would load the
    // page directly and show this machine's own address.
    launch.proxy_args = chrome_proxy_arguments(proxy, bridges_);
    launch.url = origins::ip_echo();
    launch.as_root = browser_host::running_as_root();
    const DumpedPage page = dump_page_through_chrome(
        chrome_path(), proxy_check_arguments(launch), profile.path(), limits_.chrome_ms);
    switch (page.outcome) {
        case DumpedPage::Outcome::NotStarted:
            throw Error(
                QStringLiteral("代理接口可访问，但谷歌浏览器未能启动；已阻止使用本机IP启动账号。"));
        case DumpedPage::Outcome::TimedOut:
            throw Error(QStringLiteral(
                "代理接口可访问，但谷歌浏览器连接代理超时；已阻止使用本机IP启动账号。"));
        case DumpedPage::Outcome::Finished:
            break;
    }
    QString output = page.output;
    // Bytes that could not be decoded leave this character behind; removing it keeps it from
    // splitting the address or an error code.
    output.remove(QChar::ReplacementCharacter);
    // Both are needed: the address in the output and a clean exit of Chrome.
    if (page.clean_exit && output.contains(exit_ip)) return;

    // Picks Chrome's network error names, such as ERR_PROXY_CONNECTION_FAILED, out of the output
    // to tell the operator what went wrong.
    static const QRegularExpression code(QStringLiteral("\\bERR_[A-Z_]+\\b"));
    QSet<QString> seen;
    auto it = code.globalMatch(output);
    while (it.hasNext()) seen.insert(it.next().captured(0));
    QStringList codes = seen.values();
    // A QSet has no fixed order; sorting gives the same message for the same set of codes.
    std::sort(codes.begin(), codes.end());
    const QString detail =
        codes.isEmpty()
            ? QString()
            : QStringLiteral("（") + codes.join(QStringLiteral("、")) + QStringLiteral("）");
    throw Error(QStringLiteral("代理接口可访问，但谷歌浏览器未能使用该代理出口") + detail +
                QStringLiteral("；已阻止使用本机IP启动账号。"));
}

}  // namespace chenglan
