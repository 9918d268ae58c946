/*
 * Edits the accounts, proxies and groups directly in the JSON held by the ConfigDocument. Each
 * method takes the document's reentrant lock first, which lets the methods call groups() and
 * group_proxy_id() while holding it. A changing method checks its arguments, edits data_ and then
 * calls save(); if that write fails, the edit stays in memory. A group's proxy is recorded both in
 * the binding map and in the proxy_id of its account rows, so moving an account or rebinding a
 * group has to update the rows as well.
 */
#include "services/config/account_book.h"

#include "services/config/document_rules.h"

namespace chenglan {

using namespace config_detail;

QList<Account> AccountBook::accounts() const {
    Lock lock(doc_.mutex_);
    QList<Account> out;
    for (const Json& row : list_of(member_or_null(doc_.data_, "accounts"))) {
        // Loading refuses a wrong kind of list but not odd elements inside it, so rows that are
        // not objects are skipped here.
        if (row.is_object()) out.append(Account::from_json(row));
    }
    return out;
}

// Appends the account and lets deduplicate_accounts() merge it into an earlier row with the same
// profile key or readable number. The merged row keeps its earlier position, and null or empty
// incoming fields leave the stored values as they were.
void AccountBook::upsert_account(const Account& account, const QString& /*previous_name*/) {
    Lock lock(doc_.mutex_);
    Json& rows = array_member(doc_.data_, "accounts");
    rows.push_back(account.to_json());
    rows = deduplicate_accounts(std::move(rows));
    doc_.save();
}

// Matches the stored text of profile_dir exactly, without the path normalising that de-duplication
// uses. Rows without a text profile_dir are kept.
void AccountBook::delete_account(const QString& profile_dir) {
    Lock lock(doc_.mutex_);
    Json& rows = array_member(doc_.data_, "accounts");
    const std::string dir = u8(profile_dir);
    Json kept = Json::array();
    for (Json& row : rows) {
        // d refers into row, so the comparison has to finish before the row is moved into kept.
        const Json& d = member_or_null(row, "profile_dir");
        if (!(d.is_string() && d.get_ref<const std::string&>() == dir))
            kept.push_back(std::move(row));
    }
    rows = std::move(kept);
    doc_.save();
}

void AccountBook::set_accounts_group(const QStringList& profile_dirs, const QString& group) {
    Lock lock(doc_.mutex_);
    const QString name = group.trimmed();
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    // Read once before any row moves: for a group without a binding the answer comes from its
    // accounts' own ids, and the loop below changes which accounts belong to it.
    const Json proxy_id = json::str(group_proxy_id(name));
    const QSet<QString> dirs(profile_dirs.begin(), profile_dirs.end());
    for (Json& row : array_member(doc_.data_, "accounts")) {
        if (!row.is_object() || !dirs.contains(json::get_string(row, "profile_dir"))) continue;
        row["group"] = json::str(name);
        row["proxy_id"] = proxy_id;
    }
    doc_.save();
}

// ---- proxies ----

QList<ProxyEndpoint> AccountBook::proxies() const {
    // Entries that are not objects are skipped, and the result is a list of copies that stays
    // usable after the lock is released.
    Lock lock(doc_.mutex_);
    QList<ProxyEndpoint> out;
    for (const Json& row : list_of(member_or_null(doc_.data_, "proxy_profiles"))) {
        if (row.is_object()) out.append(ProxyEndpoint::from_json(row));
    }
    return out;
}

// The first row with the same proxy_id is updated in place and keeps its position; an unknown id
// is appended.
void AccountBook::upsert_proxy(const ProxyEndpoint& proxy) {
    Lock lock(doc_.mutex_);
    Json& rows = array_member(doc_.data_, "proxy_profiles");
    const Json fresh = proxy.to_json();
    for (Json& row : rows) {
        if (row.is_object() && json::get_string(row, "proxy_id") == proxy.proxy_id) {
            // Field by field, so keys this version does not know stay in the row.
            for (auto it = fresh.begin(); it != fresh.end(); ++it) row[it.key()] = it.value();
            doc_.save();
            return;
        }
    }
    rows.push_back(fresh);
    doc_.save();
}

// Removes the proxy and every reference to it, so no account or group keeps pointing at an id that
// is gone.
void AccountBook::delete_proxy(const QString& proxy_id) {
    Lock lock(doc_.mutex_);
    Json& rows = array_member(doc_.data_, "proxy_profiles");
    Json kept = Json::array();
    for (Json& row : rows) {
        if (!(row.is_object() && json::get_string(row, "proxy_id") == proxy_id)) {
            kept.push_back(std::move(row));
        }
    }
    rows = std::move(kept);
    for (Json& row : array_member(doc_.data_, "accounts")) {
        if (row.is_object() && json::get_string(row, "proxy_id") == proxy_id) row["proxy_id"] = "";
    }
    for (Json& bound : object_member(doc_.data_, "group_proxy_bindings")) {
        // The binding is emptied, not erased: an existing empty entry means "no proxy", while a
        // missing one makes group_proxy_id() look at the accounts.
        if (qs(bound) == proxy_id) bound = "";
    }
    doc_.save();
}

// ---- groups ----

QStringList AccountBook::groups() const {
    Lock lock(doc_.mutex_);
    // The default group comes first, then the saved groups in their order, then names found only
    // in account rows. With saved "A" and " B " and an account in "C" the result is 未分组, A, B, C.
    QStringList out = {UNGROUPED};
    QSet<QString> seen = {UNGROUPED};
    auto add = [&](const QString& raw) {
        const QString name = raw.trimmed();
        if (name.isEmpty() || seen.contains(name)) return;
        seen.insert(name);
        out.append(name);
    };
    for (const Json& g : list_of(member_or_null(doc_.data_, "groups"))) add(qs(g));
    for (const Json& row : list_of(member_or_null(doc_.data_, "accounts"))) {
        add(json::get_string(row, "group"));
    }
    return out;
}

// An explicit binding decides, even an empty one. Without it the group's accounts are asked, and
// their id counts only when all of them agree.
QString AccountBook::group_proxy_id(const QString& group) const {
    Lock lock(doc_.mutex_);
    const QString name = group_key(group);
    const Json& bindings = member_or_null(doc_.data_, "group_proxy_bindings");
    const Json& bound = member_or_null(bindings, name);
    if (bindings.is_object() && bindings.contains(u8(name))) return qs(bound);

    QString shared;
    bool any = false;
    for (const Json& row : list_of(member_or_null(doc_.data_, "accounts"))) {
        if (!row.is_object() || row_group_key(row) != name) continue;
        const QString id = json::get_string(row, "proxy_id");
        // An account without a proxy takes part in the comparison: ids "p1" and "p1" give "p1",
        // while "p1" and "" give an empty result. The any flag keeps the first row from being
        // compared with the initial empty value.
        if (any && id != shared) return QString();
        shared = id;
        any = true;
    }
    return shared;
}

// A stored boolean decides; without one the group counts as enabled exactly when it has a proxy.
bool AccountBook::is_group_proxy_enabled(const QString& group) const {
    Lock lock(doc_.mutex_);
    const QString name = group_key(group);
    const Json& flag = member_or_null(member_or_null(doc_.data_, "group_proxy_enabled"), name);
    if (flag.is_boolean()) return flag.get<bool>();
    return !group_proxy_id(name).isEmpty();
}

void AccountBook::set_group_proxy_enabled(const QString& group, bool enabled) {
    Lock lock(doc_.mutex_);
    const QString name = group.trimmed();
    // The name is only trimmed, not passed through group_key(), so an empty name is refused here
    // instead of meaning the default group.
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    if (enabled && group_proxy_id(name).isEmpty()) {
        throw Error(QStringLiteral("请先为该分组设置代理IP。"));
    }
    // Only the flag changes. The binding stays, so switching the group on again brings back the
    // same proxy.
    object_member(doc_.data_, "group_proxy_enabled")[u8(name)] = enabled;
    doc_.save();
}

QString AccountBook::effective_proxy_id(const Account& account) const {
    Lock lock(doc_.mutex_);
    // An account with an empty group belongs to "未分组" here as everywhere else; otherwise
    // switching that group's proxy off would leave such accounts on it.
    const QString name = group_key(account.group);
    const Json& bindings = member_or_null(doc_.data_, "group_proxy_bindings");
    // load() leaves a group unbound when its accounts hold different ids; each account then uses
    // its own, and the group's flag is not consulted.
    if (!bindings.is_object() || !bindings.contains(u8(name))) return account.proxy_id;
    if (!is_group_proxy_enabled(name)) return QString();
    return qs(bindings[u8(name)]);
}

// Sets the binding, the flag and the proxy_id of the group's accounts in one step. An empty id
// removes the proxy and switches the group off. Both checks come before the first edit, so a
// refused call changes nothing.
void AccountBook::set_group_proxy(const QString& group, const QString& proxy_id) {
    Lock lock(doc_.mutex_);
    const QString name = group.trimmed();
    const QString id = proxy_id.trimmed();
    if (!groups().contains(name)) throw Error(QStringLiteral("目标分组不存在。"));
    if (!id.isEmpty()) {
        bool known = false;
        for (const Json& row : list_of(member_or_null(doc_.data_, "proxy_profiles"))) {
            if (json::get_string(row, "proxy_id") == id) known = true;
        }
        if (!known) throw Error(QStringLiteral("目标代理IP不存在。"));
    }
    object_member(doc_.data_, "group_proxy_bindings")[u8(name)] = json::str(id);
    object_member(doc_.data_, "group_proxy_enabled")[u8(name)] = !id.isEmpty();
    for (Json& row : array_member(doc_.data_, "accounts")) {
        // row_group_key() maps an empty group to the default one, so accounts without a group
        // follow that group's proxy too.
        if (row.is_object() && row_group_key(row) == name) row["proxy_id"] = json::str(id);
    }
    doc_.save();
}

// Asks group_proxy_id() for each group, so groups that merely share the proxy through their
// accounts are included, as are groups whose proxy is switched off.
QStringList AccountBook::groups_for_proxy(const QString& proxy_id) const {
    Lock lock(doc_.mutex_);
    QStringList out;
    for (const QString& g : groups()) {
        if (group_proxy_id(g) == proxy_id) out.append(g);
    }
    return out;
}

void AccountBook::add_group(const QString& name) {
    Lock lock(doc_.mutex_);
    const QString clean = name.trimmed();
    if (clean.isEmpty()) throw Error(QStringLiteral("分组名称不能为空。"));
    // groups() also reports names that occur only in account rows, so such a name is refused as
    // existing.
    if (groups().contains(clean)) throw Error(QStringLiteral("该分组已经存在。"));
    array_member(doc_.data_, "groups").push_back(u8(clean));
    // The explicit empty binding fixes the new group at "no proxy", so group_proxy_id() does not
    // derive one from accounts added later.
    object_member(doc_.data_, "group_proxy_bindings")[u8(clean)] = "";
    object_member(doc_.data_, "group_proxy_enabled")[u8(clean)] = false;
    doc_.save();
}

void AccountBook::rename_group(const QString& old_name, const QString& new_name) {
    Lock lock(doc_.mutex_);
    const QString from = old_name.trimmed();
    const QString to = new_name.trimmed();
    // group_key() turns an empty name into the default group, so this refuses both.
    if (group_key(from) == UNGROUPED) {
        throw Error(QStringLiteral("“未分组”是系统默认分组，不能重命名。"));
    }
    if (to.isEmpty()) throw Error(QStringLiteral("分组名称不能为空。"));
    if (to != from && groups().contains(to)) throw Error(QStringLiteral("该分组已经存在。"));

    for (Json& g : array_member(doc_.data_, "groups")) {
        // Stored names may carry surrounding spaces, so they are trimmed before comparing, as
        // groups() does.
        if (qs(g).trimmed() == from) g = u8(to);
    }
    for (Json& row : array_member(doc_.data_, "accounts")) {
        if (row.is_object() && json::get_string(row, "group").trimmed() == from) {
            row["group"] = json::str(to);
        }
    }
    // Both maps are keyed by group name; without this move the renamed group would lose its
    // binding and its on/off state.
    for (const char* key : {"group_proxy_bindings", "group_proxy_enabled"}) {
        Json& map = object_member(doc_.data_, key);
        auto it = map.find(u8(from));
        if (it == map.end() || from == to) continue;
        // The value is taken out first because erasing the entry destroys it.
        Json value = std::move(*it);
        map.erase(it);
        map[u8(to)] = std::move(value);
    }
    doc_.save();
}

// The group's accounts are not deleted: they move to the default group and take over the proxy
// bound to it.
void AccountBook::delete_group(const QString& name) {
    Lock lock(doc_.mutex_);
    const QString target = name.trimmed();
    if (group_key(target) == UNGROUPED) {
        throw Error(QStringLiteral("“未分组”是系统默认分组，不能删除。"));
    }
    Json& saved = array_member(doc_.data_, "groups");
    Json kept = Json::array();
    for (Json& g : saved) {
        if (qs(g).trimmed() != target) kept.push_back(std::move(g));
    }
    saved = std::move(kept);
    object_member(doc_.data_, "group_proxy_bindings").erase(u8(target));
    object_member(doc_.data_, "group_proxy_enabled").erase(u8(target));

    // Taken from the binding map alone, without the look at shared account ids that
    // group_proxy_id() makes.
    const Json fallback = json::str(
        qs(member_or_null(member_or_null(doc_.data_, "group_proxy_bindings"), UNGROUPED)));
    for (Json& row : array_member(doc_.data_, "accounts")) {
        // Every matching row must move, since groups() would otherwise list the deleted name again
        // from the accounts.
        if (row.is_object() && json::get_string(row, "group").trimmed() == target) {
            row["group"] = json::str(UNGROUPED);
            row["proxy_id"] = fallback;
        }
    }
    doc_.save();
}

// ---- task bookkeeping ----

}  // namespace chenglan
