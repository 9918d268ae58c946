#pragma once

#include <QString>
#include <QStringList>
#include <memory>

namespace httplib {
class SSLServer;
}

namespace chenglan::sim {

// A CA and a server certificate made at test time (OpenSSL), valid for 127.0.0.1, localhost and
// the extra DNS names given. Files live in `dir`; point CHENGLAN_CA_BUNDLE at ca_file.
//
// An HTTPS fake then takes the pair as an httplib::SSLServer:
//     const TestTls tls = TestTls::create(dir);
//     auto server = make_ssl_server(tls);   // or httplib::SSLServer(cert_file, key_file)
//     server->Get("/x", handler);
//     const int port = server->bind_to_any_port("127.0.0.1");
//     std::thread t([&] { server->listen_after_bind(); });
// Link chenglan_test_tls: it brings PkgConfig::HTTPLIB, whose flags define
// CPPHTTPLIB_OPENSSL_SUPPORT the same way the packaged library was built.
struct TestTls {
    QString ca_file;
    QString cert_file;
    QString key_file;
    static TestTls create(const QString& dir, const QStringList& dns_names = {});
};

// An SSLServer serving the certificate of `tls`; throws std::runtime_error when the files do
// not load.
std::unique_ptr<httplib::SSLServer> make_ssl_server(const TestTls& tls);

}  // namespace chenglan::sim
