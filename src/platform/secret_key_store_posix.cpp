#include "platform/secret_key_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdlib>

#include "support/error.h"

namespace chenglan::platform {
namespace {

constexpr int kKeyBytes = 32;

// `what` holds %1 for the path; errno is taken before anything can change it.
[[noreturn]] void fail(const char* what, const QString& path, int err = errno) {
    throw Error(QString::fromUtf8(what).arg(path) + QStringLiteral("：") + qt_error_string(err));
}

QString config_home() {
    // XDG: a relative value is to be ignored.
    const QString xdg = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
    QString home = QFile::decodeName(qgetenv("HOME"));
    if (home.isEmpty()) {
        if (const passwd* pw = ::getpwuid(::getuid())) home = QFile::decodeName(pw->pw_dir);
    }
    return home + QStringLiteral("/.config");
}

// Reads the key; false when there is no key file yet.
bool read_key(const QString& path, QByteArray* key) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        fail("无法读取密钥文件 %1", path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail("无法读取密钥文件 %1", path, err);
    }
    if (st.st_size != kKeyBytes) {
        ::close(fd);
        // Replacing it would make every secret stored under the old key unreadable.
        throw Error(QStringLiteral("密钥文件 %1 已损坏（应为 %2 字节，实际 %3 字节），"
                                   "请从备份恢复该文件")
                        .arg(path)
                        .arg(kKeyBytes)
                        .arg(qint64(st.st_size)));
    }
    // A key readable by others would let them open every secret; only the owner keeps access.
    if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    char buffer[kKeyBytes];
    ssize_t total = 0;
    while (total < kKeyBytes) {
        const ssize_t n = ::read(fd, buffer + total, size_t(kKeyBytes - total));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            fail("无法读取密钥文件 %1", path, err);
        }
        total += n;
    }
    ::close(fd);
    *key = QByteArray(buffer, kKeyBytes);
    sodium_memzero(buffer, sizeof buffer);
    return true;
}

// The key appears under its name only complete: written to a private temporary file first and
// then linked, which fails when another process got there first.
void create_key(const QString& path) {
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) fail("无法创建密钥文件 %1", path);
    unsigned char key[kKeyBytes];
    randombytes_buf(key, sizeof key);
    ssize_t written = 0;
    int err = 0;
    while (written < kKeyBytes && err == 0) {
        const ssize_t n = ::write(fd, key + written, size_t(kKeyBytes - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) err = n < 0 ? errno : EIO;
        written += qMax<ssize_t>(n, 0);
    }
    sodium_memzero(key, sizeof key);
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::link(temp.constData(), QFile::encodeName(path).constData()) != 0 &&
        errno != EEXIST) {
        err = errno;
    }
    ::unlink(temp.constData());
    if (err != 0) fail("无法创建密钥文件 %1", path, err);
}

}  // namespace

QString user_secret_key_path() {
    return config_home() + QStringLiteral("/chenglan-matrix/secret.key");
}

QByteArray user_secret_key() {
    if (sodium_init() < 0) throw Error(QStringLiteral("加密库初始化失败"));
    const QString path = user_secret_key_path();
    QByteArray key;
    if (read_key(path, &key)) return key;

    const QString dir = QFileInfo(path).absolutePath();
    QDir().mkpath(QFileInfo(dir).absolutePath());
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) != 0 && errno != EEXIST) {
        fail("无法创建文件夹 %1", dir);
    }
    create_key(path);
    // Whoever created it, the file on disk is the key from now on.
    if (!read_key(path, &key)) fail("无法读取密钥文件 %1", path, ENOENT);
    return key;
}

}  // namespace chenglan::platform
