#pragma once

#include <QString>

namespace chenglan {

// Stored form of every secret kept on disk: "dpapi:" + Base64 of a blob that only the same user
// on the same computer can open. On Linux the blob is libsodium's secretbox (nonce followed by
// the boxed UTF-8 bytes) under the per-user key of platform::user_secret_key().
//
// "" gives "". Failure: chenglan::Error "代理密码无法写入 Windows 安全存储：{detail}".
QString protect_local_secret(const QString& value);

// "" gives "". A value without the prefix: "代理密码不是受保护格式，请在代理设置中重新填写。".
// Bad Base64, another user's blob, or bytes that are not UTF-8:
// "代理密码无法由当前 Windows 用户解密：{detail}".
QString unprotect_local_secret(const QString& value);

}  // namespace chenglan
