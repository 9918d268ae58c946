/*
 * Feeds a file through one running SHA-256 and turns a failed open or read into an UpdateError
 * with the path.
 */
#include "update_client/sha256_file.h"

#include <QCryptographicHash>
#include <QFile>

#include "update_client/update_error.h"

namespace chenglan {

QString sha256_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw UpdateError(QStringLiteral("无法读取文件：%1（%2）").arg(path, file.errorString()));
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    constexpr qint64 kPiece = 1048576;
    while (!file.atEnd()) {
        const QByteArray piece = file.read(kPiece);
        // An empty piece alone is no failure; with a file error it must stop here, or a partial
        // digest could be returned.
        if (piece.isEmpty() && file.error() != QFileDevice::NoError) {
            throw UpdateError(
                QStringLiteral("无法读取文件：%1（%2）").arg(path, file.errorString()));
        }
        hash.addData(piece);
    }
    return QString::fromLatin1(hash.result().toHex());
}

}  // namespace chenglan
