/*
 * Unpacks a package with libzip into a work folder in two passes. The first works out the
 * destination of each member and refuses the whole package if one lies outside the folder; the
 * second creates folders and writes files. Since no member is written before all names have
 * passed, a refused name leaves nothing unpacked. Contents are streamed in pieces of 1 MiB, and a
 * file gets its permissions from the archive where they were recorded. Each detected failure
 * becomes an UpdateApplyError, and files already written then stay in the work folder.
 */
#include "updater/package_archive.h"

#include <zip.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <memory>
#include <vector>

#include "updater/update_apply_error.h"

namespace chenglan::updater {

namespace {

[[noreturn]] void fail(const QString& message) {
    throw UpdateApplyError(message.toStdString());
}

struct ArchiveCloser {
    // Discarding closes the archive without writing anything back, which suits one opened just for
    // reading.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

struct Member {
    zip_uint64_t index;
    QString destination;
    bool is_folder;
};

QString archive_error(zip_t* archive) {
    return QString::fromUtf8(zip_strerror(archive));
}

// The destination of one member, or an empty text when it would leave the work folder.
QString destination_of(const QString& work, const QString& name) {
    QString relative = name;
    // Backslashes become slashes first, so that the tests below see one kind of separator
    // whichever system packed the archive.
    relative.replace(QLatin1Char('\\'), QLatin1Char('/'));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (relative.startsWith(QLatin1Char('/')) || drive.match(relative).hasMatch()) return QString();
    // cleanPath resolves ".." in the text alone, without looking at the disk. With the work folder
    // "/t/w", "a/../b" gives "/t/w/b" and is accepted, while "a/../../x" gives "/t/x" and is
    // refused.
    const QString resolved = QDir::cleanPath(work + QLatin1Char('/') + relative);
    // The slash in the comparison matters: without it "../w2/x" would resolve to "/t/w2/x" and
    // pass as a path beginning with "/t/w".
    if (resolved != work && !resolved.startsWith(work + QLatin1Char('/'))) return QString();
    return resolved;
}

void write_member(zip_t* archive, const Member& member) {
    // The open member is closed when this function returns, before the caller releases the archive
    // it belongs to.
    std::unique_ptr<zip_file_t, MemberCloser> in(zip_fopen_index(archive, member.index, 0));
    if (!in) fail(archive_error(archive));
    // Makes the parent folders itself, because an archive need not list a folder before its files,
    // or at all.
    QDir().mkpath(QFileInfo(member.destination).absolutePath());
    QFile out(member.destination);
    if (!out.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("无法写入文件“%1”：%2").arg(member.destination, out.errorString()));
    }
    std::vector<char> piece(1 << 20);
    for (;;) {
        const zip_int64_t got = zip_fread(in.get(), piece.data(), piece.size());
        if (got < 0) fail(QString::fromUtf8(zip_file_strerror(in.get())));
        if (got == 0) break;
        if (out.write(piece.data(), got) != got) {
            fail(QStringLiteral("无法写入文件“%1”：%2").arg(member.destination, out.errorString()));
        }
    }
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The attributes have this layout only for members recorded as made on Unix, with the file
    // mode in the upper 16 bits. For a mode of 0100755 the mask leaves 0755. Other members, and
    // those with no permission bits, keep the permissions the new file was created with.
    if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) == 0 &&
        system == ZIP_OPSYS_UNIX) {
        // Only the permission bits: never set-user-id or the like from a package.
        const unsigned mode = (attributes >> 16) & 0777;
        if (mode != 0) {
            QFileDevice::Permissions permissions;
            const struct {
                unsigned bit;
                QFileDevice::Permission permission;
            } bits[] = {{0400, QFileDevice::ReadOwner},  {0200, QFileDevice::WriteOwner},
                        {0100, QFileDevice::ExeOwner},   {0040, QFileDevice::ReadGroup},
                        {0020, QFileDevice::WriteGroup}, {0010, QFileDevice::ExeGroup},
                        {0004, QFileDevice::ReadOther},  {0002, QFileDevice::WriteOther},
                        {0001, QFileDevice::ExeOther}};
            for (const auto& b : bits) {
                if (mode & b.bit) permissions |= b.permission;
            }
            // Qt's owner bits are the user bits on Unix.
            if (permissions & QFileDevice::ReadOwner) permissions |= QFileDevice::ReadUser;
            if (permissions & QFileDevice::WriteOwner) permissions |= QFileDevice::WriteUser;
            if (permissions & QFileDevice::ExeOwner) permissions |= QFileDevice::ExeUser;
            out.setPermissions(permissions);
        }
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, member.index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_MTIME)) {
        out.setFileTime(QDateTime::fromSecsSinceEpoch(stat.mtime),
                        QFileDevice::FileModificationTime);
    }
    // Closing writes out what is still buffered, so a full disk may show itself only now; the
    // error is therefore tested after the close.
    out.close();
    if (out.error() != QFileDevice::NoError) {
        fail(QStringLiteral("无法写入文件“%1”：%2").arg(member.destination, out.errorString()));
    }
}

}  // namespace

void safe_extract(const QString& package, const QString& work_dir) {
    int code = 0;
    // ZIP_CHECKCONS makes libzip compare the archive's headers and refuse it at opening if they
    // disagree.
    std::unique_ptr<zip_t, ArchiveCloser> archive(
        zip_open(QFile::encodeName(package).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        fail(text);
    }
    // Must be absolute and cleaned, because destination_of compares it as text with cleaned paths.
    const QString work = QDir::cleanPath(QFileInfo(work_dir).absoluteFilePath());
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<Member> members;
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        if (!raw) fail(archive_error(archive.get()));
        const QString name = QString::fromUtf8(raw);
        const QString destination = destination_of(work, name);
        if (destination.isEmpty()) fail(QStringLiteral("差分包包含越界路径。"));
        // Judged by the stored name, since cleaning has already removed a trailing slash from the
        // destination.
        const bool is_folder = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
        members.push_back({zip_uint64_t(i), destination, is_folder});
    }
    // Follows the archive's order, so if two files share a destination the later one overwrites
    // the earlier.
    for (const Member& member : members) {
        if (member.is_folder) {
            if (!QDir().mkpath(member.destination)) {
                fail(QStringLiteral("无法创建文件夹“%1”").arg(member.destination));
            }
        } else {
            write_member(archive.get(), member);
        }
    }
}

}  // namespace chenglan::updater
