#include "fake_cloud_service.h"

#include <httplib.h>

#include <QUrl>
#include <algorithm>
#include <chrono>

namespace chenglan::sim {

namespace {

const QString kBasePath = QStringLiteral("/prod-api/apis");
const QString kMediaPath = QStringLiteral("/media/");

}  // namespace

CloudReply CloudReply::json(const Json& body, int status) {
    CloudReply r;
    r.status = status;
    r.body = json::dump_compact(body);
    return r;
}

CloudReply CloudReply::text(int status, const QByteArray& body) {
    CloudReply r;
    r.status = status;
    r.body = body;
    r.content_type = "text/plain";
    return r;
}

FakeCloudService::FakeCloudService(const TestTls& tls)
    : server_(make_ssl_server(tls)), ca_file_(tls.ca_file) {
    server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        CloudRequest rec;
        rec.path = QString::fromStdString(req.path);
        for (const auto& [name, value] : req.params) {
            rec.query.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        for (const auto& [name, value] : req.headers) {
            rec.headers.insert(QString::fromStdString(name).toLower(),
                               QString::fromStdString(value));
        }
        CloudReply reply;
        CloudMedia media;
        bool is_media = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(rec);
            if (rec.path.startsWith(kBasePath + QLatin1Char('/'))) {
                reply = list_reply(rec.path.mid(kBasePath.size() + 1), rec);
            } else if (const auto exp = expiring_.find(rec.path); exp != expiring_.end()) {
                // The address has expired; a listing from now on hands out the fresh one.
                auto& rows = videos_[exp->second.task_id];
                if (exp->second.position < int(rows.size())) {
                    rows[size_t(exp->second.position)] = json::str(exp->second.fresh_url);
                }
                reply = CloudReply::text(403, "link expired");
            } else if (const auto m = media_.find(rec.path); m != media_.end()) {
                media = m->second;
                is_media = true;
            } else {
                reply = CloudReply::text(404, "not found");
            }
        }
        if (is_media && media.status != 200) {
            reply = CloudReply::text(media.status, "media unavailable");
            is_media = false;
        }
        if (!is_media) {
            // Sleep in small steps so a stopping server does not wait out a slow reply.
            for (int waited = 0; waited < reply.delay_ms && !stopping_; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            res.status = reply.status;
            res.set_content(reply.body.toStdString(), reply.content_type.toStdString());
            return;
        }
        res.status = 200;
        if (media.chunk_bytes <= 0) {
            res.set_content(media.content.toStdString(), "video/mp4");
            return;
        }
        const auto content = std::make_shared<QByteArray>(media.content);
        const int chunk = media.chunk_bytes;
        const int delay = media.chunk_delay_ms;
        res.set_content_provider(
            size_t(content->size()), "video/mp4",
            [this, content, chunk, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                for (int waited = 0; waited < delay && !stopping_; waited += 5) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (stopping_) return false;
                const size_t n = std::min(length, size_t(chunk));
                if (!sink.write(content->constData() + offset, n)) {
                    ++aborted_;
                    return false;
                }
                return true;
            });
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeCloudService::~FakeCloudService() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString FakeCloudService::base_url() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port_) + kBasePath;
}

void FakeCloudService::export_environment() const {
    qputenv("CHENGLAN_CLOUD_BASE_URL", base_url().toUtf8());
    qputenv("CHENGLAN_CA_BUNDLE", ca_file_.toLocal8Bit());
}

void FakeCloudService::set_tasks(const QString& user_id, const std::vector<Json>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_[user_id] = rows;
}

std::vector<Json> FakeCloudService::make_tasks(int count, int first_id) {
    std::vector<Json> rows;
    for (int i = 0; i < count; ++i) {
        const int id = first_id + i;
        rows.push_back(Json{{"id", id},
                            {"taskName", json::str(QStringLiteral("剪辑任务%1").arg(id))},
                            {"publishNum", 10},
                            {"completeNum", id % 11},
                            {"taskType", "1"}});
    }
    return rows;
}

void FakeCloudService::set_videos(const QString& task_id, const std::vector<Json>& rows) {
    std::lock_guard<std::mutex> lock(mutex_);
    videos_[task_id] = rows;
}

QString FakeCloudService::add_media(const QString& name, const CloudMedia& media) {
    const QString path = kMediaPath + name;
    std::lock_guard<std::mutex> lock(mutex_);
    media_[QUrl(path).path()] = media;
    return QStringLiteral("https://127.0.0.1:%1").arg(port_) + path;
}

ExpiringVideo FakeCloudService::add_expiring_video(const QString& task_id, int position,
                                                   const QByteArray& content) {
    const QString stem = QStringLiteral("%1-%2").arg(task_id).arg(position);
    ExpiringVideo v;
    CloudMedia fresh;
    fresh.content = content;
    v.fresh_url = add_media(QStringLiteral("fresh-%1.mp4").arg(stem), fresh);
    const QString expired_path = kMediaPath + QStringLiteral("expired-%1.mp4").arg(stem);
    v.expired_url = QStringLiteral("https://127.0.0.1:%1").arg(port_) + expired_path;
    std::lock_guard<std::mutex> lock(mutex_);
    expiring_[expired_path] = Expiry{task_id, position, v.fresh_url};
    auto& rows = videos_[task_id];
    if (int(rows.size()) <= position) rows.resize(size_t(position) + 1, Json(""));
    rows[size_t(position)] = json::str(v.expired_url);
    return v;
}

void FakeCloudService::set_total(Total total) {
    std::lock_guard<std::mutex> lock(mutex_);
    total_ = total;
}

void FakeCloudService::set_repeat_first_page(bool repeat) {
    std::lock_guard<std::mutex> lock(mutex_);
    repeat_first_page_ = repeat;
}

void FakeCloudService::script(const QString& endpoint, const std::vector<CloudReply>& replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = scripts_[endpoint];
    queue.insert(queue.end(), replies.begin(), replies.end());
}

std::vector<CloudRequest> FakeCloudService::requests(const QString& path_prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CloudRequest> out;
    for (const auto& r : requests_) {
        if (r.path.startsWith(path_prefix)) out.push_back(r);
    }
    return out;
}

int FakeCloudService::request_count(const QString& path_prefix) const {
    return int(requests(path_prefix).size());
}

void FakeCloudService::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// Called with the mutex held.
CloudReply FakeCloudService::list_reply(const QString& endpoint, const CloudRequest& request) {
    auto& queue = scripts_[endpoint];
    if (!queue.empty()) {
        CloudReply r = queue.front();
        queue.pop_front();
        return r;
    }
    if (endpoint == QLatin1String("queryVideoEditList")) {
        const auto it = tasks_.find(request.query.value(QStringLiteral("userId")));
        return CloudReply::json(
            page_of(it == tasks_.end() ? std::vector<Json>{} : it->second, request));
    }
    if (endpoint == QLatin1String("queryVideoDetails")) {
        const auto it = videos_.find(request.query.value(QStringLiteral("id")));
        return CloudReply::json(
            page_of(it == videos_.end() ? std::vector<Json>{} : it->second, request));
    }
    return CloudReply::json(Json{{"code", 404}, {"msg", "未知接口"}});
}

Json FakeCloudService::page_of(const std::vector<Json>& rows, const CloudRequest& request) const {
    const int size = std::max(1, request.query.value(QStringLiteral("pageSize")).toInt());
    int page = std::max(1, request.query.value(QStringLiteral("pageNum")).toInt());
    if (repeat_first_page_) page = 1;
    Json page_rows = Json::array();
    for (size_t i = size_t(page - 1) * size_t(size);
         i < rows.size() && page_rows.size() < size_t(size); ++i) {
        page_rows.push_back(rows[i]);
    }
    Json body = {{"code", 200}, {"msg", "查询成功"}, {"rows", page_rows}};
    if (total_ == Total::Actual) body["total"] = rows.size();
    if (total_ == Total::Zero) body["total"] = 0;
    return body;
}

}  // namespace chenglan::sim
