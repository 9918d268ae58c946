/*
 * Calls the updater's steps directly, in the test's own process: the path check, the command line,
 * the wait for the main program and the replacement of a file. Steps that fail throw
 * UpdateApplyError, which error_text turns into a string to compare with the expected Chinese
 * message. The waiting and retrying tests use real processes, real files and measured time, with
 * loose bounds for slow machines. The last test ties the updater's copied names to the main
 * program's constants.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <thread>

#include "product/app_constants.h"
#include "test_support/temp_dir.h"
#include "updater/command_line.h"
#include "updater/install_files.h"
#include "updater/safe_path.h"
#include "updater/update_apply_error.h"
#include "updater/update_run.h"
#include "updater/updater_constants.h"

using namespace chenglan::updater;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {

// Returns the message of the UpdateApplyError thrown by `step`, or an empty string when it
// succeeds. Any other exception passes through and fails the test.
QString error_text(const std::function<void()>& step) {
    try {
        step();
    } catch (const UpdateApplyError& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

}  // namespace

TEST(SafeRelative, AcceptsInstallPathsAndRefusesEscapesAndOperatorData) {
    // In each row either the result or the message is filled, not both. Refusals ignore case and
    // see through backslashes and "." parts, yet the message quotes the path as the manifest wrote
    // it. The account folder's bare name is accepted, while a path inside it is refused. Names
    // known as user data get that message even when they end in .db, as violation_monitor.db
    // shows; other databases and logs count as runtime data in any folder.
    const struct {
        const char* value;
        const char* result;  // empty when refused
        const char* message;
    } cases[] = {
        {"bin/tool", "bin/tool", ""},
        {"bin\\tool", "bin/tool", ""},
        {"/leading/slash", "leading/slash", ""},
        {"./a/.//b", "a/b", ""},
        {"Assets/Brand.PNG", "Assets/Brand.PNG", ""},
        {"账号文件夹", "账号文件夹", ""},
        {"", "", "更新清单包含不安全路径："},
        {"/", "", "更新清单包含不安全路径：/"},
        {"a/../../b", "", "更新清单包含不安全路径：a/../../b"},
        {"..\\..\\outside", "", "更新清单包含不安全路径：..\\..\\outside"},
        {"C:/Windows/x", "", "更新清单包含不安全路径：C:/Windows/x"},
        {"assets/config.json", "", "更新清单试图覆盖用户数据：assets/config.json"},
        {"ASSETS\\Config.JSON", "", "更新清单试图覆盖用户数据：ASSETS\\Config.JSON"},
        {"assets/./config.json", "", "更新清单试图覆盖用户数据：assets/./config.json"},
        {"assets/运行日志.txt", "", "更新清单试图覆盖用户数据：assets/运行日志.txt"},
        {"assets/violation_monitor.db", "",
         "更新清单试图覆盖用户数据：assets/violation_monitor.db"},
        {"账号文件夹/甲/Default/Cookies", "",
         "更新清单试图覆盖用户数据：账号文件夹/甲/Default/Cookies"},
        {"任务表格目录/任务.xlsx", "", "更新清单试图覆盖用户数据：任务表格目录/任务.xlsx"},
        {"data/records.DB", "", "更新清单试图覆盖运行数据：data/records.DB"},
        {"logs/run.log", "", "更新清单试图覆盖运行数据：logs/run.log"},
        {"assets/update_config.json", "", "更新清单试图覆盖用户数据：assets/update_config.json"},
        {"assets/update_journal.json", "",
         "更新清单试图覆盖用户数据：assets/update_journal.json"},
        {"assets/publish_records.db-wal", "",
         "更新清单试图覆盖运行数据：assets/publish_records.db-wal"},
        {"Assets/publish_records.DB-SHM", "",
         "更新清单试图覆盖运行数据：Assets/publish_records.DB-SHM"},
    };
    for (const auto& c : cases) {
        const QString value = QString::fromUtf8(c.value);
        // Stays empty when safe_relative throws, since the assignment is then never reached;
        // refused rows rely on that.
        QString result;
        const QString error = error_text([&] { result = safe_relative(value); });
        EXPECT_EQ(result, QString::fromUtf8(c.result)) << c.value;
        EXPECT_EQ(error, QString::fromUtf8(c.message)) << c.value;
    }
}

TEST(CommandLine, FourOptionsAndUsageErrors) {
    const auto parse = [](const QStringList& arguments, QString* error) {
        return parse_command_line(arguments, error);
    };
    QString error;
    // Covers both spellings, "--name value" and "--name=value", and a negative number that must be
    // read as a value, not as another option.
    auto options = parse({"--package", "p.zip", "--install-dir=/opt/app", "--parent-pid", "-3",
                          "--current-code", "1000005"},
                         &error);
    ASSERT_TRUE(options) << error.toStdString();
    EXPECT_EQ(options->package, "p.zip");
    EXPECT_EQ(options->install_dir, "/opt/app");
    EXPECT_EQ(options->parent_pid, -3);
    EXPECT_EQ(options->current_code, 1000005);

    options = parse({"--package", "p.zip", "--install-dir", "d", "--current-code", "7"}, &error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->parent_pid, 0) << "waiting is optional";

    // One mistake per row: no package, no current code, a code that is not a number, a parent pid
    // that is not a number, an unknown option, and an option without its value.
    const QStringList refused[] = {
        {"--install-dir", "d", "--current-code", "7"},
        {"--package", "p", "--install-dir", "d"},
        {"--package", "p", "--install-dir", "d", "--current-code", "V1.0.5"},
        {"--package", "p", "--install-dir", "d", "--current-code", "7", "--parent-pid", "x"},
        {"--package", "p", "--install-dir", "d", "--current-code", "7", "--force"},
        {"--package", "p", "--install-dir", "d", "--current-code"},
    };
    for (const QStringList& arguments : refused) {
        // Cleared so that the message of the previous row cannot satisfy the check below.
        error.clear();
        EXPECT_FALSE(parse(arguments, &error)) << arguments.join(' ').toStdString();
        EXPECT_FALSE(error.isEmpty());
    }
}

TEST(WaitForParent, ReturnsWhenTheProcessEndsAndTimesOutWhileItRuns) {
    std::vector<std::pair<int, QString>> reports;
    const Progress record = [&](int percent, const QString& text) {
        reports.push_back({percent, text});
    };

    // Nothing is passed for the time limit here, as pid 0 must return without waiting.
    wait_for_parent(0, record);
    EXPECT_TRUE(reports.empty()) << "pid 0: no wait, no 5 % step";

    // A parent that exits: not reaped by its parent yet, it still counts as gone.
    QProcess quick;
    quick.start(QStringLiteral("sleep"), {QStringLiteral("1")});
    ASSERT_TRUE(quick.waitForStarted());
    QElapsedTimer timer;
    timer.start();
    wait_for_parent(quick.processId(), record, 10000, 50);
    // The process sleeps for a second, so at least 200 ms shows that the call really blocked.
    // Staying under 5000 ms, half the limit, shows that it noticed the exit.
    EXPECT_GE(timer.elapsed(), 200);
    EXPECT_LT(timer.elapsed(), 5000);
    // One report for the whole wait, however often the process is looked at; the pid 0 call added
    // none.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].first, 5);
    EXPECT_EQ(reports[0].second, QStringLiteral("正在等待主程序安全退出…"));

    QProcess stuck;
    stuck.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(stuck.waitForStarted());
    // The process sleeps for 30 s, far beyond the 400 ms limit, so only the timeout can end this
    // wait.
    EXPECT_EQ(error_text([&] { wait_for_parent(stuck.processId(), record, 400, 50); }),
              QStringLiteral("等待主程序退出超时。"));
    // Ended here because a QProcess destroyed while still running prints a warning.
    stuck.kill();
    stuck.waitForFinished();
}

TEST(ReplaceWithRetry, OtherErrorsFailAtOnce) {
    TempDir dir;
    write_file(dir.file("staged"), "new");
    // A file cannot be renamed over a folder, and this is not an access error, so trying again
    // would not help.
    QDir().mkpath(dir.file("target/inside"));
    QElapsedTimer timer;
    timer.start();
    const QString error =
        error_text([&] { replace_with_retry(dir.file("staged"), dir.file("target"), 5000, 50); });
    EXPECT_TRUE(error.startsWith(QStringLiteral("无法替换文件“"))) << error.toStdString();
    // Well below the 5000 ms limit: the step gave up without using its retry time.
    EXPECT_LT(timer.elapsed(), 2000);
    // A failed replacement must leave the staged file in place.
    EXPECT_EQ(read_file(dir.file("staged")), "new");
}

TEST(ReplaceWithRetry, RetriesWhileAccessIsDenied) {
    // Root ignores permission bits; an immutable folder denies the move even to root.
    TempDir dir;
    write_file(dir.file("staged"), "new");
    write_file(dir.file("locked/program"), "old");
    // The flag on the folder blocks changes to its entries, although the file inside is not
    // immutable itself. Setting it needs privileges, so an ordinary user ends up in the skip as
    // well.
    if (QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir.file("locked")}) !=
        0) {
        GTEST_SKIP() << "the file system has no immutable attribute";
    }
    // Unlocks the folder after 600 ms, while the main thread is already retrying.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir.file("locked")});
    });
    QElapsedTimer timer;
    timer.start();
    const QString error = error_text(
        [&] { replace_with_retry(dir.file("staged"), dir.file("locked/program"), 10000, 50); });
    // Joined before any check, since destroying a joinable std::thread terminates the program.
    release.join();
    EXPECT_EQ(error, QString());
    // The timer starts just after the thread, so the measured time can fall a little short of 600
    // ms; 500 leaves room for that.
    EXPECT_GE(timer.elapsed(), 500);
    EXPECT_EQ(read_file(dir.file("locked/program")), "new");

    // Still denied when the time is up: the last access error.
    write_file(dir.file("staged"), "newer");
    ASSERT_EQ(
        QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("+i"), dir.file("locked")}), 0);
    timer.restart();
    const QString denied = error_text(
        [&] { replace_with_retry(dir.file("staged"), dir.file("locked/program"), 300, 50); });
    // Unlocked before the checks, because the temporary folder cannot be removed while the flag is
    // set.
    QProcess::execute(QStringLiteral("chattr"), {QStringLiteral("-i"), dir.file("locked")});
    EXPECT_TRUE(denied.startsWith(QStringLiteral("无法替换文件“"))) << denied.toStdString();
    EXPECT_GE(timer.elapsed(), 300);
    // Still the content from the first replacement: "newer" never arrived.
    EXPECT_EQ(read_file(dir.file("locked/program")), "new");
}

// Renaming a constant on one side only fails here, before the two programs look for different
// files.
TEST(UpdaterNames, MatchTheMainProgram) {
    // The updater repeats these names instead of linking the main program's constants.
    EXPECT_EQ(APP_NAME, chenglan::APP_NAME);
    EXPECT_EQ(EXECUTABLE_SUFFIX, chenglan::EXECUTABLE_SUFFIX);
    EXPECT_EQ(DEFAULT_LAUNCH_PATH, chenglan::CANONICAL_EXE_NAME);
    EXPECT_EQ(ASSETS_DIR_NAME, chenglan::ASSETS_DIR_NAME);
    EXPECT_EQ(ACCOUNT_DIR_NAME, chenglan::ACCOUNT_DIR_NAME);
    EXPECT_EQ(TASK_DIR_NAME, chenglan::TASK_DIR_NAME);
    EXPECT_EQ(UPDATE_CACHE_DIR_NAME, chenglan::UPDATE_CACHE_DIR_NAME);
    EXPECT_EQ(INSTANCE_LOCK_FILE_NAME, chenglan::INSTANCE_LOCK_FILE_NAME);
    EXPECT_EQ(UPDATE_JOURNAL_FILE_NAME, chenglan::UPDATE_JOURNAL_FILE_NAME);
    EXPECT_EQ(UPDATE_CONFIG_FILE_NAME, chenglan::UPDATE_CONFIG_FILE_NAME);
    // These names have no constant to compare, so the path check itself must refuse them, and as
    // user data rather than runtime data.
    for (const QString& name : {chenglan::CONFIG_FILE_NAME, chenglan::RUNTIME_LOG_FILE_NAME,
                                chenglan::PUBLISH_RECORDS_DB_NAME}) {
        EXPECT_TRUE(error_text([&] {
                        safe_relative(chenglan::ASSETS_DIR_NAME + '/' + name);
                    }).startsWith(QStringLiteral("更新清单试图覆盖用户数据：")))
            << name.toStdString();
    }
}
