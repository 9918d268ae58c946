/*
 * Checks the steps of a program start and the files it leaves behind: the swap from a bridge
 * executable to the canonical one, the filling of the assets folder, the report on damaged
 * settings and the single-instance lock, then concurrent saves and file permissions. The first
 * groups call the start-up functions directly on a temporary folder. The process tests copy the
 * built program into such a folder, run it as a child and judge it by exit code, standard error
 * and the files it leaves. Short marker texts serve as file contents, so a check can tell which
 * copy ended up under which name.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QThread>
#include <atomic>
#include <thread>
#include <vector>

#include "app/dialogs.h"
#include "app/startup.h"
#include "platform/file_lock.h"
#include "product/app_constants.h"
#include "publish_records/publish_record_store.h"
#include "publish_records/sqlite_connection.h"
#include "services/browser/chrome_launch.h"
#include "services/config/json_store.h"
#include "support/error.h"
#include "test_support/temp_dir.h"

using namespace chenglan;
using chenglan::testing::read_file;
using chenglan::testing::TempDir;
using chenglan::testing::write_file;

namespace {
// A file replaced by a rename gets a different inode, while one left alone keeps its own, which is
// how the updater test notices a needless replacement. A path that cannot be examined gives 0.
ino_t inode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Permission bits as the system has them (0 when missing).
unsigned mode_of(const QString& path) {
    // stat needs the name in the file system's own encoding, and several names here are Chinese,
    // hence encodeName.
    struct stat st {};
    // The mask drops the file type bits, so a regular file with mode 0100600 comes back as 0600
    // and compares directly with an expected permission.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Tests the condition before looking at the clock, so one that already holds succeeds whatever the
// timeout. It sleeps 50 ms between tests and can therefore overrun the limit slightly. No Qt
// events are handled meanwhile, so the condition must not depend on events of this thread.
template <typename Condition>
bool wait_until(Condition condition, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) return false;
        QThread::msleep(50);
    }
    return true;
}
}  // namespace

// The path passed in stands for the running executable. Under the canonical name the bridge file
// is only a leftover: it goes, and its bytes must not reach the canonical file.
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
    // The version part is lower-cased, so the copy below happens only if the bridge name is
    // recognised whatever its letter case. An unrecognised name would leave the old program in
    // place, as the test after this one shows.
    const QString bridge = dir.file(APP_NAME + APP_VERSION.toLower());
    write_file(bridge, "version 1.0.5 program");
    write_file(dir.file(CANONICAL_EXE_NAME), "old program");
    {
        QFile f(bridge);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // A fixed moment in the past. A plain copy would carry the current time, so finding
        // 1700000000 on the canonical file proves that the time was carried over along with the
        // bytes.
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000),
                                  QFileDevice::FileModificationTime));
    }

    repair_bridge_executable(bridge);

    EXPECT_EQ(read_file(dir.file(CANONICAL_EXE_NAME)), "version 1.0.5 program");
    EXPECT_EQ(QFileInfo(dir.file(CANONICAL_EXE_NAME)).lastModified().toSecsSinceEpoch(),
              1700000000);
    EXPECT_TRUE(QFileInfo::exists(bridge))
        << "the bridge goes on running; the next start removes it";
    // The two files are the bridge and the canonical program; a working copy left under another
    // name would make three.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 2);
}

// A program renamed by the operator is neither the canonical file nor the bridge, so starting it
// gives no right to delete or overwrite either of them.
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
    // A folder with something in it stands where the program file belongs. A file cannot be
    // renamed over it, and waiting does not change that, unlike a file that is busy for a moment.
    QDir().mkpath(dir.file(CANONICAL_EXE_NAME + QStringLiteral("/occupied")));
    QElapsedTimer timer;
    timer.start();
    try {
        repair_bridge_executable(dir.file(BRIDGE_EXE_NAME), 5000, 50);
        // FAIL returns from the test, so the checks after the try block run only when an Error was
        // caught.
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("桥接升级无法更新主程序："))) << e.what();
    }
    // The limit lies below the 5000 passed to the call, so a repair that kept trying for that long
    // would fail here.
    EXPECT_LT(timer.elapsed(), 4000);
    // The folder at the canonical path is not counted by QDir::Files, so the one remaining file is
    // the bridge itself.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1) << "temporary copy removed";
}

TEST(RuntimeAssets, LegacyFilesAreCopiedOnlyWhereTheTargetIsMissing) {
    TempDir app;
    write_file(app.file(QStringLiteral("数据/config.json")), "{\"legacy\": true}");
    write_file(app.file(QStringLiteral("运行日志.txt")), "old log\n");
    write_file(app.file(QStringLiteral("任务表格模板.xlsx")), "template");
    // The log exists in both places, while the settings and the template exist only in the old
    // ones. One call thus shows both outcomes: the current log is kept and the other two are
    // copied.
    write_file(app.file(QStringLiteral("assets/运行日志.txt")), "current log\n");

    const QString assets = prepare_runtime_assets(app.path(), false, QString());

    EXPECT_EQ(assets, app.file(QStringLiteral("assets")));
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/config.json"))), "{\"legacy\": true}");
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/运行日志.txt"))), "current log\n");
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/任务表格模板.xlsx"))), "template");
    EXPECT_TRUE(QFileInfo::exists(app.file(QStringLiteral("数据/config.json")))) << "legacy stays";

    // The old settings change after they were copied. The second call must still leave
    // assets/config.json with the first content, because a target that exists is not copied over;
    // otherwise each start would undo the operator's later settings.
    write_file(app.file(QStringLiteral("数据/config.json")), "{\"changed\": true}");
    // A save killed before its rename left its temporary file; the operator's files stay.
    const QString abandoned = app.file(QStringLiteral("assets/.config.4242.0f3c.tmp"));
    write_file(abandoned, "{\"half\":");
    // This name also contains tmp, but it has no leading dot and ends in .json. A clean-up that
    // matched too loosely would delete it.
    write_file(app.file(QStringLiteral("assets/config.tmp.json")), "mine");
    prepare_runtime_assets(app.path(), false, QString());
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/config.json"))), "{\"legacy\": true}");
    EXPECT_FALSE(QFileInfo::exists(abandoned));
    EXPECT_EQ(read_file(app.file(QStringLiteral("assets/config.tmp.json"))), "mine");
}

TEST(RuntimeAssets, UpdaterRefreshFromTheCarriedCopy) {
    TempDir app;
    // The carried copy sits outside assets and only serves as the source. The flag in the second
    // argument and the presence of this file together decide whether the updater is written.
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
    // Points the per-user settings folder into the temporary one, so that this test stays away
    // from the real one.
    qputenv("XDG_CONFIG_HOME", dir.file(QStringLiteral("xdg")).toUtf8());
    const QString config = dir.file(QStringLiteral("config.json"));
    // The JSON stops inside an array, as a file cut short would.
    write_file(config, "{\"accounts\": [");
    dialogs::script_begin();
    EXPECT_EQ(open_store_or_report(config), nullptr);
    // The record is copied before the script ends, so the checks below do not depend on what
    // script_end does with it.
    const auto shown = dialogs::shown();
    dialogs::script_end();
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(shown[0].kind, QStringLiteral("critical"));
    EXPECT_TRUE(shown[0].text.contains(QStringLiteral("parse error")))
        << shown[0].text.toStdString();
    // The damaged file may still hold accounts worth rescuing, so a failed open must not replace
    // it with empty settings.
    EXPECT_EQ(read_file(config), "{\"accounts\": [");
}

namespace {
// Copies the real program into a fresh folder, as an installation would hold it.
QString install_copy(const TempDir& dir) {
    // The canonical name matters: the program decides by its own file name what to repair at
    // start-up. EXPECT is used for the copy because the ASSERT macros need a function that returns
    // void.
    const QString exe = dir.file(CANONICAL_EXE_NAME);
    EXPECT_TRUE(QFile::copy(QStringLiteral(CHENGLAN_MAIN_EXE), exe));
    return exe;
}
}  // namespace

TEST(StartUp, WorkerStartShowsNoWindowAndTouchesNoFiles) {
    TempDir dir;
    const QString exe = install_copy(dir);
    // Serves as a tripwire. An ordinary start under the canonical name removes the bridge, so its
    // survival shows that a worker start leaves before the repair.
    write_file(dir.file(BRIDGE_EXE_NAME), "bridge");
    QProcess worker;
    worker.start(exe, {ACCOUNT_WORKER_ARG});
    // The worker sees the end of its input at once. With nothing to work on it has to end by
    // itself, with a code other than 0, instead of waiting for more.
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
    // QT_QPA_PLATFORM goes too, because a value such as offscreen, inherited from the test run,
    // would let the program start without a display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    program.setProcessEnvironment(env);
    program.start(exe, {});
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitCode(), 1);
    const QString err = QString::fromUtf8(program.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("xvfb-run"))) << err.toStdString();
    // Qt's own complaint about a missing display names the platform plugin. Its absence shows that
    // the program gave its advice before Qt reached that point.
    EXPECT_FALSE(err.contains(QStringLiteral("platform plugin"))) << err.toStdString();
}

namespace {
// The environment of a real start on the test's display-less machine.
QProcessEnvironment program_environment(const TempDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_CONFIG_HOME", dir.file(QStringLiteral("xdg")));
    return env;
}

// Every file below `root` with its bytes and modification time.
QMap<QString, QString> tree_of(const QString& root) {
    QMap<QString, QString> files;
    // Folders and hidden files are listed too. A folder's time changes when an entry is created in
    // it or removed, so even a temporary file that has gone again can show up as a difference.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        files.insert(QDir(root).relativeFilePath(info.filePath()),
                     QString::number(info.lastModified().toMSecsSinceEpoch()) + ' ' +
                         QString::fromLatin1(read_file(info.filePath()).toBase64()));
    }
    return files;
}
}  // namespace

// Two real starts on one installation: the second shows "程序已在运行" and ends while the first
// window stays; once the first has gone (even killed) the next start opens its window.
TEST(SingleInstance, ASecondStartIsRefusedWhileTheFirstWindowIsOpen) {
    TempDir dir;
    const QString exe = install_copy(dir);
    QProcess first;
    first.setProcessEnvironment(program_environment(dir));
    first.start(exe, {});
    ASSERT_TRUE(first.waitForStarted());
    // The updater is written after the lock is taken.
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(dir.file("assets/updater")); }, 20000));

    QProcess second;
    QProcessEnvironment env = program_environment(dir);
    // With this variable set the message box is saved as an image that carries its title in the
    // file name, which lets the test see a box shown by another process.
    env.insert("CHENGLAN_SCREENSHOT_DIR", dir.file(QStringLiteral("shots")));
    second.setProcessEnvironment(env);
    second.start(exe, {});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitCode(), 1);
    const QString said = QString::fromUtf8(second.readAllStandardError());
    EXPECT_TRUE(said.contains(already_running_message())) << said.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dir.file(QStringLiteral("shots/dialog-程序已在运行.png"))));
    EXPECT_FALSE(first.waitForFinished(100)) << "the first window stays";

    // A killed process runs no clean-up code, so the lock has to vanish with the process itself.
    // The assets folder of the first start is still there when the third one begins.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(10000));
    QProcess third;
    third.setProcessEnvironment(program_environment(dir));
    third.start(exe, {});
    // Here false is the good result: a refused start would have ended within the three seconds, as
    // the second one did.
    EXPECT_FALSE(third.waitForFinished(3000)) << third.readAllStandardError().toStdString();
    third.kill();
    third.waitForFinished(10000);
}

// Refused, a start writes nothing: not the executable a bridge start would replace, not the
// legacy settings it would copy, not the updater it would refresh.
TEST(SingleInstance, ARefusedStartWritesNothing) {
    TempDir dir;
    // The real program runs under the bridge name, so a start that got past the lock would
    // overwrite the older program beside it.
    ASSERT_TRUE(QFile::copy(QStringLiteral(CHENGLAN_MAIN_EXE), dir.file(BRIDGE_EXE_NAME)));
    write_file(dir.file(CANONICAL_EXE_NAME), "older program");
    write_file(dir.file(QStringLiteral("数据/config.json")), "{\"legacy\": true}");
    QDir().mkpath(dir.file(ASSETS_DIR_NAME));
    // The test process holds the lock itself, in place of a first window. The lock file has to
    // exist before the snapshot, or it would count as a new file.
    platform::FileLock held(dir.file(ASSETS_DIR_NAME + '/' + INSTANCE_LOCK_FILE_NAME));
    ASSERT_TRUE(held.try_lock());
    const QMap<QString, QString> before = tree_of(dir.path());

    QProcess program;
    QProcessEnvironment env = program_environment(dir);
    // The screenshot goes below xdg, the one folder left out of the comparison, together with the
    // per-user settings the program may write there.
    env.insert("CHENGLAN_SCREENSHOT_DIR", dir.file(QStringLiteral("xdg/shots")));
    program.setProcessEnvironment(env);
    program.start(dir.file(BRIDGE_EXE_NAME), {});
    ASSERT_TRUE(program.waitForFinished(20000));
    EXPECT_EQ(program.exitCode(), 1);

    QMap<QString, QString> after = tree_of(dir.path());
    for (auto it = after.begin(); it != after.end();) {
        // erase returns the entry after the removed one, so the iterator must advance by itself
        // only when nothing was erased.
        it = it.key().startsWith(QLatin1String("xdg")) ? after.erase(it) : std::next(it);
    }
    // The names are compared first because a failure then prints the extra or missing file; the
    // full comparison only says that something differs.
    EXPECT_EQ(after.keys(), before.keys());
    EXPECT_TRUE(after == before) << "a file changed";
}

// Two processes saving one config.json at once (the store's 600 changes from four threads and a
// second process's saves) while a reader reads it: every read is whole JSON, no save fails,
// and the store's last save holds all 600 changes.
TEST(ConfigSaves, ConcurrentSavesNeverLeaveABrokenFile) {
    TempDir dir;
    const QString path = dir.file(QStringLiteral("assets/config.json"));
    JsonStore store(path);
    // Puts a complete file in place before the reader and the second process begin.
    store.save();

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!done) {
            QFile file(path);
            // A failed open is tried again and counts neither as a read nor as broken; the check
            // is about the content of files that do open.
            if (!file.open(QIODevice::ReadOnly)) continue;
            try {
                const Json doc = json::parse(file.readAll());
                if (!doc.is_object()) ++broken;
            } catch (const Error&) {
                ++broken;
            }
            ++reads;
        }
    });
    QProcess other;
    other.start(QStringLiteral(CHENGLAN_CONFIG_SAVE_LOOP), {path, QStringLiteral("400")});
    ASSERT_TRUE(other.waitForStarted());

    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    // Four threads with 150 names each, from 任务0-0 to 任务3-149, make 600 different keys. No change
    // overwrites another, so a lost one shows up as a lower count at the end.
    for (int w = 0; w < 4; ++w) {
        // The thread number is captured by value, because the loop goes on changing w while the
        // threads run.
        writers.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i) {
                try {
                    store.task_book().set_task_progress(QStringLiteral("任务%1-%2").arg(w).arg(i),
                                                        {1}, 3);
                } catch (const Error&) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : writers) t.join();
    ASSERT_TRUE(other.waitForFinished(60000));
    // Set only after the threads and the other process have ended, so the reader watches the whole
    // period of saving.
    done = true;
    reader.join();

    EXPECT_EQ(broken, 0) << "of " << reads << " reads";
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(other.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(other.exitCode(), 0) << "saves that failed in the second process";
    // The last file on disk may be the other process's. Saving once more after it has ended puts
    // this store's content there, and a new store then reads it back from disk, not from memory.
    store.save();
    const Json saved = JsonStore(path).document();
    EXPECT_EQ(saved["task_progress"].size(), 600u);
    // Hidden files are included because an abandoned temporary file, such as .config.4242.0f3c.tmp
    // above, begins with a dot.
    EXPECT_EQ(QDir(dir.file(QStringLiteral("assets")))
                  .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("config.json")})
        << "no temporary file left";
}

// What holds the operator's accounts, records and browser output is created for the operator
// alone, whatever the process's umask would allow.
TEST(FilePermissions, OperatorDataIsReadableByTheOperatorOnly) {
    // Under this umask a file created without special care gets 0644 and a folder 0755, so the
    // narrow modes below appear only if the code asks for them.
    const mode_t old_umask = ::umask(022);
    TempDir dir;

    // The settings, in a folder made for them; an older file readable by all is narrowed.
    JsonStore fresh(dir.file(QStringLiteral("new/assets/config.json")));
    fresh.save();
    write_file(dir.file(QStringLiteral("old/config.json")), "{}");
    QFile::setPermissions(dir.file(QStringLiteral("old/config.json")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ReadGroup | QFileDevice::ReadOther);
    JsonStore older(dir.file(QStringLiteral("old/config.json")));
    older.save();
    // Settings an older edition kept elsewhere, copied in at start-up.
    TempDir app;
    write_file(app.file(QStringLiteral("数据/config.json")), "{}");
    prepare_runtime_assets(app.path(), false, QString());

    // The record database with its write-ahead log and shared memory.
    const QString database = dir.file(QStringLiteral("records/publish_records.db"));
    PublishRecordStore records(database);
    // The -wal and -shm files live while a connection does.
    SqliteConnection reading(database, 1000);
    // SQLite may put off opening its log and shared memory until the database is first used, so a
    // query is run and the connection stays open until the modes have been read.
    reading.exec("SELECT count(*) FROM publish_records");
    // A browser's log (a stand-in browser that ends at once) and the profile made for it.
    const StartedChrome chrome =
        start_chrome(QStringLiteral("/bin/true"), {}, dir.file(QStringLiteral("profiles/甲")), 0);

    // Folders that had to be made are checked at each level: both new and new/assets need 0700.
    // The folder old is not listed, since the test made it itself.
    const struct {
        QString path;
        unsigned mode;
    } cases[] = {
        {dir.file(QStringLiteral("new/assets/config.json")), 0600},
        {dir.file(QStringLiteral("new/assets")), 0700},
        {dir.file(QStringLiteral("new")), 0700},
        {dir.file(QStringLiteral("old/config.json")), 0600},
        {app.file(QStringLiteral("assets/config.json")), 0600},
        {app.file(QStringLiteral("assets")), 0700},
        {dir.file(QStringLiteral("records/publish_records.db")), 0600},
        {dir.file(QStringLiteral("records/publish_records.db-wal")), 0600},
        {dir.file(QStringLiteral("records/publish_records.db-shm")), 0600},
        {chrome.log_path, 0600},
        {dir.file(QStringLiteral("profiles/甲")), 0700},
    };
    ::umask(old_umask);
    for (const auto& c : cases) {
        // The added text gives the mode in octal, because the failure message prints plain decimal
        // numbers: 0600 would read 384. A missing file has mode 0 and fails as well.
        EXPECT_EQ(mode_of(c.path), c.mode)
            << c.path.toStdString() << " has " << std::oct << mode_of(c.path);
    }
}
