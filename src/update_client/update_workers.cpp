/*
 * Runs the client's blocking check and download on their own threads and hands each outcome back
 * as a signal. The constructors register the release types before a thread can start, and run()
 * turns an exception into `failed`, because one that left run() would end the process.
 */
#include "update_client/update_workers.h"

#include <exception>

namespace chenglan {

namespace {

// A queued signal stores copies of its arguments, which needs both types known to Qt; registering
// them again for each worker does no harm.
void register_types() {
    qRegisterMetaType<chenglan::UpdateRelease>("chenglan::UpdateRelease");
    qRegisterMetaType<std::optional<chenglan::UpdateRelease>>(
        "std::optional<chenglan::UpdateRelease>");
}

QString message_of(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

}  // namespace

UpdateCheckWorker::UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent)
    : QThread(parent), client_(client) {
    register_types();
}

void UpdateCheckWorker::run() {
    try {
        const std::optional<UpdateRelease> release = client_.check();
        Q_EMIT succeeded(release);
    } catch (const std::exception& e) {
        Q_EMIT failed(message_of(e));
    }
}

UpdateDownloadWorker::UpdateDownloadWorker(const IncrementalUpdateClient& client,
                                           UpdateRelease release, QString cache_dir,
                                           QObject* parent)
    : QThread(parent),
      client_(client),
      release_(std::move(release)),
      cache_dir_(std::move(cache_dir)) {
    register_types();
}

void UpdateDownloadWorker::run() {
    try {
        // requestInterruption() only sets a flag; the download learns of it when it next calls the
        // second callback.
        const QString path = client_.download(
            release_, cache_dir_,
            [this](qint64 received, qint64 total) { Q_EMIT progress(received, total); },
            [this] { return isInterruptionRequested(); });
        Q_EMIT succeeded(path);
    } catch (const std::exception& e) {
        Q_EMIT failed(message_of(e));
    }
}

}  // namespace chenglan
