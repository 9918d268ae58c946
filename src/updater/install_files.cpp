/*
 * Hashes, copies and replaces files, turning each failure it detects into an UpdateApplyError.
 * Contents pass through a buffer of 1 MiB, so memory use does not grow with the file. Both ways of
 * putting a file in place end in move_file_over: the copy prepares its own temporary file and
 * tries once, while the staged replacement expects a finished file and repeats the move as long as
 * access is denied.
 */
#include "updater/install_files.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "updater/os_support.h"
#include "updater/update_apply_error.h"

namespace chenglan::updater {

namespace {

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

}  // namespace

QString sha256_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("无法读取文件“%1”：%2").arg(path, file.errorString()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(piece.data(), piece.size());
        // A read error must throw rather than end the loop, or the digest of a partly read file
        // would be returned as if it were whole.
        if (got < 0) fail(QStringLiteral("无法读取文件“%1”：%2").arg(path, file.errorString()));
        if (got == 0) break;
        hash.addData(piece.constData(), int(got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

void copy_file_with_times(const QString& source, const QString& target) {
    const QFileInfo info(source);
    QDir().mkpath(QFileInfo(target).absolutePath());
    // The temporary file sits beside the target, in the same folder, because a rename cannot cross
    // file systems.
    const QString temp = target + QStringLiteral(".chenglan-copy");
    if (QFileInfo::exists(temp)) QFile::remove(temp);
    QFile in(source);
    QFile out(temp);
    if (!in.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("无法读取文件“%1”：%2").arg(source, in.errorString()));
    }
    if (!out.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("无法写入文件“%1”：%2").arg(temp, out.errorString()));
    }
    QByteArray piece(1 << 20, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const qint64 got = in.read(piece.data(), piece.size());
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (out.write(piece.constData(), got) != got) {
            ok = false;
            break;
        }
    }
    // Flushed before the times are set, since writing buffered data afterwards would move the
    // modification time to now. The && chain stops at the first step that fails.
    ok = ok && out.flush() && out.setPermissions(info.permissions()) &&
         out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime) &&
         out.setFileTime(info.lastRead(), QFileDevice::FileAccessTime);
    // Taken before the close, which resets the error text.
    const QString out_error = out.errorString();
    out.close();
    if (!ok) {
        QFile::remove(temp);
        fail(QStringLiteral("无法复制文件“%1”：%2").arg(source, out_error));
    }
    // On the disk before its name appears: a power loss must not leave an empty file in place.
    try {
        sync_file(temp);
    } catch (...) {
        QFile::remove(temp);
        throw;
    }
    QString error;
    bool denied = false;
    if (!move_file_over(temp, target, &error, &denied)) {
        QFile::remove(temp);
        fail(error);
    }
}

void replace_with_retry(const QString& staged, const QString& target, int timeout_ms,
                        int retry_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        QString error;
        bool denied = false;
        if (move_file_over(staged, target, &error, &denied)) return;
        // The deadline is looked at after an attempt, so even a timeout of 0 tries once. With the
        // defaults of 20000 and 250 there are about 80 attempts at most.
        if (!denied || deadline.hasExpired()) fail(error);
        QThread::msleep(static_cast<unsigned long>(retry_ms));
    }
}

}  // namespace chenglan::updater
