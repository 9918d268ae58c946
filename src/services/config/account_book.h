/*
 * Declares the section of the configuration document that manages accounts, groups and proxies. It
 * keeps no data of its own: queries build their results from the document's JSON, and changes are
 * made there and saved by the document.
 */
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "services/config/config_document.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"

namespace chenglan {

// The accounts, their groups and the proxies, with each group's proxy binding.
class AccountBook {
  public:
    explicit AccountBook(ConfigDocument& doc) : doc_(doc) {}

    // Accounts
    QList<Account> accounts() const;
    void upsert_account(const Account& account, const QString& previous_name = QString());
    void delete_account(const QString& profile_dir);
    void set_accounts_group(const QStringList& profile_dirs, const QString& group);

    // Proxies
    QList<ProxyEndpoint> proxies() const;
    void upsert_proxy(const ProxyEndpoint& proxy);
    void delete_proxy(const QString& proxy_id);

    // Groups
    QStringList groups() const;
    // The proxy recorded for the group, whether or not it is switched on; effective_proxy_id() is
    // the one that respects the switch.
    QString group_proxy_id(const QString& group) const;
    bool is_group_proxy_enabled(const QString& group) const;
    void set_group_proxy_enabled(const QString& group, bool enabled);
    QString effective_proxy_id(const Account& account) const;
    void set_group_proxy(const QString& group, const QString& proxy_id);
    QStringList groups_for_proxy(const QString& proxy_id) const;
    void add_group(const QString& name);
    void rename_group(const QString& old_name, const QString& new_name);
    void delete_group(const QString& name);

  private:
    // Not owned, so the document must outlive this object. Friendship gives access to its mutex_
    // and data_.
    ConfigDocument& doc_;
};

}  // namespace chenglan
