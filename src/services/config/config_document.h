#pragma once

#include <QString>
#include <mutex>
#include <utility>

#include "services/config/pretty_json_writer.h"
#include "support/json_io.h"

namespace chenglan {

// The configuration file as one JSON document (config.json): loaded with its repairs, rewritten
// whole through a temporary file of its own name and one rename after every change (readable by
// the operator only), guarded by one reentrant lock.
// Key order is the file's own; keys nobody knows survive a load and a save. The sections
// (AccountBook, TaskBook, SettingsBook) read and change it; each operation holds the lock from
// start to end.
//
// load() fails (chenglan::Error) when the file is not JSON, or when a key that holds the
// operator's records has the wrong kind; the file is then left untouched. A failed save keeps
// the change in memory, leaves the old file intact and throws; the next successful save
// writes it.
class ConfigDocument {
  public:
    explicit ConfigDocument(QString path);

    QString path() const { return path_; }
    void load();
    void save();
    // A copy of the whole document (tests, diagnostics).
    Json snapshot() const;

    // Runs `steps` (calls on the sections) as one step: no other thread reads or changes the
    // document in between.
    template <typename Steps>
    auto atomically(Steps&& steps) -> decltype(steps()) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return std::forward<Steps>(steps)();
    }

    // Runs `steps` like atomically(), but writes the file once at the end instead of after
    // every change in between (a burst of worker progress is one save, not dozens).
    template <typename Steps>
    void in_one_save(Steps&& steps) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        ++deferring_;
        try {
            std::forward<Steps>(steps)();
        } catch (...) {
            end_deferring();
            throw;
        }
        end_deferring();
    }

  private:
    void end_deferring();

    friend class AccountBook;
    friend class TaskBook;
    friend class SettingsBook;

    QString path_;
    mutable std::recursive_mutex mutex_;
    Json data_;
    PrettyJsonWriter writer_;
    int deferring_ = 0;
    bool save_deferred_ = false;
};

}  // namespace chenglan
