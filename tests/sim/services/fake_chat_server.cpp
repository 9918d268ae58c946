#include "fake_chat_server.h"

#include <httplib.h>

#include <QRegularExpression>
#include <chrono>

namespace chenglan::sim {

ChatReply ChatReply::content(const Json& content) {
    const Json body = {
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"choices", Json::array({Json{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", "stop"}}})}};
    ChatReply r;
    r.body = json::dump_compact(body);
    return r;
}

ChatReply ChatReply::error(int status, const QString& message) {
    Json error = {{"type", "invalid_request_error"}};
    if (!message.isEmpty()) error["message"] = json::str(message);
    ChatReply r;
    r.status = status;
    r.body = json::dump_compact(Json{{"error", error}});
    return r;
}

QString RecordedRequest::prompt() const {
    if (!json.is_object() || !json.contains("messages")) return QString();
    for (const Json& m : json["messages"]) {
        if (m.value("role", "") == "user") return json::to_qstring(m.value("content", Json()));
    }
    return QString();
}

int RecordedRequest::requested_count() const {
    static const QRegularExpression re(QStringLiteral("生成 (\\d+) 条"));
    const auto m = re.match(prompt());
    return m.hasMatch() ? m.captured(1).toInt() : 0;
}

QStringList RecordedRequest::requested_files() const {
    const QStringList lines = prompt().split(QLatin1Char('\n'));
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith(QStringLiteral("请严格按下面的视频文件名逐条生成"))) continue;
        const Json names = Json::parse(lines[i + 1].toUtf8().toStdString(), nullptr, false);
        QStringList out;
        if (names.is_array()) {
            for (const Json& n : names) out << json::to_qstring(n);
        }
        return out;
    }
    return {};
}

ChatReply FakeChatServer::answer_items(const RecordedRequest& request) {
    const QStringList files = request.requested_files();
    const int n = files.isEmpty() ? request.requested_count() : int(files.size());
    Json items = Json::array();
    for (int i = 0; i < n; ++i) {
        const QString name = files.isEmpty() ? QString() : files[i];
        Json item;
        if (!name.isEmpty()) item["video"] = json::str(name);
        item["caption"] = json::str(
            QStringLiteral("文案 %1").arg(name.isEmpty() ? QString::number(i + 1) : name));
        item["topics"] = Json::array({"话题一", "话题二"});
        items.push_back(item);
    }
    return ChatReply::content(
        json::str(QString::fromUtf8(json::dump_compact(Json{{"items", items}}))));
}

FakeChatServer::FakeChatServer() : server_(std::make_unique<httplib::Server>()) {
    server_->Post(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.path = QString::fromStdString(req.path);
        for (const auto& [name, value] : req.headers) {
            rec.headers.insert(QString::fromStdString(name).toLower(),
                               QString::fromStdString(value));
        }
        rec.body = QByteArray::fromStdString(req.body);
        rec.json = Json::parse(req.body, nullptr, false);
        if (rec.json.is_discarded()) rec.json = nullptr;
        ChatReply reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(rec);
            if (!script_.empty()) {
                reply = script_.front();
                script_.pop_front();
            } else if (responder_) {
                reply = responder_(rec);
            } else {
                reply = ChatReply::error(500, QStringLiteral("no scripted reply"));
            }
        }
        // Sleep in small steps so a stopping server does not wait out a slow reply.
        for (int waited = 0; waited < reply.delay_ms && !stopping_; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), reply.content_type.toStdString());
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Connections are queued by the bound socket already; this only avoids racing stop().
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeChatServer::~FakeChatServer() {
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString FakeChatServer::base_url() const {
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port_);
}

void FakeChatServer::script(const std::vector<ChatReply>& replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.insert(script_.end(), replies.begin(), replies.end());
}

void FakeChatServer::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(mutex_);
    responder_ = std::move(responder);
}

std::vector<RecordedRequest> FakeChatServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

}  // namespace chenglan::sim
