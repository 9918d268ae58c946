#include "platform/desktop.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace chenglan::platform {
namespace {

bool env_set(const char* name) {
    return !qEnvironmentVariableIsEmpty(name);
}

// Single quotes keep every character literal in a POSIX shell, so the line can be pasted as is.
QString shell_quote(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

}  // namespace

bool open_with_desktop(const QString& path_or_url) {
    if (path_or_url.isEmpty()) return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) return false;
    // A name starting with '-' would be read as one of xdg-open's options.
    const QString target = path_or_url.startsWith(QLatin1Char('-'))
                               ? QFileInfo(path_or_url).absoluteFilePath()
                               : path_or_url;
    return QProcess::startDetached(opener, {target});
}

bool has_display() {
    return env_set("QT_QPA_PLATFORM") || env_set("DISPLAY") || env_set("WAYLAND_DISPLAY");
}

QString no_display_message(const QString& executable_path) {
    return QStringLiteral(
               "未检测到图形显示环境（DISPLAY 未设置），无法打开程序窗口。\n"
               "在没有显示器的 Linux 机器上，请用虚拟显示运行：\n"
               "  xvfb-run -a %1")
        .arg(shell_quote(executable_path));
}

}  // namespace chenglan::platform
