// HttpClient against servers started here on 127.0.0.1.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <mutex>

#include "local_server.h"
#include "net/http_client.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::LocalServer;
using chenglan::testing::TempDir;

namespace {

constexpr size_t kBigSize = 2 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;

char big_byte(size_t i) {
    return char('a' + (i * 7 + i / 13) % 26);
}

QByteArray big_body() {
    QByteArray b(int(kBigSize), '\0');
    for (size_t i = 0; i < kBigSize; ++i) b[int(i)] = big_byte(i);
    return b;
}

// Sets environment variables for one scope and puts the old values back.
class EnvGuard {
  public:
    void set(const char* name, const QByteArray& value) {
        if (!saved_.count(name))
            saved_[name] = qEnvironmentVariableIsSet(name)
                               ? std::optional<QByteArray>(qgetenv(name))
                               : std::nullopt;
        qputenv(name, value);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                qputenv(name.c_str(), *value);
            } else {
                qunsetenv(name.c_str());
            }
        }
    }

  private:
    std::map<std::string, std::optional<QByteArray>> saved_;
};

class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<LocalServer>([](httplib::Server& s, LocalServer& self) {
            s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
                Json out = Json::object();
                out["method"] = req.method;
                out["content_type"] = req.get_header_value("Content-Type");
                out["token"] = req.get_header_value("X-Token");
                out["body"] = Json::parse(req.body);
                res.set_content(out.dump(), "application/json");
            });
            s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
                res.status = std::stoi(req.matches[1]);
                if (res.status != 204) res.set_content("status page", "text/plain");
            });
            s.Get("/slow", [&self](const httplib::Request&, httplib::Response& res) {
                self.nap(3000);
                res.set_content("late", "text/plain");
            });
            // Ten chunks 150 ms apart: never idle for long, but 1.5 s in all.
            s.Get("/trickle", [&self](const httplib::Request&, httplib::Response& res) {
                res.set_chunked_content_provider("text/plain",
                                                 [&self](size_t offset, httplib::DataSink& sink) {
                                                     if (offset >= 10 || !self.nap(150)) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     sink.write("x", 1);
                                                     return true;
                                                 });
            });
            s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
                res.set_redirect("/final", 302);
            });
            s.Get("/final", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("final", "text/plain");
            });
            s.Get("/big", [&self](const httplib::Request&, httplib::Response& res) {
                res.set_content_provider(
                    kBigSize, "application/octet-stream",
                    [&self](size_t offset, size_t length, httplib::DataSink& sink) {
                        std::string chunk(std::min(kChunk, length), '\0');
                        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = big_byte(offset + i);
                        if (!self.nap(5)) return false;
                        sink.write(chunk.data(), chunk.size());
                        return true;
                    });
            });
        });
    }
    static void TearDownTestSuite() { server_.reset(); }

    static QString url(const char* path) { return server_->url(QString::fromUtf8(path)); }

    static inline std::unique_ptr<LocalServer> server_;
};

TEST_F(HttpClientTest, PostsJsonWithHeadersAndReadsTheReply) {
    HttpClient http;
    HttpOptions options;
    options.headers = {{QStringLiteral("X-Token"), QStringLiteral("令牌-1")}};
    const Json body = {{"名字", "澄岚"}, {"n", Json::array({1, 2})}};
    const HttpResponse r = http.post_json(url("/echo"), body, options);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    const Json echo = r.json();
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["content_type"], "application/json; charset=utf-8");
    EXPECT_EQ(echo["token"], "令牌-1");
    EXPECT_EQ(echo["body"], body);
    EXPECT_EQ(r.url, url("/echo"));
}

TEST_F(HttpClientTest, StatusesAreReturnedUnlessAskedToFail) {
    HttpClient http;
    for (int status : {200, 204, 404, 500}) {
        SCOPED_TRACE(status);
        const QString u = url("/status/") + QString::number(status);
        EXPECT_EQ(http.get(u).status, status);
        HttpOptions strict;
        strict.fail_on_error_status = true;
        if (status < 400) {
            EXPECT_EQ(http.get(u, strict).status, status);
        } else {
            try {
                http.get(u, strict);
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                EXPECT_EQ(e.status(), status);
            }
        }
    }
}

TEST_F(HttpClientTest, ASilentServerIsAReadTimeout) {
    HttpClient http;
    HttpOptions options;
    options.read_timeout_ms = 500;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(http.get(url("/slow"), options), HttpTimeout);
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_LT(timer.elapsed(), 1500);
}

TEST_F(HttpClientTest, TheReadTimeoutCountsSilenceNotTheWholeReply) {
    HttpClient http;
    HttpOptions options;
    options.read_timeout_ms = 600;
    const HttpResponse r = http.get(url("/trickle"), options);
    EXPECT_EQ(r.body, QByteArray(10, 'x'));

    options.total_timeout_ms = 500;
    QElapsedTimer timer;
    timer.start();
    EXPECT_THROW(http.get(url("/trickle"), options), HttpTimeout);
    EXPECT_LT(timer.elapsed(), 1200);
}

TEST_F(HttpClientTest, ARefusedConnectionIsAnErrorNotATimeout) {
    HttpClient http;
    const QString dead =
        QStringLiteral("http://127.0.0.1:%1/").arg(chenglan::testing::free_loopback_port());
    QElapsedTimer timer;
    timer.start();
    try {
        http.get(dead);
        ADD_FAILURE() << "no error";
    } catch (const HttpTimeout&) {
        ADD_FAILURE() << "reported as a time-out";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.curl_code(), CURLE_COULDNT_CONNECT);
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("网络请求失败："))) << e.what();
    }
    EXPECT_LT(timer.elapsed(), 1000);
}

// A lookup that does not end, as on a machine whose DNS server never answers: the connect
// time-out still holds, and a stop (the window closing) still ends the request at once.
TEST(HttpClientResolver, AHangingLookupKeepsTheTimeOutAndTheStop) {
    const QString stalled = QStringLiteral("http://api.stall.test:9/");
    QElapsedTimer timer;
    timer.start();
    {
        HttpClient http;
        HttpOptions options;
        options.connect_timeout_ms = 1000;
        EXPECT_THROW(http.get(stalled, options), HttpTimeout);
    }
    EXPECT_LT(timer.elapsed(), 3000);

    QString outcome;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        HttpClient http;
        HttpOptions options;
        options.connect_timeout_ms = 30000;
        try {
            http.get(stalled, options);
            outcome = QStringLiteral("answered");
        } catch (const Error& e) {
            outcome = e.message();
        }
    }));
    thread->start();
    QThread::msleep(300);
    timer.restart();
    thread->requestInterruption();
    ASSERT_TRUE(thread->wait(5000));
    EXPECT_LT(timer.elapsed(), 1000);
    EXPECT_EQ(outcome, QStringLiteral("请求已中止"));
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
    HttpClient http;
    const HttpResponse stay = http.get(url("/redirect"));
    EXPECT_EQ(stay.status, 302);
    EXPECT_EQ(stay.header("Location"), "/final");

    HttpOptions follow;
    follow.follow_redirects = true;
    const HttpResponse moved = http.get(url("/redirect"), follow);
    EXPECT_EQ(moved.status, 200);
    EXPECT_EQ(moved.body, "final");
    EXPECT_EQ(moved.url, url("/final"));
}

TEST_F(HttpClientTest, DownloadsStreamToAFileAndCanBeCancelled) {
    TempDir dir;
    HttpClient http;
    const QString whole = dir.file(QStringLiteral("whole.bin"));
    qint64 reported_total = 0;
    const HttpResponse r = http.download(url("/big"), whole, [&](qint64, qint64 total) {
        reported_total = total;
        return false;
    });
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.isEmpty());
    EXPECT_EQ(reported_total, qint64(kBigSize));
    EXPECT_TRUE(chenglan::testing::read_file(whole) == big_body());

    const QString part = dir.file(QStringLiteral("part.bin"));
    EXPECT_THROW(http.download(url("/big"), part,
                               [](qint64 received, qint64) { return received >= 256 * 1024; }),
                 HttpCancelled);
    // The partial file stays for the caller to keep or remove.
    const qint64 size = QFileInfo(part).size();
    EXPECT_GE(size, 256 * 1024);
    EXPECT_LT(size, qint64(kBigSize));
    EXPECT_TRUE(chenglan::testing::read_file(part) == big_body().left(int(size)));

    // The same client goes on working after a cancelled transfer.
    EXPECT_EQ(http.get(url("/final")).body, "final");
}

TEST_F(HttpClientTest, ADownloadThatIsNotOkWritesNothing) {
    TempDir dir;
    HttpClient http;
    const QString target = dir.file(QStringLiteral("page.html"));
    try {
        http.download(url("/status/404"), target);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.status(), 404);
    }
    EXPECT_FALSE(QFileInfo::exists(target));

    const QString empty = dir.file(QStringLiteral("empty.txt"));
    EXPECT_EQ(http.download(url("/status/204"), empty).status, 204);
    EXPECT_TRUE(QFileInfo::exists(empty));
    EXPECT_EQ(QFileInfo(empty).size(), 0);
}

TEST_F(HttpClientTest, TheEnvironmentsProxyIsNeverUsed) {
    const QByteArray dead =
        QStringLiteral("http://127.0.0.1:%1").arg(chenglan::testing::free_loopback_port()).toUtf8();
    EnvGuard env;
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        env.set(name, dead);
    }
    env.set("no_proxy", "");
    env.set("NO_PROXY", "");
    HttpClient http;
    EXPECT_EQ(http.get(url("/final")).body, "final");
}

TEST(HttpClientProxy, RequestsGoThroughTheGivenProxyWithItsCredentials) {
    std::mutex mutex;
    std::string seen_target;
    std::string seen_auth;
    LocalServer proxy([&](httplib::Server& s, LocalServer&) {
        s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex);
            seen_target = req.target;
            seen_auth = req.get_header_value("Proxy-Authorization");
            res.set_content("via proxy", "text/plain");
        });
    });
    HttpProxy route{proxy.url(QString()), QStringLiteral("用户"), QStringLiteral("p@ss:w rd")};
    HttpClient http(route);
    // A name only the proxy "resolves": a direct attempt could not reach it.
    const HttpResponse r = http.get(QStringLiteral("http://origin.sim.test/hello?x=1"));
    EXPECT_EQ(r.body, "via proxy");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen_target, "http://origin.sim.test/hello?x=1");
    EXPECT_EQ(seen_auth, "Basic " + QByteArray("用户:p@ss:w rd").toBase64().toStdString());
}

TEST(HttpClientProxy, ProxyAddressesAreChecked) {
    for (const char* bad : {"ftp://127.0.0.1:21", "127.0.0.1:8080", "http://", "socks5h://",
                            "http://127.0.0.1:8080/path", "garbage"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(HttpClient(HttpProxy{QString::fromUtf8(bad), {}, {}}), Error);
    }
    for (const char* good : {"http://127.0.0.1:8080", "socks5h://127.0.0.1:1080",
                             "socks5://user:pw@127.0.0.1:1080", "https://proxy.sim.test:443/"}) {
        SCOPED_TRACE(good);
        EXPECT_NO_THROW(HttpClient(HttpProxy{QString::fromUtf8(good), {}, {}}));
    }
    // Credentials never show in the message about a bad address.
    try {
        HttpClient(HttpProxy{QStringLiteral("ftp://user:secret@127.0.0.1:21"), {}, {}});
    } catch (const Error& e) {
        EXPECT_FALSE(e.message().contains(QStringLiteral("secret"))) << e.what();
    }
}

TEST(HttpClientSafety, RefusesHeaderInjectionAndOtherSchemes) {
    HttpClient http;
    HttpOptions options;
    options.headers = {{QStringLiteral("X-A"), QStringLiteral("1\r\nX-Injected: 2")}};
    EXPECT_THROW(http.get(QStringLiteral("http://127.0.0.1:1/"), options), HttpError);
    for (const char* u : {"file:///etc/hostname", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
        SCOPED_TRACE(u);
        try {
            http.get(QString::fromUtf8(u));
            ADD_FAILURE() << "fetched";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curl_code(), CURLE_UNSUPPORTED_PROTOCOL);
        }
    }
}

// TLS: verification is always on, and CHENGLAN_CA_BUNDLE adds a CA without dropping the system's.
TEST(HttpClientTls, VerifiesPeersAndTrustsTheExtraCaBundle) {
    TempDir dir;
    const QString cert = dir.file(QStringLiteral("cert.pem"));
    const QString key = dir.file(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                   QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                   QStringLiteral("-keyout"), key, QStringLiteral("-out"), cert});
    ASSERT_TRUE(openssl.waitForFinished(30000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().toStdString();

    LocalServer server(
        [](httplib::Server& s, LocalServer&) {
            s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("secure", "text/plain");
            });
        },
        cert, key);
    EnvGuard env;
    env.set("CHENGLAN_CA_BUNDLE", "");
    {
        HttpClient http;
        try {
            http.get(server.url(QStringLiteral("/hello")));
            ADD_FAILURE() << "an unknown certificate was accepted";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curl_code(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
        }
    }
    env.set("CHENGLAN_CA_BUNDLE", cert.toLocal8Bit());
    HttpClient http;
    EXPECT_EQ(http.get(server.url(QStringLiteral("/hello"))).body, "secure");

    env.set("CHENGLAN_CA_BUNDLE", dir.file(QStringLiteral("missing.pem")).toLocal8Bit());
    EXPECT_THROW(http.get(server.url(QStringLiteral("/hello"))), HttpError);
}

}  // namespace
