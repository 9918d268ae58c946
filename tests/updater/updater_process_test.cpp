#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>

#include "test_support/temp_dir.h"
#include "update_package.h"

using namespace chenglan::testing;
using nlohmann::json;

namespace {

const QString kProgram = QStringLiteral("澄岚小红书短视频矩阵系统");

// An installation as the operator has it, with the updater in assets/ as start-up puts it there.
struct Installation {
    TempDir dir;
    QString file(const QString& relative) const { return dir.file(relative); }
    QString updater() const { return file("assets/updater"); }
    QString package() const { return file("assets/update_cache/delta-1000004-to-1000005.zip"); }

    Installation() {
        write_file(updater(), read_file(QStringLiteral(CHENGLAN_UPDATER_EXE)));
        QFile::setPermissions(updater(), QFile::permissions(QStringLiteral(CHENGLAN_UPDATER_EXE)));
        write_file(file("assets/config.json"), "{\"accounts\": [\"甲\"]}");
        write_file(file("assets/运行日志.txt"), "[08:00:00] 启动\n");
        write_file(file("账号文件夹/甲/Default/Cookies"), "cookies");
        write_file(file("任务表格目录/任务.xlsx"), "workbook");
        write_file(file("assets/.instance.lock"), "");  // left by every start of the program
    }

    // Starts the updater as the main program does: from the install folder, four options.
    void start(QProcess& updater, qint64 parent_pid) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        updater.setProcessEnvironment(env);
        updater.setWorkingDirectory(dir.path());
        updater.start(this->updater(),
                      {"--package", package(), "--install-dir", dir.path(), "--parent-pid",
                       QString::number(parent_pid), "--current-code", "1000004"});
        ASSERT_TRUE(updater.waitForStarted());
    }
};

// The launched program proves it ran, and in which folder.
const QByteArray kLaunchScript = "#!/bin/sh\npwd > launched.txt\n";

}  // namespace

// Replaced, patched, new and deleted files through the real updater process, after the parent
// has exited; the program starts again and the update's folders are gone.
TEST(UpdaterProcess, InstallsAPackageAndStartsTheProgramAgain) {
    Installation install;
    const auto [engine, engine_v5] = real_binary_and_changed_copy();
    write_file(install.file(kProgram), "#!/bin/sh\necho v4\n");
    QFile::setPermissions(install.file(kProgram),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    write_file(install.file("lib/engine.so"), engine);
    write_file(install.file("docs/readme.txt"), "readme v4");
    write_file(install.file("assets/brand.png"), "brand v4");
    write_file(install.file("old/retired.bin"), "retired");
    write_file(install.file("keep/inside.txt"), "a folder named for deletion stays");
    write_file(install.file("assets/update_error.txt"), "上次更新失败的原因");
    write_file(install.file("assets/update_backup/1700000000/docs/readme.txt"), "stale backup");

    const QByteArray readme_v5 = "readme v5";
    const QByteArray plugin = QByteArray(300000, 'p');
    const json manifest = {
        {"format", "chenglan-delta-v1"},
        {"baseVersionCode", 1000004},
        {"files",
         {{{"path", kProgram.toStdString()}, {"sha256", sha256_hex(kLaunchScript).toStdString()}},
          {{"path", "lib/engine.so"},
           {"mode", "bsdiff"},
           {"payload", "patches/engine.so.bsdiff"},
           {"baseSha256", sha256_hex(engine).toStdString()},
           {"sha256", sha256_hex(engine_v5).toStdString()}},
          {{"path", "docs\\readme.txt"},
           {"mode", "replace"},
           {"sha256", sha256_hex(readme_v5).toStdString()}},
          {{"path", "assets/brand.png"},
           {"payload", "payload/brand.png"},
           {"sha256", sha256_hex("brand v5").toStdString()}},
          {{"path", "plugins/新插件.dat"}, {"sha256", sha256_hex(plugin).toStdString()}}}},
        {"delete", {"old/retired.bin", "keep", "never-existed.txt"}},
    };
    write_package(install.package(), manifest,
                  {{"files/" + kProgram, kLaunchScript},
                   {"patches/engine.so.bsdiff", make_bsdiff(engine, engine_v5)},
                   {"files/docs/readme.txt", readme_v5},
                   {"payload/brand.png", "brand v5"},
                   {"files/plugins/新插件.dat", plugin}});
    const QMap<QString, QByteArray> before = snapshot(install.dir.path());

    // The parent lives until the test has looked: a loaded machine must not let it end early.
    QProcess parent;
    parent.start("sleep", {"60"});
    ASSERT_TRUE(parent.waitForStarted());
    QProcess updater;
    install.start(updater, parent.processId());
    QThread::msleep(700);
    EXPECT_EQ(differences(before, snapshot(install.dir.path())), QStringList())
        << "nothing changes while the program runs";
    EXPECT_FALSE(QFileInfo::exists(install.file("assets/.update_work")));
    parent.kill();
    parent.waitForFinished(5000);

    ASSERT_TRUE(updater.waitForFinished(60000));
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 0) << updater.readAllStandardError().toStdString();
    EXPECT_TRUE(parent.waitForFinished(0) || parent.state() == QProcess::NotRunning);

    for (const auto& entry : manifest["files"]) {
        const QString path =
            QString::fromStdString(entry["path"].get<std::string>()).replace('\\', '/');
        EXPECT_EQ(sha256_hex(read_file(install.file(path))),
                  QString::fromStdString(entry["sha256"]))
            << path.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(install.file("old/retired.bin")));
    EXPECT_EQ(read_file(install.file("keep/inside.txt")), "a folder named for deletion stays");
    for (const char* gone :
         {"assets/update_cache", "assets/update_backup", "assets/.update_work"}) {
        EXPECT_FALSE(QFileInfo::exists(install.file(gone))) << gone;
    }
    EXPECT_EQ(read_file(install.file("assets/update_error.txt")), "上次更新失败的原因");
    for (const char* kept :
         {"assets/config.json", "assets/运行日志.txt", "账号文件夹/甲/Default/Cookies",
          "任务表格目录/任务.xlsx", "assets/updater"}) {
        EXPECT_EQ(read_file(install.file(kept)), before.value(kept)) << kept;
    }

    // The program was started in its own folder.
    QElapsedTimer waited;
    waited.start();
    while (!QFileInfo::exists(install.file("launched.txt")) && waited.elapsed() < 10000)
        QThread::msleep(50);
    EXPECT_EQ(read_file(install.file("launched.txt")).trimmed(),
              QFileInfo(install.dir.path()).canonicalFilePath().toUtf8());
}

// The third of five replacements fails (a folder stands where the file goes): the first two are
// undone, the new one deleted, and every file is as it was, byte for byte.
TEST(UpdaterProcess, AFailedReplacementRollsEverythingBack) {
    Installation install;
    write_file(install.file(kProgram), "program v4");
    for (const char* name : {"one", "four", "five"}) {
        write_file(install.file(QStringLiteral("app/%1.bin").arg(name)), QByteArray(name) + " v4");
    }
    write_file(install.file("app/three.bin/occupied.txt"), "a folder in the way");
    json files = json::array();
    Members payload;
    for (const char* name : {"one", "two", "three", "four", "five"}) {
        const QString path = QStringLiteral("app/%1.bin").arg(name);
        const QByteArray content = QByteArray(name) + " v5";
        files.push_back(
            {{"path", path.toStdString()}, {"sha256", sha256_hex(content).toStdString()}});
        payload.push_back({"files/" + path, content});
    }
    write_package(install.package(), {{"format", "chenglan-delta-v1"}, {"files", files}}, payload);
    const QMap<QString, QByteArray> before = snapshot(install.dir.path());

    QProcess updater;
    install.start(updater, 0);
    // The window stays with its reason until it is closed; the system's request to end closes it
    // (a request while the update still runs is refused like the close button).
    QElapsedTimer waited;
    waited.start();
    while (!updater.waitForFinished(200) && waited.elapsed() < 60000) {
        if (QFileInfo::exists(install.file("assets/update_error.txt"))) updater.terminate();
    }
    ASSERT_EQ(updater.state(), QProcess::NotRunning);
    EXPECT_EQ(updater.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(updater.exitCode(), 1);

    const QString reason = QString::fromUtf8(read_file(install.file("assets/update_error.txt")));
    EXPECT_TRUE(reason.startsWith(QStringLiteral("无法替换文件“"))) << reason.toStdString();
    EXPECT_TRUE(reason.contains(QStringLiteral("app/three.bin"))) << reason.toStdString();
    EXPECT_EQ(differences(before, snapshot(install.dir.path(),
                                           {"assets/update_backup/", "assets/update_error.txt"})),
              QStringList());
    EXPECT_FALSE(QFileInfo::exists(install.file("app/two.bin")));
    EXPECT_FALSE(QFileInfo::exists(install.file("assets/.update_work")));
    // The run's backup stays for the operator; only success removes it.
    const QStringList runs =
        QDir(install.file("assets/update_backup")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(runs.size(), 1);
    EXPECT_EQ(read_file(install.file("assets/update_backup/" + runs[0] + "/app/one.bin")),
              "one v4");
}

TEST(UpdaterProcess, CommandLineErrorsEndWithStatusTwoBeforeAnyWindow) {
    TempDir dir;
    for (const QStringList& arguments :
         {QStringList{"--install-dir", dir.path(), "--current-code", "5"},
          QStringList{"--package", "p.zip", "--install-dir", dir.path(), "--current-code", "五"}}) {
        QProcess updater;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("QT_QPA_PLATFORM");
        env.remove("DISPLAY");
        updater.setProcessEnvironment(env);
        updater.start(QStringLiteral(CHENGLAN_UPDATER_EXE), arguments);
        ASSERT_TRUE(updater.waitForFinished(10000));
        EXPECT_EQ(updater.exitCode(), 2);
        EXPECT_TRUE(updater.readAllStandardError().contains("--package"));
    }
    EXPECT_TRUE(QDir(dir.path()).isEmpty()) << "no error file for a command-line error";
}

// The built program carries this very updater and puts it into assets/ when it starts as an
// installation.
TEST(UpdaterProcess, TheMainProgramCarriesTheBuiltUpdater) {
    TempDir dir;
    const QString program = dir.file(kProgram);
    ASSERT_TRUE(QFile::copy(QStringLiteral(CHENGLAN_MAIN_EXE), program));
    QProcess main;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir.file("xdg"));
    main.setProcessEnvironment(env);
    main.setWorkingDirectory(dir.path());
    main.start(program, {});
    ASSERT_TRUE(main.waitForStarted());
    const QByteArray built = read_file(QStringLiteral(CHENGLAN_UPDATER_EXE));
    QElapsedTimer waited;
    waited.start();
    while (read_file(dir.file("assets/updater")) != built && waited.elapsed() < 20000 &&
           main.state() == QProcess::Running) {
        QThread::msleep(100);
    }
    main.kill();
    main.waitForFinished();
    ASSERT_FALSE(built.isEmpty());
    EXPECT_TRUE(read_file(dir.file("assets/updater")) == built)
        << "assets/updater differs from the build";
    EXPECT_TRUE(QFileInfo(dir.file("assets/updater")).isExecutable());
}

namespace {

// A package that replaces, patches, adds and deletes files, in an installation whose program is
// a script (or, with `real_program`, the built main program beside it as "starter").
struct InterruptedUpdate {
    Installation install;
    json manifest;

    explicit InterruptedUpdate(bool real_program = false) {
        write_file(install.file(kProgram), kLaunchScript);
        QFile::setPermissions(install.file(kProgram), QFileDevice::ReadOwner |
                                                          QFileDevice::WriteOwner |
                                                          QFileDevice::ExeOwner);
        if (real_program) {
            EXPECT_TRUE(QFile::copy(QStringLiteral(CHENGLAN_MAIN_EXE), install.file("starter")));
        }
        const QByteArray engine = QByteArray(200000, 'e') + "engine v4";
        const QByteArray engine_v5 = QByteArray(150000, 'e') + "engine v5" + QByteArray(9000, 'x');
        write_file(install.file("lib/engine.so"), engine);
        write_file(install.file("app/one.bin"), "one v4");
        write_file(install.file("app/three.bin"), "three v4");
        write_file(install.file("docs/retired.txt"), "retired");
        manifest = {
            {"format", "chenglan-delta-v1"},
            {"files",
             {{{"path", "app/one.bin"}, {"sha256", sha256_hex("one v5").toStdString()}},
              {{"path", "lib/engine.so"},
               {"mode", "bsdiff"},
               {"payload", "patches/engine.so.bsdiff"},
               {"sha256", sha256_hex(engine_v5).toStdString()}},
              {{"path", "app/two.bin"}, {"sha256", sha256_hex("two v5").toStdString()}},
              {{"path", "app/three.bin"}, {"sha256", sha256_hex("three v5").toStdString()}}}},
            {"delete", {"docs/retired.txt"}},
        };
        // One package for every run: its bytes are part of what is compared.
        static QByteArray package;
        if (package.isEmpty()) {
            write_package(install.package(), manifest,
                          {{"files/app/one.bin", "one v5"},
                           {"patches/engine.so.bsdiff", make_bsdiff(engine, engine_v5)},
                           {"files/app/two.bin", "two v5"},
                           {"files/app/three.bin", "three v5"}});
            package = read_file(install.package());
        }
        write_file(install.package(), package);
    }

    // The installation's files, without what only says how a run went.
    QMap<QString, QByteArray> files() const {
        return snapshot(install.dir.path(),
                        {"assets/update_backup/", "assets/update_error.txt", "launched.txt"});
    }

    // The real updater under strace, killed (SIGKILL) when it makes its `nth` call of `syscall`.
    // True when it was killed, false when it ran to its end first.
    bool run_killed_at(const QString& syscall, int nth) const {
        QProcess strace;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        strace.setProcessEnvironment(env);
        strace.setWorkingDirectory(install.dir.path());
        strace.start("strace",
                     {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                      QStringLiteral("inject=%1:signal=KILL:when=%2").arg(syscall).arg(nth),
                      install.updater(), "--package", install.package(), "--install-dir",
                      install.dir.path(), "--current-code", "1000004"});
        EXPECT_TRUE(strace.waitForFinished(60000));
        // strace ends as its tracee did: by the same signal, or with 128 + its number.
        return strace.exitStatus() == QProcess::CrashExit || strace.exitCode() == 128 + SIGKILL;
    }

    // What the program's start runs when it finds a journal.
    void recover() const {
        QProcess updater;
        updater.start(install.updater(), {"--recover", "--install-dir", install.dir.path()});
        ASSERT_TRUE(updater.waitForFinished(30000));
        EXPECT_EQ(updater.exitCode(), 0) << updater.readAllStandardError().toStdString();
    }
};

bool strace_can_inject() {
    return QProcess::execute(
               "strace", {"-qq", "-o", "/dev/null", "-e", "inject=getpid:retval=1", "true"}) == 0;
}

}  // namespace

// Killed at every rename and every deletion of a real update (staging, backups, the journal, the
// replacements, the clean-up), the next updater run leaves each file as it was before the update
// or as the update makes it, never a mixture, and no journal.
TEST(UpdaterProcess, KilledAtAnyStepTheNextRunLeavesBeforeOrAfter) {
    if (!strace_can_inject()) GTEST_SKIP() << "strace with fault injection is needed";
    QMap<QString, QByteArray> before;
    QMap<QString, QByteArray> after;
    {
        InterruptedUpdate update;
        before = update.files();
        ASSERT_FALSE(update.run_killed_at("rename", 10000));
        after = update.files();
        ASSERT_NE(before, after);
        EXPECT_EQ(read_file(update.install.file("app/two.bin")), "two v5");
    }
    int finished = 0;
    int rolled_back = 0;
    for (const QString syscall : {"rename", "unlink"}) {
        for (int nth = 1;; ++nth) {
            ASSERT_LT(nth, 200);
            InterruptedUpdate update;
            if (!update.run_killed_at(syscall, nth)) break;
            const bool journal_left =
                QFileInfo::exists(update.install.file("assets/update_journal.json"));
            update.recover();
            const QMap<QString, QByteArray> now = update.files();
            const QString where = QStringLiteral("killed at %1 #%2").arg(syscall).arg(nth);
            EXPECT_TRUE(now == before || now == after)
                << where.toStdString()
                << "\nagainst before: " << differences(before, now).join(", ").toStdString()
                << "\nagainst after: " << differences(after, now).join(", ").toStdString();
            if (journal_left) (now == after ? finished : rolled_back) += 1;
        }
    }
    // Both ways out were taken: interruptions before the replacements began and after.
    EXPECT_GT(finished, 0);
    EXPECT_GT(rolled_back, 0);
}

// The program's own start finds the journal of an updater killed among its replacements and has
// it finished before its window opens.
TEST(UpdaterProcess, TheProgramStartFinishesAnUpdateKilledHalfWay) {
    if (!strace_can_inject()) GTEST_SKIP() << "strace with fault injection is needed";
    const QStringList package_files = {"app/one.bin", "app/two.bin", "app/three.bin",
                                       "lib/engine.so", "docs/retired.txt"};
    auto package_part = [&](const QMap<QString, QByteArray>& files) {
        QMap<QString, QByteArray> part;
        for (const QString& path : package_files) {
            if (files.contains(path)) part.insert(path, files.value(path));
        }
        return part;
    };
    QMap<QString, QByteArray> after;
    {
        InterruptedUpdate update;
        ASSERT_FALSE(update.run_killed_at("rename", 10000));
        after = package_part(update.files());
    }
    InterruptedUpdate update(true);
    const QMap<QString, QByteArray> before = package_part(update.files());
    // Renames: the first journal, three staged copies (the patched file is written in place),
    // four backups, the second journal, then the replacements: the 12th is the third.
    ASSERT_TRUE(update.run_killed_at("rename", 12));
    ASSERT_TRUE(QFileInfo::exists(update.install.file("assets/update_journal.json")));
    const QMap<QString, QByteArray> mixed = package_part(update.files());
    EXPECT_NE(mixed, before);
    EXPECT_NE(mixed, after);

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", update.install.file("xdg"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(update.install.dir.path());
    program.start(update.install.file("starter"), {});
    ASSERT_TRUE(program.waitForStarted());
    QElapsedTimer waited;
    waited.start();
    while (QFileInfo::exists(update.install.file("assets/update_journal.json")) &&
           waited.elapsed() < 30000) {
        QThread::msleep(50);
    }
    EXPECT_FALSE(program.waitForFinished(500)) << program.readAllStandardError().toStdString();
    program.kill();
    program.waitForFinished(10000);
    EXPECT_FALSE(QFileInfo::exists(update.install.file("assets/update_journal.json")));
    EXPECT_EQ(package_part(update.files()), after);
}
