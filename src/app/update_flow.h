#pragma once

#include <QObject>
#include <QPointer>
#include <functional>

#include "update_client/incremental_update_client.h"

class QLabel;
class QPushButton;
class QWidget;

namespace chenglan {

class UpdateCheckWorker;
class UpdateDownloadWorker;

// The window's side of updating: checks (automatic and manual) and the download on threads,
// their states in the settings page's update label, the operator's questions, and the hand-over
// to the updater program, after which the window closes.
class UpdateFlow : public QObject {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void(const QString&)> log;
        std::function<bool()> tasks_active;  // account tasks running or queued
        std::function<void()> close_window;
    };
    // `client` may be null (its configuration is damaged; `client_error` says why).
    UpdateFlow(const IncrementalUpdateClient* client, QString client_error, QString app_dir,
               QString assets_dir, QLabel* label, QPushButton* button, QWidget* dialog_parent,
               Hooks hooks);

    void start_check(bool manual);
    void start_download(const UpdateRelease& release);
    bool check_running() const;
    bool download_running() const;
    // For the window's close: interrupts the check and the download (no partial file stays).
    void stop_threads();

  private:
    void check_succeeded(const std::optional<UpdateRelease>& release, bool manual);
    void check_failed(const QString& message, bool manual);
    void offer(const UpdateRelease& release);
    void download_progress(qint64 received, qint64 total);
    void download_succeeded(const QString& package);
    void download_failed(const QString& message);
    void update_button();

    const IncrementalUpdateClient* client_;
    QString client_error_;
    QString app_dir_;
    QString assets_dir_;
    QLabel* label_;
    QPushButton* button_;
    QWidget* parent_;
    Hooks hooks_;
    QPointer<UpdateCheckWorker> check_;
    QPointer<UpdateDownloadWorker> download_;
};

// "{size} MB" in MiB with one decimal, or the server's word when the size is unknown.
QString update_size_text(qint64 size);
// The download label for one progress report.
QString update_progress_text(qint64 received, qint64 total);

}  // namespace chenglan
