#pragma once

#include <QString>

#include "support/json_io.h"

namespace chenglan {

// One creator account and the Chrome profile that holds its login. Field order is the key order
// of an account row in the configuration file.
struct Account {
    QString name;
    QString group;
    QString profile_dir;  // identity of the record
    int port = 0;
    QString xhs_id;
    QString status = QStringLiteral("等待登录");
    double created_at = 0.0;
    QString status_detail;
    QString proxy_id;
    QString followers;
    QString cookie_secret;  // protected form

    // A new record: created_at is now.
    static Account make(const QString& name, const QString& group, const QString& profile_dir,
                        int port);

    Json to_json() const;
    // Missing or mistyped fields take their defaults.
    static Account from_json(const Json& row);

    bool operator==(const Account& o) const;
    bool operator!=(const Account& o) const { return !(*this == o); }
};

}  // namespace chenglan
