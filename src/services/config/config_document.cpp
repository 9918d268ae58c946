/*
 * Reads the configuration file, repairs it and writes it back. load() works on a local document
 * and replaces data_ only at the end, so a load that throws leaves memory as it was. save() writes
 * the whole document, except inside in_one_save(), where it only notes that a write is due and
 * end_deferring() performs it when the outermost block ends.
 */
#include "services/config/config_document.h"

#include <QCoreApplication>
#include <QUuid>

#include "services/config/document_rules.h"

namespace chenglan {

using namespace config_detail;

// Starts from the defaults, so the sections find their containers even before load().
ConfigDocument::ConfigDocument(QString path) : path_(std::move(path)), data_(default_document()) {}

void ConfigDocument::load() {
    Lock lock(mutex_);
    Json doc = default_document();

    QFile file(path_);
    // A missing file is no error: the defaults pass through the same repairs below.
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) throw unreadable(path_, file.errorString());
        const QByteArray bytes = file.readAll();
        // readAll() can return part of the data when reading fails, so the error state is checked
        // before the bytes are parsed.
        if (file.error() != QFileDevice::NoError) throw unreadable(path_, file.errorString());
        file.close();

        Json stored;
        try {
            stored = json::parse(bytes);
        } catch (const Error& e) {
            throw unreadable(path_, e.message());
        }
        if (!stored.is_object()) throw wrong_kind(QStringLiteral("（整个文件）"), false, path_);
        for (const KindRule& rule : KIND_RULES) {
            auto it = stored.find(rule.key);
            // An absent key is accepted; the defaults fill it in below. Only a present value of
            // the wrong kind stops the load.
            if (it == stored.end()) continue;
            if (rule.list ? !it->is_array() : !it->is_object()) {
                throw wrong_kind(QString::fromLatin1(rule.key), rule.list, path_);
            }
        }
        // The file's own key order is kept; defaults it lacks follow.
        for (auto it = doc.begin(); it != doc.end(); ++it) {
            if (!stored.contains(it.key())) stored[it.key()] = std::move(it.value());
        }
        doc = std::move(stored);
    }

    // This key is not in KIND_RULES, so a wrong kind gets this far and is replaced instead of
    // refused.
    if (!doc["group_proxy_bindings"].is_object()) doc["group_proxy_bindings"] = Json::object();

    // The count is taken before the rows are moved out. De-duplication can only shrink the list,
    // so a different size shows that rows were merged or dropped.
    const size_t rows_before = doc["accounts"].size();
    doc["accounts"] = deduplicate_accounts(std::move(doc["accounts"]));
    const bool rows_changed = doc["accounts"].size() != rows_before;

    // Groups without a binding take the one proxy their accounts share.
    QStringList named = {UNGROUPED};
    for (const Json& g : list_of(doc["groups"])) {
        const QString name = qs(g).trimmed();
        if (!name.isEmpty() && !named.contains(name)) named.append(name);
    }
    Json& bindings = doc["group_proxy_bindings"];
    for (const QString& group : named) {
        // An existing binding is kept even when empty, since that records a group without a proxy.
        if (bindings.contains(u8(group))) continue;
        QSet<QString> ids;
        for (const Json& row : doc["accounts"]) {
            if (row_group_key(row) == group) ids.insert(json::get_string(row, "proxy_id"));
        }
        // Ids {p1} bind the group to p1 and no accounts bind it to an empty id. Ids {"", p1} leave
        // it unbound, so each account keeps its own.
        if (ids.size() <= 1)
            bindings[u8(group)] = json::str(ids.isEmpty() ? QString() : *ids.begin());
    }

    if (!doc["group_proxy_enabled"].is_object()) doc["group_proxy_enabled"] = Json::object();
    Json& flags = doc["group_proxy_enabled"];
    // Runs after the bindings are filled because a missing flag is derived from them: on with a
    // bound proxy, off when the binding is empty or absent.
    for (const QString& group : named) {
        if (flags.contains(u8(group))) continue;
        flags[u8(group)] = !json::get_string(bindings, u8(group).c_str()).isEmpty();
    }

    Json& settings = doc["settings"];
    // Brings the value into 1..24: 40 becomes 24, 0 becomes 1, 2.7 becomes 2, and an unreadable
    // value becomes 5.
    settings["max_workers"] = read_max_workers(member_or_null(settings, "max_workers"));
    if (!settings.contains("proxy_service_enabled")) settings["proxy_service_enabled"] = true;
    Json& ai = object_member(settings, "ai_copywriting");
    if (!find_ai_provider_preset(json::get_string(ai, "provider"))) {
        ai["provider"] = json::str(DEFAULT_AI_PROVIDER);
    }
    object_member(ai, "providers");

    data_ = std::move(doc);
    if (rows_changed) {
        // Construction must not fail over a cleanup: the merged rows stay in memory and the
        // next successful save writes them.
        try {
            save();
        } catch (const Error&) {
        }
    }
}

void ConfigDocument::save() {
    Lock lock(mutex_);
    // Inside in_one_save() nothing is written yet, so a write error surfaces from the end of that
    // block and not from the single change.
    if (deferring_ > 0) {
        save_deferred_ = true;
        return;
    }
    const QFileInfo info(path_);
    const QString dir = info.absolutePath();
    QString error;
    if (!platform::make_private_folder(dir, &error)) {
        throw Error(
            QStringLiteral("配置保存失败：无法创建文件夹 %1").arg(QDir::toNativeSeparators(dir)));
    }
    // A name no other writer uses: two writers sharing one temporary file interleave their bytes
    // and one of them renames the mixture into place.
    const QString temp = QDir(dir).filePath(
        QStringLiteral(".%1.%2.%3.tmp")
            .arg(info.completeBaseName(), QString::number(QCoreApplication::applicationPid()),
                 QUuid::createUuid().toString(QUuid::Id128)));
    if (!platform::write_file_atomic(info.absoluteFilePath(), writer_.write(data_), temp, &error,
                                     platform::FileAccess::OwnerOnly)) {
        throw Error(QStringLiteral("配置保存失败：%1").arg(error));
    }
}

// in_one_save() calls this with the lock held, also when its steps threw, so changes made before
// the exception are still written. With two nested blocks the inner call lowers the count from 2
// to 1 and returns; the outer one reaches 0 and saves.
void ConfigDocument::end_deferring() {
    if (--deferring_ > 0 || !save_deferred_) return;
    save_deferred_ = false;
    save();
}

Json ConfigDocument::snapshot() const {
    // The copy is made under the lock, so it cannot catch another thread's change halfway.
    Lock lock(mutex_);
    return data_;
}

}  // namespace chenglan
