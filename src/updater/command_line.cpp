/*
 * Turns the arguments after the program name into an UpdateOptions, or into a message for the
 * operator. Names and values are first gathered as text, then the required options are checked,
 * and last the numeric ones are converted. Each stage stops at its first problem, so one message
 * at most is set. The result is built from the gathered map alone.
 */
#include "updater/command_line.h"

#include <QMap>

namespace chenglan::updater {

QString usage_text(const QString& program) {
    return QStringLiteral(
               "用法：%1 --package 更新包 --install-dir 安装目录 [--parent-pid 进程号] "
               "--current-code 版本号")
        .arg(program);
}

std::optional<UpdateOptions> parse_command_line(const QStringList& arguments, QString* error) {
    static const QStringList known = {QStringLiteral("--package"), QStringLiteral("--install-dir"),
                                      QStringLiteral("--parent-pid"),
                                      QStringLiteral("--current-code")};
    // Keyed by option name, so an option given twice keeps its last value. An empty value, as in
    // "--package=", still counts as given.
    QMap<QString, QString> values;
    bool recover = false;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString argument = arguments.at(i);
        if (argument == QLatin1String("--recover")) {
            recover = true;
            continue;
        }
        // Splits at the first sign: "--package=a=b.zip" gives "--package" and "a=b.zip". With a
        // sign at position 0, as in "=x", the whole argument is the name and is refused as
        // unknown.
        const int equals = argument.indexOf(QLatin1Char('='));
        const QString name = equals > 0 ? argument.left(equals) : argument;
        if (!known.contains(name)) {
            *error = QStringLiteral("无法识别的参数：%1").arg(argument);
            return std::nullopt;
        }
        if (equals > 0) {
            values[name] = argument.mid(equals + 1);
        } else if (i + 1 < arguments.size()) {
            // Advancing `i` here keeps the loop from reading the value again as a name.
            values[name] = arguments.at(++i);
        } else {
            *error = QStringLiteral("参数 %1 缺少取值").arg(name);
            return std::nullopt;
        }
    }
    const QStringList required_options =
        recover ? QStringList{QStringLiteral("--install-dir")}
                : QStringList{QStringLiteral("--package"), QStringLiteral("--install-dir"),
                              QStringLiteral("--current-code")};
    for (const QString& required : required_options) {
        if (!values.contains(required)) {
            *error = QStringLiteral("缺少必需的参数：%1").arg(required);
            return std::nullopt;
        }
    }
    UpdateOptions options;
    options.recover_only = recover;
    options.package = values.value(QStringLiteral("--package"));
    options.install_dir = values.value(QStringLiteral("--install-dir"));
    const struct {
        const char* name;
        qint64* target;
    } numbers[] = {{"--parent-pid", &options.parent_pid},
                   {"--current-code", &options.current_code}};
    // An option that was not given leaves its field at the default of UpdateOptions. Blanks around
    // a number are dropped, so " 42 " gives 42, while "4x" or an empty value is refused.
    for (const auto& number : numbers) {
        const QString name = QString::fromLatin1(number.name);
        if (!values.contains(name)) continue;
        bool ok = false;
        *number.target = values.value(name).trimmed().toLongLong(&ok);
        if (!ok) {
            *error = QStringLiteral("参数 %1 不是整数：%2").arg(name, values.value(name));
            return std::nullopt;
        }
    }
    return options;
}

}  // namespace chenglan::updater
