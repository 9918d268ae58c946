#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>

#include "services/config/pretty_json_writer.h"
#include "services/model/account.h"
#include "services/model/proxy_endpoint.h"
#include "services/model/task_progress.h"
#include "support/json_io.h"

namespace chenglan {

struct ProxyServiceConfig {
    bool enabled = true;
    QString url;
    QString managed_username;
};

// The configuration store: one JSON document on disk (config.json), rewritten whole through
// "config.tmp" and one rename after every change. Every operation holds one reentrant lock from
// start to end and returns copies. Keys it does not know survive a load and a save.
//
// Construction fails (chenglan::Error) when the file is not JSON, or when a key that holds the
// operator's records has the wrong kind; the file is then left untouched.
// A failed write keeps the change in memory, leaves the old file intact and throws; the next
// successful save writes it.
class JsonStore {
public:
    explicit JsonStore(QString path);

    QString path() const { return path_; }
    void load();
    void save();

    // For callers that change settings directly and then save as one step.
    std::recursive_mutex& mutex() const { return mutex_; }

    // A copy of the whole document (tests, diagnostics).
    Json document() const;

    // Settings
    int max_workers() const;
    void set_max_workers(int value);  // clamped to 1-24; saves
    bool headless() const;
    void set_headless(bool value);  // saves
    QString website_url() const;
    ProxyServiceConfig proxy_service_config() const;
    void set_proxy_service_config(bool enabled, const QString& url,
                                  const QString& managed_username = QStringLiteral("relaypool7788"));
    Json ai_copywriting_config(const QString& provider = QString(), bool reveal_key = false) const;
    Json set_ai_copywriting_config(const QString& provider, const QString& api_base,
                                   const QString& model,
                                   const std::optional<QString>& api_key = std::nullopt,
                                   bool clear_api_key = false);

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
    QString group_proxy_id(const QString& group) const;
    bool is_group_proxy_enabled(const QString& group) const;
    void set_group_proxy_enabled(const QString& group, bool enabled);
    QString effective_proxy_id(const Account& account) const;
    void set_group_proxy(const QString& group, const QString& proxy_id);
    QStringList groups_for_proxy(const QString& proxy_id) const;
    void add_group(const QString& name);
    void rename_group(const QString& old_name, const QString& new_name);
    void delete_group(const QString& name);

    // Task bookkeeping (task = the workbook's file name)
    TaskProgress task_progress(const QString& task, int total = 0) const;
    TaskProgress task_progress_snapshot(const QString& task) const;
    void set_task_progress(const QString& task, const QList<int>& completed, int total);
    void reset_task_progress(const QString& task, int total);
    void delete_task_progress(const QString& task);
    int task_daily_published(const QString& task, int seed_if_missing = 0,
                             const QString& account_name = QString());
    int add_task_daily_published(const QString& task, int increment = 1,
                                 const QString& account_name = QString());
    void reset_task_daily_published(const QString& task, const QString& account_name = QString());
    Json task_error(const QString& task) const;
    void set_task_error(const QString& task, const Json& error);
    void clear_task_error(const QString& task);
    void register_task_batch(const QString& batch_name, const QStringList& task_names,
                             const QString& mode, int switch_count,
                             const Json& settings = Json::object(),
                             const QStringList& account_names = QStringList());
    Json task_batch(const QString& task) const;
    void delete_task_batch_member(const QString& task);
    QStringList update_task_batch_settings(const QString& task, const Json& settings,
                                           const QString& mode, int switch_count,
                                           const std::optional<QString>& batch_name = std::nullopt);

private:
    QString path_;
    mutable std::recursive_mutex mutex_;
    Json data_;
    PrettyJsonWriter writer_;
};

}  // namespace chenglan
