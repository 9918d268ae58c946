/*
 * Leads the window through an update: check, offer, download, then handover to a separate updater
 * program, with one label showing the current stage. The check and the download each run on their
 * own worker thread and report back through signals, which carry control from start_check to
 * offer, start_download and download_succeeded. The button is disabled when a worker starts and is
 * restored by update_button when a thread finishes, so the result handlers leave it alone.
 */
#include "app/update_flow.h"

#include <QCoreApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include "app/background_thread.h"
#include "app/dialogs.h"
#include "product/app_constants.h"
#include "update_client/update_workers.h"
#include "update_client/updater_launch.h"

namespace chenglan {

namespace {
QString version_state(const QString& state) {
    return QStringLiteral("当前版本：%1 · %2").arg(APP_VERSION, state);
}
// Divides by 1048576 and keeps one decimal, so 1572864 bytes give "1.5".
QString mib(qint64 bytes) {
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1);
}
}  // namespace

// A size of zero or less is treated as unknown, and the text then refers to the server's actual
// package instead of showing 0.0 MB.
QString update_size_text(qint64 size) {
    return size > 0 ? mib(size) + QStringLiteral(" MB") : QStringLiteral("以服务器实际差分包为准");
}

// The percentage is rounded down, so 999 of 1000 bytes show 99%, and it is capped at 100 in case
// more arrives than was announced. Without a positive total there is nothing to divide by, so the
// amount received is shown instead.
QString update_progress_text(qint64 received, qint64 total) {
    if (total > 0) {
        const qint64 percent = std::min<qint64>(100, received * 100 / total);
        return QStringLiteral("正在下载差分更新：%1%").arg(percent);
    }
    return QStringLiteral("正在下载差分更新：%1 MB").arg(mib(received));
}

// dialog_parent is both the QObject parent, which ends this object's life with the window's, and
// the parent of every dialog shown here. client may be null; client_error is then the message
// start_check reports.
UpdateFlow::UpdateFlow(const IncrementalUpdateClient* client, QString client_error, QString app_dir,
                       QString assets_dir, QLabel* label, QPushButton* button,
                       QWidget* dialog_parent, Hooks hooks)
    : QObject(dialog_parent),
      client_(client),
      client_error_(std::move(client_error)),
      app_dir_(std::move(app_dir)),
      assets_dir_(std::move(assets_dir)),
      label_(label),
      button_(button),
      parent_(dialog_parent),
      hooks_(std::move(hooks)) {}

bool UpdateFlow::check_running() const {
    return check_ && check_->isRunning();
}
bool UpdateFlow::download_running() const {
    return download_ && download_->isRunning();
}

// Looks at both workers, so the end of one does not enable the button while the other is still
// running.
void UpdateFlow::update_button() {
    button_->setEnabled(!check_running() && !download_running());
}

// `manual` tells a check the user asked for from an automatic one. It decides whether the outcome
// may open a dialog or stays in the label and the log. A request made during a running check
// starts nothing.
void UpdateFlow::start_check(bool manual) {
    if (check_running()) {
        if (manual) {
            dialogs::information(parent_, QStringLiteral("检查更新"),
                                 QStringLiteral("正在检查，请稍候。"));
        }
        return;
    }
    if (!client_) {
        check_failed(client_error_, manual);
        return;
    }
    button_->setEnabled(false);
    label_->setText(QStringLiteral("正在检查腾讯云上的差分版本清单…"));
    check_ = new UpdateCheckWorker(*client_, this);
    // `manual` is captured with the connection, so the result is reported in the way this
    // particular check was requested.
    connect(check_, &UpdateCheckWorker::succeeded, this,
            [this, manual](const std::optional<UpdateRelease>& release) {
                check_succeeded(release, manual);
            });
    connect(check_, &UpdateCheckWorker::failed, this,
            [this, manual](const QString& message) { check_failed(message, manual); });
    connect(check_, &QThread::finished, this, &UpdateFlow::update_button);
    // A QThread must not be destroyed while it runs, so the worker is deleted only after it has
    // finished. The connections are made before start() so that an early result is not lost.
    connect(check_, &QThread::finished, check_, &QObject::deleteLater);
    check_->start();
}

void UpdateFlow::check_failed(const QString& message, bool manual) {
    label_->setText(version_state(QStringLiteral("本次检查未完成")));
    if (manual) {
        dialogs::warning(parent_, QStringLiteral("检查更新失败"), message);
    } else if (hooks_.log) {
        hooks_.log(QStringLiteral("自动更新检查未完成：%1").arg(message));
    }
}

void UpdateFlow::check_succeeded(const std::optional<UpdateRelease>& release, bool manual) {
    if (!release) {
        label_->setText(version_state(QStringLiteral("已是最新版本")));
        if (manual) {
            dialogs::information(parent_, QStringLiteral("检查更新"),
                                 QStringLiteral("当前 %1 已是最新版本。").arg(APP_VERSION));
        }
        return;
    }
    // An available release is offered after automatic checks too; `manual` only matters when there
    // is nothing to install or the check failed.
    label_->setText(QStringLiteral("发现新版本：%1 · 已匹配当前版本差分包").arg(release->version));
    offer(*release);
}

void UpdateFlow::offer(const UpdateRelease& release) {
    const QString notes = release.notes.trimmed().isEmpty()
                              ? QStringLiteral("本次为关键内容差分更新。")
                              : release.notes;
    const QString text =
        QStringList{
            QStringLiteral("新版本：") + release.version,
            QStringLiteral("差分大小：") + update_size_text(release.size),
            QString(),
            QStringLiteral("更新内容："),
            notes,
            QString(),
            QStringLiteral("只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和"
                           "违规记录不会被覆盖。"),
            QString(),
            QStringLiteral("现在下载并安装吗？")}
            .join(QLatin1Char('\n'));
    if (!dialogs::question(parent_, QStringLiteral("发现新版本"), text)) return;
    // Tested after the question is answered, so tasks that started or ended while it was open are
    // taken into account. Without the hook no task is considered active. A refusal here drops the
    // offer, and nothing has been downloaded yet.
    if (hooks_.tasks_active && hooks_.tasks_active()) {
        dialogs::warning(parent_, QStringLiteral("请先停止任务"),
                         QStringLiteral("安装更新前请先停止正在运行和排队中的发布、巡检任务。"));
        return;
    }
    start_download(release);
}

void UpdateFlow::start_download(const UpdateRelease& release) {
    // Keeps a second download from starting beside a running one, and protects the dereference of
    // client_ below.
    if (download_running() || !client_) return;
    button_->setEnabled(false);
    download_ = new UpdateDownloadWorker(*client_, release,
                                         QDir(assets_dir_).filePath(UPDATE_CACHE_DIR_NAME), this);
    connect(download_, &UpdateDownloadWorker::progress, this, &UpdateFlow::download_progress);
    connect(download_, &UpdateDownloadWorker::succeeded, this, &UpdateFlow::download_succeeded);
    connect(download_, &UpdateDownloadWorker::failed, this, &UpdateFlow::download_failed);
    connect(download_, &QThread::finished, this, &UpdateFlow::update_button);
    connect(download_, &QThread::finished, download_, &QObject::deleteLater);
    download_->start();
}

void UpdateFlow::download_progress(qint64 received, qint64 total) {
    label_->setText(update_progress_text(received, total));
}

void UpdateFlow::download_failed(const QString& message) {
    label_->setText(version_state(QStringLiteral("更新下载失败")));
    dialogs::critical(parent_, QStringLiteral("更新下载失败"), message);
}

void UpdateFlow::download_succeeded(const QString& package) {
    label_->setText(QStringLiteral("差分包校验通过，正在启动独立更新程序…"));
    UpdaterLaunch launch;
    launch.assets_dir = assets_dir_;
    launch.install_dir = app_dir_;
    launch.package = package;
    launch.parent_pid = QCoreApplication::applicationPid();
    launch.current_code = APP_VERSION_CODE;
    try {
        // A failed launch throws, and the handler returns before close_window, so the application
        // stays open when no updater has taken over.
        launch_updater(launch);
    } catch (const Error& e) {
        dialogs::critical(parent_, QStringLiteral("无法安装更新"), e.message());
        return;
    }
    if (hooks_.close_window) hooks_.close_window();
}

// start_check and start_download each test only their own worker, so a check and a download can
// overlap and both need stopping.
void UpdateFlow::stop_threads() {
    stop_background_thread(check_);
    stop_background_thread(download_);
}

}  // namespace chenglan
