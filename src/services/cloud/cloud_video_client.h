#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "support/error.h"
#include "support/json_io.h"

namespace chenglan {

class HttpClient;

// The run's stop flag ended a download; the publish run treats it as a stop, not a failed row.
class CloudDownloadStopped : public Error {
  public:
    CloudDownloadStopped();
};

// The vendor's cloud video-editing service: the operator's editing tasks, their finished videos,
// and the local cache the publish run downloads them into. Calls block; one client per thread
// (the HTTP client underneath is not shared between threads).
//
// Cloud task record: task_id, task_name, publish_num, complete_num, task_type.
// Cloud item: task_id, task_name, detail_index, remote_url, cache_path, display_name.
class CloudVideoClient {
  public:
    static constexpr int DEFAULT_TIMEOUT_S = 30;
    static constexpr int MIN_TIMEOUT_S = 10;
    static constexpr int DOWNLOAD_PIECE_BYTES = 1048576;
    // The largest video taken, and the largest list reply.
    static constexpr qint64 MAX_VIDEO_BYTES = 20ll * 1024 * 1024 * 1024;
    static constexpr qint64 MAX_LIST_BYTES = 8 * 1024 * 1024;

    // Empty base = origins::cloud_base(). The base must be https with a host. `session` is used
    // instead of a client of our own when given; it must outlive this object.
    explicit CloudVideoClient(const QString& base_url = QString(), HttpClient* session = nullptr,
                              int timeout_s = DEFAULT_TIMEOUT_S);
    ~CloudVideoClient();
    CloudVideoClient(const CloudVideoClient&) = delete;
    CloudVideoClient& operator=(const CloudVideoClient&) = delete;

    const QString& base_url() const { return base_url_; }
    int timeout_s() const { return timeout_s_; }

    // page_size is clamped to 10..200.
    std::vector<Json> list_tasks(const QString& user_id, int page_size = 100);
    // The task's https video addresses in service order, without duplicates.
    QStringList list_videos(const QString& task_id, int page_size = 100);

    // The service's reply body as request() judges it: a JSON object whose "code" says success,
    // or an Error with the service's message or a format error.
    static Json read_reply(const QByteArray& body);
    // A cloud task record from an entry of the task list's "rows"; nothing without an id.
    static std::optional<Json> task_of(const Json& entry);
    // The https address an entry of a video list names; empty when it names none.
    static QString video_of(const Json& entry);

    // "{app_dir}/云端素材缓存/{task id}/{nnnn}-{digest}{ext}", absolute.
    static QString cache_path(const QString& app_dir, const QString& task_id, int detail_index,
                              const QString& url);
    // `path` itself when it lies inside "{app_dir}/云端素材缓存" once "..", "." and, for what
    // exists, symbolic links are resolved; otherwise an Error naming it. Items come from task
    // settings, which an operator may edit or import: their paths are downloaded to and deleted.
    static QString checked_cache_path(const QString& app_dir, const QString& path);
    // One cloud item per kept video of each selected task ("use_count" > 0 keeps that many from
    // the start); nothing is downloaded.
    std::vector<Json> snapshot(const QString& app_dir, const std::vector<Json>& selected_tasks);
    // The local file of the item's video, downloaded when missing or empty. `stopped` is polled
    // before starting and throughout the transfer; may be empty.
    QString ensure_cached(const QString& app_dir, const Json& item,
                          const std::function<bool()>& stopped);

  private:
    Json request(const QString& endpoint, const std::vector<std::pair<QString, QString>>& query);
    void download_once(const QString& url, const QString& part_path,
                       const std::function<bool()>& stopped);

    QString base_url_;
    int timeout_s_;
    std::unique_ptr<HttpClient> own_session_;
    HttpClient* session_;
};

}  // namespace chenglan
