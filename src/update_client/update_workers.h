#pragma once

#include <QString>
#include <QThread>
#include <optional>

#include "update_client/incremental_update_client.h"

namespace chenglan {

// Runs one update check off the window thread. Emits exactly one of `succeeded` (the release, or
// nothing when updates are off or the program is current) or `failed` (the operator's message).
class UpdateCheckWorker : public QThread {
    Q_OBJECT
  public:
    // `client` must outlive the thread.
    explicit UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent = nullptr);

  Q_SIGNALS:
    void succeeded(const std::optional<chenglan::UpdateRelease>& release);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    const IncrementalUpdateClient& client_;
};

// Downloads and verifies one release's package off the window thread. Emits `progress`
// (received, total; total 0 when unknown) as pieces arrive, then exactly one of `succeeded` (the
// verified package path) or `failed` (the operator's message). requestInterruption() abandons
// the download, which then fails.
class UpdateDownloadWorker : public QThread {
    Q_OBJECT
  public:
    // `client` must outlive the thread. `cache_dir` is the assets' update cache folder.
    UpdateDownloadWorker(const IncrementalUpdateClient& client, UpdateRelease release,
                         QString cache_dir, QObject* parent = nullptr);

  Q_SIGNALS:
    void progress(qint64 received, qint64 total);
    void succeeded(const QString& package_path);
    void failed(const QString& message);

  protected:
    void run() override;

  private:
    const IncrementalUpdateClient& client_;
    UpdateRelease release_;
    QString cache_dir_;
};

}  // namespace chenglan
