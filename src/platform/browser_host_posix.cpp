#include "platform/browser_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QSet>
#include <cerrno>

#include "product/origins.h"
#include "platform/chrome_search.h"

namespace chenglan::browser_host {

QStringList chrome_candidates() {
    PosixChromeSearch search;
    search.override_path = origins::chrome_override();
    search.path_env = qEnvironmentVariable("PATH");
    return posix_chrome_candidates(search);
}

bool running_as_root() {
    return ::geteuid() == 0;
}

bool loopback_port_accepts(int port, int timeout_ms) {
    if (port <= 0 || port > 65535) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool accepted = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        accepted = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, timeout_ms);
        } while (rc < 0 && errno == EINTR);
        int error = 0;
        socklen_t len = sizeof error;
        accepted =
            rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return accepted;
}

namespace {

// Inodes of IPv4 sockets listening on 127.0.0.1:port or 0.0.0.0:port.
QSet<QByteArray> listening_inodes(int port) {
    QSet<QByteArray> out;
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) return out;
    // The table spells the address as the kernel stores it (network order read as a host word).
    const QByteArray loopback =
        QByteArray::number(quint32(htonl(INADDR_LOOPBACK)), 16).toUpper().rightJustified(8, '0');
    const QByteArray port_hex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // Read whole: a /proc file reports size 0, so QFile's end-of-file checks cannot be trusted.
    QList<QByteArray> lines = table.readAll().split('\n');
    if (!lines.isEmpty()) lines.removeFirst();  // header
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
        const QList<QByteArray> local = f[1].split(':');
        if (local.size() != 2 || local[1] != port_hex) continue;
        if (local[0] != loopback && local[0] != "00000000") continue;
        out.insert(f[9]);
    }
    return out;
}

}  // namespace

QList<qint64> loopback_listener_pids(int port) {
    QList<qint64> out;
    const QSet<QByteArray> inodes = listening_inodes(port);
    if (inodes.isEmpty()) return out;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric) continue;
        const QByteArray dir = "/proc/" + QByteArray::number(pid) + "/fd/";
        const QStringList names =
            QDir(QString::fromLatin1(dir))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            char buffer[128];
            const ssize_t n =
                ::readlink((dir + name.toLatin1()).constData(), buffer, sizeof buffer - 1);
            if (n <= 0) continue;
            const QByteArray target(buffer, int(n));
            if (!target.startsWith("socket:[") || !target.endsWith(']')) continue;
            const QByteArray inode = target.mid(8, target.size() - 9);
            if (inodes.contains(inode)) {
                out.append(pid);
                break;
            }
        }
    }
    return out;
}

}  // namespace chenglan::browser_host
