#include "updater/apply_update.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <algorithm>
#include <optional>
#include <vector>

#include "updater/bsdiff_patch.h"
#include "updater/install_files.h"
#include "updater/manifest.h"
#include "updater/package_archive.h"
#include "updater/update_apply_error.h"
#include "updater/updater_constants.h"

namespace chenglan::updater {

namespace {

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

void report(const Progress& progress, int percent, const QString& message) {
    if (progress) progress(std::clamp(percent, 0, 100), message);
}

QString resolved_folder(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Files the run has changed, each with the copy it saved first (none for a file it created).
class TouchedFiles {
  public:
    explicit TouchedFiles(QString backup_dir) : backup_dir_(std::move(backup_dir)) {}

    // Saves the installed file (when there is one) and records it. A path touched twice keeps
    // its first backup: the second copy would already hold this run's content.
    void record(const QString& install_dir, const QString& relative) {
        const QString target = QDir(install_dir).filePath(relative);
        std::optional<QString> backup;
        const auto earlier = first_backup_.constFind(target);
        if (earlier != first_backup_.constEnd()) {
            backup = *earlier;
        } else if (QFileInfo(target).isFile()) {
            const QString copy = QDir(backup_dir_).filePath(relative);
            copy_file_with_times(target, copy);
            backup = copy;
        }
        if (earlier == first_backup_.constEnd()) first_backup_.insert(target, backup);
        touched_.push_back({target, backup});
    }

    // Last to first: saved files come back, created ones go; errors are ignored.
    void roll_back() const noexcept {
        for (auto it = touched_.rbegin(); it != touched_.rend(); ++it) {
            try {
                if (it->backup) {
                    copy_file_with_times(*it->backup, it->target);
                } else if (QFileInfo(it->target).isFile()) {
                    QFile::remove(it->target);
                }
            } catch (...) {
                // Roll-back goes on with the other files; the update's own error is reported.
            }
        }
    }

  private:
    struct Touched {
        QString target;
        std::optional<QString> backup;
    };
    QString backup_dir_;
    std::vector<Touched> touched_;
    QHash<QString, std::optional<QString>> first_backup_;
};

// Builds every new file under `staged_dir` and verifies it; nothing installed changes here.
void stage(const Manifest& manifest, const QString& install_dir, const QString& work_dir,
           const QString& staged_dir, const Progress& progress) {
    const int n = std::max<int>(1, int(manifest.files.size()));
    int i = 0;
    for (const FileEntry& entry : manifest.files) {
        ++i;
        report(progress, 25 + 45 * i / n, QStringLiteral("正在生成更新文件：%1").arg(entry.path));
        const QString staged = QDir(staged_dir).filePath(entry.path);
        const QString installed = QDir(install_dir).filePath(entry.path);
        if (entry.mode == FileMode::Replace) {
            copy_file_with_times(QDir(work_dir).filePath(entry.payload), staged);
        } else if (entry.mode == FileMode::Bsdiff) {
            const QString base = QDir(install_dir).filePath(entry.base_path);
            if (!QFileInfo(base).isFile()) {
                fail(QStringLiteral("缺少二进制差分基础文件：%1").arg(entry.base_path));
            }
            if (!entry.base_sha256.isEmpty() && sha256_file(base) != entry.base_sha256) {
                fail(QStringLiteral("基础文件校验失败：%1").arg(entry.base_path));
            }
            apply_bsdiff_file(
                QFile::encodeName(base).toStdString(),
                QFile::encodeName(QDir(work_dir).filePath(entry.payload)).toStdString(),
                QFile::encodeName(staged).toStdString());
            QFile::setPermissions(staged, QFileInfo(base).permissions());
        } else {
            fail(QStringLiteral("不支持的差分操作：%1").arg(entry.mode_text));
        }
        // A replaced program stays runnable: the installed file's permissions carry over.
        if (QFileInfo(installed).isFile())
            QFile::setPermissions(staged, QFileInfo(installed).permissions());
        if (entry.sha256.isEmpty() || sha256_file(staged) != entry.sha256) {
            fail(QStringLiteral("更新后文件校验失败：%1").arg(entry.path));
        }
    }
}

void replace_and_delete(const Manifest& manifest, const QString& install_dir,
                        const QString& staged_dir, TouchedFiles& touched,
                        const Progress& progress) {
    const int n = std::max<int>(1, int(manifest.files.size()));
    int i = 0;
    for (const FileEntry& entry : manifest.files) {
        ++i;
        report(progress, 72 + 18 * i / n, QStringLiteral("正在备份并替换：%1").arg(entry.path));
        touched.record(install_dir, entry.path);
        const QString target = QDir(install_dir).filePath(entry.path);
        QDir().mkpath(QFileInfo(target).absolutePath());
        replace_with_retry(QDir(staged_dir).filePath(entry.path), target);
    }
    for (const QString& relative : manifest.deletions) {
        touched.record(install_dir, relative);
        const QString target = QDir(install_dir).filePath(relative);
        // A folder is left alone.
        if (QFileInfo(target).isFile() && !QFile::remove(target)) {
            fail(QStringLiteral("无法删除文件“%1”").arg(target));
        }
    }
}

}  // namespace

QString apply_update(const QString& package, const QString& install_dir, qint64 current_code,
                     const Progress& progress) {
    const QString install = resolved_folder(install_dir);
    const QString assets = QDir(install).filePath(ASSETS_DIR_NAME);
    const QString work_root = QDir(assets).filePath(UPDATE_WORK_DIR_NAME);
    if (!QDir().mkpath(work_root)) fail(QStringLiteral("无法创建文件夹“%1”").arg(work_root));
    QTemporaryDir work_folder(
        QDir(work_root).filePath(UPDATE_WORK_PREFIX + QStringLiteral("XXXXXX")));
    if (!work_folder.isValid()) {
        fail(QStringLiteral("无法创建文件夹“%1”：%2").arg(work_root, work_folder.errorString()));
    }
    const QString work = resolved_folder(work_folder.path());
    const QString backup_dir =
        QDir(assets).filePath(UPDATE_BACKUP_DIR_NAME + QLatin1Char('/') +
                              QString::number(QDateTime::currentSecsSinceEpoch()));
    TouchedFiles touched(backup_dir);

    QString launch;
    try {
        report(progress, 12, QStringLiteral("正在读取差分更新包…"));
        safe_extract(package, work);
        report(progress, 20, QStringLiteral("正在校验更新清单…"));
        const Manifest manifest =
            read_manifest(QDir(work).filePath(MANIFEST_FILE_NAME), current_code);
        const QString staged_dir = QDir(work).filePath(QStringLiteral("staged"));
        stage(manifest, install, work, staged_dir, progress);

        if (!QDir().mkpath(backup_dir)) fail(QStringLiteral("无法创建文件夹“%1”").arg(backup_dir));
        replace_and_delete(manifest, install, staged_dir, touched, progress);
        launch = QDir(install).filePath(manifest.launch_path);
        if (!QFileInfo::exists(launch)) fail(QStringLiteral("更新完成后未找到主程序。"));
        report(progress, 96, QStringLiteral("更新文件校验完成…"));
    } catch (...) {
        touched.roll_back();
        work_folder.remove();
        QDir().rmdir(work_root);
        throw;
    }
    work_folder.remove();
    QDir().rmdir(work_root);
    return launch;
}

void cleanup_successful_update(const QString& package, const QString& install_dir) {
    const QString assets = QDir(resolved_folder(install_dir)).filePath(ASSETS_DIR_NAME);
    const QString cache = QDir(assets).filePath(UPDATE_CACHE_DIR_NAME);
    if (resolved_folder(QFileInfo(package).absolutePath()) == resolved_folder(cache)) {
        QFile::remove(package);
    }
    for (const QString& name :
         {UPDATE_CACHE_DIR_NAME, UPDATE_BACKUP_DIR_NAME, UPDATE_WORK_DIR_NAME}) {
        QDir(QDir(assets).filePath(name)).removeRecursively();
    }
}

}  // namespace chenglan::updater
