// The proxy manager with real parts: proxies added through its editor as an operator pastes
// them, then tested through tinyproxy with Basic credentials and through dante's SOCKS5 with a
// username and password, each with a real headless Chromium, against the fake echo,
// geolocation and creator services; and a proxy on a port where nothing listens.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <atomic>

#include "app/proxy_manager_dialog.h"
#include "proxy_chain.h"
#include "proxy_editor_driver.h"
#include "services/proxies/proxy_bridge.h"
#include "services/proxy_testing/proxy_test.h"
#include "window_fixture.h"

namespace chenglan {
namespace {

using testing::pump_until;
using testing::WindowInstallation;

const QString kUser = QStringLiteral("buyer");
const QString kSecret = QStringLiteral("Tiny-Secret-Pass-913");
const QString kPublicIp = QStringLiteral("198.51.100.10");
const QString kExitIp = QStringLiteral("203.0.113.45");
const QString kDanteExitIp = QStringLiteral("203.0.113.88");
const QString kTesting = QStringLiteral("检测中…");

// This machine's name when it resolves to 127.0.0.1: Chrome sends it through its proxy (it
// bypasses only "localhost" and loopback addresses), and dante can resolve it. Else "".
QString loopback_host_name() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return QString();
    const QString text = QString::fromLocal8Bit(name);
    if (text.isEmpty() || text == QLatin1String("localhost") ||
        text.endsWith(QLatin1String(".localhost"))) {
        return QString();
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0) return QString();
    bool loopback = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        loopback = loopback || ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    freeaddrinfo(found);
    return loopback ? text : QString();
}

QString peer_address(int fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return QString();
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return QString::fromLatin1(text);
}

class ProxyManagerWithRealProxies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { chain_ = new testing::ProxyChain(kUser, kSecret); }
    static void TearDownTestSuite() {
        delete chain_;
        chain_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(chain_->problem.isEmpty()) << chain_->problem.toStdString();
        qunsetenv("CHENGLAN_CHROME");
        sim::FakeVendorServices& v = vendor();
        v.set_public_ip(kPublicIp);
        v.set_exit_ip(kExitIp);
        sim::VendorReply home = sim::VendorReply::text(
            200, "<html><head><title>SIM CREATOR</title></head><body>home</body></html>");
        home.content_type = "text/html";
        v.set_creator(home);
        v.set_geo([](const QString& ip) {
            if (ip != kExitIp) return sim::VendorReply::json({{"success", false}});
            return sim::VendorReply::json({{"success", true},
                                           {"country", "China"},
                                           {"region", "Chongqing Shi"},
                                           {"city", "Yuzhong"}});
        });
        v.clear_requests();
        v.export_environment();
        install = std::make_unique<WindowInstallation>();
        store().settings().set_proxy_service_config(true, v.direct_origin());
        service = std::make_unique<ProxyTestService>(store(), bridges);
        dialogs::script_begin();
    }
    void TearDown() override {
        dialogs::script_end();
        service.reset();
        bridges.close();
    }

    static sim::FakeVendorServices& vendor() { return chain_->vendor; }
    JsonStore& store() { return *install->store; }

    // Adds a proxy through the manager's editor, as pasted.
    void paste(ProxyManagerDialog& manager, const QString& line, const QString& name = QString()) {
        testing::with_proxy_editor(
            manager, [&] { manager.add_button()->click(); },
            [&](ProxyEditorDialog& editor) {
                editor.address_field()->setText(line);
                editor.name_field()->setText(name);
                editor.save_button()->click();
            });
    }

    ProxyEndpoint stored(int row) const {
        return install->store->account_book().proxies().value(row);
    }

    static QString passed_text(const ProxyEndpoint& p, const QString& region) {
        return QStringLiteral("本机公网IP：") + kPublicIp + QStringLiteral("\n实际出口IP：") +
               p.last_ip + QStringLiteral("\n识别地区：") + region +
               QStringLiteral("\n连接耗时：%1 ms").arg(p.latency_ms) +
               QStringLiteral(
                   "\n有效期：接口未返回\n白名单、小红书创作服务平台、真实 Chrome "
                   "出口：全部通过");
    }

    static testing::ProxyChain* chain_;
    std::unique_ptr<WindowInstallation> install;
    ProxyBridgeRegistry bridges;
    std::unique_ptr<ProxyTestService> service;
};
testing::ProxyChain* ProxyManagerWithRealProxies::chain_ = nullptr;

TEST_F(ProxyManagerWithRealProxies, TinyproxyPassesWhileADeadPortFails) {
    ProxyManagerDialog manager(*service, store());
    paste(manager,
          QStringLiteral("http://%1:%2@127.0.0.1:%3").arg(kUser, kSecret).arg(chain_->tiny_port),
          QStringLiteral("重庆线路"));
    const int dead_port = testing::free_loopback_port();
    paste(manager, QStringLiteral("http://127.0.0.1:%1").arg(dead_port));
    QTableWidget* table = manager.table();
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(1, ProxyManagerDialog::NAME)->text(),
              QStringLiteral("127.0.0.1:%1").arg(dead_port));

    // Both run at once, each shown in its row.
    manager.test_button(0)->click();
    manager.test_button(1)->click();
    for (int row : {0, 1}) {
        EXPECT_EQ(table->item(row, ProxyManagerDialog::STATUS)->text(), kTesting);
        EXPECT_FALSE(manager.test_button(row)->isEnabled());
    }
    ASSERT_TRUE(pump_until([&] { return !manager.tests_running(); }, 150000));

    const ProxyEndpoint tiny = stored(0);
    EXPECT_EQ(tiny.status, QStringLiteral("连接正常")) << tiny.status_detail.toStdString();
    const auto passed = WindowInstallation::shown_titled(QStringLiteral("代理检测通过"));
    ASSERT_EQ(passed.size(), 1);
    EXPECT_EQ(passed[0].kind, QStringLiteral("information"));
    EXPECT_EQ(passed[0].text, passed_text(tiny, QStringLiteral("重庆 · 渝中")));
    EXPECT_EQ(tiny.last_ip, kExitIp);
    EXPECT_EQ(table->item(0, ProxyManagerDialog::EXIT_IP)->text(), kExitIp);
    EXPECT_EQ(table->item(0, ProxyManagerDialog::REGION)->text(), QStringLiteral("重庆 · 渝中"));
    EXPECT_EQ(table->item(0, ProxyManagerDialog::STATUS)->text(),
              QStringLiteral("正常 · ") + kExitIp);
    EXPECT_NE(table->item(0, ProxyManagerDialog::CHECKED)->text(), QStringLiteral("—"));
    int proxied_echoes = 0;
    for (const auto& q : vendor().requests(QStringLiteral("/ip64"))) {
        if (q.host.startsWith(QStringLiteral("echo.sim.test"))) ++proxied_echoes;
    }
    EXPECT_GE(proxied_echoes, 2) << "the HTTP client and Chrome, both through the chain";

    const QString refused =
        QStringLiteral("代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    const auto failed = WindowInstallation::shown_titled(QStringLiteral("代理检测失败"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_EQ(failed[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(failed[0].text, refused);
    QTableWidgetItem* status = table->item(1, ProxyManagerDialog::STATUS);
    EXPECT_EQ(status->text(), QStringLiteral("检测失败"));
    EXPECT_EQ(status->toolTip(), refused);
    EXPECT_EQ(status->foreground().color(), QColor(QStringLiteral("#e6534d")));
    EXPECT_TRUE(manager.test_button(1)->isEnabled());

    EXPECT_FALSE(testing::read_file(install->paths.config_file()).contains(kSecret.toUtf8()));
}

TEST_F(ProxyManagerWithRealProxies, DanteSocks5WithUsernameAndPasswordPasses) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "dante's username method needs a local user; creating it needs root";
    }
    const QString host = loopback_host_name();
    if (host.isEmpty()) {
        GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1, so no name leads "
                        "Chrome through the SOCKS5 proxy to a local echo";
    }
    const QString user_ready = testing::DanteProxy::ensure_user();
    ASSERT_TRUE(user_ready.isEmpty()) << user_ready.toStdString();
    testing::TempDir dir;
    testing::DanteProxy dante;
    // dante connects onward from 127.0.0.2, which tells its connections from direct ones.
    const QString started = dante.start(dir.path(), QStringLiteral("127.0.0.2"));
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();

    // The public address is read from the same echo directly, the exit address through dante.
    std::atomic<int> via_dante{0};
    testing::LoopbackServer echo([&](int fd) {
        testing::recv_head(fd);
        const bool proxied = peer_address(fd) == QLatin1String("127.0.0.2");
        if (proxied) ++via_dante;
        const QByteArray body =
            "{\"ip\":\"" + (proxied ? kDanteExitIp : kPublicIp).toLatin1() + "\"}";
        testing::send_all(fd,
                          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                              QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" +
                              body);
    });
    qputenv("CHENGLAN_IP_ECHO_URL",
            QStringLiteral("http://%1:%2/ip64").arg(host).arg(echo.port()).toUtf8());
    qputenv("CHENGLAN_XHS_CREATOR_ORIGIN",
            QStringLiteral("http://%1:%2").arg(host).arg(vendor().port()).toUtf8());

    ProxyManagerDialog manager(*service, store());
    paste(manager, QStringLiteral("socks5://%1:%2@127.0.0.1:%3")
                       .arg(testing::DanteProxy::user(), testing::DanteProxy::password())
                       .arg(dante.port()));
    ASSERT_EQ(manager.table()->rowCount(), 1);
    EXPECT_EQ(manager.table()->item(0, ProxyManagerDialog::PROTOCOL)->text(),
              QStringLiteral("SOCKS5"));
    manager.test_button(0)->click();
    ASSERT_TRUE(pump_until([&] { return !manager.tests_running(); }, 120000));

    const ProxyEndpoint p = stored(0);
    EXPECT_EQ(p.status, QStringLiteral("连接正常")) << p.status_detail.toStdString();
    const auto passed = WindowInstallation::shown_titled(QStringLiteral("代理检测通过"));
    ASSERT_EQ(passed.size(), 1)
        << (dialogs::shown().isEmpty() ? QString() : dialogs::shown().last().text).toStdString();
    EXPECT_EQ(p.last_ip, kDanteExitIp);
    // No location is known for that address.
    EXPECT_EQ(passed[0].text, passed_text(p, QStringLiteral("未识别")));
    EXPECT_GE(via_dante.load(), 2) << "the HTTP client and Chrome, both through dante";
    EXPECT_EQ(manager.table()->item(0, ProxyManagerDialog::STATUS)->text(),
              QStringLiteral("正常 · ") + kDanteExitIp);
}

}  // namespace
}  // namespace chenglan
