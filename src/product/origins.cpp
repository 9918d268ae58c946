/*
 * Supplies the program's service addresses and two local overrides, reading an environment
 * variable first and falling back to a built-in value. The variable is read on each call, so
 * nothing is cached here. The default_ functions take no override and depend only on the vendor
 * domain.
 */
#include "product/origins.h"

#include <QtGlobal>

namespace chenglan::origins {

// A bare host name without scheme or slash: the functions below put a scheme and subdomain before
// it and some add a path behind it.
const QString VENDOR_DOMAIN = QStringLiteral("chenglan.example");

static QString env_or(const char* name, const QString& fallback) {
    // Trimmed first, so a variable holding only blanks counts as unset.
    const QString v = qEnvironmentVariable(name).trimmed();
    return v.isEmpty() ? fallback : v;
}

QString xhs_home() {
    return env_or("CHENGLAN_XHS_HOME_ORIGIN", QStringLiteral("https://www.xiaohongshu.com"));
}
QString xhs_creator() {
    return env_or("CHENGLAN_XHS_CREATOR_ORIGIN", QStringLiteral("https://creator.xiaohongshu.com"));
}
QString ip_echo() {
    return env_or("CHENGLAN_IP_ECHO_URL", QStringLiteral("https://api64.ipify.org?format=json"));
}
QString ip_echo_v4() {
    return env_or("CHENGLAN_IP_ECHO_V4_URL", QStringLiteral("https://api.ipify.org?format=json"));
}
QString ip_geo() {
    // The {ip} marker is returned as it stands; nothing is filled in here.
    return env_or("CHENGLAN_IP_GEO_URL", QStringLiteral("https://ipwho.is/{ip}?lang=zh"));
}
QString cloud_base() {
    // The override is the whole base address, path included.
    return env_or("CHENGLAN_CLOUD_BASE_URL", QStringLiteral("https://cloud.") + VENDOR_DOMAIN +
                                                 QStringLiteral("/prod-api/apis"));
}
QString ca_bundle() { return env_or("CHENGLAN_CA_BUNDLE", QString()); }
QString chrome_override() { return env_or("CHENGLAN_CHROME", QString()); }

QString default_proxy_service_url() { return QStringLiteral("https://auth.") + VENDOR_DOMAIN; }
QString default_update_feed_url() {
    return QStringLiteral("https://update.") + VENDOR_DOMAIN +
           QStringLiteral("/downloads/updates/chenglan-matrix/latest.json");
}
QString default_website_url() { return QStringLiteral("https://www.") + VENDOR_DOMAIN; }

}  // namespace chenglan::origins
