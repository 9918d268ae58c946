/*
 * Plays the plain HTTP services a client talks to, and the proxy through which some of them are
 * reached. Each request to FakeVendorServices is turned into a record, which answer() stores and
 * matches to a reply under one mutex; the delay and the sending happen after the lock is released.
 * SimUpstreamProxy handles each connection in handle(), which checks credentials, connects names
 * under ".sim.test" to the loopback port they carry and then relays bytes with pump(). It passes
 * the Host header on, and from that header answer() tells proxied requests from direct ones.
 */
#include "fake_vendor_services.h"

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "loopback.h"

namespace chenglan::sim {

VendorReply VendorReply::json(const Json& body, int status) {
    VendorReply r;
    r.status = status;
    r.body = json::dump_compact(body);
    return r;
}

VendorReply VendorReply::text(int status, const QByteArray& body) {
    VendorReply r;
    r.status = status;
    r.body = body;
    r.content_type = "text/plain";
    return r;
}

FakeVendorServices::FakeVendorServices() : server_(std::make_unique<httplib::Server>()) {
    creator_ = VendorReply::text(200, "<html><body>creator home</body></html>");
    creator_.content_type = "text/html";
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        VendorRequest rec;
        rec.method = QString::fromStdString(req.method);
        rec.path = QString::fromStdString(req.path);
        rec.host = QString::fromStdString(req.get_header_value("Host"));
        rec.body = QByteArray::fromStdString(req.body);
        // Parsing with exceptions switched off yields a discarded value for a body that is not
        // JSON, including an empty one; it is stored as null.
        rec.json = Json::parse(req.body, nullptr, false);
        if (rec.json.is_discarded()) rec.json = nullptr;
        const VendorReply reply = answer(rec);
        // Small steps, so a stopping server does not wait out a slow reply.
        for (int waited = 0; waited < reply.delay_ms && !stopping_; waited += 10) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), reply.content_type.toStdString());
    };
    server_->Get(R"(.*)", handler);
    server_->Post(R"(.*)", handler);
    // The port is taken before the listening thread starts, so the origins can be built as soon as
    // the constructor returns. The loop below waits for the server for about one second at most,
    // 500 steps of 2 ms.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

FakeVendorServices::~FakeVendorServices() {
    // Set before stop() so that handlers waiting out a delay leave their loops early.
    stopping_ = true;
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

QString FakeVendorServices::direct_origin() const {
    return QStringLiteral("http://127.0.0.1:") + QString::number(port_);
}

QString FakeVendorServices::sim_origin(const QString& name) const {
    return QStringLiteral("http://") + name + QStringLiteral(".sim.test:") + QString::number(port_);
}

// Changes the environment of the whole process, so call it before the code under test reads these
// variables. The "{ip}" in the geolocation address is left as it stands; answer() expects the
// address itself in that place.
void FakeVendorServices::export_environment() const {
    qputenv("CHENGLAN_IP_ECHO_URL",
            (sim_origin(QStringLiteral("echo")) + QStringLiteral("/ip64?format=json")).toUtf8());
    qputenv("CHENGLAN_IP_ECHO_V4_URL",
            (direct_origin() + QStringLiteral("/ip4?format=json")).toUtf8());
    qputenv("CHENGLAN_IP_GEO_URL",
            (direct_origin() + QStringLiteral("/geo/{ip}?lang=zh")).toUtf8());
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN", sim_origin(QStringLiteral("creator")).toUtf8());
}

void FakeVendorServices::set_public_ip(const QString& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    public_ip_ = ip;
}

void FakeVendorServices::set_exit_ip(const QString& ip) {
    std::lock_guard<std::mutex> lock(mutex_);
    exit_ip_ = ip;
}

// The function runs inside answer() with mutex_ held, so it must not call back into this object:
// the mutex is not recursive and the call would deadlock. The same holds for set_geo(). An empty
// function brings back the built-in answer.
void FakeVendorServices::set_proxied_echo(std::function<VendorReply()> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxied_echo_ = std::move(reply);
}

void FakeVendorServices::set_geo(std::function<VendorReply(const QString&)> reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    geo_ = std::move(reply);
}

void FakeVendorServices::set_creator(VendorReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    creator_ = std::move(reply);
}

void FakeVendorServices::script_authorization(const std::vector<VendorReply>& replies) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces replies left over from an earlier script instead of adding to them.
    authorization_.assign(replies.begin(), replies.end());
}

std::vector<VendorRequest> FakeVendorServices::requests(const QString& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<VendorRequest> out;
    for (const VendorRequest& r : requests_) {
        if (r.path.startsWith(prefix)) out.push_back(r);
    }
    return out;
}

void FakeVendorServices::clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

VendorReply FakeVendorServices::answer(const VendorRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before a reply is chosen, so requests answered with 404 or 500 show up in
    // requests() as well.
    requests_.push_back(request);
    const bool proxied =
        request.host.section(QLatin1Char(':'), 0, 0).endsWith(QLatin1String(".sim.test"));
    if (request.path == QLatin1String("/ip64") || request.path == QLatin1String("/ip4")) {
        if (proxied && proxied_echo_) return proxied_echo_();
        Json body = Json::object();
        body["ip"] = json::str(proxied ? exit_ip_ : public_ip_);
        return VendorReply::json(body);
    }
    if (request.path.startsWith(QLatin1String("/geo/"))) {
        const QString ip = request.path.mid(5);
        if (geo_) return geo_(ip);
        Json body = Json::object();
        body["success"] = false;
        body["message"] = "unknown";
        return VendorReply::json(body);
    }
    if (request.path == QLatin1String("/new/home")) return creator_;
    if (request.path == QLatin1String("/api/client/whitelist/check")) {
        // Each check uses up one reply, so a test must script as many as it expects requests.
        if (authorization_.empty()) return VendorReply::text(500, "no scripted reply");
        VendorReply r = authorization_.front();
        authorization_.pop_front();
        return r;
    }
    return VendorReply::text(404, "not found");
}

// ---------------------------------------------------------------------------------------------

SimUpstreamProxy::SimUpstreamProxy(const QString& user, const QString& password) {
    // Without a user no credentials are asked for, even if a password is given. User "u" with
    // password "p" expects "Basic dTpw". The value is set before the server exists because
    // handle() reads it without a lock.
    if (!user.isEmpty()) {
        expected_auth_ = "Basic " + (user.toUtf8() + ':' + password.toUtf8()).toBase64();
    }
    server_ = std::make_unique<chenglan::testing::LoopbackServer>([this](int fd) { handle(fd); });
}

SimUpstreamProxy::~SimUpstreamProxy() {
    // The server goes first, while the mutex, list and counter that handle() uses still exist.
    server_.reset();
}

int SimUpstreamProxy::port() const {
    return server_->port();
}

QStringList SimUpstreamProxy::forwarded() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return forwarded_;
}

namespace {

// Relays bytes both ways until one side closes, a call fails or neither side sends for 30 seconds.
// Closing the descriptors is left to the caller.
void pump(int a, int b) {
    char buf[65536];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, 30000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also lead to recv(), which hands over bytes still buffered
            // before it reports the end.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = recv(fds[i].fd, buf, sizeof buf, 0);
            if (got <= 0) return;
            if (!chenglan::testing::send_all(fds[1 - i].fd, buf, std::size_t(got))) return;
        }
    }
}

}  // namespace

void SimUpstreamProxy::handle(int fd) {
    using namespace chenglan::testing;
    const QByteArray head = recv_head(fd);
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty()) return;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() != 3) return;
    const QByteArray method = first[0];
    QByteArray auth;
    QList<QByteArray> kept;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty()) continue;
        const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
        // The credentials are meant for this proxy only, so they are taken out of the headers that
        // go on to the site.
        if (name == "proxy-authorization") {
            auth = line.mid(line.indexOf(':') + 1).trimmed();
        } else if (name != "proxy-connection" && name != "connection") {
            kept << line;
        }
    }
    if (!expected_auth_.isEmpty() && auth != expected_auth_) {
        ++refused_;
        send_all(fd, QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n"
                                "Proxy-Authenticate: Basic realm=\"sim\"\r\n"
                                "Content-Length: 0\r\nConnection: close\r\n\r\n"));
        return;
    }
    QByteArray authority;
    QByteArray path = "/";
    if (method == "CONNECT") {
        authority = first[1];
    } else {
        const QByteArray target = first[1];
        if (!target.startsWith("http://")) return;
        const int slash = target.indexOf('/', 7);
        authority = slash < 0 ? target.mid(7) : target.mid(7, slash - 7);
        if (slash >= 0) path = target.mid(slash);
    }
    const int colon = authority.lastIndexOf(':');
    const QByteArray host = (colon < 0 ? authority : authority.left(colon)).toLower();
    const int port = colon < 0 ? 80 : authority.mid(colon + 1).toInt();
    // "drop.*" ends the connection without a word: a transport failure no status can express.
    if (host.startsWith("drop.")) return;
    // Any name with this suffix leads to loopback, and only its port selects the server. Other
    // names and failed connections both end in the 502 below and count as refused.
    const int upstream = host.endsWith(".sim.test") ? connect_loopback(port) : -1;
    if (upstream < 0) {
        ++refused_;
        send_all(fd, QByteArray("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Added before anything is relayed, so a test that has received the site's reply already
        // finds the entry in forwarded().
        forwarded_ << QString::fromLatin1(authority);
    }
    if (method == "CONNECT") {
        send_all(fd, QByteArray("HTTP/1.1 200 Connection Established\r\n\r\n"));
    } else {
        // One request per connection keeps the tunnel bound to the one target it was opened for.
        // Via, as a proxy adds it, tells the site which requests came this way.
        QByteArray request = method + ' ' + path + ' ' + first[2] + "\r\n";
        for (const QByteArray& line : kept) request += line + "\r\n";
        // The client's own Connection header was dropped above; this one makes the site close
        // after its reply, which ends pump().
        request += "Via: 1.1 sim-upstream\r\nConnection: close\r\n\r\n";
        send_all(upstream, request);
    }
    pump(fd, upstream);
    close_fd(upstream);
}

}  // namespace chenglan::sim
