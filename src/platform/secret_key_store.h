#pragma once

#include <QByteArray>
#include <QString>

namespace chenglan::platform {

// The per-user key of the secret protection: 32 random bytes kept in the user's configuration
// folder ($XDG_CONFIG_HOME/chenglan-matrix/secret.key, folder 0700, file 0600), created on
// first use. Throws chenglan::Error with the cause when it cannot be read or created.
QByteArray user_secret_key();

// Where the key lives for the current environment.
QString user_secret_key_path();

}  // namespace chenglan::platform
