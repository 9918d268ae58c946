// Starting the updater: its exact argument list, and a detached start that nobody waits for.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <ostream>

#include "product/app_constants.h"
#include "test_support/temp_dir.h"
#include "update_client/update_error.h"
#include "update_client/updater_launch.h"

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace chenglan {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Waits for a "go" file beside itself, so the test can see the launcher return first; then writes
// its working folder, its parent and its arguments, one a line.
const QByteArray STAND_IN =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "i=0\n"
    "while [ ! -e \"$here/go\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
    "{ pwd; echo \"$PPID\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > "
    "\"$here/out.tmp\"\n"
    "mv \"$here/out.tmp\" \"$here/launched.txt\"\n";

UpdaterLaunch launch_in(const QString& install_dir) {
    UpdaterLaunch l;
    l.install_dir = install_dir;
    l.assets_dir = install_dir + QStringLiteral("/assets");
    // Blanks and shell syntax in the path stay inside one argument.
    l.package = l.assets_dir + QStringLiteral("/update_cache/delta $(touch pwned); x.zip");
    l.parent_pid = QCoreApplication::applicationPid();
    l.current_code = 1000005;
    return l;
}

TEST(UpdaterLaunch, ArgumentsAreTheFourOptionsInOrder) {
    const UpdaterLaunch l = launch_in(QStringLiteral("/opt/程序 目录"));
    EXPECT_EQ(
        updater_arguments(l),
        (QStringList{QStringLiteral("--package"), l.package, QStringLiteral("--install-dir"),
                     l.install_dir, QStringLiteral("--parent-pid"), QString::number(l.parent_pid),
                     QStringLiteral("--current-code"), QStringLiteral("1000005")}));
    EXPECT_EQ(updater_path(l.assets_dir), l.assets_dir + QLatin1Char('/') + UPDATER_EXE_NAME);
}

TEST(UpdaterLaunch, StartsDetachedInTheInstallFolder) {
    TempDir dir;
    const QString install = QDir(dir.file(QStringLiteral("程序 目录"))).absolutePath();
    const UpdaterLaunch l = launch_in(install);
    const QString updater = updater_path(l.assets_dir);
    write_file(updater, STAND_IN);
    QFile(updater).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                  QFileDevice::ExeOwner);

    const qint64 pid = launch_updater(l);
    EXPECT_GT(pid, 0);
    // The launcher is back while the updater still waits for its go.
    EXPECT_FALSE(QFileInfo::exists(l.assets_dir + QStringLiteral("/launched.txt")));
    write_file(l.assets_dir + QStringLiteral("/go"), "");

    const QString out = l.assets_dir + QStringLiteral("/launched.txt");
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(out) && waited.elapsed() < 20000) QThread::msleep(20);
    ASSERT_TRUE(QFileInfo::exists(out));
    QStringList lines = QString::fromUtf8(read_file(out)).split(QLatin1Char('\n'));
    ASSERT_FALSE(lines.isEmpty());
    if (lines.last().isEmpty()) lines.removeLast();
    ASSERT_EQ(lines.size(), 10);
    EXPECT_EQ(QFileInfo(lines[0]).canonicalFilePath(), QFileInfo(install).canonicalFilePath());
    // Not our child: the updater outlives the program that started it.
    EXPECT_NE(lines[1].toLongLong(), QCoreApplication::applicationPid());
    EXPECT_EQ(lines.mid(2), updater_arguments(l));
    EXPECT_FALSE(QFileInfo::exists(install + QStringLiteral("/pwned")));
}

TEST(UpdaterLaunch, MissingOrBrokenUpdaterFails) {
    TempDir dir;
    const UpdaterLaunch l = launch_in(dir.path());
    try {
        launch_updater(l);
        ADD_FAILURE() << "started without an updater";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.message(),
                  QStringLiteral("缺少独立更新程序“%1”，无法安全替换主程序。")
                      .arg(QDir::toNativeSeparators(QStringLiteral("assets/") + UPDATER_EXE_NAME)));
    }
    // Present but not runnable.
    write_file(updater_path(l.assets_dir), "not a program");
    QFile(updater_path(l.assets_dir))
        .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    try {
        launch_updater(l);
        ADD_FAILURE() << "started a file that cannot run";
    } catch (const UpdateError& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("独立更新程序启动失败："))) << e.what();
    }
}

}  // namespace
}  // namespace chenglan
