/*
 * Builds ordered lists of places where a Chrome or Chromium binary may be, then picks one. The
 * list builders only join strings and leave the disk alone; first_existing_executable does the
 * looking, so the order of a list is the order of preference. chrome_path joins the two steps and
 * turns an empty result into an Error.
 */
#include "platform/chrome_search.h"

#include <QDir>
#include <QFileInfo>

#include "platform/browser_host.h"
#include "support/error.h"

namespace chenglan {

QStringList windows_chrome_candidates(const QString& local_app_data) {
    QStringList out = {
        QStringLiteral("C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"),
        QStringLiteral("C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe"),
    };
    if (!local_app_data.isEmpty()) {
        QString base = local_app_data;
        // Both "D:\Local" and "D:\Local\" give "D:\Local\Google\...".
        if (!base.endsWith(QLatin1Char('\\')) && !base.endsWith(QLatin1Char('/')))
            base += QLatin1Char('\\');
        out.append(base + QStringLiteral("Google\\Chrome\\Application\\chrome.exe"));
    }
    return out;
}

QStringList posix_chrome_candidates(const PosixChromeSearch& search) {
    QStringList out;
    if (!search.override_path.isEmpty()) out.append(search.override_path);
    out.append(search.fixed_paths);
    // SkipEmptyParts drops the empty entry of "/a::/b", which a shell would read as the current
    // directory.
    const QStringList dirs = search.path_env.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& name : search.path_names) {
        for (const QString& dir : dirs) out.append(QDir(dir).filePath(name));
    }
    return out;
}

QString first_existing_executable(const QStringList& candidates) {
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) return info.absoluteFilePath();
    }
    return QString();
}

QString chrome_path() {
    const QString found = first_existing_executable(browser_host::chrome_candidates());
    if (found.isEmpty())
        throw Error(QStringLiteral("没有找到谷歌浏览器，请先安装 Google Chrome。"));
    return found;
}

}  // namespace chenglan
