#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/json_io.h"

namespace httplib {
class Server;
}

namespace chenglan::sim {

// One scripted answer of the fake chat-completions service.
struct ChatReply {
    int status = 200;
    QByteArray body;
    int delay_ms = 0;  // wait before answering (a slow model)
    QByteArray content_type = "application/json";

    // A 200 answer whose choices[0].message.content is this JSON value (text or list of parts).
    static ChatReply content(const Json& content);
    // An error answer; with an empty message the body has no error.message.
    static ChatReply error(int status, const QString& message);
};

struct RecordedRequest {
    QString path;
    QMap<QString, QString> headers;  // names lower-cased
    QByteArray body;
    Json json;  // the body parsed, or null

    QString prompt() const;               // the user message
    int requested_count() const;          // the count of the prompt's first line
    QStringList requested_files() const;  // the prompt's file list, empty without one
};

// An OpenAI-compatible chat-completions service on 127.0.0.1: replies come from the script in
// order, then from the responder. Every request is recorded.
class FakeChatServer {
  public:
    using Responder = std::function<ChatReply(const RecordedRequest&)>;

    FakeChatServer();
    ~FakeChatServer();
    FakeChatServer(const FakeChatServer&) = delete;
    FakeChatServer& operator=(const FakeChatServer&) = delete;

    int port() const { return port_; }
    // The base address a provider configuration takes (chat path below it).
    QString base_url() const;

    void script(const std::vector<ChatReply>& replies);
    void set_responder(Responder responder);
    std::vector<RecordedRequest> requests() const;

    // A responder that answers every request with well-formed items, one per requested file
    // (or the requested count), captions naming the file.
    static ChatReply answer_items(const RecordedRequest& request);

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    int port_ = 0;
    mutable std::mutex mutex_;
    std::deque<ChatReply> script_;
    Responder responder_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace chenglan::sim
