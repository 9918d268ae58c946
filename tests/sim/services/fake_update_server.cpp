/*
 * Serves configured files over HTTPS on a loopback port and can send them slowly, without a length
 * or cut off midway. The handler runs on the server's threads: it counts the request, copies the
 * file's settings under the mutex, then streams from that copy without the lock. The setters
 * change the same map under the same mutex, so a test may swap files while the server runs.
 * Packages are built separately, as zip archives whose bytes a test then passes to set_file().
 */
#include "fake_update_server.h"

#include <httplib.h>
#include <zip.h>

#include <QFile>
#include <QTemporaryFile>
#include <chrono>
#include <stdexcept>
#include <vector>

namespace chenglan::sim {

const QString FakeUpdateServer::FEED_PATH =
    QStringLiteral("/downloads/updates/chenglan-matrix/latest.json");

FakeUpdateServer::FakeUpdateServer(const TestTls& tls) : server_(make_ssl_server(tls)) {
    server_->Get(R"(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const QString path = QString::fromStdString(req.path);
        FakeDownload file;
        {
            // The lock covers only the count and the copy, so a slow download does not hold up
            // other requests or the setters. Requests that end in 404 are counted too.
            std::lock_guard<std::mutex> lock(mutex_);
            ++counts_[path];
            const auto it = files_.find(path);
            if (it == files_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            file = it->second;
        }
        res.status = file.status;
        // A provider of zero bytes is never called and leaves the client waiting.
        if (file.status < 200 || file.status > 299 || file.body.isEmpty()) {
            res.set_content(file.body.toStdString(), "text/plain");
            return;
        }
        // The provider runs after this handler has returned, so the lambdas share ownership of the
        // bytes instead of referring to locals.
        const auto body = std::make_shared<QByteArray>(file.body);
        // Sends one chunk from `offset`; false drops the connection (a broken download).
        auto send = [this, body, file](size_t offset, httplib::DataSink& sink) {
            if (file.fail_after >= 0 && qint64(offset) >= file.fail_after) return false;
            // With a body of 100000 bytes, chunk_size 65536 and fail_after 70000, the calls send
            // 65536 and then 4464 bytes; the third starts at offset 70000 and returns false. A
            // fail_after of 0 drops the connection before the first body byte.
            qint64 n = std::min<qint64>(file.chunk_size, body->size() - qint64(offset));
            if (file.fail_after >= 0) n = std::min<qint64>(n, file.fail_after - qint64(offset));
            if (n > 0) sink.write(body->constData() + offset, size_t(n));
            for (int waited = 0; waited < file.chunk_delay_ms && !stopping_; waited += 10) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return !stopping_.load();
        };
        if (file.send_length) {
            res.set_content_provider(size_t(body->size()), "application/octet-stream",
                                     [send](size_t offset, size_t, httplib::DataSink& sink) {
                                         return send(offset, sink);
                                     });
        } else {
            // Without a declared length, only sink.done() tells the client that the body is
            // complete. The end is tested before send(), so a fail_after equal to the body size
            // still finishes normally.
            res.set_chunked_content_provider("application/octet-stream",
                                             [send, body](size_t offset, httplib::DataSink& sink) {
                                                 if (qint64(offset) >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return send(offset, sink);
                                             });
        }
    });
    // Binding comes before the thread starts, so port_ is already fixed when url() is first used.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeUpdateServer::~FakeUpdateServer() {
    // The flag must be set before stop(), because handlers pausing between chunks watch it. The
    // join keeps the members alive until the listening thread has finished.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString FakeUpdateServer::url(const QString& path, const QString& host) const {
    return QStringLiteral("https://%1:%2%3").arg(host).arg(port_).arg(path);
}

void FakeUpdateServer::set_feed(const Json& feed) {
    set_feed_body(json::dump_pretty(feed));
}

// Replaces the whole feed entry, status included, so a set_feed() after an error status brings
// back 200.
void FakeUpdateServer::set_feed_body(const QByteArray& body, int status) {
    FakeDownload d;
    d.body = body;
    d.status = status;
    set_file(FEED_PATH, d);
}

void FakeUpdateServer::set_file(const QString& path, const FakeDownload& download) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A download already under way keeps the copy it started with.
    files_[path] = download;
}

int FakeUpdateServer::request_count(const QString& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

int FakeUpdateServer::request_total() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& [path, count] : counts_) n += count;
    return n;
}

QByteArray FakeUpdateServer::make_package(const Json& manifest,
                                          const QMap<QString, QByteArray>& files) {
    QTemporaryFile temp;
    if (!temp.open()) throw std::runtime_error("fake update server: no temporary file");
    const QByteArray zip_path = temp.fileName().toLocal8Bit();
    temp.close();

    int error = 0;
    zip_t* archive = zip_open(zip_path.constData(), ZIP_TRUNCATE | ZIP_CREATE, &error);
    if (!archive) throw std::runtime_error("fake update server: zip_open failed");
    // libzip reads the sources when the archive is closed, so the bytes must live until then.
    std::vector<QByteArray> keep;
    auto add = [&](const QString& name, const QByteArray& bytes) {
        keep.push_back(bytes);
        // The final 0 leaves ownership of the buffer with the caller, so libzip does not free it.
        zip_source_t* source = zip_source_buffer(archive, keep.back().constData(),
                                                 zip_uint64_t(keep.back().size()), 0);
        if (!source ||
            zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // libzip takes over the source only when zip_file_add succeeds, so after a failure it
            // must be freed here.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("fake update server: cannot add " + name.toStdString());
        }
    };
    // Two payload files need three slots, one of them for the manifest; the vector then never
    // reallocates while libzip holds pointers to the bytes.
    keep.reserve(size_t(files.size()) + 1);
    add(QStringLiteral("manifest.json"), json::dump_pretty(manifest));
    for (auto it = files.begin(); it != files.end(); ++it) add(it.key(), it.value());
    if (zip_close(archive) != 0) {
        zip_discard(archive);
        throw std::runtime_error("fake update server: zip_close failed");
    }
    QFile out(temp.fileName());
    if (!out.open(QIODevice::ReadOnly)) throw std::runtime_error("fake update server: reread");
    return out.readAll();
}

}  // namespace chenglan::sim
