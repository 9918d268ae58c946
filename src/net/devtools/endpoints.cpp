/*
 * Fetches the browser's discovery pages and hands on only JSON of the expected outer shape. fetch
 * does the request, the status check and the parsing; read_version then insists on an object and
 * list_targets on an array.
 */
#include "net/devtools/endpoints.h"

#include "net/http_client.h"

namespace chenglan::devtools {

namespace {

Json fetch(int port, const char* path, int timeout_ms) {
    HttpClient http;  // direct: DevTools is loopback only
    HttpOptions options;
    // One limit serves all three phases, so the total caps the whole call, connecting included.
    options.connect_timeout_ms = timeout_ms;
    options.read_timeout_ms = timeout_ms;
    options.total_timeout_ms = timeout_ms;
    const HttpResponse r = http.get(
        QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path)), options);
    if (r.status != 200) {
        throw Error(QStringLiteral("浏览器调试端口 %1 返回状态 %2").arg(port).arg(r.status));
    }
    // Only parsing is inside the try, so errors from the request itself keep their own type.
    try {
        return r.json();
    } catch (const Error&) {
        throw Error(QStringLiteral("浏览器调试端口 %1 返回的不是 JSON").arg(port));
    }
}

}  // namespace

Json read_version(int port, int timeout_ms) {
    Json v = fetch(port, "/json/version", timeout_ms);
    if (!v.is_object())
        throw Error(QStringLiteral("浏览器调试端口 %1 返回的版本信息无效").arg(port));
    return v;
}

Json list_targets(int port, int timeout_ms) {
    Json list = fetch(port, "/json/list", timeout_ms);
    if (!list.is_array())
        throw Error(QStringLiteral("浏览器调试端口 %1 返回的页面列表无效").arg(port));
    Json objects = Json::array();
    // Entries that are not objects are dropped, so callers can look up keys directly; the result
    // may be empty.
    for (Json& entry : list) {
        if (entry.is_object()) objects.push_back(std::move(entry));
    }
    return objects;
}

}  // namespace chenglan::devtools
