#pragma once

#include <QString>
#include <QStringList>

namespace chenglan {

// Windows: the two fixed installation paths, then the per-user one under LOCALAPPDATA (left
// out when that variable is empty).
QStringList windows_chrome_candidates(const QString& local_app_data);

struct PosixChromeSearch {
    QString override_path;  // CHENGLAN_CHROME
    QStringList fixed_paths = {QStringLiteral("/opt/google/chrome/chrome"),
                               QStringLiteral("/usr/lib/chromium/chromium")};
    QString path_env;  // PATH
    QStringList path_names = {QStringLiteral("chromium"), QStringLiteral("chromium-browser")};
};

// The override, Google Chrome's binary, Debian's real Chromium binary (not the /usr/bin wrapper,
// which adds flags of its own), then the names on PATH, each directory in PATH order.
QStringList posix_chrome_candidates(const PosixChromeSearch& search);

// The first candidate that is an existing executable file; "" when none is.
QString first_existing_executable(const QStringList& candidates);

// Chrome's executable on this machine; chenglan::Error "没有找到谷歌浏览器，请先安装 Google
// Chrome。".
QString chrome_path();

}  // namespace chenglan
