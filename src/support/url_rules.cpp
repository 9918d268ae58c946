/*
 * Judges addresses by parsing them strictly and looking at the scheme and host, without any
 * network access or name lookup.
 */
#include "support/url_rules.h"

#include <QUrl>

namespace chenglan::url_rules {

bool has_host(const QString& url) {
    const QUrl u(url, QUrl::StrictMode);
    return u.isValid() && !u.host().isEmpty();
}

bool is_https_or_local_http(const QString& url) {
    if (!has_host(url)) return false;
    const QUrl u(url, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = u.host().toLower();
    return host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1") ||
           host == QLatin1String("::1");
}

}  // namespace chenglan::url_rules
