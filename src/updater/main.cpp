/*
 * Runs the updater in one of two ways, chosen by the parsed arguments: recovery without a window,
 * or an update driven by a ProgressWindow. The window is given two callbacks, one doing the update
 * and one launching the program, and its own status becomes the exit status. Bad arguments exit
 * with 2; a failed recovery, a missing display or an exception in the window branch exits with 1.
 */
#include <QApplication>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <exception>

#include "updater/apply_update.h"
#include "updater/command_line.h"
#include "updater/os_support.h"
#include "updater/progress_window.h"
#include "updater/update_run.h"

using namespace chenglan::updater;

int main(int argc, char** argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QString error;
    // Parsed before QApplication exists, so recovery needs no display and a Qt option such as
    // "-platform" is refused as unknown.
    const std::optional<UpdateOptions> options = parse_command_line(arguments, &error);
    if (!options) {
        const QString program = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
        std::fprintf(stderr, "%s\n%s: 错误：%s\n", usage_text(program).toLocal8Bit().constData(),
                     program.toLocal8Bit().constData(), error.toLocal8Bit().constData());
        return 2;
    }
    if (options->recover_only) {
        // Run by the program's start, which waits for it: no window, the reason on stderr.
        try {
            QString reason;
            // Having nothing to undo is also a success: the status is 0 whenever recovery returns,
            // and the message appears just for a rollback that has a reason.
            if (recover_interrupted_update(options->install_dir, &reason) == Recovery::RolledBack &&
                !reason.isEmpty()) {
                std::fprintf(stderr, "已撤销未完成的更新：%s\n", reason.toUtf8().constData());
            }
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (!has_display()) {
        // Qt would abort without a display; say why where the operator will look instead.
        write_update_error(options->install_dir,
                           QStringLiteral("未检测到图形显示环境，无法打开更新窗口。"));
        return 1;
    }
    try {
        QApplication app(argc, argv);
        // The callback captures its own copy of the options, so it holds no reference to this
        // scope.
        const UpdateOptions run = *options;
        ProgressWindow window([run](const Progress& progress) { return run_update(run, progress); },
                              [](const QString& program) { launch_application(program); });
        on_termination_request(&window, [&window] { window.close(); });
        window.show();
        window.start();
        app.exec();
        return window.exit_status();
    } catch (const std::exception& e) {
        write_update_error(options->install_dir, QString::fromUtf8(e.what()));
        return 1;
    }
}
