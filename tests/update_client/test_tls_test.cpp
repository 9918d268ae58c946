// The shared test CA: HTTPS fakes built on it are trusted only through CHENGLAN_CA_BUNDLE.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "net/http_client.h"
#include "test_support/temp_dir.h"
#include "test_tls.h"

namespace chenglan {
namespace {

using sim::TestTls;
using testing::TempDir;

// Changes the CA bundle variable for one scope and puts the earlier state back. The variable
// belongs to the whole process, so without this a test would alter what later tests trust.
class CaBundleEnv {
  public:
    CaBundleEnv()
        : saved_(qgetenv("CHENGLAN_CA_BUNDLE")),
          had_(qEnvironmentVariableIsSet("CHENGLAN_CA_BUNDLE")) {}
    ~CaBundleEnv() {
        if (had_)
            qputenv("CHENGLAN_CA_BUNDLE", saved_);
        else
            qunsetenv("CHENGLAN_CA_BUNDLE");
    }
    void set(const QString& v) { qputenv("CHENGLAN_CA_BUNDLE", v.toLocal8Bit()); }
    void unset() { qunsetenv("CHENGLAN_CA_BUNDLE"); }

  private:
    QByteArray saved_;
    // qgetenv returns an empty array for an unset variable as well as an empty one; this flag
    // tells them apart when restoring.
    bool had_;
};

struct RunningServer {
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    explicit RunningServer(const TestTls& tls) : server(sim::make_ssl_server(tls)) {
        server->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure", "text/plain");
        });
        // Binding before the thread starts makes the port known to the caller at once; 0 lets the
        // system choose a free one.
        port = server->bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server->listen_after_bind(); });
        // Waits at most about a second (500 times 2 ms) for the accept loop to start.
        for (int i = 0; i < 500 && !server->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~RunningServer() {
        // listen_after_bind() blocks its thread until stop(), so joining first would hang.
        server->stop();
        thread.join();
    }
};

TEST(TestTls, ServerIsTrustedOnlyThroughTheCaBundle) {
    TempDir dir;
    const TestTls tls =
        TestTls::create(dir.file(QStringLiteral("tls")), {QStringLiteral("update.sim.test")});
    RunningServer running(tls);
    CaBundleEnv env;

    env.unset();
    {
        // A new client follows each change of the variable, so the result does not hinge on when a
        // client reads it.
        HttpClient http;
        try {
            http.get(QStringLiteral("https://127.0.0.1:%1/hello").arg(running.port));
            ADD_FAILURE() << "the test CA was trusted without the bundle";
        } catch (const HttpError& e) {
            // The exact code separates a rejected certificate from, say, a refused connection.
            EXPECT_EQ(e.curl_code(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
        }
    }

    env.set(tls.ca_file);
    // Both hosts are in the certificate, one as an IP entry and one as a DNS entry.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        HttpClient http;
        const QString url =
            QStringLiteral("https://%1:%2/hello").arg(QLatin1String(host)).arg(running.port);
        EXPECT_EQ(http.get(url).body, "secure") << host;
    }
}

// A second CA made alongside does not vouch for the first one's server.
TEST(TestTls, EachCaVouchesOnlyForItsOwnServer) {
    TempDir dir;
    const TestTls first = TestTls::create(dir.file(QStringLiteral("a")));
    const TestTls second = TestTls::create(dir.file(QStringLiteral("b")));
    RunningServer running(first);
    CaBundleEnv env;
    // Both CAs carry the same subject name, so a match by name is not enough: the signature must
    // fit the key.
    env.set(second.ca_file);
    HttpClient http;
    EXPECT_THROW(http.get(QStringLiteral("https://127.0.0.1:%1/hello").arg(running.port)),
                 HttpError);
}

}  // namespace
}  // namespace chenglan
