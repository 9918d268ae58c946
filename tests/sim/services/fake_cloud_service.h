#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/json_io.h"
#include "test_tls.h"

namespace httplib {
class SSLServer;
}

namespace chenglan::sim {

// One scripted answer of a list endpoint.
struct CloudReply {
    int status = 200;
    QByteArray body;
    int delay_ms = 0;  // wait before answering (a service that hangs)
    QByteArray content_type = "application/json";

    static CloudReply json(const Json& body, int status = 200);
    static CloudReply text(int status, const QByteArray& body);
};

struct CloudRequest {
    QString path;                    // without the query
    QMap<QString, QString> query;    // decoded parameters
    QMap<QString, QString> headers;  // names lower-cased
};

// A video file the service hands out.
struct CloudMedia {
    QByteArray content;
    int status = 200;        // another status answers with a short text body instead
    int chunk_bytes = 0;     // > 0: the body is sent in pieces of this size ...
    int chunk_delay_ms = 0;  // ... each after this pause (a slow download)
};

// The two addresses of a video whose stored address has expired.
struct ExpiringVideo {
    QString expired_url;  // answers 403; its first request makes listings show fresh_url instead
    QString fresh_url;
};

// The vendor's cloud video service over HTTPS on 127.0.0.1, with the test CA of `tls`:
// "{base}/queryVideoEditList" (by userId) and "{base}/queryVideoDetails" (by id), paged by
// pageNum and pageSize, and the videos themselves under "/media/". Every request is recorded.
class FakeCloudService {
  public:
    enum class Total { Actual, Absent, Zero };

    explicit FakeCloudService(const TestTls& tls);
    ~FakeCloudService();
    FakeCloudService(const FakeCloudService&) = delete;
    FakeCloudService& operator=(const FakeCloudService&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:{port}/prod-api/apis"
    QString base_url() const;
    // Sets CHENGLAN_CLOUD_BASE_URL to base_url() and CHENGLAN_CA_BUNDLE to the test CA.
    void export_environment() const;

    // The rows of the task list of one user, as the service would send them (objects, or
    // anything else to test skipping).
    void set_tasks(const QString& user_id, const std::vector<Json>& rows);
    // `count` well-formed task rows with ids first_id, first_id + 1, ...
    static std::vector<Json> make_tasks(int count, int first_id = 1);
    // The rows of one task's video list (addresses, or anything else).
    void set_videos(const QString& task_id, const std::vector<Json>& rows);
    // Serves `media` at "https://127.0.0.1:{port}/media/{name}" and returns that address.
    QString add_media(const QString& name, const CloudMedia& media);
    // Puts an expiring address at `position` of the task's video list (set_videos first).
    ExpiringVideo add_expiring_video(const QString& task_id, int position,
                                     const QByteArray& content);

    // What "total" says in list replies (the default: the true number of rows).
    void set_total(Total total);
    // Answer every page with the first page, whatever pageNum asks for.
    void set_repeat_first_page(bool repeat);
    // Replies for one endpoint ("queryVideoEditList", "queryVideoDetails"), used in order
    // before the normal answers.
    void script(const QString& endpoint, const std::vector<CloudReply>& replies);

    std::vector<CloudRequest> requests(const QString& path_prefix = QString()) const;
    int request_count(const QString& path_prefix) const;
    void clear_requests();
    // Media bodies the client stopped reading before the end.
    int aborted_downloads() const { return aborted_.load(); }

  private:
    CloudReply list_reply(const QString& endpoint, const CloudRequest& request);
    Json page_of(const std::vector<Json>& rows, const CloudRequest& request) const;

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> aborted_{0};
    int port_ = 0;
    QString ca_file_;
    mutable std::mutex mutex_;
    std::map<QString, std::vector<Json>> tasks_;
    std::map<QString, std::vector<Json>> videos_;
    std::map<QString, CloudMedia> media_;  // by path
    struct Expiry {
        QString task_id;
        int position;
        QString fresh_url;
    };
    std::map<QString, Expiry> expiring_;  // by expired path
    std::map<QString, std::deque<CloudReply>> scripts_;
    Total total_ = Total::Actual;
    bool repeat_first_page_ = false;
    std::vector<CloudRequest> requests_;
};

}  // namespace chenglan::sim
