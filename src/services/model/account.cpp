/*
 * Creates account records and converts them to and from the JSON rows of the configuration. The
 * writer, the reader and the comparison each list the fields by hand, so a new field has to be
 * added to all three or it is lost on saving or ignored when records are compared.
 */
#include "services/model/account.h"

#include "support/time_format.h"

namespace chenglan {

// Fields not passed in keep their defaults, so a new record starts with the initial status text
// and no secret.
Account Account::make(const QString& name, const QString& group, const QString& profile_dir,
                      int port) {
    Account a;
    a.name = name;
    a.group = group;
    a.profile_dir = profile_dir;
    a.port = port;
    a.created_at = timefmt::now_seconds();
    return a;
}

Json Account::to_json() const {
    Json row = Json::object();
    row["name"] = json::str(name);
    row["group"] = json::str(group);
    row["profile_dir"] = json::str(profile_dir);
    row["port"] = port;
    row["xhs_id"] = json::str(xhs_id);
    row["status"] = json::str(status);
    row["created_at"] = created_at;
    row["status_detail"] = json::str(status_detail);
    row["proxy_id"] = json::str(proxy_id);
    row["followers"] = json::str(followers);
    row["cookie_secret"] = json::str(cookie_secret);
    return row;
}

Account Account::from_json(const Json& row) {
    Account a;
    a.name = json::get_string(row, "name");
    a.group = json::get_string(row, "group");
    a.profile_dir = json::get_string(row, "profile_dir");
    a.port = int(json::get_int(row, "port", 0));
    a.xhs_id = json::get_string(row, "xhs_id");
    // The fallback is the value the fresh record already holds, which keeps the default status
    // defined in one place.
    a.status = json::get_string(row, "status", a.status);
    // A row without a creation time loads as 0, not as the time of loading.
    a.created_at = json::get_double(row, "created_at", 0.0);
    a.status_detail = json::get_string(row, "status_detail");
    a.proxy_id = json::get_string(row, "proxy_id");
    a.followers = json::get_string(row, "followers");
    a.cookie_secret = json::get_string(row, "cookie_secret");
    return a;
}

// Compares created_at too, so two records made at different moments differ even with equal names.
bool Account::operator==(const Account& o) const {
    return name == o.name && group == o.group && profile_dir == o.profile_dir && port == o.port &&
           xhs_id == o.xhs_id && status == o.status && created_at == o.created_at &&
           status_detail == o.status_detail && proxy_id == o.proxy_id &&
           followers == o.followers && cookie_secret == o.cookie_secret;
}

}  // namespace chenglan
