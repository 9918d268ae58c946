#pragma once

#include <QString>

#include "services/config/account_book.h"
#include "services/config/config_document.h"
#include "services/config/settings_book.h"
#include "services/config/task_book.h"

namespace chenglan {

// The configuration store: the document (config.json) and its three sections. Loading happens
// at construction and fails as ConfigDocument::load does.
class JsonStore {
public:
    explicit JsonStore(QString path);
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    QString path() const { return doc_.path(); }
    void load() { doc_.load(); }
    void save() { doc_.save(); }
    // A copy of the whole document (tests, diagnostics).
    Json document() const { return doc_.snapshot(); }
    ConfigDocument& config_document() { return doc_; }

    AccountBook& account_book() { return accounts_; }
    const AccountBook& account_book() const { return accounts_; }
    TaskBook& task_book() { return tasks_; }
    const TaskBook& task_book() const { return tasks_; }
    SettingsBook& settings() { return settings_; }
    const SettingsBook& settings() const { return settings_; }

  private:
    ConfigDocument doc_;
    AccountBook accounts_{doc_};
    TaskBook tasks_{doc_};
    SettingsBook settings_{doc_};
};

}  // namespace chenglan
