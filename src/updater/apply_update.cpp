/*
 * Applies an update package to the install folder as a journalled transaction, and settles one
 * that was cut short. The journal's state tells what is possible: under Preparing no installed
 * file has changed, under Replacing the steps can be finished from staged files or undone from
 * backups, and under RollingBack they are only undone. apply_update goes through stage, plan_steps
 * and make_steps, and saves the journal between planning and replacing. recover_interrupted_update
 * runs make_steps and roll_back again on a journal read from disk, so both must cope with steps
 * that were already made.
 */
#include "updater/apply_update.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <algorithm>
#include <optional>
#include <vector>

#include "updater/bsdiff_patch.h"
#include "updater/install_files.h"
#include "updater/manifest.h"
#include "updater/os_support.h"
#include "updater/package_archive.h"
#include "updater/update_apply_error.h"
#include "updater/update_journal.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

namespace {

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

void report(const Progress& progress, int percent, const QString& message) {
    if (progress) progress(std::clamp(percent, 0, 100), message);
}

// canonicalFilePath() is empty for a path that does not exist, so the cleaned absolute path stands
// in; two spellings of one existing folder compare equal.
QString resolved_folder(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// The journal's steps hold paths relative to the install folder, so they still resolve if that
// folder has been renamed since.
QString relative_to(const QString& install, const QString& path) {
    return QDir(install).relativeFilePath(path);
}

// Backs up every installed file the package replaces or deletes (once per path: a second copy
// would already hold this run's content) and lists the steps in the manifest's order.
std::vector<JournalStep> plan_steps(const Manifest& manifest, const QString& install,
                                    const QString& staged_dir, const QString& backup_dir) {
    QHash<QString, QString> first_backup;
    auto backup_of = [&](const QString& relative) {
        const auto earlier = first_backup.constFind(relative);
        if (earlier != first_backup.constEnd()) return *earlier;
        QString backup;
        const QString target = QDir(install).filePath(relative);
        // With no installed file the backup stays empty, which tells undo_steps that the update
        // created the file and that undoing means removing it.
        if (QFileInfo(target).isFile()) {
            const QString copy = QDir(backup_dir).filePath(relative);
            copy_file_with_times(target, copy);
            backup = relative_to(install, copy);
        }
        first_backup.insert(relative, backup);
        return backup;
    };
    std::vector<JournalStep> steps;
    for (const FileEntry& entry : manifest.files) {
        steps.push_back({entry.path, relative_to(install, QDir(staged_dir).filePath(entry.path)),
                         entry.sha256, backup_of(entry.path)});
    }
    for (const QString& relative : manifest.deletions) {
        // A deletion has neither staged path nor digest; make_steps recognises it by the empty
        // staged path.
        steps.push_back({relative, QString(), QString(), backup_of(relative)});
    }
    return steps;
}

// Flushes the folders holding these files, so their new names survive a power loss.
void sync_folders_of(const QString& install, const QStringList& relatives) {
    QSet<QString> folders;
    for (const QString& relative : relatives) {
        folders.insert(QFileInfo(QDir(install).filePath(relative)).absolutePath());
    }
    for (const QString& folder : folders) {
        // A listed folder may not exist, for instance when the manifest deletes a file from a
        // folder this installation never had.
        if (QFileInfo(folder).isDir()) sync_folder(folder);
    }
}

// Makes the journal's steps in order. Resuming, a step whose staged file has gone was made
// before the interruption, which its installed file's digest must confirm.
void make_steps(const UpdateJournal& journal, const QString& install, bool resuming,
                const Progress& progress) {
    // Counts replacements only, since deletions do not advance the percentage.
    const int n = std::max<int>(
        1, int(std::count_if(journal.steps.begin(), journal.steps.end(),
                             [](const JournalStep& step) { return !step.staged.isEmpty(); })));
    int i = 0;
    QStringList targets;
    for (const JournalStep& step : journal.steps) {
        const QString target = QDir(install).filePath(step.path);
        targets << step.path;
        // A file that is already gone is passed over, so a resumed run can repeat a deletion.
        if (step.staged.isEmpty()) {
            // A folder is left alone.
            if (QFileInfo(target).isFile() && !QFile::remove(target)) {
                fail(QStringLiteral("无法删除文件“%1”").arg(target));
            }
            continue;
        }
        ++i;
        // Covers 72 to 90 percent in whole numbers: with four replacements the values are 76, 81,
        // 85 and 90.
        report(progress, 72 + 18 * i / n, QStringLiteral("正在备份并替换：%1").arg(step.path));
        const QString staged = QDir(install).filePath(step.staged);
        if (resuming && !QFileInfo(staged).isFile()) {
            if (!QFileInfo(target).isFile() || sha256_file(target) != step.sha256) {
                fail(QStringLiteral("更新后文件校验失败：%1").arg(step.path));
            }
            continue;
        }
        // A new file may belong in a folder the installed version lacks. Undoing removes the file
        // but leaves such a folder.
        QDir().mkpath(QFileInfo(target).absolutePath());
        replace_with_retry(staged, target);
    }
    sync_folders_of(install, targets);
    // Throwing here, after all the steps, still leads both callers to roll back, so an
    // installation without its program is not accepted as finished.
    if (!QFileInfo::exists(QDir(install).filePath(journal.launch_path))) {
        fail(QStringLiteral("更新完成后未找到主程序。"));
    }
}

// Last to first: saved files come back, created ones go. Errors are passed over so that every
// other file still comes back; the update's own error is what gets reported.
void undo_steps(const UpdateJournal& journal, const QString& install) noexcept {
    QStringList targets;
    for (auto it = journal.steps.rbegin(); it != journal.steps.rend(); ++it) {
        const QString target = QDir(install).filePath(it->path);
        targets << it->path;
        try {
            // The backup is copied, not moved, so an interrupted roll-back can simply run again
            // over all the steps.
            if (!it->backup.isEmpty()) {
                copy_file_with_times(QDir(install).filePath(it->backup), target);
            } else if (QFileInfo(target).isFile()) {
                QFile::remove(target);
            }
        } catch (...) {
        }
    }
    try {
        sync_folders_of(install, targets);
    } catch (...) {
    }
}

// Undoes a journal that reached its steps; the journal says so first, so that an interruption
// of the roll-back is finished as a roll-back.
void roll_back(UpdateJournal& journal, const QString& install) noexcept {
    // Steps may already be listed in this state, but none has been made, so there is nothing to
    // undo.
    if (journal.state == JournalState::Preparing) return;
    try {
        journal.state = JournalState::RollingBack;
        write_journal(install, journal);
    } catch (...) {
    }
    undo_steps(journal, install);
}

QString work_root_of(const QString& install) {
    return QDir(install).filePath(ASSETS_DIR_NAME + QLatin1Char('/') + UPDATE_WORK_DIR_NAME);
}

// Builds every new file under `staged_dir` and verifies it; nothing installed changes here.
void stage(const Manifest& manifest, const QString& install_dir, const QString& work_dir,
           const QString& staged_dir, const Progress& progress) {
    const int n = std::max<int>(1, int(manifest.files.size()));
    int i = 0;
    for (const FileEntry& entry : manifest.files) {
        ++i;
        // Covers 25 to 70 percent: three files give 40, 55 and 70.
        report(progress, 25 + 45 * i / n, QStringLiteral("正在生成更新文件：%1").arg(entry.path));
        const QString staged = QDir(staged_dir).filePath(entry.path);
        const QString installed = QDir(install_dir).filePath(entry.path);
        if (entry.mode == FileMode::Replace) {
            copy_file_with_times(QDir(work_dir).filePath(entry.payload), staged);
        } else if (entry.mode == FileMode::Bsdiff) {
            // The base is read from the install folder, which staging leaves alone, so a file can
            // be patched from another one that the same package replaces.
            const QString base = QDir(install_dir).filePath(entry.base_path);
            if (!QFileInfo(base).isFile()) {
                fail(QStringLiteral("缺少二进制差分基础文件：%1").arg(entry.base_path));
            }
            // The base digest is optional and skipped when empty; the digest of the finished file
            // below is not.
            if (!entry.base_sha256.isEmpty() && sha256_file(base) != entry.base_sha256) {
                fail(QStringLiteral("基础文件校验失败：%1").arg(entry.base_path));
            }
            apply_bsdiff_file(
                QFile::encodeName(base).toStdString(),
                QFile::encodeName(QDir(work_dir).filePath(entry.payload)).toStdString(),
                QFile::encodeName(staged).toStdString());
            // These permissions last only for a path that is not installed yet; otherwise the
            // installed file's own replace them below.
            QFile::setPermissions(staged, QFileInfo(base).permissions());
            sync_file(staged);
        } else {
            fail(QStringLiteral("不支持的差分操作：%1").arg(entry.mode_text));
        }
        // A replaced program stays runnable: the installed file's permissions carry over.
        if (QFileInfo(installed).isFile())
            QFile::setPermissions(staged, QFileInfo(installed).permissions());
        // A manifest entry without a digest fails like a wrong one, because make_steps needs the
        // digest to confirm a step when it resumes.
        if (entry.sha256.isEmpty() || sha256_file(staged) != entry.sha256) {
            fail(QStringLiteral("更新后文件校验失败：%1").arg(entry.path));
        }
    }
}

}  // namespace

QString apply_update(const QString& package, const QString& install_dir, qint64 current_code,
                     const Progress& progress) {
    const QString install = resolved_folder(install_dir);
    const QString assets = QDir(install).filePath(ASSETS_DIR_NAME);
    const QString work_root = work_root_of(install);
    // The current time in seconds names the folder, which keeps this run's backup apart from one
    // left by an earlier failed run.
    const QString backup_dir =
        QDir(assets).filePath(UPDATE_BACKUP_DIR_NAME + QLatin1Char('/') +
                              QString::number(QDateTime::currentSecsSinceEpoch()));
    UpdateJournal journal;
    // Stored as an absolute path, since recovery may run with another working directory.
    journal.package = QFileInfo(package).absoluteFilePath();
    journal.backup_dir = relative_to(install, backup_dir);
    // Before the work folder exists, so that whatever an interruption leaves is found.
    write_journal(install, journal);

    auto abandon = [&] {
        QDir(work_root).removeRecursively();
        // After a roll-back the state is no longer Preparing, so the backup of files that were
        // touched is kept.
        if (journal.state == JournalState::Preparing) QDir(backup_dir).removeRecursively();
        try {
            remove_journal(install);
        } catch (...) {
        }
    };
    QString launch;
    try {
        if (!QDir().mkpath(work_root)) fail(QStringLiteral("无法创建文件夹“%1”").arg(work_root));
        QTemporaryDir work_folder(
            QDir(work_root).filePath(UPDATE_WORK_PREFIX + QStringLiteral("XXXXXX")));
        if (!work_folder.isValid()) {
            fail(
                QStringLiteral("无法创建文件夹“%1”：%2").arg(work_root, work_folder.errorString()));
        }
        // The folder must not vanish with this object; abandon() or the last lines of this
        // function remove the whole work root instead.
        work_folder.setAutoRemove(false);
        const QString work = resolved_folder(work_folder.path());

        report(progress, 12, QStringLiteral("正在读取差分更新包…"));
        safe_extract(package, work);
        report(progress, 20, QStringLiteral("正在校验更新清单…"));
        const Manifest manifest =
            read_manifest(QDir(work).filePath(MANIFEST_FILE_NAME), current_code);
        const QString staged_dir = QDir(work).filePath(QStringLiteral("staged"));
        stage(manifest, install, work, staged_dir, progress);

        if (!QDir().mkpath(backup_dir)) fail(QStringLiteral("无法创建文件夹“%1”").arg(backup_dir));
        journal.steps = plan_steps(manifest, install, staged_dir, backup_dir);
        journal.launch_path = manifest.launch_path;
        // Deletions and newly created files leave empty paths in this list, which are dropped
        // before the folders are flushed.
        QStringList kept;
        for (const JournalStep& step : journal.steps) kept << step.staged << step.backup;
        kept.removeAll(QString());
        sync_folders_of(install, kept);
        // From here on the journal can finish the update or undo it, whatever happens.
        journal.state = JournalState::Replacing;
        // If this write fails, the state in memory is already Replacing, so the catch block undoes
        // steps that were never made, which just copies the same content back.
        write_journal(install, journal);

        make_steps(journal, install, false, progress);
        launch = QDir(install).filePath(manifest.launch_path);
        report(progress, 96, QStringLiteral("更新文件校验完成…"));
    } catch (...) {
        // Must come before abandon(), which removes the journal that a stopped roll-back would
        // need.
        roll_back(journal, install);
        abandon();
        throw;
    }
    // The journal stays until cleanup_successful_update has removed the backup.
    QDir(work_root).removeRecursively();
    return launch;
}

void cleanup_successful_update(const QString& package, const QString& install_dir) {
    const QString install = resolved_folder(install_dir);
    const QString assets = QDir(install).filePath(ASSETS_DIR_NAME);
    const QString cache = QDir(assets).filePath(UPDATE_CACHE_DIR_NAME);
    // Only a package lying directly in the download cache is deleted; one the operator keeps
    // elsewhere stays.
    if (resolved_folder(QFileInfo(package).absolutePath()) == resolved_folder(cache)) {
        QFile::remove(package);
    }
    for (const QString& name :
         {UPDATE_CACHE_DIR_NAME, UPDATE_BACKUP_DIR_NAME, UPDATE_WORK_DIR_NAME}) {
        QDir(QDir(assets).filePath(name)).removeRecursively();
    }
    // Removed last: if cleanup is interrupted, recovery finds the staged files gone, confirms the
    // installed digests and cleans up again.
    try {
        remove_journal(install);
    } catch (...) {
    }
}

Recovery recover_interrupted_update(const QString& install_dir, QString* reason) {
    const QString install = resolved_folder(install_dir);
    // A journal that never took its name announced nothing that was done.
    QFile::remove(journal_temp_path(install));
    std::optional<UpdateJournal> journal = read_journal(install);
    if (!journal) {
        // Only a run without a journal (an older updater) leaves a work folder behind.
        QDir(work_root_of(install)).removeRecursively();
        return Recovery::Nothing;
    }
    const QString backup_dir = QDir(install).filePath(journal->backup_dir);
    if (journal->state == JournalState::Preparing) {
        // Nothing installed had changed.
        QDir(work_root_of(install)).removeRecursively();
        // An empty entry must be skipped, because joined to the install folder it names that
        // folder itself, and the removal would take the whole installation.
        if (!journal->backup_dir.isEmpty()) QDir(backup_dir).removeRecursively();
        remove_journal(install);
        return Recovery::RolledBack;
    }
    if (journal->state == JournalState::Replacing) {
        try {
            make_steps(*journal, install, true, nullptr);
            cleanup_successful_update(journal->package, install);
            return Recovery::Finished;
        } catch (const std::exception& e) {
            // Keeps why finishing failed, then falls through to the roll-back below.
            if (reason) *reason = QString::fromUtf8(e.what());
        }
    }
    // Also reached directly by a journal in the RollingBack state, whose files may be partly
    // restored and must not go through make_steps again. The backup folder is left in place.
    roll_back(*journal, install);
    QDir(work_root_of(install)).removeRecursively();
    remove_journal(install);
    return Recovery::RolledBack;
}

}  // namespace chenglan::updater
