/*
 * Stores the state of an update as a JSON file in the install folder and reads it back. Writing
 * goes through a temporary file that is moved over the real name, so a reader finds the old
 * journal or the new one, not half of one. Reading trusts no field: the format and state must be
 * known words, and the relative paths go through safe_relative() again before a caller can act on
 * them.
 */
#include "updater/update_journal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "updater/os_support.h"
#include "updater/safe_path.h"
#include "updater/update_apply_error.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

namespace {

using nlohmann::json;

const char* const kFormat = "chenglan-update-journal-v1";

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

// read_journal() compares with these same words, so a new or renamed state must be changed in both
// places.
const char* state_text(JournalState state) {
    switch (state) {
        case JournalState::Preparing:
            return "preparing";
        case JournalState::Replacing:
            return "replacing";
        case JournalState::RollingBack:
            return "rolling_back";
    }
    return "";
}

std::string u8(const QString& text) {
    return text.toStdString();
}

// A missing key and a value that is not a string both give an empty text, and the caller decides
// whether empty is allowed.
QString text_of(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                                 : QString();
}

// Every path the journal names stays inside the install folder, as a package's paths do.
QString checked(const QString& relative) {
    return relative.isEmpty() ? relative : safe_relative(relative);
}

}  // namespace

QString journal_path(const QString& install_dir) {
    return QDir(install_dir)
        .filePath(ASSETS_DIR_NAME + QLatin1Char('/') + UPDATE_JOURNAL_FILE_NAME);
}

QString journal_temp_path(const QString& install_dir) {
    return journal_path(install_dir) + QStringLiteral(".tmp");
}

void write_journal(const QString& install_dir, const UpdateJournal& journal) {
    json steps = json::array();
    for (const JournalStep& step : journal.steps) {
        steps.push_back({{"path", u8(step.path)},
                         {"staged", u8(step.staged)},
                         {"sha256", u8(step.sha256)},
                         {"backup", u8(step.backup)}});
    }
    const json doc = {{"format", kFormat},
                      {"state", state_text(journal.state)},
                      {"package", u8(journal.package)},
                      {"backup_dir", u8(journal.backup_dir)},
                      {"launch_path", u8(journal.launch_path)},
                      {"steps", steps}};
    const QString path = journal_path(install_dir);
    // One updater at a time holds the installation lock, so a fixed temporary name is safe.
    const QString temp = journal_temp_path(install_dir);
    // Opening a file for writing does not create its folder.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(temp);
    const QByteArray bytes = QByteArray::fromStdString(doc.dump(1));
    // A short write or a failed flush, as on a full disk, stops here while the existing journal is
    // still untouched.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size() || !file.flush()) {
        fail(QStringLiteral("无法写入更新日志“%1”：%2").arg(temp, file.errorString()));
    }
    file.close();
    // The contents must reach the disk before the rename. In the other order a power loss could
    // leave the journal's name on an empty or partial file.
    sync_file(temp);
    QString error;
    bool denied = false;
    if (!move_file_over(temp, path, &error, &denied)) fail(error);
    // The rename is a change to the folder, so the folder has to be flushed as well before the
    // caller may rely on the journal.
    sync_folder(QFileInfo(path).absolutePath());
}

std::optional<UpdateJournal> read_journal(const QString& install_dir) {
    const QString path = journal_path(install_dir);
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("无法读取更新日志“%1”：%2").arg(path, file.errorString()));
    }
    // With exceptions switched off, damaged text gives a discarded value, which is not an object
    // and so fails the check below with the same message as a foreign format.
    const json doc = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!doc.is_object() || text_of(doc, "format") != QLatin1String(kFormat)) {
        fail(QStringLiteral("更新日志“%1”无法识别").arg(path));
    }
    UpdateJournal journal;
    const QString state = text_of(doc, "state");
    if (state == QLatin1String("preparing")) {
        journal.state = JournalState::Preparing;
    } else if (state == QLatin1String("replacing")) {
        journal.state = JournalState::Replacing;
    } else if (state == QLatin1String("rolling_back")) {
        journal.state = JournalState::RollingBack;
    } else {
        // A missing state lands here too, since text_of() returns an empty text for it.
        fail(QStringLiteral("更新日志“%1”无法识别").arg(path));
    }
    // An absolute path, so it cannot go through checked(), which refuses a drive letter and strips
    // a leading slash.
    journal.package = text_of(doc, "package");
    journal.backup_dir = checked(text_of(doc, "backup_dir"));
    journal.launch_path = checked(text_of(doc, "launch_path"));
    const auto steps = doc.find("steps");
    if (steps != doc.end() && steps->is_array()) {
        for (const json& item : *steps) {
            if (!item.is_object()) fail(QStringLiteral("更新日志“%1”无法识别").arg(path));
            JournalStep step;
            // The path is required: safe_relative() throws on an empty one. The staged file and
            // the backup may be empty, because a deletion has no new file and a new file has no
            // backup, so checked() lets those through.
            step.path = safe_relative(text_of(item, "path"));
            step.staged = checked(text_of(item, "staged"));
            step.sha256 = text_of(item, "sha256");
            step.backup = checked(text_of(item, "backup"));
            journal.steps.push_back(step);
        }
    }
    return journal;
}

void remove_journal(const QString& install_dir) {
    const QString path = journal_path(install_dir);
    // A journal that is already gone is no error, so the call can be repeated.
    if (QFile::exists(path) && !QFile::remove(path)) {
        fail(QStringLiteral("无法删除更新日志“%1”").arg(path));
    }
    // Without this flush the deleted journal could be back after a power loss, and the next run
    // would act on an update that is already settled.
    sync_folder(QFileInfo(path).absolutePath());
}

}  // namespace chenglan::updater
