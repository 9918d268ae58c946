/*
 * Keeps the records of each task in four objects of one JSON document: progress, daily counts,
 * last error and batch membership. A method that touches the document holds doc_.mutex_ from its
 * first line to its return, so a read-change-save sequence is one step to other holders of that
 * lock. Readers return copies or plain values, while writers edit doc_.data_ in place and call
 * doc_.save() before the lock is released. Batch data is repeated in the entry of each member
 * file, so batch edits walk over the whole object to keep those copies alike.
 */
#include "services/config/task_book.h"

#include "services/config/document_rules.h"

namespace chenglan {

using namespace config_detail;

// Rebuilds the progress from the stored "completed" list alone; the stored "published" and "total"
// are not read. Rows at or beyond the caller's total are dropped, so a workbook that has shrunk
// does not report rows it no longer has. With total 5, a stored [4, 1, 4, 7] gives completed [1,
// 4] and published 2.
TaskProgress TaskBook::task_progress(const QString& task, int total) const {
    Lock lock(doc_.mutex_);
    TaskProgress p;
    p.total = total;
    const Json& entry = member_or_null(member_or_null(doc_.data_, "task_progress"), task);
    QSet<int> seen;
    for (const Json& v : list_of(member_or_null(entry, "completed"))) {
        int i = 0;
        if (row_index(v, &i) && i < total && !seen.contains(i)) {
            seen.insert(i);
            p.completed.append(i);
        }
    }
    std::sort(p.completed.begin(), p.completed.end());
    p.published = p.completed.size();
    return p;
}

// For callers that do not know the row count: no upper bound is applied to the rows, and the total
// comes from the entry itself.
TaskProgress TaskBook::task_progress_snapshot(const QString& task) const {
    Lock lock(doc_.mutex_);
    TaskProgress p;
    const Json& entry = member_or_null(member_or_null(doc_.data_, "task_progress"), task);
    QSet<int> seen;
    for (const Json& v : list_of(member_or_null(entry, "completed"))) {
        int i = 0;
        if (row_index(v, &i) && !seen.contains(i)) {
            seen.insert(i);
            p.completed.append(i);
        }
    }
    std::sort(p.completed.begin(), p.completed.end());
    p.published = p.completed.size();
    int stored_total = 0;
    if (!row_index(member_or_null(entry, "total"), &stored_total)) stored_total = 0;
    // The total is raised to the number of finished rows when the stored one is missing or
    // smaller: a stored 2 with three distinct rows gives 3, so published never exceeds total.
    p.total = std::max(stored_total, p.published);
    return p;
}

// Replaces the stored list instead of merging into it, so the caller must pass every finished row.
// {3, 1, 3, 9} with total 5 is stored as [1, 3] with published 2. A total of 0 or less keeps no
// rows and is stored as 0.
void TaskBook::set_task_progress(const QString& task, const QList<int>& completed, int total) {
    Lock lock(doc_.mutex_);
    std::vector<int> kept;
    kept.reserve(size_t(completed.size()));
    for (int i : completed) {
        if (i >= 0 && i < total) kept.push_back(i);
    }
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());

    Json& entry = object_member(object_member(doc_.data_, "task_progress"), u8(task).c_str());
    entry["published"] = kept.size();
    entry["total"] = std::max(total, 0);
    entry["completed"] = kept;
    doc_.save();
}

// Leaves an entry with an empty list and the new total, where delete_task_progress removes the
// entry. It takes no lock itself because set_task_progress does.
void TaskBook::reset_task_progress(const QString& task, int total) {
    set_task_progress(task, {}, total);
}

// Drops the progress and the daily counts of the task; its error and batch entries stay. The "::"
// in the prefix keeps apart names that merely begin alike: deleting "a.xlsx" removes "a.xlsx" and
// "a.xlsx::x" but not "a.xlsx2".
void TaskBook::delete_task_progress(const QString& task) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "task_progress").erase(u8(task));
    Json& daily = object_member(doc_.data_, "task_daily_counts");
    const QString prefix = task + QStringLiteral("::");
    Json kept = Json::object();
    for (auto it = daily.begin(); it != daily.end(); ++it) {
        const QString key = text::from_utf8(it.key());
        if (key == task || key.startsWith(prefix)) continue;
        // Survivors move into a new object, so nothing is erased from daily while it is being
        // iterated.
        kept[it.key()] = std::move(it.value());
    }
    daily = std::move(kept);
    doc_.save();
}

namespace {

// Today's count of a daily key; a missing entry starts at the seed, an older day at 0.
// Returns whether the entry was (re)written.
bool roll_daily_entry(Json& daily, const std::string& key, int seed_if_missing, qint64* count) {
    const QString today = timefmt::today();
    auto it = daily.find(key);
    // An entry that is not an object is overwritten as if it were missing. A negative seed counts
    // as 0.
    if (it == daily.end() || !it->is_object()) {
        *count = std::max(seed_if_missing, 0);
        daily[key] = Json{{"date", u8(today)}, {"published", *count}};
        return true;
    }
    // The seed plays no part here: an entry with 12 from an earlier day becomes today's entry with
    // 0.
    if (json::get_string(*it, "date") != today) {
        *count = 0;
        *it = Json{{"date", u8(today)}, {"published", 0}};
        return true;
    }
    *count = std::max<qint64>(json::get_int(*it, "published", 0), 0);
    return false;
}

}  // namespace

// Not const, because asking for the count may create or roll over the entry; it saves only in that
// case. The seed matters on the first call alone: with no entry, a seed of 4 stores and returns 4,
// and a later call that day with seed 9 still returns 4.
int TaskBook::task_daily_published(const QString& task, int seed_if_missing,
                                   const QString& account_name) {
    Lock lock(doc_.mutex_);
    qint64 count = 0;
    if (roll_daily_entry(object_member(doc_.data_, "task_daily_counts"),
                         u8(daily_key(task, account_name)), seed_if_missing, &count)) {
        doc_.save();
    }
    // The count is held in 64 bits, so it is capped before the cast to int.
    return int(std::min<qint64>(count, std::numeric_limits<int>::max()));
}

int TaskBook::published_today(const QString& task, const QString& account_name) const {
    Lock lock(doc_.mutex_);
    const Json& entry = member_or_null(member_or_null(doc_.data_, "task_daily_counts"),
                                       daily_key(task, account_name));
    // An entry of another day yields 0 and stays as it is; rolling it over is left to the methods
    // that write.
    if (!entry.is_object() || json::get_string(entry, "date") != timefmt::today()) return 0;
    return std::max(0, json::whole_number_or(entry, "published", 0));
}

int TaskBook::add_task_daily_published(const QString& task, int increment,
                                       const QString& account_name) {
    Lock lock(doc_.mutex_);
    Json& daily = object_member(doc_.data_, "task_daily_counts");
    const std::string key = u8(daily_key(task, account_name));
    qint64 count = 0;
    // Must run before the addition: it guarantees an object dated today under this key, so
    // yesterday's count is not carried on. Its return value is not needed, as the method saves in
    // any case.
    roll_daily_entry(daily, key, 0, &count);
    // A negative increment adds nothing, and the sum is capped at the largest int so that the
    // returned value equals the stored one.
    count = std::min<qint64>(count + std::max(increment, 0), std::numeric_limits<int>::max());
    daily[key]["published"] = count;
    doc_.save();
    return int(count);
}

// Writes a zero entry for today instead of erasing it, because task_daily_published would start a
// missing entry at its seed again.
void TaskBook::reset_task_daily_published(const QString& task, const QString& account_name) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "task_daily_counts")[u8(daily_key(task, account_name))] =
        Json{{"date", u8(timefmt::today())}, {"published", 0}};
    doc_.save();
}

Json TaskBook::task_error(const QString& task) const {
    Lock lock(doc_.mutex_);
    const Json& entry = member_or_null(member_or_null(doc_.data_, "task_errors"), task);
    return entry.is_object() ? entry : Json::object();
}

void TaskBook::set_task_error(const QString& task, const Json& error) {
    Lock lock(doc_.mutex_);
    // Blank text counts as absent and takes the fallback; other text is kept with its surrounding
    // spaces.
    auto text_or = [&](const char* key, const QString& fallback) {
        const QString v = json::get_string(error, key);
        return v.trimmed().isEmpty() ? fallback : v;
    };
    qint64 row = 0;
    if (!json::as_whole_number(member_or_null(error, "row"), &row)) row = 0;
    // The entry is built afresh from these keys, so other keys of the caller's object are not
    // stored and nothing of the previous error remains. The time is set here, not taken from the
    // caller.
    Json entry = Json::object();
    entry["stage"] = json::str(text_or("stage", QStringLiteral("任务执行")));
    entry["reason"] = json::str(text_or("reason", QStringLiteral("未知异常")));
    entry["advice"] = json::str(text_or("advice", QString()));
    entry["row"] = row;
    entry["media"] = json::str(text_or("media", QString()));
    entry["updated_at"] = timefmt::now_seconds();
    object_member(doc_.data_, "task_errors")[u8(task)] = std::move(entry);
    doc_.save();
}

void TaskBook::clear_task_error(const QString& task) {
    Lock lock(doc_.mutex_);
    object_member(doc_.data_, "task_errors").erase(u8(task));
    doc_.save();
}

// Writes one full copy of the batch record under each member's name, so task_batch needs a single
// lookup. Task names {"b", "a", "b"} give members [b, a], with b at position 0 and a at position
// 1. If no usable name is left, nothing is written or saved.
void TaskBook::register_task_batch(const QString& batch_name, const QStringList& task_names,
                                   const QString& mode, int switch_count, const Json& settings,
                                   const QStringList& account_names) {
    Lock lock(doc_.mutex_);
    // A file named twice would be queued twice and its position would point at the second place.
    QStringList members;
    for (const QString& t : task_names) {
        if (!t.trimmed().isEmpty() && !members.contains(t)) members.append(t);
    }
    if (members.isEmpty()) return;
    Json accounts = Json::array();
    for (const QString& a : account_names) {
        // Account names are stored trimmed, while task names stay exactly as given because they
        // are the keys of the entries.
        if (!a.trimmed().isEmpty()) accounts.push_back(u8(a.trimmed()));
    }
    Json member_list = Json::array();
    for (const QString& m : members) member_list.push_back(u8(m));

    // Made once, before the loop: the shared id is what ties the separate entries together later.
    const std::string id = u8(new_batch_id(members.first()));
    Json& batches = object_member(doc_.data_, "task_batches");
    for (int i = 0; i < members.size(); ++i) {
        Json entry = Json::object();
        entry["batch_id"] = id;
        entry["batch_name"] = json::str(batch_name.trimmed());
        entry["members"] = member_list;
        entry["mode"] = json::str(normalise_mode(mode));
        entry["switch_count"] = std::max(switch_count, 1);
        entry["position"] = i;
        entry["accounts"] = accounts;
        entry["settings"] = settings.is_object() ? settings : Json::object();
        batches[u8(members[i])] = std::move(entry);
    }
    doc_.save();
}

Json TaskBook::task_batch(const QString& task) const {
    Lock lock(doc_.mutex_);
    const Json& entry = member_or_null(member_or_null(doc_.data_, "task_batches"), task);
    return entry.is_object() ? entry : Json::object();
}

void TaskBook::delete_task_batch_member(const QString& task) {
    Lock lock(doc_.mutex_);
    Json& batches = object_member(doc_.data_, "task_batches");
    const std::string name = u8(task);
    auto it = batches.find(name);
    if (it != batches.end()) {
        // The id is read before the erase, which invalidates the iterator.
        const QString id = json::get_string(*it, "batch_id");
        batches.erase(it);
        for (auto b = batches.begin(); b != batches.end(); ++b) {
            const std::string& key = b.key();
            Json& entry = b.value();
            // An empty id matches nothing; otherwise entries without an id would be taken for one
            // batch.
            if (id.isEmpty() || json::get_string(entry, "batch_id") != id) continue;
            Json& members = entry["members"];
            if (!members.is_array()) continue;
            // Removing a from [a, b, c] leaves [b, c] in the entries of both b and c, with b now
            // at position 0 and c at 1.
            Json kept = Json::array();
            for (Json& m : members) {
                if (!(m.is_string() && m.get_ref<const std::string&>() == name)) {
                    kept.push_back(std::move(m));
                }
            }
            members = std::move(kept);
            // A position is the file's place among the members, so the later ones move up.
            for (size_t i = 0; i < members.size(); ++i) {
                if (members[i].is_string() && members[i].get_ref<const std::string&>() == key) {
                    entry["position"] = i;
                }
            }
        }
    }
    doc_.save();
}

// Applies the settings to the task's own entry and to each entry sharing its batch id, and returns
// the names changed in the object's iteration order, not by position. Without an id only the own
// entry changes. A batch_name of nullopt leaves the stored names alone, whereas a given blank one
// overwrites them with empty text.
QStringList TaskBook::update_task_batch_settings(const QString& task, const Json& settings,
                                                 const QString& mode, int switch_count,
                                                 const std::optional<QString>& batch_name) {
    Lock lock(doc_.mutex_);
    Json& batches = object_member(doc_.data_, "task_batches");
    const std::string name = u8(task);
    const Json copy = settings.is_object() ? settings : Json::object();
    const QString normal_mode = normalise_mode(mode);
    const int switches = std::max(switch_count, 1);

    QString id;
    if (auto own = batches.find(name); own != batches.end())
        id = json::get_string(*own, "batch_id");

    QStringList updated;
    for (auto b = batches.begin(); b != batches.end(); ++b) {
        const std::string& key = b.key();
        Json& entry = b.value();
        if (!entry.is_object()) continue;
        const bool same_batch = !id.isEmpty() && json::get_string(entry, "batch_id") == id;
        if (key != name && !same_batch) continue;
        entry["settings"] = copy;
        entry["mode"] = json::str(normal_mode);
        entry["switch_count"] = switches;
        if (batch_name) entry["batch_name"] = json::str(batch_name->trimmed());
        updated.append(text::from_utf8(key));
    }

    // Reached when the task has no object entry of its own: it becomes a batch of one. A blank
    // title falls back to the file name without its last suffix, so "week.1.xlsx" gives "week.1".
    if (updated.isEmpty()) {
        QString title = batch_name ? batch_name->trimmed() : QString();
        if (title.isEmpty()) title = QFileInfo(task).completeBaseName();
        Json entry = Json::object();
        entry["batch_id"] = u8(new_batch_id(task));
        entry["batch_name"] = json::str(title);
        entry["members"] = Json::array({name});
        entry["mode"] = json::str(normal_mode);
        entry["switch_count"] = switches;
        entry["position"] = 0;
        entry["settings"] = copy;
        batches[name] = std::move(entry);
        updated.append(task);
    }
    doc_.save();
    return updated;
}

}  // namespace chenglan
