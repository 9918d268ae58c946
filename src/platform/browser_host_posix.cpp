/*
 * Answers questions about Chrome and loopback TCP ports on POSIX systems from kernel data rather
 * than by running helper programs. A port is probed with a real connect, while its listeners are
 * found by taking socket inodes from the kernel's table and searching each process's descriptors
 * for them. The owner of a connection is asked of netlink first, with the text tables under /proc
 * as the fallback, and the own-user check compares that answer with our effective uid. The
 * functions share no state, so they need no set order of calls.
 */
#include "platform/browser_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#endif
#include <QDir>
#include <QFile>
#include <QSet>
#include <cerrno>

#include "platform/chrome_search.h"
#include "product/origins.h"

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
    // Checked before the cast to quint16, which would wrap 65536 to port 0 and probe something
    // else.
    if (port <= 0 || port > 65535) return false;
    // Non-blocking, so connect() returns at once and the poll below bounds the wait.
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
        // POLLOUT reports that the attempt has finished, not that it worked: a refused connection
        // wakes the poll too. SO_ERROR tells the two apart, and rc 0 is a time-out.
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
    // Four upper-case hex digits, as the table prints ports: 9222 becomes "2406" and 80 becomes
    // "0050".
    const QByteArray port_hex = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    // Read whole: a /proc file reports size 0, so QFile's end-of-file checks cannot be trusted.
    QList<QByteArray> lines = table.readAll().split('\n');
    if (!lines.isEmpty()) lines.removeFirst();  // header
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.simplified().split(' ');
        // Once the padding is collapsed, field 1 is the local address, 3 the state and 9 the
        // inode. The size check also drops the empty piece after the last newline.
        if (f.size() < 10 || f[3] != "0A") continue;  // 0A: LISTEN
        const QList<QByteArray> local = f[1].split(':');
        if (local.size() != 2 || local[1] != port_hex) continue;
        if (local[0] != loopback && local[0] != "00000000") continue;
        out.insert(f[9]);
    }
    return out;
}

}  // namespace

// Joins two views of the kernel: the table gives inodes but no pids, and the links in
// /proc/<pid>/fd lead from pids to inodes. Processes whose fd directory we may not read add
// nothing. Several pids can come back, since a forked child may share its parent's listening
// socket.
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
        // Socket links point at no real path, so QDir treats them as broken links and lists them
        // only with QDir::System.
        const QStringList names =
            QDir(QString::fromLatin1(dir))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            char buffer[128];
            // readlink() writes no terminating zero, so the text is built from the returned
            // length.
            const ssize_t n =
                ::readlink((dir + name.toLatin1()).constData(), buffer, sizeof buffer - 1);
            if (n <= 0) continue;
            const QByteArray target(buffer, int(n));
            if (!target.startsWith("socket:[") || !target.endsWith(']')) continue;
            // "socket:[12345]" has 14 characters: skipping the 8 of the prefix and taking 14 - 9 =
            // 5 leaves "12345".
            const QByteArray inode = target.mid(8, target.size() - 9);
            if (inodes.contains(inode)) {
                out.append(pid);
                // One match is enough; going on could list the same pid twice.
                break;
            }
        }
    }
    return out;
}

namespace {

#ifdef __linux__
// One exact lookup in the kernel's socket table through sock_diag: the socket whose own end is
// 127.0.0.1:peer_port and whose far end is 127.0.0.1:local_port. An IPv6 socket connected to
// ::ffff:127.0.0.1 is found through the mapped address. -2 when netlink itself is unavailable.
qint64 diag_uid(int family, int peer_port, int local_port) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -2;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body.sdiag_family = quint8(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    // A loopback connection has two sockets, one per end. The peer's own end has peer_port as its
    // source; with the ports swapped the lookup would find our socket and report our own uid.
    request.body.id.idiag_sport = htons(quint16(peer_port));
    request.body.id.idiag_dport = htons(quint16(local_port));
    // No cookie is known, so the socket is matched by addresses and ports alone.
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (family == AF_INET) {
        request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
        request.body.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
    } else {
        // Words 0 and 1 stay zero from the initialiser; words 2 and 3 complete ::ffff:127.0.0.1.
        request.body.id.idiag_src[2] = request.body.id.idiag_dst[2] = htonl(0xffff);
        request.body.id.idiag_src[3] = request.body.id.idiag_dst[3] = htonl(INADDR_LOOPBACK);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // From here a failed receive or an error reply leaves -1, "not found", while a failed send
    // still gives -2.
    qint64 uid = -1;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != ssize_t(sizeof request)) {
        ::close(fd);
        return -2;
    }
    // Aligned because the bytes are read in place as an nlmsghdr.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n;
    do {
        n = ::recv(fd, buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, quint32(n));
         h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // NLMSG_ERROR: no such socket
        // A reply too short to hold the whole inet_diag_msg is not read.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
        break;
    }
    ::close(fd);
    return uid;
}
#endif

// The same row read from the text tables, for a kernel without sock_diag.
qint64 table_uid(const QString& path, const QByteArray& loopback, int peer_port, int local_port) {
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly)) return -1;
    const QByteArray local =
        loopback + ':' + QByteArray::number(peer_port, 16).toUpper().rightJustified(4, '0');
    const QByteArray remote =
        loopback + ':' + QByteArray::number(local_port, 16).toUpper().rightJustified(4, '0');
    const QList<QByteArray> lines = table.readAll().split('\n');
    // Starts at 1 to pass over the header line.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // The peer's end is the local column here, as in diag_uid(). Eight fields are needed to
        // reach the uid in field 7.
        if (f.size() < 8 || f[1] != local || f[2] != remote) continue;
        bool ok = false;
        const qint64 uid = f[7].toLongLong(&ok);
        return ok ? uid : -1;
    }
    return -1;
}

}  // namespace

qint64 loopback_peer_uid(int peer_port, int local_port) {
    if (peer_port <= 0 || peer_port > 65535 || local_port <= 0 || local_port > 65535) return -1;
#ifdef __linux__
    const qint64 v4 = diag_uid(AF_INET, peer_port, local_port);
    if (v4 >= 0) return v4;
    // -1 means netlink answered but knows no such IPv4 socket, so the mapped IPv6 form is tried.
    // -2 goes straight to the text tables.
    if (v4 == -1) {
        const qint64 v6 = diag_uid(AF_INET6, peer_port, local_port);
        // An IPv6 answer is final even when it is -1; the tables are read only if netlink failed.
        if (v6 != -2) return v6;
    }
#endif
    const QByteArray v4_loopback =
        QByteArray::number(quint32(htonl(INADDR_LOOPBACK)), 16).toUpper().rightJustified(8, '0');
    const qint64 uid =
        table_uid(QStringLiteral("/proc/net/tcp"), v4_loopback, peer_port, local_port);
    if (uid >= 0) return uid;
    // ::ffff:127.0.0.1 as the kernel prints it: four words, each in host order.
    return table_uid(QStringLiteral("/proc/net/tcp6"), "0000000000000000FFFF0000" + v4_loopback,
                     peer_port, local_port);
}

bool loopback_peer_is_own_user(int peer_port, int local_port) {
    const qint64 uid = loopback_peer_uid(peer_port, local_port);
    // The sign test keeps an unknown owner, -1, from counting as a match. With an effective uid of
    // 1000, only a peer uid of 1000 gives true.
    return uid >= 0 && uid == qint64(::geteuid());
}

}  // namespace chenglan::browser_host
