#pragma once

#include <QString>

namespace chenglan::url_rules {

// Whether an address names a host at all.
bool has_host(const QString& url);

// https anywhere, plain http only to this computer (localhost, 127.0.0.1, ::1): addresses that
// carry keys or grant access must not travel in clear over a network.
bool is_https_or_local_http(const QString& url);

}  // namespace chenglan::url_rules
