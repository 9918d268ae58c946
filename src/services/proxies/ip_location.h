#pragma once

#include <QString>

#include "support/json_io.h"

namespace chenglan {

// Where an address is, as the geolocation service names it; each part may be empty.
struct IpLocation {
    QString country;
    QString region;
    QString city;

    Json to_json() const;
    bool operator==(const IpLocation& o) const {
        return country == o.country && region == o.region && city == o.city;
    }
};

// Whether the trimmed text is an IPv4 (dotted decimal) or IPv6 address. No zone ids.
bool is_ip_address(const QString& text);

// Asks the geolocation service of origins::ip_geo() directly (no proxy). Any failure of the
// service gives an empty location; only an argument that is not an IP address is an error.
IpLocation lookup_ip_location(const QString& ip);

// The display label: "region · city", a foreign country first, English names of Chinese places
// translated, repeated parts once. Empty when nothing is known.
QString format_ip_location(const IpLocation& location);

}  // namespace chenglan
