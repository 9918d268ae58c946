/*
 * Turns a secret into printable text and back with libsodium's authenticated encryption under a
 * per-user key. Protecting yields the prefix followed by Base64 of nonce, authentication tag and
 * ciphertext; unprotecting checks and undoes these layers in reverse order. Each failure is thrown
 * as an Error whose text names the step but not the secret.
 */
#include "services/model/protected_secret.h"

#include <sodium.h>
#include <QTextCodec>

#include "platform/secret_key_store.h"
#include "support/error.h"

namespace chenglan {
namespace {

// unprotect_local_secret refuses text without this prefix, so changing it would make values
// already stored unreadable.
const QLatin1String kPrefix("dpapi:");

// Details name the failing step only: the secret itself never reaches a message.
Error protect_error(const QString& detail) {
    return Error(QStringLiteral("代理密码无法写入 Windows 安全存储：") + detail);
}

Error unprotect_error(const QString& detail) {
    return Error(QStringLiteral("代理密码无法由当前 Windows 用户解密：") + detail);
}

// The length is checked because the secretbox calls take a bare pointer and read a fixed number of
// bytes from it. Both callers catch the Error and rethrow it in their own wording.
QByteArray secret_key() {
    QByteArray key = platform::user_secret_key();
    if (key.size() != crypto_secretbox_KEYBYTES) throw Error(QStringLiteral("密钥长度不正确"));
    return key;
}

}  // namespace

QString protect_local_secret(const QString& value) {
    if (value.isEmpty()) return QString();
    QByteArray key;
    try {
        key = secret_key();
    } catch (const Error& e) {
        throw protect_error(e.message());
    }
    QByteArray plain = value.toUtf8();
    // The nonce takes 24 bytes and the tag 16, so "abc" makes a 43-byte blob: 60 Base64
    // characters, or 66 with the prefix.
    QByteArray blob(int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) + plain.size(),
                    Qt::Uninitialized);
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    // A nonce must not be reused under the same key. Drawing a new one each time also means that
    // protecting the same value twice gives different texts, so stored forms cannot be compared to
    // tell whether secrets are equal.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    const int rc = crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                                         reinterpret_cast<const unsigned char*>(plain.constData()),
                                         quint64(plain.size()), nonce,
                                         reinterpret_cast<const unsigned char*>(key.constData()));
    // Both buffers are wiped before rc is looked at, so the throw below does not skip it.
    sodium_memzero(plain.data(), size_t(plain.size()));
    sodium_memzero(key.data(), size_t(key.size()));
    if (rc != 0) throw protect_error(QStringLiteral("加密失败"));
    return kPrefix + QString::fromLatin1(blob.toBase64());
}

QString unprotect_local_secret(const QString& value) {
    if (value.isEmpty()) return QString();
    if (!value.startsWith(kPrefix)) {
        throw Error(QStringLiteral("代理密码不是受保护格式，请在代理设置中重新填写。"));
    }
    const QStringRef encoded = value.midRef(kPrefix.size());
    // Anything outside Latin-1 becomes '?', which the strict decoder rejects like any stray byte.
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        encoded.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) throw unprotect_error(QStringLiteral("内容不是有效的 Base64"));
    const QByteArray& blob = *decoded;
    const int overhead = int(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES);
    // Guards the size subtraction below against going negative. A blob of exactly 40 bytes passes,
    // being the form of an empty text.
    if (blob.size() < overhead) throw unprotect_error(QStringLiteral("加密数据不完整"));

    QByteArray key;
    try {
        key = secret_key();
    } catch (const Error& e) {
        throw unprotect_error(e.message());
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData());
    QByteArray plain(blob.size() - overhead, Qt::Uninitialized);
    const int rc = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
        quint64(blob.size()) - crypto_secretbox_NONCEBYTES, nonce,
        reinterpret_cast<const unsigned char*>(key.constData()));
    sodium_memzero(key.data(), size_t(key.size()));
    // A wrong key and altered data fail the same tag check and cannot be told apart, hence the
    // message names both.
    if (rc != 0) {
        throw unprotect_error(QStringLiteral("数据不是由当前用户的密钥加密的，或已损坏"));
    }
    // IgnoreHeader: a leading byte-order mark is part of the secret, not something to drop.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    // MIB 106 is UTF-8. The state counts invalid bytes and also a sequence cut off at the end,
    // which would otherwise go unnoticed.
    const QString text =
        QTextCodec::codecForMib(106)->toUnicode(plain.constData(), plain.size(), &state);
    const bool valid_utf8 = state.invalidChars == 0 && state.remainingChars == 0;
    sodium_memzero(plain.data(), size_t(plain.size()));
    if (!valid_utf8) throw unprotect_error(QStringLiteral("解密结果不是有效的 UTF-8 文本"));
    return text;
}

}  // namespace chenglan
