#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <sys/stat.h>

#include "app/dialogs.h"
#include "app/startup.h"
#include "product/app_constants.h"
#include "services/config/json_store.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {
ino_t inode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}
}  // namespace

TEST(BridgeRepair, CanonicalStartRemovesLeftoverBridge) {
    TempDir dir;
    write_file(dir.file(CANONICAL_EXE_NAME), "new");
    write_file(dir.file(BRIDGE_EXE_NAME), "bridge");
    repair_bridge_executable(dir.file(CANONICAL_EXE_NAME));
    EXPECT_FALSE(QFileInfo::exists(dir.file(BRIDGE_EXE_NAME)));
    EXPECT_EQ(read_file(dir.file(CANONICAL_EXE_NAME)), "new");
}

TEST(BridgeRepair, BridgeStartInOtherLetterCaseReplacesCanonical) {
    TempDir dir;
    const QString bridge = dir.file(APP_NAME + APP_VERSION.toLower());
    write_file(bridge, "version 1.0.5 program");
    write_file(dir.file(CANONICAL_EXE_NAME), "old program");
    {
        QFile f(bridge);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000),
                                  QFileDevice::FileModificationTime));
    }

    repair_bridge_executable(bridge);

    EXPECT_EQ(read_file(dir.file(CANONICAL_EXE_NAME)), "version 1.0.5 program");
    EXPECT_EQ(QFileInfo(dir.file(CANONICAL_EXE_NAME)).lastModified().toSecsSinceEpoch(), 1700000000);
    EXPECT_TRUE(QFileInfo::exists(bridge)) << "the bridge goes on running; the next start removes it";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

TEST(BridgeRepair, ThirdNameTouchesNothing) {
    TempDir dir;
    write_file(dir.file(QStringLiteral("副本.bin")), "copy");
    write_file(dir.file(CANONICAL_EXE_NAME), "canonical");
    write_file(dir.file(BRIDGE_EXE_NAME), "bridge");
    repair_bridge_executable(dir.file(QStringLiteral("副本.bin")));
    EXPECT_EQ(read_file(dir.file(CANONICAL_EXE_NAME)), "canonical");
    EXPECT_EQ(read_file(dir.file(BRIDGE_EXE_NAME)), "bridge");
}

TEST(BridgeRepair, OtherFileErrorEndsStartUpAtOnceWithoutLeftovers) {
    TempDir dir;
    write_file(dir.file(BRIDGE_EXE_NAME), "bridge");
    QDir().mkpath(dir.file(CANONICAL_EXE_NAME + QStringLiteral("/occupied")));
    QElapsedTimer timer;
    timer.start();
    try {
        repair_bridge_executable(dir.file(BRIDGE_EXE_NAME), 5000, 50);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("桥接升级无法更新主程序："))) << e.what();
    }
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "temporary copy removed";
}

TEST(RuntimeAssets, LegacyFilesAreCopiedOnlyWhereTheTargetIsMissing) {
    TempDir app;
    write_file(app.file(QStringLiteral("数据/config.json")), "{\"legacy\": true}");
    write_file(app.file(QStringLiteral("运行日志.txt")), "old log\n");
    write_file(app.file(QStringLiteral("任务表格模板.xlsx")), "template");
    write_file(app.file(QStringLiteral("assets/运行日志.txt")), "current log\n");

    const QString assets = prepare_runtime_assets(app.path(), false, QString());

    EXPECT_EQ(assets, app.file(QStringLiteral("assets")));
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/config.json"))), "{\"legacy\": true}");
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/运行日志.txt"))), "current log\n");
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/任务表格模板.xlsx"))), "template");
    EXPECT_TRUE(QFileInfo::exists(app.file(QStringLiteral("数据/config.json")))) << "legacy stays";

    write_file(app.file(QStringLiteral("数据/config.json")), "{\"changed\": true}");
    prepare_runtime_assets(app.path(), false, QString());
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/config.json"))), "{\"legacy\": true}");
}

TEST(RuntimeAssets, UpdaterRefreshFromTheCarriedCopy) {
    TempDir app;
    const QString carried = app.file(QStringLiteral("carried-updater"));
    const QString updater = app.file(QStringLiteral("assets/") + UPDATER_EXE_NAME);
    write_file(carried, "updater build 2");

    // Not installed (a development build): no refresh.
    prepare_runtime_assets(app.path(), false, carried);
    EXPECT_FALSE(QFileInfo::exists(updater));

    // Missing: written, executable.
    prepare_runtime_assets(app.path(), true, carried);
    EXPECT_EQ(read_file(updater), "updater build 2");
    EXPECT_TRUE(QFileInfo(updater).isExecutable());

    // Identical: left untouched, no write at all.
    const ino_t inode = inode_of(updater);
    const QDateTime modified = QFileInfo(updater).lastModified();
    prepare_runtime_assets(app.path(), true, carried);
    EXPECT_EQ(inode_of(updater), inode);
    EXPECT_EQ(QFileInfo(updater).lastModified(), modified);

    // Same size, one byte different: replaced.
    write_file(updater, "updater build 1");
    prepare_runtime_assets(app.path(), true, carried);
    EXPECT_EQ(read_file(updater), "updater build 2");
    EXPECT_FALSE(QFileInfo::exists(updater + UPDATER_TEMP_SUFFIX));

    // No carried copy: the old updater stays.
    prepare_runtime_assets(app.path(), true, app.file(QStringLiteral("missing")));
    EXPECT_EQ(read_file(updater), "updater build 2");
}

TEST(StartUp, UnreadableConfigIsReportedAndLeftUntouched) {
    TempDir dir;
    qputenv("XDG_CONFIG_HOME", dir.file(QStringLiteral("xdg")).toUtf8());
    const QString config = dir.file(QStringLiteral("config.json"));
    write_file(config, "{\"accounts\": [");
    dialogs::script_begin();
    EXPECT_EQ(open_store_or_report(config), nullptr);
    const auto shown = dialogs::shown();
    dialogs::script_end();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("critical"));
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("parse error"))) << shown[0].text.toStdString();
    EXPECT_EQ(read_file(config), "{\"accounts\": [");
}

namespace {
// Copies the real program into a fresh folder, as an installation would hold it.
QString install_copy(const TempDir& dir) {
    const QString exe = dir.file(CANONICAL_EXE_NAME);
    EXPECT_TRUE(QFile::copy(QStringLiteral(CHENGLAN_MAIN_EXE), exe));
    return exe;
}
}  // namespace

TEST(StartUp, WorkerStartShowsNoWindowAndTouchesNoFiles) {
    TempDir dir;
    const QString exe = install_copy(dir);
    write_file(dir.file(BRIDGE_EXE_NAME), "bridge");
    QProcess worker;
    worker.start(exe, {ACCOUNT_WORKER_ARG});
    worker.closeWriteChannel();
    ASSERT_TRUE(worker.waitForFinished(10000));
    EXPECT_NE(worker.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(dir.file(ASSETS_DIR_NAME)));
    EXPECT_TRUE(QFileInfo::exists(dir.file(BRIDGE_EXE_NAME)));
}

TEST(StartUp, WithoutADisplayTheProgramSaysHowToRunIt) {
    TempDir dir;
    const QString exe = install_copy(dir);
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    program.setProcessEnvironment(env);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 1);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("xvfb-run"))) << err.toStdString();
    EXPECT_FALSE(err.contains(QStringLiteral("platform plugin"))) << err.toStdString();
}
