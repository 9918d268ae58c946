#pragma once

#include <QString>

namespace chenglan::origins {

// Production hosts, each overridable through one environment variable so that tests and the
// simulator can point the program (and the workers, which inherit the environment) elsewhere.
QString xhs_home();        // CHENGLAN_XHS_HOME_ORIGIN
QString xhs_creator();     // CHENGLAN_XHS_CREATOR_ORIGIN
QString ip_echo();         // CHENGLAN_IP_ECHO_URL (IPv6-capable)
QString ip_echo_v4();      // CHENGLAN_IP_ECHO_V4_URL
QString ip_geo();          // CHENGLAN_IP_GEO_URL, with "{ip}" in place of the address
QString cloud_base();      // CHENGLAN_CLOUD_BASE_URL
QString ca_bundle();       // CHENGLAN_CA_BUNDLE, an extra CA file; "" when unset
QString chrome_override(); // CHENGLAN_CHROME; "" when unset

// Defaults of settings the operator may edit.
QString default_proxy_service_url();
QString default_update_feed_url();
QString default_website_url();

// The vendor's own domain; a vendor build changes this one line.
extern const QString VENDOR_DOMAIN;

}  // namespace chenglan::origins
