/*
 * Holds a loopback TCP port, writes runnable scripts, polls for a condition and ends the browsers
 * of test profiles. The listener does all its work in the constructor, so ok() and port() are
 * settled before a test asks. ProfileCleanup acts on destruction and uses wait_until to let the
 * killed processes vanish.
 */
#include "accounts_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include "platform/processes.h"
#include "product/origins.h"
#include "test_support/temp_dir.h"

namespace chenglan::testing {

LoopbackListener::LoopbackListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Like any server: a port whose last connection is in TIME_WAIT is still free to listen on.
    const int yes = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
        if (fd_ >= 0) ::close(fd_);
        // After a failed bind or listen ok() is false, port() stays 0 and the destructor closes
        // nothing.
        fd_ = -1;
        return;
    }
    // For port 0 the kernel chose the number, so it is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

void write_script(const QString& path, const QString& body) {
    write_file(path, body.toUtf8());
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // Asked before the time is checked, so a timeout of 0 still gets one look.
        if (done()) return true;
        if (timer.elapsed() >= timeout_ms) return false;
        QThread::msleep(50);
    }
}

QString chromium_binary() {
    const QString override_path = origins::chrome_override();
    return override_path.isEmpty() ? QStringLiteral("/usr/lib/chromium/chromium") : override_path;
}

ProfileCleanup::~ProfileCleanup() {
    for (const QString& p : profiles_) {
        for (qint64 pid : platform::profile_processes(p)) platform::kill_process(pid);
        wait_until([&] { return platform::profile_processes(p).isEmpty(); }, 5000);
    }
}

}  // namespace chenglan::testing
