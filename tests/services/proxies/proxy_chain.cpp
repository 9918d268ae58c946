#include "proxy_chain.h"

#include <unistd.h>
#include <QFile>

namespace chenglan::testing {

ProxyChain::ProxyChain(const QString& user, const QString& password, const QByteArray& log_level) {
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.file(QStringLiteral("xdg"))));
    vendor.export_environment();
    tiny_port = free_loopback_port();
    QByteArray conf;
    conf += "Port " + QByteArray::number(tiny_port) + "\n";
    conf += "Listen 127.0.0.1\nTimeout 600\nMaxClients 256\nLogLevel " + log_level + "\n";
    conf += "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    conf += "BasicAuth " + user.toUtf8() + " " + password.toUtf8() + "\n";
    conf += "Upstream http 127.0.0.1:" + QByteArray::number(upstream.port()) + "\n";
    if (geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    write_file(dir.file(QStringLiteral("tinyproxy.conf")), conf);
    if (!tinyproxy.start({QStringLiteral("tinyproxy"), QStringLiteral("-d"), QStringLiteral("-c"),
                          dir.file(QStringLiteral("tinyproxy.conf"))},
                         log_file()) ||
        !wait_for_port(tiny_port)) {
        problem = QStringLiteral("tinyproxy did not start");
    }
}

}  // namespace chenglan::testing
